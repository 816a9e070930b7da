#include "store/pair_swap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pc/files.h"

namespace store {

namespace {

// The marker's lock is held by the program swapping; a marker whose lock
// can be had was left by a program that died. Tried for about 3 s, the
// pauses growing as the layer's own lock waits do.
bool LockMarker(int fd) {
  long pauseMs = 1, waitedMs = 0;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waitedMs >= 3000) return false;
    timespec pause{0, pauseMs * 1000000};
    nanosleep(&pause, nullptr);
    waitedMs += pauseMs;
    pauseMs = pauseMs * 2 > 50 ? 50 : pauseMs * 2;
  }
  return true;
}

}  // namespace

bool SwapInPair(const std::string& name, const std::string& keep, std::string* error) {
  std::string dat = name + ".dat", idx = name + ".idx", marker = name + ".swap";
  std::string folder = pc::FolderOf(name);
  // The marker appears already locked: it is made and locked under a name
  // of its own, then linked into place, so that nobody can take it for a
  // dead program's before this one holds it.
  std::string part = marker + ".part";
  ::unlink(part.c_str());
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fsync(fd) != 0 ||
      ::link(part.c_str(), marker.c_str()) != 0) {
    *error = std::string("cannot put the new files in place: cannot make ") + marker + ": " +
             std::strerror(errno) + "; the library is as it was";
    ::unlink(part.c_str());
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::unlink(part.c_str());
  // The marker and both new files are on the disk before the first rename:
  // whatever part of the swap a power cut keeps, the marker is there to
  // finish it.
  pc::SyncFolder(folder);

  // The records' checksums of the pair being replaced must never stand
  // beside the new one: gone before the first rename (a pair without them
  // gets them at its first change), the new pair's put in place with its
  // index file.
  ::unlink((name + ".sum").c_str());
  bool good = false;
  if (::rename((dat + ".new").c_str(), dat.c_str()) != 0) {
    *error = std::string("cannot put the new files in place: ") + std::strerror(errno) +
             "; the library is as it was";
    ::unlink(marker.c_str());
  } else if (::rename((idx + ".new").c_str(), idx.c_str()) == 0) {
    // The annex that goes with the new pair, when the caller gave one; the
    // marker stays until it is in place too, so that the next open
    // finishes that rename should this one fail.
    bool annexed = ::rename((name + ".hst.new").c_str(), (name + ".hst").c_str()) == 0 || errno == ENOENT;
    annexed = (::rename((name + ".sum.new").c_str(), (name + ".sum").c_str()) == 0 || errno == ENOENT) && annexed;
    pc::SyncFolder(folder);  // every rename lasts before the marker goes
    if (annexed) ::unlink(marker.c_str());
    good = true;
  } else {
    *error = std::string("cannot put the new files in place: ") + std::strerror(errno);
    // The marker goes first: from here the swap is undone, never finished.
    ::unlink(marker.c_str());
    pc::SyncFolder(folder);
    bool back = false;
    if (keep.empty()) {
      back = ::unlink(dat.c_str()) == 0;
    } else {
      std::string old = dat + ".old";
      ::unlink(old.c_str());
      std::string kept = keep + "/" + pc::LastName(dat);
      back = ::link(kept.c_str(), old.c_str()) == 0 && ::rename(old.c_str(), dat.c_str()) == 0;
    }
    *error += back ? "; the library is as it was"
                   : "; the data file could not be put back either: the replaced library is in " +
                         (keep.empty() ? std::string("no folder") : keep);
  }
  pc::SyncFolder(folder);
  ::close(fd);
  return good;
}

namespace {

// The marked part: a marker whose program died is acted on.
void FinishMarkedSwap(const std::string& name) {
  std::string marker = name + ".swap";
  int fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;  // the usual case: no swap was stopped
  struct stat st {};
  // A marker unlinked while its lock was waited for belonged to a swap that
  // its own program finished.
  if (LockMarker(fd) && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
    bool done = true;
    ::unlink((name + ".sum").c_str());  // the replaced pair's, when its rename had not come yet
    for (const char* ext : {".dat", ".idx", ".hst", ".sum"}) {
      std::string file = name + ext;
      if (::rename((file + ".new").c_str(), file.c_str()) != 0 && errno != ENOENT) done = false;
    }
    std::string folder = pc::FolderOf(name);
    if (done && pc::SyncFolder(folder)) {
      ::unlink(marker.c_str());
      pc::SyncFolder(folder);
    }
  }
  ::close(fd);
}

}  // namespace

void FinishPairSwap(const std::string& name) {
  FinishMarkedSwap(name);
  std::string marker = name + ".swap";
  if (::access(marker.c_str(), F_OK) == 0) return;  // its new files are still to be put in place
  // Only while no program holds a swap here: the files are then certainly
  // what a dead one left, never a live one's that are about to be renamed.
  std::string folder = pc::FolderOf(name);
  int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0) return;
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
    bool removed = false;
    for (const char* ext : {".dat.new", ".idx.new", ".hst.new", ".sum.new", ".dat.new.part", ".idx.new.part",
                            ".hst.new.part", ".sum.new.part", ".swap.part", ".dat.old"}) {
      if (::unlink((name + ext).c_str()) == 0) removed = true;
    }
    if (removed) pc::SyncFolder(folder);
  }
  ::close(lock);
}

int HoldPairSwap(const std::string& name) {
  int hold = ::open(pc::FolderOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (hold < 0) return -1;
  // Blocking: an open holds the exclusive lock only while it removes files.
  while (::flock(hold, LOCK_SH) != 0) {
    if (errno != EINTR) {
      ::close(hold);
      return -1;
    }
  }
  return hold;
}

void ReleasePairSwap(int hold) {
  if (hold >= 0) ::close(hold);
}

}  // namespace store
