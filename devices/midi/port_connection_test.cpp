// The system MIDI path for real: a private JACK server with its dummy
// backend, a peer process that makes its own ports and echoes, and our
// connection to those ports.
#include "devices/midi/port_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/midi/connection.h"
#include "devices/midi/reconnecting_connection.h"
#include "devices/midi/test_support.h"

extern char** environ;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

namespace dev {
namespace {

using testing::ByteCollector;
using testing::SampleDump;
using Bytes = std::vector<uint8_t>;

pid_t Spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd >= 0 ? stdin_fd : null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : null_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(null_fd);
  return pid;
}

// Ends a child by its pid: asks first, insists after a while. Its exit
// status is not looked at (a JACK client may rarely crash in libjack while
// closing, after its work is done).
void Stop(pid_t pid, int signal_first) {
  if (pid <= 0) return;
  if (signal_first) kill(pid, signal_first);
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class JackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason_.clear();
    if (kThreadSanitizer) {
      // Measured here: JACK clients built with ThreadSanitizer exchange no
      // MIDI at all, and libjack's lock-free ring buffers are invisible to
      // it. The JACK path runs in the plain and AddressSanitizer builds.
      skip_reason_ = "JACK MIDI does not flow in ThreadSanitizer builds";
      return;
    }
    if (access("/usr/bin/jackd", X_OK) != 0) {
      skip_reason_ = "jackd not installed (Debian package jackd2)";
      return;
    }
    // One JACK test process at a time: servers started side by side (CTest
    // runs every test in a process of its own) now and then leave a new
    // connection dead, measured at about one run in six.
    lock_fd_ = open("/tmp/polykeep-jack-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
    server_ = "polykeep-test-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    // A long client time-out: on a loaded machine (or under a sanitizer) a
    // slow client must not be thrown out of the graph. Synchronous mode, and
    // a period as long as the dummy backend's cycle (1024 frames, 21 ms), so
    // that the server waits for a late client instead of going on without
    // it. With a 64-frame period in the default asynchronous mode, under
    // forty test processes on fifteen cores, one dump came back five times
    // over and once a connection carried nothing (2 failures in 262 runs);
    // set up so, none in 228 runs.
    if (!StartServer()) {
      skip_reason_ = "the JACK server (dummy backend) did not come up on this machine";
      Stop(jackd_, SIGTERM);
      jackd_ = -1;
    }
  }
  // Starts the suite's server and waits until it answers; false when it
  // does not come up.
  static bool StartServer() {
    jackd_ = Spawn({"/usr/bin/jackd", "-n", server_, "--no-realtime", "-S", "-t", "10000", "-d", "dummy",
                    "-r", "48000", "-p", "1024"},
                   -1, -1);
    if (jackd_ <= 0) return false;
    // Waits for the server with clients of our own (jack_wait's fixed client
    // name collides when several tests start servers at once).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && waitpid(jackd_, nullptr, WNOHANG) == 0) {
      if (ListSystemPorts(MidiSystem::kJack).available) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static void TearDownTestSuite() {
    Stop(jackd_, SIGTERM);
    jackd_ = -1;
    if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
    lock_fd_ = -1;
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    peer_name_ = "pkpeer-" + std::to_string(getpid());
  }
  void TearDown() override { StopPeer(); }

  // Starts the echo peer with ports named peer_name_ and waits for "ready".
  void StartPeer() {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    peer_ = Spawn({MIDI_ECHO_PEER, "jack-virtual:" + peer_name_}, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    peer_stdin_ = in[1];
    ASSERT_GT(peer_, 0);
    std::string said;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (said.find("ready\n") == std::string::npos && poll(&p, 1, 20000) == 1 &&
           read(out[0], &c, 1) == 1)
      said += c;
    close(out[0]);
    ASSERT_NE(said.find("ready"), std::string::npos) << "the echo peer did not start";
  }
  void StopPeer() {
    if (peer_stdin_ >= 0) close(peer_stdin_);  // the peer ends at end of input
    peer_stdin_ = -1;
    Stop(peer_, 0);
    peer_ = -1;
  }

  static std::string skip_reason_;
  static std::string server_;
  static pid_t jackd_;
  static int lock_fd_;
  std::string peer_name_;
  pid_t peer_ = -1;
  int peer_stdin_ = -1;
};

std::string JackTest::skip_reason_;
std::string JackTest::server_;
pid_t JackTest::jackd_ = -1;
int JackTest::lock_fd_ = -1;

// JACK makes a new connection live at the start of a later process cycle;
// bytes sent before that are lost, as on a cable being plugged in. Pings
// until the echo comes back, then waits out the pings still on the way.
bool Handshake(MidiConnection& c, ByteCollector& in) {
  uint8_t ping = 0xFE;
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    c.Send(&ping, 1);
    answered = !in.WaitFor(1, 100).empty();
  }
  if (!answered) return false;
  const Bytes marker{0xF0, 0x7D, 0x01, 0xF7};
  c.Send(marker.data(), marker.size());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    Bytes got = in.WaitFor(in.Bytes().size() + 1, 100);
    if (got.size() >= marker.size() && Bytes(got.end() - 4, got.end()) == marker) {
      in.Clear();
      return true;
    }
  }
  return false;
}

// Opens `setting` and waits until bytes flow both ways. Should a fresh
// connection still carry nothing (seen on a heavily loaded machine before
// the server was made synchronous, see SetUpTestSuite), the test plugs in
// again, as a user would, at most three times.
std::unique_ptr<MidiConnection> OpenLive(const std::string& setting, ByteCollector& in) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string error;
    auto c = OpenMidiConnection(setting.c_str(), &error);
    if (!c) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    in.Clear();
    c->SetInputHandler(in.Handler());
    if (Handshake(*c, in)) return c;
    c->Close();
  }
  ADD_FAILURE() << setting << ": no echo through three fresh connections";
  return nullptr;
}

// Bytes as hex, so that a failure shows where two long streams part.
std::string Hex(const Bytes& bytes) {
  std::string out;
  char cell[4];
  for (uint8_t b : bytes) {
    std::snprintf(cell, sizeof cell, "%02X ", b);
    out += cell;
  }
  return out;
}

Bytes Dump(uint8_t patch) {
  Bytes d = SampleDump();
  d[4] = patch;
  return d;
}

TEST_F(JackTest, DumpsTravelIntactBothWays) {
  StartPeer();
  for (const char* prefix : {"jack:", "port:"}) {
    SCOPED_TRACE(prefix);
    ByteCollector in;
    auto c = OpenLive(prefix + peer_name_, in);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->Describe().find("JACK"), std::string::npos) << c->Describe();

    Bytes want;
    for (uint8_t patch : {0x00, 0x3F, 0x7F}) {
      Bytes d = Dump(patch);
      c->Send(d.data(), d.size());
      want.insert(want.end(), d.begin(), d.end());
    }
    // The interface hands its output over a byte at a time.
    Bytes split = Dump(0x25);
    for (uint8_t b : split) c->Send(&b, 1);
    want.insert(want.end(), split.begin(), split.end());
    // A parameter change and a note with running status.
    Bytes more{0xF0, 0x41, 0x32, 0x00, 0x10, 0x0A, 0xF7, 0x90, 60, 64, 60, 0};
    c->Send(more.data(), more.size());
    Bytes more_out{0xF0, 0x41, 0x32, 0x00, 0x10, 0x0A, 0xF7, 0x90, 60, 64, 0x90, 60, 0};
    want.insert(want.end(), more_out.begin(), more_out.end());

    EXPECT_EQ(Hex(in.WaitFor(want.size())), Hex(want));
    c->Close();
  }
}

TEST_F(JackTest, PeerGoingAwayIsAPulledCable) {
  StartPeer();
  ByteCollector in;
  auto c = OpenLive("jack:" + peer_name_, in);
  ASSERT_NE(c, nullptr);
  c->Send(SampleDump().data(), SampleDump().size());
  EXPECT_EQ(in.WaitFor(24), SampleDump());
  StopPeer();
  for (int i = 0; i < 10; ++i) c->Send(SampleDump().data(), SampleDump().size());
  c->Close();
}

// The connected/lost reports of a ReconnectingConnection, as they come.
struct StatusEvents {
  std::mutex mutex;
  std::vector<bool> events;
  ReconnectingConnection::StatusHandler Handler() {
    return [this](bool connected) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(connected);
    };
  }
  // Waits up to 30 s for n reports; how many there are then.
  size_t WaitFor(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (events.size() >= n || std::chrono::steady_clock::now() > deadline) return events.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// The peer program ends and starts again with the same ports: the vanished
// port is noticed in the port list and opened again by name once it is
// listed again.
TEST_F(JackTest, PortThatVanishesIsOpenedAgainWhenItComesBack) {
  StartPeer();
  ByteCollector in;
  auto inner = OpenLive("jack:" + peer_name_, in);
  ASSERT_NE(inner, nullptr);
  StatusEvents status;
  ReconnectingConnection c(std::move(inner), status.Handler());
  c.SetInputHandler(in.Handler());
  std::string error;
  ASSERT_TRUE(c.Open(&error));

  StopPeer();
  ASSERT_EQ(status.WaitFor(1), 1u);
  EXPECT_TRUE(c.Lost());

  StartPeer();
  ASSERT_EQ(status.WaitFor(2), 2u);
  EXPECT_EQ(status.events, (std::vector<bool>{false, true}));
  ASSERT_TRUE(Handshake(c, in));
  c.Send(SampleDump().data(), SampleDump().size());
  EXPECT_EQ(Hex(in.WaitFor(24)), Hex(SampleDump()));
  c.Close();
}

// The JACK server itself ends (a user restarting it) and comes back: the
// connection's own clients died with the old server, so new ones are made
// on the new server and the peer's ports found there.
TEST_F(JackTest, ServerThatRestartsIsJoinedAgain) {
  StartPeer();
  ByteCollector in;
  auto inner = OpenLive("jack:" + peer_name_, in);
  ASSERT_NE(inner, nullptr);
  StatusEvents status;
  ReconnectingConnection c(std::move(inner), status.Handler());
  c.SetInputHandler(in.Handler());
  std::string error;
  ASSERT_TRUE(c.Open(&error));

  Stop(jackd_, SIGTERM);
  jackd_ = -1;
  StopPeer();
  ASSERT_EQ(status.WaitFor(1), 1u);
  EXPECT_TRUE(c.Lost());
  ASSERT_TRUE(StartServer()) << "the JACK server did not come up again";
  StartPeer();
  ASSERT_EQ(status.WaitFor(2), 2u);
  EXPECT_EQ(status.events, (std::vector<bool>{false, true}));
  ASSERT_TRUE(Handshake(c, in));
  c.Send(SampleDump().data(), SampleDump().size());
  EXPECT_EQ(Hex(in.WaitFor(24)), Hex(SampleDump()));
  c.Close();
}

TEST_F(JackTest, ListsPortsAndNamesTheMissingOne) {
  StartPeer();
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ListMidiPorts(out);
  std::fclose(out);
  std::string listing(text, size);
  std::free(text);
  EXPECT_NE(listing.find(peer_name_), std::string::npos) << listing;
  EXPECT_NE(listing.find("ALSA"), std::string::npos) << listing;

  // A port that is not there: what was looked for, and what there is.
  std::string error;
  EXPECT_EQ(OpenMidiConnection("jack:no-such-instrument", &error), nullptr);
  EXPECT_NE(error.find("no MIDI port named 'no-such-instrument'; available: "), std::string::npos)
      << error;
  EXPECT_NE(error.find(peer_name_), std::string::npos) << error;
}

// Without any MIDI service the message says which are missing and why, in
// words a user can act on. (On a machine with the ALSA sequencer, its ports
// are listed instead, as above.)
TEST(PortErrorTest, NoMidiSystemAtAll) {
  if (access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  const char* kept = std::getenv("JACK_DEFAULT_SERVER");
  std::string old = kept ? kept : "";
  setenv("JACK_DEFAULT_SERVER", ("polykeep-none-" + std::to_string(getpid())).c_str(), 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
  for (const char* setting : {"port:UM-ONE", "alsa:UM-ONE", "jack:UM-ONE"}) {
    std::string error;
    EXPECT_EQ(OpenMidiConnection(setting, &error), nullptr);
    std::string alsa = "ALSA sequencer not present (is snd-seq loaded?)";
    std::string jack = "JACK server not running";
    std::string want = setting[0] == 'p' ? alsa + ", " + jack : setting[0] == 'a' ? alsa : jack;
    EXPECT_NE(error.find(std::string(setting) + ": no MIDI system available: " + want),
              std::string::npos)
        << error;
  }
  if (kept)
    setenv("JACK_DEFAULT_SERVER", old.c_str(), 1);
  else
    unsetenv("JACK_DEFAULT_SERVER");
}

TEST(PortNameTest, HardwareAndOwnPorts) {
  SetMidiClientName("polykeep");
  struct Case {
    MidiSystem system;
    const char* name;
    bool hardware;
  };
  for (const Case& c : std::vector<Case>{
           {MidiSystem::kAlsa, "UM-ONE:UM-ONE MIDI 1 20:0", true},
           {MidiSystem::kAlsa, "Midi Through:Midi Through Port-0 14:0", false},
           {MidiSystem::kAlsa, "System:Timer 0:0", false},
           {MidiSystem::kAlsa, "virtual-juno-12-1-in:virtual-juno 129:0", false},
           {MidiSystem::kAlsa, "polykeep-99-1-out:out 20:0", false},
           {MidiSystem::kJack, "system:midi_capture_1", true},
           {MidiSystem::kJack, "a2j:UM-ONE [20] (capture): UM-ONE MIDI 1", true},
           {MidiSystem::kJack, "a2j:Midi Through [14] (capture): Midi Through Port-0", false},
           {MidiSystem::kJack, "virtual-juno-12-2-out:virtual-juno", false},
       }) {
    EXPECT_EQ(IsHardwarePortName(c.system, c.name), c.hardware) << c.name;
  }
  EXPECT_TRUE(IsOwnPortName("polykeep-99-1-out:out"));
  EXPECT_FALSE(IsOwnPortName("polykeeper:x"));
}

}  // namespace
}  // namespace dev
