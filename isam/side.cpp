// Side files beside a pair, carried by the redo log as byte ranges: the
// annex (NAME.hst), the caller's own bytes that the layer keeps exactly as
// durable as the calls that carry them and never interprets. Layout in
// isam/FORMAT.md.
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

namespace isam_detail {

const char* SideExt(int side) { return side == kSideAnnex ? ".hst" : ".sum"; }

void CloseSide(Pair& p, int side) {
  if (p.sidefd[side] >= 0) Io().Close(p.sidefd[side]);
  p.sidefd[side] = -1;
  p.sideIno[side] = 0;
  p.sumKnown = false;
  p.sumCacheOk = false;
}

void CloseSides(Pair& p) {
  for (int s = 0; s < kSides; ++s) {
    if (p.sidefd[s] >= 0) Io().Close(p.sidefd[s]);
    p.sidefd[s] = -1;
    p.sideIno[s] = 0;
  }
}

int SideFd(Pair& p, int side, bool create, int* fd) {
  // Only the annex is ever replaced while the pair is open.
  if (side != kSideAnnex && p.sidefd[side] >= 0) {
    *fd = p.sidefd[side];
    return 0;
  }
  std::string path = p.base + SideExt(side);
  struct stat st {};
  bool there = Io().Stat(path.c_str(), &st) == 0;
  if (!there && errno != ENOENT) return errno;
  // The annex may have been replaced whole by another process since this
  // one opened it: the name decides which file is the annex.
  if (p.sidefd[side] >= 0 && (!there || st.st_ino != p.sideIno[side])) {
    Io().Close(p.sidefd[side]);
    p.sidefd[side] = -1;
  }
  if (p.sidefd[side] < 0) {
    if (!there && !create) return ENOENT;
    int flags = p.writable ? O_RDWR | (create ? O_CREAT : 0) : O_RDONLY;
    int f = OpenFile(path, flags, &p);
    if (f < 0) return errno;
    if (Io().Fstat(f, &st) != 0) {
      int e = errno;
      Io().Close(f);
      return e;
    }
    if (!there) {
      // A new file's name is durable before a record relies on it: the
      // log's records since the last checkpoint hold only what came after.
      if (int e = SyncDirOf(p.base, &p)) {
        Io().Close(f);
        return e;
      }
    }
    p.sidefd[side] = f;
    p.sideIno[side] = st.st_ino;
  }
  *fd = p.sidefd[side];
  return 0;
}

int SideSize(Pair& p, int side, int64_t* size) {
  int fd = -1;
  int e = SideFd(p, side, false, &fd);
  *size = 0;
  if (e == ENOENT) e = 0;
  else if (e == 0) {
    struct stat st {};
    if (Io().Fstat(fd, &st) != 0) return errno;
    *size = st.st_size;
  }
  if (e) return e;
  for (const SideWrite& w : p.sideOverlay)
    if (w.side == side) *size = std::max<int64_t>(*size, w.off + int64_t(w.bytes.size()));
  return 0;
}

int WriteSides(Pair& p, const std::vector<SideWrite>& writes) {
  for (const SideWrite& w : writes) {
    int fd = -1;
    if (int e = SideFd(p, w.side, true, &fd)) return e;
    if (int e = PWrite(fd, w.bytes.data(), w.bytes.size(), off_t(w.off))) return e;
  }
  return 0;
}

int SyncSides(Pair& p) {
  for (int s = 0; s < kSides; ++s) {
    int fd = -1;
    int e = SideFd(p, s, false, &fd);
    if (e == ENOENT) continue;
    if (e) return e;
    if (Io().Fdatasync(fd) != 0) return errno;
  }
  return 0;
}

bool annexOutsideLog = false;  // test switch: the annex written in place only, not logged
void AnnexOutsideLogForTest(bool on) { annexOutsideLog = on; }
bool AnnexOutsideLog() { return annexOutsideLog; }

int CarryAnnex(Pair& p, Desc& d, int64_t* placed) {
  *placed = -1;
  if (d.annexStaged.empty()) return 0;
  int64_t end = 0;
  if (int e = SideSize(p, kSideAnnex, &end)) return e;
  int fd = -1;
  if (int e = SideFd(p, kSideAnnex, true, &fd)) return e;  // made now, its name synced
  p.sideWs.push_back({kSideAnnex, end, d.annexStaged});
  *placed = end;
  return 0;
}

namespace {

// The frame of a call that only reads the annex: the call lock (and with it
// what a dead writer logged, applied or, for a reader that cannot write,
// laid over), and nothing of the descriptor's record lock touched.
template <typename Body>
int AnnexReading(int fd, Body body) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, false, 1, c) < 0) return -1;
  int e = body(*c.p);
  Unframe(c);
  if (e) return Fail(e);
  iserrno = 0;
  return 0;
}

Desc* DescOf(int fd) {
  if (fd < 0 || fd >= kMaxFds || !descs[fd].used) return nullptr;
  Desc& d = descs[fd];
  if (pairs[d.pair].owner != Pid()) return nullptr;
  return &d;
}

}  // namespace

void DropStaged(int fd) {
  if (fd >= 0 && fd < kMaxFds && descs[fd].used) descs[fd].annexStaged.clear();
}

int AnnexAppend(int fd, const void* data, int len) {
  Desc* d = DescOf(fd);
  if (!d || d->access == ISINPUT) return Fail(kIsamNotOpen);
  if (len < 0 || (len > 0 && !data)) return Fail(kIsamBadArgument);
  const uint8_t* b = static_cast<const uint8_t*>(data);
  d->annexStaged.insert(d->annexStaged.end(), b, b + len);
  iserrno = 0;
  return 0;
}

int AnnexCommit(int fd) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, true, 2, c) < 0) return -1;
  return End(c, 0);
}

int64_t AnnexLastOffset(int fd) {
  Desc* d = DescOf(fd);
  if (!d) return Fail(kIsamNotOpen);
  iserrno = 0;
  return d->annexLast;
}

int64_t AnnexSize(int fd) {
  int64_t size = 0;
  if (AnnexReading(fd, [&](Pair& p) { return SideSize(p, kSideAnnex, &size); }) < 0) return -1;
  return size;
}

int64_t AnnexRead(int fd, int64_t offset, void* data, int64_t len) {
  if (offset < 0 || len < 0 || (len > 0 && !data)) return Fail(kIsamBadArgument);
  int64_t got = 0;
  uint8_t* out = static_cast<uint8_t*>(data);
  int r = AnnexReading(fd, [&](Pair& p) {
    int64_t size = 0;
    if (int e = SideSize(p, kSideAnnex, &size)) return e;
    if (offset >= size) return 0;
    int64_t n = std::min(len, size - offset);
    std::memset(out, 0, size_t(n));
    int f = -1;
    int e = SideFd(p, kSideAnnex, false, &f);
    if (e && e != ENOENT) return e;
    if (e == 0 && PRead(f, out, size_t(n), off_t(offset)) < 0) return errno;
    // A reader that cannot write sees what a pending log holds over it.
    for (const SideWrite& w : p.sideOverlay) {
      if (w.side != kSideAnnex) continue;
      int64_t from = std::max(offset, w.off), to = std::min(offset + n, w.off + int64_t(w.bytes.size()));
      if (from < to) std::memcpy(out + (from - offset), w.bytes.data() + (from - w.off), size_t(to - from));
    }
    got = n;
    return 0;
  });
  if (r < 0) return -1;
  return got;
}

int AnnexReplace(int fd, const void* data, int64_t len, int64_t expected) {
  if (PoolFatalStarted()) return -1;
  if (len < 0 || (len > 0 && !data) || expected < 0) return Fail(kIsamBadArgument);
  Call c;
  if (Begin(fd, true, 2, c) < 0) return -1;
  Pair& p = *c.p;
  // The caller made the new bytes from the annex it read; another process
  // may have appended since. Under the call lock no append can come
  // between this look and the rename, so an annex of another length is
  // left alone rather than cut back to what the caller saw.
  int64_t now = 0;
  int e = SideSize(p, kSideAnnex, &now);
  if (!e && now != expected) e = EAGAIN;
  // No record in the log may still refer to the annex being replaced: a
  // replay would write its bytes into the new one. Everything logged is
  // made durable in place and the log emptied first.
  if (!e) e = FlushDeferred(p);
  if (!e && p.durable) e = LogCheckpoint(p);
  if (!e && p.durable && p.logEnd > kLogHeader) e = EIO;  // the log could not be emptied
  std::string path = p.base + SideExt(kSideAnnex), part = path + ".tmp";
  if (!e) {
    int out = OpenFile(part, O_WRONLY | O_CREAT | O_TRUNC, &p);
    if (out < 0) {
      e = errno;
    } else {
      e = PWrite(out, static_cast<const uint8_t*>(data), size_t(len), 0);
      if (!e && SyncWanted() && Io().Fsync(out) != 0) e = errno;
      Io().Close(out);
      if (!e && Io().Rename(part.c_str(), path.c_str()) != 0) e = errno;
      if (!e) e = SyncDirOf(p.base, &p);
      if (e) (void)Io().Unlink(part.c_str());
    }
  }
  Unframe(c);
  if (e) return Fail(e);
  iserrno = 0;
  return 0;
}

}  // namespace isam_detail
