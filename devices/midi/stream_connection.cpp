/*
 * Moves MIDI bytes over sockets, device nodes and pipes, one reading thread to a connection. Input
 * goes from poll() through read() to Deliver(), while output goes straight from the caller's
 * thread through WriteAll(). A mutex guards the descriptor that sender and reader share, and a
 * wake pipe gets the reader out of poll(). Closing therefore has a fixed order: poke the pipe,
 * join the thread, then close the descriptors. On the connecting side, a loss seen by reader or
 * sender sets a flag and calls NoteLost(); the listening side drops the peer and goes back to
 * accepting.
 */
#include "devices/midi/stream_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dev {
namespace {

// How long Send() waits for a peer that does not read before it drops the
// rest of the bytes, as a cable that is not there would.
constexpr int kSendTimeoutMs = 2000;

std::string ErrnoText(int err) { return std::strerror(err); }

bool MakePipe(int fds[2], std::string* error) {
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = "cannot create a pipe (" + ErrnoText(errno) + ")";
    return false;
  }
  return true;
}

void ClosePipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

// The byte is never read back, so the pipe stays readable and the wake cannot be missed, even if
// the thread is not yet in poll(). A new pipe is made for the next start, so no old wake carries
// over.
void Poke(int fd) {
  if (fd < 0) return;
  char c = 1;
  ssize_t n = write(fd, &c, 1);
  (void)n;  // a full pipe already wakes the reader
}

// Fills *addr for `path`; false when the path does not fit.
bool UnixAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The last byte of sun_path is kept for the terminating zero that memset() left. With the 108
  // bytes Linux has there, a path of 107 bytes fits and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// write() on a pipe or FIFO whose reader is gone raises SIGPIPE, which
// would end the program. Block it on this thread for the call and swallow
// the one the call raised, if any.
ssize_t WriteWithoutSigpipe(int fd, const uint8_t* bytes, size_t count) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else and has to stay pending,
  // so it is not consumed below.
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = write(fd, bytes, count);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

}  // namespace

int ProbeUnixSocket(const std::string& path) {
  sockaddr_un addr;
  if (!UnixAddress(path, &addr)) return EINVAL;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  // errno is taken before close(), which may overwrite it. A listener sees a successful probe as a
  // peer that connects and leaves at once.
  int result = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return result;
}

// --- InputPump ---------------------------------------------------------

bool InputPump::Start(int fd, Reader reader, std::function<void()> on_end, std::string* error) {
  // Assigning to a std::thread that is still joinable ends the program, so an earlier run is
  // joined first. The callbacks are stored before the new thread exists and need no lock.
  Stop();
  if (!MakePipe(wake_, error)) return false;
  reader_ = std::move(reader);
  on_end_ = std::move(on_end);
  thread_ = std::thread([this, fd] { Run(fd); });
  return true;
}

void InputPump::Stop() {
  if (thread_.joinable()) {
    Poke(wake_[1]);
    thread_.join();
  }
  ClosePipe(wake_);
}

void InputPump::Run(int fd) {
  uint8_t buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the input, so a stop wins over waiting bytes. It returns past on_end_: a
    // deliberate stop is not reported as a loss.
    if (fds[1].revents) return;  // Stop()
    if (fds[0].revents == 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (reader_) reader_(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of file, hang-up or error: the cable is gone
  }
  if (on_end_) on_end_();
}

// --- WriteAll ----------------------------------------------------------

WriteResult WriteAll(int fd, const uint8_t* bytes, size_t count, int timeout_ms) {
  // Starts as a guess: the first send() on a pipe or device fails with ENOTSOCK, having written
  // nothing, and the same bytes are then tried with write().
  bool is_socket = true;
  while (count > 0) {
    ssize_t n;
    if (is_socket) {
      n = send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) {
        is_socket = false;
        continue;
      }
    } else {
      n = WriteWithoutSigpipe(fd, bytes, count);
    }
    if (n > 0) {
      // A short write is normal: if 10 of 24 bytes are taken, the next turn offers the remaining
      // 14.
      bytes += n;
      count -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // The timeout covers one wait, not the whole call, so a peer that reads slowly but steadily
      // can hold the caller longer than timeout_ms.
      int r = poll(&p, 1, timeout_ms);
      if (r == 0) return WriteResult::kTimedOut;
      if (r < 0 && errno != EINTR) return WriteResult::kLost;
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return WriteResult::kLost;
      continue;
    }
    return WriteResult::kLost;
  }
  return WriteResult::kDone;
}

// --- StreamConnection ---------------------------------------------------

std::string StreamConnection::Describe() const {
  return (kind_ == Kind::kUnixSocket ? "unix:" : "raw:") + path_;
}

bool StreamConnection::Open(std::string* error) {
  Close();
  lost_ = false;
  int fd = -1;
  auto fail = [&](const std::string& why) {
    if (fd >= 0) close(fd);
    if (error) *error = Describe() + ": " + why;
    return false;
  };
  if (kind_ == Kind::kUnixSocket) {
    sockaddr_un addr;
    if (!UnixAddress(path_, &addr)) return fail("not a usable socket path (empty or too long)");
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("cannot create a socket (" + ErrnoText(errno) + ")");
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      if (err == EAGAIN) return fail("cannot connect (the listener is busy)");
      if (err == ECONNREFUSED) return fail("cannot connect (nothing listens there)");
      return fail("cannot connect (" + ErrnoText(err) + ")");
    }
  } else {
    if (path_.empty()) return fail("no device path given");
    fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("cannot open (" + ErrnoText(errno) + ")");
    if (isatty(fd)) {
      // A serial adapter or pty: no line editing, no character translation,
      // all eight bits, or MIDI bytes such as 0x0D or 0x7F are changed.
      termios t;
      if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        // A read waits for at least one byte. With VMIN at 0 a read without data could return 0,
        // which the pump takes for end of file.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &t);
      }
    }
  }
  {
    // Set before the pump starts, so that a Send() made in answer to the first input already finds
    // the descriptor.
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
  }
  std::string pump_error;
  if (!pump_.Start(
          fd, [this](const uint8_t* b, size_t n) { Deliver(b, n); },
          [this] {
            // The flag comes before the call: ReconnectingConnection reads Lost() once woken, and
            // would go back to sleep if it still saw false.
            lost_ = true;
            NoteLost();
          },
          &pump_error)) {
    std::lock_guard<std::mutex> lock(mutex_);
    // fail() closes the descriptor, so it is forgotten here first; otherwise Close() would close
    // the same number again, by then perhaps another file.
    fd_ = -1;
    return fail(pump_error);
  }
  return true;
}

// A timeout drops the rest of the bytes but keeps the connection; kLost marks it lost. The mutex
// is held during the wait, so Close() may have to wait for a slow Send(). It is released before
// NoteLost(), so no handler runs under it. The reader may note the same loss too.
void StreamConnection::Send(const uint8_t* bytes, size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || lost_ || count == 0) return;
    if (WriteAll(fd_, bytes, count, kSendTimeoutMs) != WriteResult::kLost) return;
    lost_ = true;
  }
  NoteLost();
}

bool StreamConnection::Reconnect(std::string* why) {
  if (Open(why)) return true;
  lost_ = true;  // Open() started afresh; still lost
  return false;
}

void StreamConnection::Close() {
  // The reader polls this descriptor without the lock, so it is joined before the descriptor is
  // closed and its number can be reused.
  pump_.Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// --- UnixListenConnection ----------------------------------------------

bool UnixListenConnection::Open(std::string* error) {
  Close();
  auto fail = [&](const std::string& why) {
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    ClosePipe(wake_);
    if (error) *error = "listen:" + path_ + ": " + why;
    return false;
  };
  sockaddr_un addr;
  if (!UnixAddress(path_, &addr)) return fail("not a usable socket path (empty or too long)");
  struct stat st;
  // lstat() does not follow links, so a symbolic link at the path is refused even if it points to
  // a socket.
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("exists and is not a socket");
    // Someone listening there keeps it; a socket file nobody answers is left
    // over from a listener that died, and is replaced.
    int probe = ProbeUnixSocket(path_);
    if (probe == 0 || probe == EAGAIN) return fail("another listener is already there");
    unlink(path_.c_str());
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return fail("cannot create a socket (" + ErrnoText(errno) + ")");
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("cannot bind (" + ErrnoText(errno) + ")");
  if (listen(listen_fd_, 4) != 0) {
    // bind() created the socket file, so failures from here on remove it. A failed bind() does
    // not, as the file there is not ours.
    unlink(path_.c_str());
    return fail("cannot listen (" + ErrnoText(errno) + ")");
  }
  if (!MakePipe(wake_, error)) {
    unlink(path_.c_str());
    return fail("cannot create a pipe");
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool UnixListenConnection::HasPeer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_fd_ >= 0;
}

// Closing under the mutex keeps Send() from writing to a closed or reused number. The handler runs
// after the release, so it may call HasPeer() or Send(). Without a peer nothing is reported, so
// the extra call at the end of Run() is harmless.
void UnixListenConnection::DropPeer() {
  bool had;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    had = peer_fd_ >= 0;
    if (had) close(peer_fd_);
    peer_fd_ = -1;
  }
  if (had && peer_handler_) peer_handler_(false);
}

void UnixListenConnection::Run() {
  uint8_t buffer[4096];
  for (;;) {
    int peer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peer = peer_fd_;
    }
    // While a peer is connected the listening socket is not polled, so further peers wait in its
    // queue until this one leaves. Using the copy without the lock is sound because peer_fd_
    // changes on this thread alone.
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {peer >= 0 ? peer : listen_fd_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents == 0) continue;
    if (peer < 0) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_fd_ = fd;
      }
      if (peer_handler_) peer_handler_(true);
      continue;
    }
    ssize_t n = read(peer, buffer, sizeof buffer);
    if (n > 0) {
      Deliver(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      DropPeer();
    }
  }
  DropPeer();
}

void UnixListenConnection::Send(const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (peer_fd_ < 0 || count == 0) return;
  // A failed write leaves the peer to the reader, which sees the hang-up.
  WriteAll(peer_fd_, bytes, count, kSendTimeoutMs);
}

void UnixListenConnection::Close() {
  if (thread_.joinable()) {
    Poke(wake_[1]);
    // Run() drops the peer on its way out, so the peer handler has had its false by the time
    // join() returns.
    thread_.join();
  }
  ClosePipe(wake_);
  // A failed Open() leaves -1 here, so a second listener refused at a path in use does not remove
  // the first one's socket file.
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(path_.c_str());
  }
}

}  // namespace dev
