// TEMPORARY: a stand-in for the ISAM layer's annex calls (isannexappend ...),
// until the layer itself has them; remove this file then, and nothing else
// changes. Same signatures and results, but NOT durable: the bytes are
// written to NAME.hst at once (as the layer does with ISAMSYNC=off), outside
// the redo log and without a sync, so a staged entry stays even when the
// change it was staged for fails, and a power cut may lose or tear the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "isam/isam.h"
#include "isam/isam_io.h"

int isannexappend(int fd, const void* data, int len);
int isannexcommit(int fd);
int64_t isannexlastoffset(int fd);
int64_t isannexsize(int fd);
int64_t isannexread(int fd, int64_t offset, void* data, int64_t len);
int isannexreplace(int fd, const void* data, int64_t len);

namespace {

int64_t g_lastOffset[isam_detail::kMaxFds];
bool g_lastSet[isam_detail::kMaxFds];

// The annex's name, from the pair the descriptor has open; "" (iserrno set)
// when it has none.
std::string AnnexName(int fd) {
  using namespace isam_detail;
  if (fd < 0 || fd >= kMaxFds || !descs[fd].used || descs[fd].pair < 0) {
    iserrno = kIsamNotOpen;
    return "";
  }
  return pairs[descs[fd].pair].base + ".hst";
}

int Fail(int e) {
  iserrno = e;
  return -1;
}

}  // namespace

int isannexappend(int fd, const void* data, int len) {
  std::string name = AnnexName(fd);
  if (name.empty()) return -1;
  if (len < 0 || (len > 0 && data == nullptr)) return Fail(kIsamBadArgument);
  int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (f < 0) return Fail(errno);
  ssize_t n = ::write(f, data, size_t(len));
  int e = errno;
  off_t end = ::lseek(f, 0, SEEK_CUR);
  ::close(f);
  if (n != len) return Fail(n < 0 ? e : ENOSPC);
  g_lastOffset[fd] = int64_t(end) - len;
  g_lastSet[fd] = true;
  iserrno = 0;
  return 0;
}

int isannexcommit(int fd) {
  if (AnnexName(fd).empty()) return -1;
  iserrno = 0;
  return 0;
}

int64_t isannexlastoffset(int fd) {
  if (AnnexName(fd).empty()) return -1;
  return g_lastSet[fd] ? g_lastOffset[fd] : -1;
}

int64_t isannexsize(int fd) {
  std::string name = AnnexName(fd);
  if (name.empty()) return -1;
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return errno == ENOENT ? 0 : Fail(errno);
  return int64_t(st.st_size);
}

int64_t isannexread(int fd, int64_t offset, void* data, int64_t len) {
  std::string name = AnnexName(fd);
  if (name.empty()) return -1;
  int f = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return errno == ENOENT ? 0 : Fail(errno);
  ssize_t n = ::pread(f, data, size_t(len), off_t(offset));
  int e = errno;
  ::close(f);
  if (n < 0) return Fail(e);
  return int64_t(n);
}

int isannexreplace(int fd, const void* data, int64_t len) {
  std::string name = AnnexName(fd);
  if (name.empty()) return -1;
  std::string temp = name + ".new";
  int f = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f < 0) return Fail(errno);
  ssize_t n = ::write(f, data, size_t(len));
  int e = errno;
  bool good = n == len && ::fsync(f) == 0;
  ::close(f);
  if (!good || ::rename(temp.c_str(), name.c_str()) != 0) {
    ::unlink(temp.c_str());
    return Fail(n < 0 ? e : ENOSPC);
  }
  iserrno = 0;
  return 0;
}
