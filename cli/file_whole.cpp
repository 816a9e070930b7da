/*
 * Bytes gather in one buffer, which goes out whenever it reaches its full size, and the first
 * failure is kept in errno_ so that later bytes are dropped and the fault is told once, at the
 * end. The calls go Open, Add as often as needed, Ready, then Commit; Abandon may come at any
 * point and leaves the object fit for another Open. While temp_ is not empty, the object owns a
 * temporary file that it must rename or remove.
 */
#include "cli/file_whole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace xchg {
namespace {
constexpr size_t kBufferSize = 256 << 10;
}

FileWhole::~FileWhole() { Abandon(); }

bool FileWhole::Open(const std::string& path, std::string* error) {
  Abandon();
  path_ = path;
  place_ = path;
  errno_ = 0;
  fd_ = -1;
  direct_ = path == "-";
  if (direct_) {
    fd_ = 1;
  } else {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (char* target = ::realpath(path.c_str(), nullptr)) {
        place_ = target;
        std::free(target);
      }
    }
    // A path that does not exist fails stat and so counts as a file to create. A directory counts
    // as one too, and is refused only when the rename onto it fails.
    direct_ = ::stat(place_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (!direct_) {
      fd_ = ::open((place_ + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd_ < 0) {
        *error = "cannot write " + Shown() + ": " + std::strerror(errno);
        return false;
      }
      temp_ = place_ + ".part";
    }
  }
  open_ = true;
  buffer_.reserve(kBufferSize);
  return true;
}

bool FileWhole::Flush() {
  if (errno_ == 0 && fd_ < 0 && !buffer_.empty()) {
    fd_ = ::open(place_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) errno_ = errno;
  }
  size_t done = 0;
  // A write may take only part of the buffer, so done moves on by what was taken; an interrupted
  // write is simply tried again.
  while (errno_ == 0 && done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) errno_ = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return errno_ == 0;
}

void FileWhole::Add(std::string_view bytes) {
  if (!open_) return;
  buffer_.append(bytes.data(), bytes.size());
  if (buffer_.size() >= kBufferSize) Flush();
}

std::string FileWhole::Shown() const { return path_ == "-" ? "the standard output" : path_; }

bool FileWhole::Ready(std::string* error) {
  if (!open_) return false;
  open_ = false;
  bool good = Flush() && (direct_ || ::fsync(fd_) == 0);
  // Taken before close and unlink, which can change errno.
  int saved = errno_ ? errno_ : errno;
  if (fd_ > 1 && ::close(fd_) != 0 && good) {
    good = false;
    saved = errno;
  }
  fd_ = -1;
  if (!good) {
    Abandon();
    *error = "cannot write " + Shown() + ": " + std::strerror(saved ? saved : EIO);
  }
  return good;
}

bool FileWhole::Commit(std::string* error) {
  if (temp_.empty()) return direct_;
  bool good = ::rename(temp_.c_str(), place_.c_str()) == 0;
  if (!good) {
    *error = "cannot write " + Shown() + ": " + std::strerror(errno);
    ::unlink(temp_.c_str());
  }
  temp_.clear();
  return good;
}

void FileWhole::Abandon() {
  // What went into a stream is out; what waits goes no further.
  buffer_.clear();
  if (fd_ > 1) ::close(fd_);
  fd_ = -1;
  open_ = false;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace xchg
