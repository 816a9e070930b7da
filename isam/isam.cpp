// The entry points of the ISAM layer (isam.h), each guarded so that nothing
// throws out of it, and the calls on whole pairs (erase, rename, copy).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "isam/calls.h"
#include "isam/file_io.h"
#include "isam/isam_io.h"
#include "isam/log.h"
#include "isam/side.h"

int iserrno = 0;

using namespace isam_detail;

namespace isam_detail {

// Removes what exists of a pair; the log last, so that a pair cut short in
// the middle of its removal never has its log replayed into a stranger.
int Erase(const char* name) {
  if (!NameOk(name)) return Fail(114);
  std::string base = name;
  int found = 0;
  std::vector<std::string> exts = {".idx", ".dat"};
  for (int s = 0; s < kSides; ++s) {
    exts.push_back(SideExt(s));
    exts.push_back(std::string(SideExt(s)) + ".tmp");  // a replacement cut off
  }
  exts.push_back(".log");
  for (const std::string& ext : exts) {
    if (Io().Unlink((base + ext).c_str()) == 0) {
      ++found;
    } else if (errno != ENOENT) {
      return Fail(errno);
    }
  }
  if (found == 0) return Fail(ENOENT);
  int e = SyncDirOf(base);
  if (e) return Fail(e);
  iserrno = 0;
  return 0;
}

// The data file goes first: until the index file has its new name too, the
// new name has no pair (isopen fails with ENOENT and a creator may replace
// the empty data file), and the old name keeps an index file without data,
// which the next creation erases.
int Rename(const char* oldname, const char* newname) {
  if (!NameOk(oldname) || !NameOk(newname)) return Fail(114);
  std::string from = oldname, to = newname;
  struct stat st {};
  if (Io().Stat((from + ".log").c_str(), &st) == 0) return Fail(EBUSY);  // not closed cleanly
  // Never over another pair: an index file, or a data file that holds anything.
  if (Io().Stat((to + ".idx").c_str(), &st) == 0) return Fail(EEXIST);
  if (Io().Stat((to + ".dat").c_str(), &st) == 0 && st.st_size > 0) return Fail(EEXIST);
  // The side files go first, so that the index file, which makes the pair,
  // comes last; a side file left at the new name by no pair is removed.
  std::vector<int> moved;
  auto undo = [&](int e) {
    for (int s : moved) (void)!Io().Rename((to + SideExt(s)).c_str(), (from + SideExt(s)).c_str());
    return Fail(e);
  };
  for (int s = 0; s < kSides; ++s) {
    std::string a = from + SideExt(s), b = to + SideExt(s);
    if (Io().Rename(a.c_str(), b.c_str()) == 0) moved.push_back(s);
    else if (errno != ENOENT) return undo(errno);
    else if (Io().Unlink(b.c_str()) != 0 && errno != ENOENT) return undo(errno);
  }
  if (Io().Rename((from + ".dat").c_str(), (to + ".dat").c_str()) != 0) return undo(errno);
  if (Io().Rename((from + ".idx").c_str(), (to + ".idx").c_str()) != 0) {
    int e = errno;
    (void)!Io().Rename((to + ".dat").c_str(), (from + ".dat").c_str());
    return undo(e);
  }
  int e = SyncDirOf(from);
  if (e == 0) e = SyncDirOf(to);
  if (e) return Fail(e);
  iserrno = 0;
  return 0;
}

// Writes into a copy of file `file` of p what a pending log holds for it,
// as a reader that cannot write sees it (p's overlay): the copy is then the
// state every reader sees, not the files' older one.
int CopyOverlay(const Pair& p, int file, int out) {
  for (const auto& [k, a] : p.overlay) {
    if (k.first != file) continue;
    off_t at = file == 0 ? off_t(k.second - 1) * p.ns : off_t(k.second) * kBlock;
    if (int e = PWrite(out, a.data(), size_t(file == 0 ? p.ns : kBlock), at)) return e;
  }
  if (file == 0 && p.overlayDict) return PWrite(out, p.overlayDictBytes, kDictLen, 0);
  return 0;
}

// Copies one file of the pair whole into a new file, made durable: file 0
// the index file, 1 the data file, else side file file - 2.
int CopyFile(Pair& p, int file, const std::string& to) {
  int from = file == 0 ? p.idxfd : p.datfd;
  if (file >= 2) {
    int e = SideFd(p, file - 2, false, &from);
    if (e) return e == ENOENT ? 0 : e;  // a side file not there yet is not copied
  }
  struct stat st {};
  if (Io().Fstat(from, &st) != 0) return errno;
  int out = Io().Open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return errno;
  std::vector<uint8_t> buf(64 * 1024);
  int e = 0;
  for (off_t at = 0; at < st.st_size && e == 0;) {
    size_t n = size_t(std::min<off_t>(off_t(buf.size()), st.st_size - at));
    ssize_t got = PRead(from, buf.data(), n, at);
    if (got < 0) e = errno;
    else if (size_t(got) < n) e = kIsamCorrupted;  // the file shrank under the call lock
    else e = PWrite(out, buf.data(), n, at);
    at += off_t(n);
  }
  if (e == 0 && file < 2) e = CopyOverlay(p, file, out);
  for (const SideWrite& w : p.sideOverlay)
    if (e == 0 && file == w.side + 2) e = PWrite(out, w.bytes.data(), w.bytes.size(), off_t(w.off));
  for (const auto& [k, a] : p.overlay)  // the checksum file's blocks a pending log holds
    if (e == 0 && file == kSideSums + 2 && k.first == kSumFile) e = PWrite(out, a.data(), kBlock, off_t(k.second) * kBlock);
  if (e == 0 && Io().Fsync(out) != 0) e = errno;
  Io().Close(out);
  if (e) (void)Io().Unlink(to.c_str());
  return e;
}

// Under the call lock, as a changing call: no call of any process runs, and
// what a killed writer logged but did not write in place has been written
// first (by a reader that cannot write, laid over the copy), so the two
// files are one state between calls.
int Copy(int fd, const char* newname) {
  // The copy's folder may be anywhere (a backup folder far from the
  // library), so only its own name is held to the rules; it is opened later
  // from its folder, as any pair is.
  const char* last = newname ? std::strrchr(newname, '/') : nullptr;
  if (!newname || !NameOk(last ? last + 1 : newname)) return Fail(114);
  Call c;
  if (Begin(fd, true, 1, c) < 0) return -1;
  Pair& p = *c.p;
  // A pair held alone takes no call lock for its calls, but its copy still
  // waits for a call under way elsewhere: an opener takes its open lock
  // before its call lock, so a call lock without one is a process that got
  // the pair before this one held it alone, and has not let its call go.
  bool aloneLocked = false;
  if (p.lock == ISEXCLLOCK && !p.noLocks) {
    int r = LockCall(p.idxfd, true, kCallLockBase, 65536, LockWaitMs());
    if (r) {
      Unframe(c);
      return Fail(r == EAGAIN ? kIsamLocked : r);
    }
    aloneLocked = true;
  }
  std::string to = newname;
  int e = EnsureDat(p) < 0 ? iserrno : 0;
  if (e == 0) e = FlushDeferred(p);  // the files then hold every call
  if (e == 0) e = CopyFile(p, 1, to + ".dat");
  for (int s = 0; s < kSides && e == 0; ++s) {
    if ((e = CopyFile(p, s + 2, to + SideExt(s))) != 0) {
      for (int t = 0; t < s; ++t) (void)Io().Unlink((to + SideExt(t)).c_str());
      (void)Io().Unlink((to + ".dat").c_str());
    }
  }
  if (e == 0 && (e = CopyFile(p, 0, to + ".idx")) != 0) {
    (void)Io().Unlink((to + ".dat").c_str());
    for (int s = 0; s < kSides; ++s) (void)Io().Unlink((to + SideExt(s)).c_str());
  }
  if (e == 0) e = SyncDirOf(to);
  if (aloneLocked) Unlock(p.idxfd, kCallLockBase, 65536);
  SettleRecords(c);
  Unframe(c);
  if (e) return Fail(e);
  iserrno = 0;
  return 0;
}

}  // namespace isam_detail

// Nothing throws out of the layer: running out of memory in the middle of a
// call undoes the call's changes and gives 116.
namespace {

template <typename F>
auto Guard(F body) -> decltype(body()) {
  using Result = decltype(body());
  try {
    return body();
  } catch (...) {
    if (active) {
      Call* c = active;
      Rollback(*c->p);
      PoolDropAll(PairIndex(*c->p));
      c->p->dictHeld = false;
      DropRecord(*c);
      SettleRecords(*c);
      Unframe(*c);
    }
    return Result(Fail(116));
  }
}

}  // namespace

int isbuild(const char* name, int reclen, keydesc* key, int mode) {
  return Guard([&] { return Build(name, reclen, key, mode); });
}

int isopen(const char* name, int mode) {
  isam_detail::ForgetForeignLog();
  return Guard([&] { return Open(name, mode); });
}

const char* isforeignlog() {
  const std::string& name = isam_detail::ForeignLogSetAside();
  return name.empty() ? nullptr : name.c_str();
}

int isclose(int fd) {
  return Guard([&] { return Close(fd); });
}

int isaddindex(int fd, keydesc* key) {
  return Guard([&] { return AddIndexCall(fd, key); });
}

int isindexinfo(int fd, void* buffer, int number) {
  return Guard([&] { return IndexInfo(fd, buffer, number); });
}

int isstart(int fd, keydesc* key, int length, char* record, int mode) {
  return Guard([&] { return Start(fd, key, length, record, mode); });
}

int isread(int fd, char* record, int mode) {
  return Guard([&] { return Read(fd, record, mode); });
}

int iswrite(int fd, char* record) {
  int rc = Guard([&] { return Write(fd, record); });
  if (rc != 0) DropStaged(fd);  // a call that fails drops what was staged for the annex
  return rc;
}

int isrewcurr(int fd, char* record) {
  int rc = Guard([&] { return Rewrite(fd, record); });
  if (rc != 0) DropStaged(fd);  // a call that fails drops what was staged for the annex
  return rc;
}

int isdelete(int fd, char* record) {
  int rc = Guard([&] { return Delete(fd, record); });
  if (rc != 0) DropStaged(fd);  // a call that fails drops what was staged for the annex
  return rc;
}

int iserase(const char* name) {
  return Guard([&] { return Erase(name); });
}

int isrename(const char* oldname, const char* newname) {
  return Guard([&] { return Rename(oldname, newname); });
}

int isholdreads(int fd, int on) {
  return Guard([&] { return HoldReads(fd, on != 0); });
}

int64_t isreadcachelimit(int64_t bytes) {
  return Guard([&] { return PoolLimitCache(bytes); });
}

int isrelease(int fd) {
  return Guard([&] { return Release(fd); });
}

int iscopy(int fd, const char* newname) {
  return Guard([&] { return Copy(fd, newname); });
}

int isannexappend(int fd, const void* data, int len) {
  return Guard([&] { return AnnexAppend(fd, data, len); });
}

int isannexcommit(int fd) {
  int rc = Guard([&] { return AnnexCommit(fd); });
  if (rc != 0) DropStaged(fd);
  return rc;
}

int64_t isannexlastoffset(int fd) { return AnnexLastOffset(fd); }

int64_t isannexsize(int fd) {
  return Guard([&] { return AnnexSize(fd); });
}

int64_t isannexread(int fd, int64_t offset, void* data, int64_t len) {
  return Guard([&] { return AnnexRead(fd, offset, data, len); });
}

int isannexreplace(int fd, const void* data, int64_t len, int64_t expected) {
  return Guard([&] { return AnnexReplace(fd, data, len, expected); });
}
