// The virtual-juno program driven as a test drives it: script commands on
// its standard input, MIDI through its socket, its log on standard output.
// Every byte string here is written out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs the virtual-juno program as a child process and compares the exact MIDI bytes, log lines,
// error text and exit codes it gives with expected ones. Commands go down a pipe and MIDI through
// a Unix socket, while a reader thread gathers the log lines that the test thread waits on.
// Commands and MIDI reach the program by separate routes, so a test that mixes them waits for a
// log line or an answer before it relies on their order. Reads and log waits stop after a time
// limit, so a silent program shows up as a failed comparison.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// Byte 2 is the message type, byte 3 the channel less one and byte 4 the patch number. The tone
// follows from index 5, so parameter n sits at index 5 + n: parameter 5 at index 10, parameter 16
// at index 21.
const Bytes kA11Dump = {0xF0, 0x41, 0x30, 0x00, 0x00, 0x3C, 0x4D, 0x1D, 0x1A, 0x39, 0x6A, 0x39,
                        0x63, 0x41, 0x26, 0x4D, 0x5F, 0x58, 0x48, 0x0A, 0x5F, 0x22, 0x1F, 0xF7};
// Patch numbers run through bank A and then bank B, eight by eight: A11 is 0, A12 is 1, B12 is 64
// + 1 = 0x41, and B88 is 64 + 7 * 8 + 7 = 127 = 0x7F.
const Bytes kB88Dump = {0xF0, 0x41, 0x30, 0x00, 0x7F, 0x21, 0x59, 0x1F, 0x05, 0x09, 0x5E, 0x38,
                        0x6F, 0x16, 0x4D, 0x3A, 0x7A, 0x4F, 0x52, 0x4E, 0x45, 0x62, 0x19, 0xF7};
const Bytes kB88Manual = {0xF0, 0x41, 0x31, 0x00, 0x7F, 0x21, 0x59, 0x1F, 0x05, 0x09, 0x5E, 0x38,
                          0x6F, 0x16, 0x4D, 0x3A, 0x7A, 0x4F, 0x52, 0x4E, 0x45, 0x62, 0x19, 0xF7};
const Bytes kA11Manual = {0xF0, 0x41, 0x31, 0x00, 0x00, 0x3C, 0x4D, 0x1D, 0x1A, 0x39, 0x6A, 0x39,
                          0x63, 0x41, 0x26, 0x4D, 0x5F, 0x58, 0x48, 0x0A, 0x5F, 0x22, 0x1F, 0xF7};
// What the librarian sends: always type 30, patch number 0.
const Bytes kIncomingDump = {0xF0, 0x41, 0x30, 0x00, 0x00, 0x10, 0x20, 0x30,
                             0x40, 0x50, 0x60, 0x70, 0x7F, 0x00, 0x01, 0x02,
                             0x03, 0x04, 0x05, 0x06, 0x07, 0x0A, 0x18, 0xF7};
const Bytes kIncomingAsManual = {0xF0, 0x41, 0x31, 0x00, 0x00, 0x10, 0x20, 0x30,
                                 0x40, 0x50, 0x60, 0x70, 0x7F, 0x00, 0x01, 0x02,
                                 0x03, 0x04, 0x05, 0x06, 0x07, 0x0A, 0x18, 0xF7};

// Owns one child process, its temporary directory, both pipe ends and the socket. The reader
// thread shares only lines_ with the test thread, under mutex_; the other members belong to the
// test thread.
class VirtualJuno {
 public:
  explicit VirtualJuno(std::vector<std::string> extra = {}) {
    char pattern[] = "/tmp/vjuno-XXXXXX";
    dir_ = mkdtemp(pattern);
    socket_path_ = dir_ + "/juno.sock";
    stderr_path_ = dir_ + "/stderr.txt";
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write end
    // of its own standard input, closing stdin_ would never give it end of file.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0, 1 and 2 stay open in
    // the child while the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> args = {VIRTUAL_JUNO, "--listen", socket_path_, "--script", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so it is filled only after the insert, which may move
    // them, and args must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // The parent must give up its copy of the log pipe's write end, or the reader would never see
    // end of file and the join in the destructor would hang.
    close(out[1]);
    close(err);
    stdin_ = in[1];
    // Started in the constructor body, when the mutex, condition variable and line list declared
    // after reader_ already exist. The thread takes over the descriptor and closes it itself.
    reader_ = std::thread([this, fd = out[0]] { ReadLog(fd); });
  }

  ~VirtualJuno() {
    if (socket_ >= 0) close(socket_);
    if (stdin_ >= 0) close(stdin_);  // end of script: the program ends
    // Quit sets pid_ to -1 once it has collected the child, so this wait is then skipped.
    // Otherwise the child gets 2000 polls of 10 ms, about 20 seconds, before it is killed.
    if (pid_ > 0) {
      bool ended = false;
      for (int i = 0; i < 2000 && !ended; ++i) {
        ended = waitpid(pid_, &status_, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ended) {
        ADD_FAILURE() << "virtual-juno did not end at the end of its script";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
      }
    }
    // The log pipe reaches end of file once the child is gone, so the join comes after the wait.
    // It must also come before the members the thread uses are destroyed.
    reader_.join();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Connects as the librarian would and waits until the instrument has
  // taken the connection.
  bool Plug() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    // The log is kept across connections, so the nth call has to wait for the nth "peer connected"
    // line; an earlier one would match at once.
    ++plugs_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    // The child may not have created its socket yet, so a refused connection is tried again, with
    // a fresh descriptor each time.
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socket_ = fd;
        // connect can succeed as soon as the connection is queued, before the program accepts it;
        // the log line shows that it has been taken.
        return WaitForLog("peer connected", plugs_) != "";
      }
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Command(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(stdin_, text.data(), text.size()), ssize_t(text.size()));
  }

  void Play(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error the assertion reports,
    // instead of a SIGPIPE that would end the test program.
    ASSERT_EQ(send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  // The next `count` bytes the instrument sends.
  Bytes Heard(size_t count) {
    // Asks for no more than is still missing, so later bytes stay in the socket for the next call.
    // On time-out, error or a closed connection the result is short and fails the caller's
    // comparison. The 20 seconds apply to each wait, not to the whole message.
    Bytes out;
    while (out.size() < count) {
      pollfd p{socket_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) break;
      uint8_t buf[256];
      ssize_t n = recv(socket_, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Waits for the nth log line containing `text`; returns it (empty on
  // time-out).
  std::string WaitForLog(const std::string& text, int nth = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    // Each wake-up counts again from the first line, so a line that arrived before the call is
    // found too. nth counts from 1 and counts lines, not repeats within a line.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      int seen = 0;
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos && ++seen == nth) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }

  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::string Stderr() {
    std::ifstream in(stderr_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Ends the script and waits for the program; its exit status.
  int Quit() {
    Command("quit");
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    // A child ended by a signal has no exit status and gives -1, which no expected status equals.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  const std::string& dir() const { return dir_; }

 private:
  void ReadLog(int fd) {
    std::string partial;
    char buf[512];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      // A read may end in the middle of a line or hold several, so text is kept in partial until
      // its newline comes. Text without a final newline is dropped at end of file.
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    close(fd);
  }

  std::string dir_, socket_path_, stderr_path_;
  pid_t pid_ = -1;
  int status_ = 0;
  int stdin_ = -1;
  int socket_ = -1;
  int plugs_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(VirtualJunoTest, SendsPatchManualAndParameterMessages) {
  VirtualJuno juno;
  ASSERT_TRUE(juno.Plug());
  juno.Command("select A11");
  EXPECT_EQ(juno.Heard(24), kA11Dump);
  juno.Command("select B88");
  EXPECT_EQ(juno.Heard(24), kB88Dump);
  juno.Command("manual");
  EXPECT_EQ(juno.Heard(24), kB88Manual);
  juno.Command("param 5 64");
  EXPECT_EQ(juno.Heard(7), (Bytes{0xF0, 0x41, 0x32, 0x00, 0x05, 0x40, 0xF7}));
  juno.Command("param 16 0x0A");
  EXPECT_EQ(juno.Heard(7), (Bytes{0xF0, 0x41, 0x32, 0x00, 0x10, 0x0A, 0xF7}));
  // The moved controls are part of the panel's tone now.
  juno.Command("manual");
  // Parameters 5 and 16 now hold 0x40 and 0x0A at indexes 10 and 21; the rest is still B88.
  EXPECT_EQ(juno.Heard(24),
            (Bytes{0xF0, 0x41, 0x31, 0x00, 0x7F, 0x21, 0x59, 0x1F, 0x05, 0x09, 0x40, 0x38,
                   0x6F, 0x16, 0x4D, 0x3A, 0x7A, 0x4F, 0x52, 0x4E, 0x45, 0x0A, 0x19, 0xF7}));
  juno.Command("channel 10");
  juno.Command("noteon 60 100");
  juno.Command("noteoff 60");
  // Channel 10 is sent as 9 in the low half of the status byte, and noteoff carries velocity 0x40.
  EXPECT_EQ(juno.Heard(6), (Bytes{0x99, 0x3C, 0x64, 0x89, 0x3C, 0x40}));
  juno.Command("select A12");
  Bytes a12 = juno.Heard(24);
  ASSERT_EQ(a12.size(), 24u);
  // Only the header is compared: channel 10 as 0x09 and A12 as 0x01. The size check above keeps
  // the slice within bounds.
  EXPECT_EQ(Bytes(a12.begin(), a12.begin() + 5), (Bytes{0xF0, 0x41, 0x30, 0x09, 0x01}));
  EXPECT_EQ(juno.Quit(), 0);
}

TEST(VirtualJunoTest, ReceivedDumpReplacesTheToneButNotThePatchNumber) {
  VirtualJuno juno;
  ASSERT_TRUE(juno.Plug());
  juno.Play(kIncomingDump);
  // Waiting for the log line makes sure the dump has been handled before "manual" arrives by the
  // other route.
  std::string line = juno.WaitForLog("recv F0 41 30");
  EXPECT_NE(
      line.find("recv F0 41 30 00 00 10 20 30 40 50 60 70 7F 00 01 02 03 04 05 06 07 0A 18 F7"),
      std::string::npos)
      << line;
  EXPECT_NE(line.find("dump type=30 ch=1 patch=A11"), std::string::npos) << line;
  juno.Command("manual");
  EXPECT_EQ(juno.Heard(24), kIncomingAsManual);
  // A parameter change from outside moves one control.
  juno.Play({0xF0, 0x41, 0x32, 0x00, 0x00, 0x55, 0xF7});
  EXPECT_NE(juno.WaitForLog("param ch=1 param=0 value=85"), "");
  juno.Command("manual");
  Bytes after = kIncomingAsManual;
  // Parameter 0 is the first tone byte, at index 5; 0x55 is the 85 seen in the log.
  after[5] = 0x55;
  EXPECT_EQ(juno.Heard(24), after);
}

TEST(VirtualJunoTest, LogsNotesThruAndRealTimeWithTimestamps) {
  VirtualJuno juno;
  ASSERT_TRUE(juno.Plug());
  // The second note relies on running status: 3C 00 without a status byte is logged with 90 put
  // back, and its velocity of 0 makes it a note-off.
  juno.Play({0x90, 0x3C, 0x40, 0x3C, 0x00, 0x80, 0x3E, 0x40, 0xFA, 0xFC, 0xB0, 0x40, 0x7F});
  // This message was sent last, so once it is logged the lines for the earlier ones are in the
  // list as well.
  EXPECT_NE(juno.WaitForLog("recv B0 40 7F | control ch=1 number=64 value=127"), "");
  std::vector<std::string> want = {
      "recv 90 3C 40 | noteon ch=1 note=60 vel=64", "recv 90 3C 00 | noteoff ch=1 note=60 vel=0",
      "recv 80 3E 40 | noteoff ch=1 note=62 vel=64", "recv FA | start", "recv FC | stop"};
  std::vector<std::string> got;
  for (const auto& l : juno.LogLines()) {
    size_t recv = l.find("recv ");
    if (recv == std::string::npos) continue;
    // Each line starts with the milliseconds since start.
    char* end = nullptr;
    // strtod leaves end just past the number, so exactly one space must lie between there and
    // "recv". Without a number, end stays at the start of the line and the comparison fails.
    std::strtod(l.c_str(), &end);
    EXPECT_EQ(std::string(static_cast<const char*>(end), l.c_str() + recv), " ") << l;
    got.push_back(l.substr(recv));
  }
  got.pop_back();  // the control change waited for above
  EXPECT_EQ(got, want);
}

TEST(VirtualJunoTest, FunctionSwitchIAndIIKeepSystemExclusiveOut) {
  for (const char* position : {"I", "II"}) {
    SCOPED_TRACE(position);
    VirtualJuno juno;
    ASSERT_TRUE(juno.Plug());
    juno.Command(std::string("switch ") + position);
    juno.Command("select B88");
    juno.Command("manual");
    juno.Command("param 5 64");
    // Notes pass at every position; the note is the first thing heard, and
    // it also shows that the commands before it have been carried out.
    juno.Command("noteon 60 64");
    EXPECT_EQ(juno.Heard(3), (Bytes{0x90, 0x3C, 0x40}));
    juno.Play(kIncomingDump);
    // The switch may go back to III only after the dump has been logged as ignored; otherwise the
    // dump could be handled with System Exclusive on again.
    EXPECT_NE(juno.WaitForLog(std::string("(ignored: function switch ") + position + ")"), "");
    // Back at III the panel shows B88 with slider 5 moved, not the dump
    // that arrived while System Exclusive was off.
    juno.Command("switch III");
    juno.Command("manual");
    Bytes want = kB88Manual;
    want[10] = 0x40;
    EXPECT_EQ(juno.Heard(24), want);
  }
}

TEST(VirtualJunoTest, LoadsMemoriesFromSyxAndReportsBadLines) {
  // The process id keeps test programs running at the same time from sharing a file. The inner
  // block below closes the stream, so the data is written out before the program loads it.
  std::string path = "/tmp/vjuno-load-" + std::to_string(getpid()) + ".syx";
  {
    std::ofstream out(path, std::ios::binary);
    const Bytes file = {// A11
                        0xF0, 0x41, 0x30, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                        0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0xF7,
                        // B12
                        0xF0, 0x41, 0x30, 0x05, 0x41, 0x7F, 0x7E, 0x7D, 0x7C, 0x7B, 0x7A, 0x79,
                        0x78, 0x77, 0x76, 0x75, 0x74, 0x73, 0x72, 0x71, 0x70, 0x4C, 0x1F, 0xF7};
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  {
    VirtualJuno juno({"--load", path});
    ASSERT_TRUE(juno.Plug());
    juno.Command("select B12");
    // The file stores B12 with channel byte 0x05, yet the answer carries 0x00: the instrument
    // sends on its own channel, not the one in the file.
    EXPECT_EQ(juno.Heard(24),
              (Bytes{0xF0, 0x41, 0x30, 0x00, 0x41, 0x7F, 0x7E, 0x7D, 0x7C, 0x7B, 0x7A, 0x79,
                     0x78, 0x77, 0x76, 0x75, 0x74, 0x73, 0x72, 0x71, 0x70, 0x4C, 0x1F, 0xF7}));
    juno.Command("select C11");
    juno.Command("param 18 1");
    juno.Command("frobnicate");
    juno.Command("select a11");
    EXPECT_EQ(juno.Heard(24),
              (Bytes{0xF0, 0x41, 0x30, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                     0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0xF7}));
    EXPECT_EQ(juno.Quit(), 0);
    // Read after Quit, when the program has written all its errors, and before the destructor
    // removes the directory.
    std::string err = juno.Stderr();
    EXPECT_NE(err.find("line 2: no patch \"C11\""), std::string::npos) << err;
    EXPECT_NE(err.find("line 3: no parameter \"18\""), std::string::npos) << err;
    EXPECT_NE(err.find("line 4: unknown command \"frobnicate\""), std::string::npos) << err;
  }
  unlink(path.c_str());
}

TEST(VirtualJunoTest, NextPeerIsServedAfterTheFirstLeaves) {
  VirtualJuno juno;
  ASSERT_TRUE(juno.Plug());
  ASSERT_TRUE(juno.Plug());  // the first connection is closed and replaced
  // Shows that the program noticed the first connection close; the dump below must then arrive on
  // the second one.
  EXPECT_NE(juno.WaitForLog("peer left"), "");
  juno.Command("select A11");
  EXPECT_EQ(juno.Heard(24), kA11Dump);
}

TEST(VirtualJunoTest, BadArgumentsAndHelp) {
  struct Case {
    std::string command;
    int status;
  };
  std::string vj = VIRTUAL_JUNO;
  // Unknown options and bad option values end with status 2, a file or connection that cannot be
  // opened with 1. For the version case the status is that of the shell's test command, 0 when the
  // printed text matches.
  for (const Case& c : std::vector<Case>{{vj + " --help >/dev/null", 0},
                                         {"test \"$(" + vj + " --version)\" = 'virtual-juno 1.1'", 0},
                                         {vj + " --frob 2>/dev/null", 2},
                                         {vj + " --switch IV 2>/dev/null", 2},
                                         {vj + " --load /nonexistent.syx 2>/dev/null", 1},
                                         {vj + " --connect unix:/nonexistent/s 2>/dev/null", 1}}) {
    int status = std::system(c.command.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << c.command;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.command;
  }
}

}  // namespace
