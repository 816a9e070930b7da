#include "devices/midi/stream_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/midi/connection.h"
#include "devices/midi/reconnecting_connection.h"
#include "devices/midi/test_support.h"

namespace dev {
namespace {

using testing::ByteCollector;
using testing::SampleDump;
using Bytes = std::vector<uint8_t>;

// A fresh folder for sockets, removed with the test.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/pkmidi-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A plain listening socket standing in for the peer.
class TestListener {
 public:
  explicit TestListener(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 2), 0);
  }
  ~TestListener() {
    ClosePeer();
    close(fd_);
  }
  bool Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return false;
    peer_ = accept(fd_, nullptr, nullptr);
    return peer_ >= 0;
  }
  void Write(const Bytes& b) { ASSERT_EQ(write(peer_, b.data(), b.size()), ssize_t(b.size())); }
  Bytes Read(size_t count) {
    Bytes out;
    while (out.size() < count) {
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) break;
      uint8_t buf[256];
      ssize_t n = read(peer_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
};

// Waits for a condition that another thread makes true.
template <typename F>
bool Eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The program's end of a Unix socket to a plain listener.
class UnixConnectionTest : public ::testing::Test {
 protected:
  UnixConnectionTest() : path_(dir_.path() + "/juno.sock"), listener_(path_) {}
  // Opens unix:PATH (null with a failure when it cannot be made).
  std::unique_ptr<MidiConnection> Open() {
    std::string error;
    auto c = OpenMidiConnection(("unix:" + path_).c_str(), &error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }
  TempDir dir_;
  std::string path_;
  TestListener listener_;
};

TEST_F(UnixConnectionTest, CarriesDumpsBothWaysAndSurvivesPeerLeaving) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Describe(), "unix:" + path_);
  ByteCollector in;
  c->SetInputHandler(in.Handler());
  ASSERT_TRUE(listener_.Accept());

  c->Send(SampleDump().data(), SampleDump().size());
  EXPECT_EQ(listener_.Read(24), SampleDump());
  listener_.Write(SampleDump());
  EXPECT_EQ(in.WaitFor(24), SampleDump());

  // The peer goes away: the cable is pulled, nothing breaks.
  listener_.ClosePeer();
  auto* stream = dynamic_cast<StreamConnection*>(c.get());
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(Eventually([&] { return stream->Lost(); }));
  for (int i = 0; i < 3; ++i) c->Send(SampleDump().data(), SampleDump().size());
  c->Close();
  c->Close();
}

TEST_F(UnixConnectionTest, SendToPeerClosedBeforeReaderNoticedIsHarmless) {
  // The write may hit the closed peer before the reader sees the hang-up:
  // that must not raise SIGPIPE (which would end the test binary).
  auto c = Open();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(listener_.Accept());
  listener_.ClosePeer();
  for (int i = 0; i < 100; ++i) c->Send(SampleDump().data(), SampleDump().size());
}

TEST_F(UnixConnectionTest, BytesArrivingBeforeTheHandlerAreKept) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(listener_.Accept());
  listener_.Write(SampleDump());
  listener_.Write({0xF8});
  // Gives the reader the chance to take the bytes in before a handler
  // exists (the result must be the same when it has not yet).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ByteCollector in;
  c->SetInputHandler(in.Handler());
  Bytes want = SampleDump();
  want.push_back(0xF8);
  EXPECT_EQ(in.WaitFor(25), want);
}

TEST(RawConnectionTest, PtyCarriesEveryByteValueAndHangUpIsAPulledCable) {
  int master, slave;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  close(slave);  // our connection opens it by name
  std::string error;
  auto c = OpenMidiConnection((std::string("raw:") + name).c_str(), &error);
  ASSERT_NE(c, nullptr) << error;
  ByteCollector in;
  c->SetInputHandler(in.Handler());

  // Bytes a terminal line discipline would change or act on.
  Bytes tricky{0x0D, 0x0A, 0x03, 0x04, 0x1A, 0x11, 0x13, 0x7F, 0x08, 0x15};
  Bytes all = SampleDump();
  all.insert(all.end(), tricky.begin(), tricky.end());
  ASSERT_EQ(write(master, all.data(), all.size()), ssize_t(all.size()));
  EXPECT_EQ(in.WaitFor(all.size()), all);

  c->Send(all.data(), all.size());
  Bytes got;
  while (got.size() < all.size()) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) break;
    uint8_t buf[64];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, all);

  close(master);  // the device goes away
  auto* stream = dynamic_cast<StreamConnection*>(c.get());
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(Eventually([&] { return stream->Lost(); }));
  c->Send(all.data(), all.size());
  c->Close();
}

struct BadSetting {
  const char* setting;
  std::vector<const char*> mentions;  // what the message must name
};

class UnreachableTest : public ::testing::TestWithParam<BadSetting> {};

TEST_P(UnreachableTest, FailsWithOneLineNamingWhatWasTried) {
  // Keep the system's MIDI services out of reach, whatever this machine has.
  setenv("JACK_NO_START_SERVER", "1", 1);
  setenv("JACK_DEFAULT_SERVER", "polykeep-test-no-such-server", 1);
  std::string error;
  auto c = OpenMidiConnection(GetParam().setting, &error);
  EXPECT_EQ(c, nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  for (const char* m : GetParam().mentions) EXPECT_NE(error.find(m), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UnreachableTest,
    ::testing::Values(BadSetting{"unix:/nonexistent-polykeep/juno.sock",
                              {"unix:/nonexistent-polykeep/juno.sock", "No such file"}},
                      BadSetting{"raw:/dev/nonexistent-midi",
                              {"raw:/dev/nonexistent-midi", "No such file"}},
                      BadSetting{"raw:/tmp", {"raw:/tmp"}}, BadSetting{"unix:", {"unix:", "path"}},
                      BadSetting{"port:", {"port:"}},
                      BadSetting{"serial:/dev/ttyS0", {"serial:/dev/ttyS0", "unix:PATH"}},
                      BadSetting{"port:no-such-juno", {"port:no-such-juno", "ALSA", "JACK"}},
                      BadSetting{"jack:no-such-juno", {"jack:no-such-juno", "JACK"}},
                      BadSetting{"alsa:no-such-juno", {"alsa:no-such-juno", "ALSA"}}),
    [](const ::testing::TestParamInfo<BadSetting>& info) {
      return "Setting" + std::to_string(info.index);
    });

TEST(UnreachableTest, SocketWithoutListener) {
  TempDir dir;
  std::string path = dir.path() + "/dead.sock";
  {
    TestListener gone(path);  // leaves its socket file behind
  }
  std::string error;
  EXPECT_EQ(OpenMidiConnection(("unix:" + path).c_str(), &error), nullptr);
  EXPECT_NE(error.find("unix:" + path), std::string::npos) << error;
}

TEST(SettingTest, NoneIsNothingPluggedIn) {
  std::string error;
  auto c = OpenMidiConnection("none", &error);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Describe(), "none");
  uint8_t b = 0x90;
  c->Send(&b, 1);
}

class AutomaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("JACK_DEFAULT_SERVER", "polykeep-test-no-such-server", 1);
  }
  TempDir dir_;
};

TEST_F(AutomaticTest, DefaultSocketIsPerUser) {
  EXPECT_EQ(DefaultVirtualJunoSocket(), dir_.path() + "/polykeep-juno.sock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DefaultVirtualJunoSocket(),
            "/tmp/polykeep-" + std::to_string(getuid()) + "/polykeep-juno.sock");
}

TEST_F(AutomaticTest, TakesTheVirtualJunoWhenOneListens) {
  UnixListenConnection juno(DefaultVirtualJunoSocket());
  std::string error;
  ASSERT_TRUE(juno.Open(&error)) << error;
  ByteCollector at_juno;
  juno.SetInputHandler(at_juno.Handler());
  auto c = OpenMidiConnection(nullptr, &error);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Describe(), "unix:" + DefaultVirtualJunoSocket());
  c->Send(SampleDump().data(), SampleDump().size());
  EXPECT_EQ(at_juno.WaitFor(24), SampleDump());
}

TEST_F(AutomaticTest, FallsBackToNothingAndSaysWhy) {
  for (const char* setting : {static_cast<const char*>(nullptr), ""}) {
    std::string error;
    auto c = OpenMidiConnection(setting, &error);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Describe().rfind("none", 0), 0u) << c->Describe();
    EXPECT_NE(c->Describe().find(DefaultVirtualJunoSocket()), std::string::npos) << c->Describe();
  }
}

// What a ReconnectingConnection reported, in order (true: back, false: lost).
class StatusLog {
 public:
  ReconnectingConnection::StatusHandler Handler() {
    return [this](bool connected) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(connected);
    };
  }
  std::vector<bool> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<bool> events_;
};

// The instrument goes away and a new one listens at the same path: the loss
// is noted, the socket is connected again once someone listens, and bytes
// flow both ways again.
TEST(ReconnectTest, SocketPeerLeavesAndComesBack) {
  TempDir dir;
  std::string path = dir.path() + "/juno.sock";
  std::string error;
  auto juno = std::make_unique<UnixListenConnection>(path);
  ASSERT_TRUE(juno->Open(&error)) << error;
  auto inner = OpenMidiConnection(("unix:" + path).c_str(), &error);
  ASSERT_NE(inner, nullptr) << error;
  StatusLog status;
  ReconnectingConnection c(std::move(inner), status.Handler());
  ByteCollector in;
  c.SetInputHandler(in.Handler());
  ASSERT_TRUE(c.Open(&error));
  EXPECT_EQ(c.Describe(), "unix:" + path);
  const Bytes dump = SampleDump();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ByteCollector at_juno;
    juno->SetInputHandler(at_juno.Handler());
    ASSERT_TRUE(Eventually([&] { return juno->HasPeer(); }));
    c.Send(dump.data(), dump.size());
    EXPECT_EQ(at_juno.WaitFor(24), dump);
    juno->Send(dump.data(), dump.size());
    EXPECT_EQ(in.WaitFor(24), dump);
    in.Clear();

    juno.reset();  // gone, socket file and all
    ASSERT_TRUE(Eventually([&] { return status.Events().size() == size_t(2 * round + 1); }));
    EXPECT_FALSE(status.Events().back());
    EXPECT_TRUE(c.Lost());
    c.Send(dump.data(), dump.size());  // into nothing
    // A few tries find nobody listening before the instrument is back.
    std::this_thread::sleep_for(ReconnectingConnection::kFirstRetry * 4);
    juno = std::make_unique<UnixListenConnection>(path);
    ASSERT_TRUE(juno->Open(&error)) << error;
    ASSERT_TRUE(Eventually([&] { return status.Events().size() == size_t(2 * round + 2); }));
    EXPECT_TRUE(status.Events().back());
    EXPECT_FALSE(c.Lost());
  }
  c.Close();
  c.Close();
}

// The peer leaves before the connection's thread has first looked at it: the
// program had said "Connected to ...", so the loss must be reported all the
// same, whether it came before the connection was wrapped or between that and
// the watching starting (a loaded machine, the interface still installing).
TEST(ReconnectTest, PeerLeavingBeforeTheWatchStartsIsReportedLost) {
  for (bool before_wrapping : {true, false}) {
    SCOPED_TRACE(before_wrapping ? "lost before wrapping" : "lost before watching");
    TempDir dir;
    std::string path = dir.path() + "/juno.sock";
    TestListener juno(path);
    std::string error;
    auto inner = OpenMidiConnection(("unix:" + path).c_str(), &error);
    ASSERT_NE(inner, nullptr) << error;
    ASSERT_TRUE(juno.Accept());
    MidiConnection* stream = inner.get();
    auto leave = [&] {
      juno.ClosePeer();
      ASSERT_TRUE(Eventually([&] { return stream->Lost(); }));
    };
    if (before_wrapping) leave();
    StatusLog status;
    ReconnectingConnection c(std::move(inner), status.Handler());
    if (!before_wrapping) leave();
    ASSERT_TRUE(c.Open(&error));
    // Someone still listens at the path, so it is made again at once; wait
    // for that, so a missing loss report fails here without waiting.
    ASSERT_TRUE(Eventually([&] {
      std::vector<bool> events = status.Events();
      return !events.empty() && events.back();
    }));
    EXPECT_EQ(status.Events(), std::vector<bool>({false, true}));
    EXPECT_TRUE(juno.Accept());
    EXPECT_FALSE(c.Lost());
    c.Close();
  }
}

TEST(ListenTest, ServesOnePeerAfterAnother) {
  TempDir dir;
  std::string path = dir.path() + "/juno.sock";
  UnixListenConnection juno(path);
  std::string error;
  ASSERT_TRUE(juno.Open(&error)) << error;
  ByteCollector at_juno;
  juno.SetInputHandler(at_juno.Handler());

  for (int round = 0; round < 2; ++round) {
    auto c = OpenMidiConnection(("unix:" + path).c_str(), &error);
    ASSERT_NE(c, nullptr) << error;
    ByteCollector at_program;
    c->SetInputHandler(at_program.Handler());
    ASSERT_TRUE(Eventually([&] { return juno.HasPeer(); }));
    juno.Send(SampleDump().data(), SampleDump().size());
    EXPECT_EQ(at_program.WaitFor(24), SampleDump());
    uint8_t note[3] = {0x90, uint8_t(60 + round), 64};
    c->Send(note, 3);
    EXPECT_EQ(at_juno.WaitFor(3), Bytes(note, note + 3));
    at_juno.Clear();
    c->Close();
    EXPECT_TRUE(Eventually([&] { return !juno.HasPeer(); }));
  }
  juno.Send(SampleDump().data(), SampleDump().size());  // nobody there: lost, harmless
}

TEST(ListenTest, ReplacesStaleSocketButNotALiveListener) {
  TempDir dir;
  std::string path = dir.path() + "/juno.sock";
  {
    TestListener dead(path);  // its socket file stays behind
  }
  UnixListenConnection first(path);
  std::string error;
  ASSERT_TRUE(first.Open(&error)) << error;
  UnixListenConnection second(path);
  EXPECT_FALSE(second.Open(&error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  first.Close();
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0);  // removed on close
}

}  // namespace
}  // namespace dev
