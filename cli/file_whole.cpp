#include "cli/file_whole.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xchg {
namespace {
constexpr size_t kBufferSize = 256 << 10;
}

FileWhole::~FileWhole() { Abandon(); }

bool FileWhole::Open(const std::string& path, std::string* error) {
  Abandon();
  path_ = path;
  errno_ = 0;
  stdout_ = path == "-";
  fd_ = stdout_ ? 1 : ::open((path + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = "cannot write " + Shown() + ": " + std::strerror(errno);
    return false;
  }
  buffer_.reserve(kBufferSize);
  return true;
}

bool FileWhole::Flush() {
  size_t done = 0;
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
  if (fd_ < 0) return;
  buffer_.append(bytes.data(), bytes.size());
  if (buffer_.size() >= kBufferSize) Flush();
}

std::string FileWhole::Shown() const { return stdout_ ? "the standard output" : path_; }

bool FileWhole::Finish(std::string* error) {
  if (fd_ < 0) return false;
  if (stdout_) {
    bool good = Flush();
    fd_ = -1;
    if (!good) *error = "cannot write the standard output: " + std::string(std::strerror(errno_));
    return good;
  }
  bool good = Flush() && ::fsync(fd_) == 0;
  int saved = errno_ ? errno_ : errno;
  if (::close(fd_) != 0 && good) {
    good = false;
    saved = errno;
  }
  fd_ = -1;
  std::string temp = path_ + ".part";
  if (good && ::rename(temp.c_str(), path_.c_str()) != 0) {
    good = false;
    saved = errno;
  }
  if (!good) {
    ::unlink(temp.c_str());
    *error = "cannot write " + path_ + ": " + std::strerror(saved ? saved : EIO);
  }
  return good;
}

void FileWhole::Abandon() {
  if (fd_ < 0) return;
  if (stdout_) {  // what went out is out; what waits goes no further
    fd_ = -1;
    buffer_.clear();
    return;
  }
  ::close(fd_);
  fd_ = -1;
  ::unlink((path_ + ".part").c_str());
  buffer_.clear();
}

}  // namespace xchg
