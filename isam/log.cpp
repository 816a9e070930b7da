// The redo log beside a pair: each changing call's new page images are
// appended as one record and synced once before the pair is written in
// place, so that a call either happens completely or not at all whatever
// stops the process or the machine. Layout in isam/FORMAT.md.
#include "isam/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <set>

#include <unistd.h>

#include "crc/crc.h"
#include "isam/file_io.h"
#include "isam/isam_io.h"
#include "isam/side.h"

namespace isam_detail {

off_t logCheckpointAt = 2 << 20;
void LogClose(Pair& p);
void SetLogCheckpointForTest(long bytes) { logCheckpointAt = off_t(bytes); }

namespace {

constexpr uint32_t kLogMagic = 0x49534C47;     // "ISLG"
constexpr uint32_t kRecordMagic = 0x52454344;  // "RECD"
constexpr int kRecordHeader = 32;
constexpr int kImageHeader = 8;
constexpr uint32_t kMaxImages = 1u << 20;
// The log grows by whole chunks of zeros written ahead of its records: a
// record then overwrites blocks the file already has, and its sync need
// not commit a new file size (about half the cost of a sync that must).
constexpr off_t kLogChunk = 256 << 10;
// The header's applied mark is rewritten once per this many bytes of
// records (about 40 inserts), not after every call: rewriting it each time
// made every call's sync flush the header's block besides the record's.
constexpr off_t kMarkEvery = 64 << 10;

using crc::Crc32;

void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v >> 32));
  Put32(p + 4, uint32_t(v));
}
uint64_t Get64(const uint8_t* p) { return (uint64_t(Get32(p)) << 32) | Get32(p + 4); }

struct Header {
  uint32_t salt = 0;
  uint32_t seq = 0;       // last record applied in place
  uint64_t applied = kLogHeader;  // end of the last record applied in place
  int ns = 0;
  // Bytes 28-511: what the pair was when the log began (see MakeIdentity);
  // empty in a log written before logs carried it.
  std::vector<uint8_t> ident;
};

// The pair a log belongs to, in its header (bytes 28-511): the dictionary
// as of the log's start and the checksums of up to 16 index nodes and 16
// data blocks spread over the pair, all as the pair was when the log began.
// Nothing in the pair's own files names it, and their format stays as it
// is; what identifies it is its content. The copies of the three files
// taken together match, wherever they are put; a journal from another
// library does not, even one with the same number of records and calls
// (its nodes and blocks hold other patches).
constexpr size_t kIdentAt = 28;
constexpr size_t kIdentLen = kLogHeader - kIdentAt;
constexpr uint32_t kIdentMagic = 0x50414952;  // "PAIR"
constexpr size_t kIdentDict = 4;              // offsets within the identity
constexpr size_t kIdentCount = kIdentDict + kDictLen;
constexpr size_t kIdentSamples = kIdentCount + 2;
constexpr size_t kSampleLen = 12;
constexpr uint32_t kSamplesPerFile = 16;
constexpr size_t kIdentCrc = kIdentLen - 4;
// The records' checksum file as the log began (its header's first bytes,
// zeros when there was none): the checksums written by the records fit only
// that file, and a pair copied without it (or beside another) must not get
// them laid over whatever is there.
constexpr size_t kIdentSums = 448;
constexpr uint32_t kIdentSumsMagic = 0x53554D48;  // "SUMH"
constexpr size_t kSumHead = 16;
static_assert(kIdentSamples + 2 * kSamplesPerFile * kSampleLen <= kIdentSums, "the samples fit before the checksums");
static_assert(kIdentSums + 4 + kSumHead <= kIdentCrc, "the identity fits the header");

// A foreign log set aside by the last open of this process ("" if none).
std::string foreignLog;

uint32_t NewSalt() {
  static std::mt19937 rng{std::random_device{}() ^ uint32_t(::getpid())};
  uint32_t s;
  do s = rng(); while (s == 0);
  return s;
}

int WriteHeader(Pair& p, const Header& h) {
  uint8_t b[kLogHeader] = {};
  Put32(b, kLogMagic);
  Put16(b + 4, 1);
  Put16(b + 6, uint32_t(p.ns));
  Put32(b + 8, h.salt);
  Put32(b + 12, h.seq);
  Put64(b + 16, h.applied);
  Put32(b + 24, Crc32(b, 24));
  if (h.ident.size() == kIdentLen) std::memcpy(b + kIdentAt, h.ident.data(), kIdentLen);
  return PWrite(p.logfd, b, kLogHeader, 0);
}

// The header's bytes: through the log's view once the log is known to
// hold a whole header (a log is never cut shorter than its header while
// the pair is open: the view then reads what a read would, without the
// system call), else read. The number of bytes there, or -1 with errno.
ssize_t HeaderBytes(Pair& p, uint8_t* b) {
  if (!p.logViewTried && p.logSize >= kLogHeader) {
    p.logViewTried = true;
    p.logView = Io().View(p.logfd, kLogHeader);
  }
  if (p.logView && Io().ReadView(p.logView, b, kLogHeader)) return kLogHeader;
  return PRead(p.logfd, b, kLogHeader, 0);
}

// 0, an errno, or 105 for a header that is not one. *none: the file is
// shorter than a header (one never written whole), so that nothing in it counts.
int ReadHeader(Pair& p, Header& h, bool* none = nullptr) {
  uint8_t b[kLogHeader] = {};
  ssize_t n = HeaderBytes(p, b);
  if (n < 0) return errno;
  if (none && n < kLogHeader) {
    *none = true;
    return 0;
  }
  if (n < 28 || Get32(b) != kLogMagic || Get16(b + 4) != 1 || Get32(b + 24) != Crc32(b, 24)) return kIsamCorrupted;
  h.ns = Get16(b + 6);
  h.salt = Get32(b + 8);
  h.seq = Get32(b + 12);
  h.applied = Get64(b + 16);
  if (h.ns != p.ns || h.applied < uint64_t(kLogHeader)) return kIsamCorrupted;
  h.ident.clear();
  const uint8_t* id = b + kIdentAt;
  if (Get32(id) == kIdentMagic) {
    if (Get32(id + kIdentCrc) != Crc32(id, kIdentCrc) || Get16(id + kIdentCount) > 2 * kSamplesPerFile) return kIsamCorrupted;
    h.ident.assign(id, id + kIdentLen);
  }
  return 0;
}

// n bytes of a file at off, zeros past its end. 0 or an errno.
int ReadPadded(int fd, uint8_t* out, size_t n, off_t off) {
  ssize_t got = PRead(fd, out, n, off);
  if (got < 0) return errno;
  std::memset(out + got, 0, n - size_t(got));
  return 0;
}

// Reads one node (file 0) or data block (file 1) as it is in place, with
// what an ISEXCLLOCK pair still keeps back. 0 or an errno.
int ReadPlaced(Pair& p, int file, uint32_t blk, uint8_t* out, size_t n) {
  auto it = p.deferred.find({file, blk});
  if (it != p.deferred.end()) {
    std::memcpy(out, it->second.data(), n);
    return 0;
  }
  return ReadPadded(file == 1 ? p.datfd : p.idxfd, out, n, file == 1 ? off_t(blk) * kBlock : off_t(blk - 1) * p.ns);
}

// The index nodes and data blocks whose checksums identify the pair: up to
// kSamplesPerFile of each, spread evenly over the numbers in use.
void ForSamples(const Pair& p, const uint8_t* dict, const std::function<void(int, uint32_t)>& f) {
  uint32_t nodes = Get32(dict + kDLastNode);  // node 1 is the dictionary's
  uint64_t datBytes = uint64_t(Get32(dict + kDLastRec)) * uint64_t(p.reclen + 1);
  uint64_t blocks = (datBytes + kBlock - 1) / kBlock;
  uint64_t counts[2] = {nodes >= 2 ? nodes - 1u : 0u, blocks};
  uint64_t firsts[2] = {2, 0};
  for (int file = 0; file < 2; ++file) {
    uint64_t k = std::min<uint64_t>(counts[file], kSamplesPerFile);
    for (uint64_t i = 0; i < k; ++i) f(file, uint32_t(firsts[file] + i * counts[file] / k));
  }
}

int ImageLen(const Pair& p, int file);

// The first bytes of the checksum file's header as it is in place (with what
// an ISEXCLLOCK pair keeps back); zeros when there is none. 0 or an errno.
int SumHead(Pair& p, uint8_t* out) {
  std::memset(out, 0, kSumHead);
  auto it = p.deferred.find({kSumFile, 0});
  if (it != p.deferred.end()) {
    std::memcpy(out, it->second.data(), kSumHead);
    return 0;
  }
  int fd = -1;
  int e = SideFd(p, kSideSums, false, &fd);
  if (e == ENOENT) return 0;
  return e ? e : ReadPadded(fd, out, kSumHead, 0);
}

// What the pair is now, as the identity of a log that begins now.
int MakeIdentity(Pair& p, std::vector<uint8_t>& out) {
  if (EnsureDat(p) < 0) return iserrno;
  out.assign(kIdentLen, 0);
  uint8_t* id = out.data();
  Put32(id, kIdentMagic);
  if (int e = ReadPadded(p.idxfd, id + kIdentDict, kDictLen, 0)) return e;
  int e = 0;
  size_t n = 0;
  std::vector<uint8_t> buf(kBlock);
  ForSamples(p, id + kIdentDict, [&](int file, uint32_t blk) {
    if (e) return;
    e = ReadPlaced(p, file, blk, buf.data(), size_t(ImageLen(p, file)));
    uint8_t* at = id + kIdentSamples + n++ * kSampleLen;
    at[0] = uint8_t(file);
    Put32(at + 4, blk);
    Put32(at + 8, Crc32(buf.data(), size_t(ImageLen(p, file))));
  });
  if (e) return e;
  Put16(id + kIdentCount, uint32_t(n));
  Put32(id + kIdentSums, kIdentSumsMagic);
  if (int e2 = SumHead(p, id + kIdentSums + 4)) return e2;
  Put32(id + kIdentCrc, Crc32(id, kIdentCrc));
  return 0;
}



int LogSize(Pair& p, off_t* size) {
  struct stat st {};
  if (Io().Fstat(p.logfd, &st) != 0) return errno;
  *size = st.st_size;
  return 0;
}

// Opens the log when it is not open (its handle may have been closed for
// another pair's sake); ENOENT when there is none.
int EnsureLog(Pair& p, bool create = false) {
  if (p.logfd >= 0) return 0;
  int flags = p.writable ? O_RDWR | (create ? O_CREAT : 0) : O_RDONLY;
  p.logfd = OpenFile(p.base + ".log", flags, &p);
  return p.logfd >= 0 ? 0 : errno;
}

// The log as it is now. *none: there is none yet (no file, or one whose
// header was never written, so that nothing in it counts).
int Look(Pair& p, Header& h, off_t& size, bool& none) {
  none = false;
  size = 0;
  if (int e = EnsureLog(p)) {
    none = e == ENOENT;
    return none ? 0 : e;
  }
  if (int e = LogSize(p, &size)) return e;
  p.logSize = size;
  if (size < kLogHeader) {
    none = true;
    return 0;
  }
  return ReadHeader(p, h);
}

// The same without asking for the log's length: what every call does to
// learn whether anyone logged a record it has not applied (the header for
// the salt and the mark, then the record that would follow, see RecordAt).
int LookHeader(Pair& p, Header& h, bool& none) {
  none = false;
  if (int e = EnsureLog(p)) {
    none = e == ENOENT;
    return none ? 0 : e;
  }
  return ReadHeader(p, h, &none);
}

int ImageLen(const Pair& p, int file) { return file == 0 ? p.ns : file == 1 ? kBlock : kDictLen; }

// Reads the valid records from off on, numbered from seq: the first one that
// is cut short, has another salt, number or a bad checksum ends the log.
int ReadRecords(Pair& p, off_t off, uint32_t seq, uint32_t salt, off_t size, std::vector<LogRecord>& out) {
  std::vector<uint8_t> body;
  while (off + kRecordHeader <= size) {
    uint8_t h[kRecordHeader];
    ssize_t n = PRead(p.logfd, h, kRecordHeader, off);
    if (n < 0) return errno;
    if (n < kRecordHeader || Get32(h) != kRecordMagic || Get32(h + 4) != salt || Get32(h + 8) != seq ||
        Get32(h + 24) != Crc32(h, 24))
      break;
    uint32_t count = Get32(h + 12), len = Get32(h + 16);
    if (count > kMaxImages || off_t(len) > size - off - kRecordHeader) break;
    body.resize(len);
    n = PRead(p.logfd, body.data(), len, off + kRecordHeader);
    if (n < 0) return errno;
    if (size_t(n) < len || Crc32(body.data(), len) != Get32(h + 20)) break;
    LogRecord r;
    r.seq = seq;
    size_t at = 0;
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
      if (at + kImageHeader > len) {
        ok = false;
        break;
      }
      LogImage im;
      im.file = body[at];
      int ilen = Get16(&body[at + 2]);
      im.blk = Get32(&body[at + 4]);
      if (im.file == kFileSide) {
        // A side file's bytes: its number, then the offset's high half.
        im.side = body[at + 1];
        if (at + kImageHeader + 4 > len || im.side >= kSides) {
          ok = false;
          break;
        }
        im.off = int64_t((uint64_t(Get32(&body[at + kImageHeader])) << 32) | im.blk);
        at += 4;
        im.blk = 0;
      }
      at += kImageHeader;
      ok = (im.file <= kFileDict ? ilen == ImageLen(p, im.file) : im.file == kFileSide && ilen > 0 && im.off >= 0) &&
           at + size_t(ilen) <= len && (im.file != 0 || im.blk >= 1);
      if (!ok) break;
      im.bytes.assign(body.begin() + long(at), body.begin() + long(at) + ilen);
      at += size_t(ilen);
      r.images.push_back(std::move(im));
    }
    if (!ok || at != len) break;  // a valid checksum over nonsense: damage, end here
    off += kRecordHeader + off_t(len);
    r.end = off;
    out.push_back(std::move(r));
    ++seq;
  }
  return 0;
}

off_t ImageOffset(const Pair& p, const LogImage& im) {
  if (im.file == kFileSide) return off_t(im.off);
  return im.file == 0 ? off_t(im.blk - 1) * p.ns : im.file == 1 ? off_t(im.blk) * kBlock : 0;
}

// Writes bytes where a file does not hold them already. A file that ends
// before them does not hold them, even when they are zeros (a block whose
// records were all deleted): the dictionary the replay puts back counts
// the slots in it, and a file left short of them is damage at the next open.
// 0 or an errno.
int WriteIfOther(int fd, const uint8_t* bytes, size_t n, off_t off) {
  std::vector<uint8_t> now(n);
  ssize_t got = PRead(fd, now.data(), n, off);
  if (got < 0) return errno;
  if (size_t(got) == n && std::memcmp(now.data(), bytes, n) == 0) return 0;
  return PWrite(fd, bytes, n, off);
}

// Puts the records' images in place. Each node, block and the dictionary is
// written once, as the last record left it, and the checksum file's blocks
// with every record's bytes laid over them in order; nothing is written
// that the files hold already. Records applied again (the header's mark
// lags behind what is in place) then change no byte: a reader of another
// process under its shared call lock never sees a block put back to an
// earlier state, as writing each record in turn did for a moment.
int Apply(Pair& p, const std::vector<LogRecord>& recs) {
  if (recs.empty()) return 0;
  if (EnsureDat(p) < 0) return iserrno;
  PoolDropAll(PairIndex(p));
  std::map<std::pair<int, uint32_t>, const LogImage*> last;  // index nodes, data blocks, the dictionary
  std::map<uint32_t, std::vector<uint8_t>> sumBlocks;
  std::vector<const LogImage*> sides;  // the annex's bytes, in order
  int sumFd = -1;
  bool sumThere = SideFd(p, kSideSums, false, &sumFd) == 0;
  for (const LogRecord& r : recs)
    for (const LogImage& im : r.images) {
      if (im.file != kFileSide) {
        last[{im.file, im.blk}] = &im;
        continue;
      }
      size_t at = size_t(im.off % kBlock);
      if (im.side != kSideSums || at + im.bytes.size() > size_t(kBlock)) {
        sides.push_back(&im);
        continue;
      }
      uint32_t blk = uint32_t(im.off / kBlock);
      auto it = sumBlocks.find(blk);
      if (it == sumBlocks.end()) {
        it = sumBlocks.emplace(blk, std::vector<uint8_t>(kBlock, 0)).first;
        if (sumThere) {
          if (int e = ReadPadded(sumFd, it->second.data(), kBlock, off_t(blk) * kBlock)) return e;
        }
      }
      std::memcpy(it->second.data() + at, im.bytes.data(), im.bytes.size());
    }
  if (!sumBlocks.empty()) {
    if (int e = SideFd(p, kSideSums, true, &sumFd)) return e;
    for (auto& [blk, b] : sumBlocks)
      if (int e = WriteIfOther(sumFd, b.data(), b.size(), off_t(blk) * kBlock)) return e;
  }
  for (int file : {1, 0})
    for (auto& [k, im] : last)
      if (k.first == file) {
        if (int e = WriteIfOther(file == 1 ? p.datfd : p.idxfd, im->bytes.data(), im->bytes.size(), ImageOffset(p, *im)))
          return e;
      }
  for (const LogImage* im : sides) {
    int fd = -1;
    if (int e = SideFd(p, im->side, true, &fd)) return e;
    if (int e = WriteIfOther(fd, im->bytes.data(), im->bytes.size(), ImageOffset(p, *im))) return e;
  }
  auto dict = last.find({kFileDict, 0});
  if (dict != last.end()) {
    if (int e = WriteIfOther(p.idxfd, dict->second->bytes.data(), dict->second->bytes.size(), 0)) return e;
  }
  return 0;
}

// Whether the log whose header is h, with these valid records, belongs to
// the pair: its dictionary is the one the log began with or one a record
// wrote, and every sampled node and block is as it was when the log began
// or, if records wrote it, as one of them left it (nothing else writes the
// pair while a log is beside it, and a node or block is one sector, written
// whole or not at all). 0 it belongs (or is too old to tell), -1 it does not, or an
// errno.
int Belongs(Pair& p, const Header& h, const std::vector<LogRecord>& recs) {
  if (h.ident.size() != kIdentLen) return 0;
  const uint8_t* id = h.ident.data();
  if (EnsureDat(p) < 0) return iserrno;
  uint8_t dict[kDictLen];
  if (int e = ReadPadded(p.idxfd, dict, kDictLen, 0)) return e;
  bool known = std::memcmp(dict, id + kIdentDict, kDictLen) == 0;
  std::map<std::pair<int, uint32_t>, std::set<uint32_t>> written;  // the checksums of each one's images
  for (const LogRecord& r : recs)
    for (const LogImage& im : r.images) {
      if (im.file == kFileDict) known = known || std::memcmp(dict, im.bytes.data(), kDictLen) == 0;
      else if (im.file != kFileSide) written[{im.file, im.blk}].insert(Crc32(im.bytes.data(), im.bytes.size()));
    }
  if (!known) return -1;
  std::vector<uint8_t> buf(kBlock);
  for (uint32_t i = 0, n = Get16(id + kIdentCount); i < n; ++i) {
    const uint8_t* at = id + kIdentSamples + i * kSampleLen;
    int file = at[0];
    uint32_t blk = Get32(at + 4);
    if (file > 1 || (file == 0 && blk < 1)) return -1;
    auto w = written.find({file, blk});
    // A node smaller than a sector may be torn between two versions.
    if (w != written.end() && file == 0 && p.ns != kBlock) continue;
    size_t len = size_t(ImageLen(p, file));
    if (int e = ReadPadded(file == 1 ? p.datfd : p.idxfd, buf.data(), len, ImageOffset(p, {file, blk, {}})))
      return e;
    // As it was, or (written by a record) as one of the records left it.
    uint32_t crc = Crc32(buf.data(), len);
    if (crc != Get32(at + 8) && (w == written.end() || !w->second.count(crc))) return -1;
  }
  return 0;
}

// A log that belongs to another pair is set aside under a name of its own,
// never removed: it may be the only copy of another library's last saves.
int SetAside(Pair& p) {
  LogClose(p);
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string to = p.base + ".log.foreign-" + stamp;
  struct stat st {};
  for (int n = 2; Io().Stat(to.c_str(), &st) == 0; ++n) to = p.base + ".log.foreign-" + stamp + "-" + std::to_string(n);
  if (Io().Rename((p.base + ".log").c_str(), to.c_str()) != 0) return errno;
  if (int e = SyncDirOf(p.base, &p)) return e;
  p.logEnd = 0;  // the next change begins a log of this pair's own
  p.logSize = -1;
  foreignLog = to;
  return 0;
}

int SyncPair(Pair& p) {
  if (EnsureDat(p) < 0) return iserrno;
  if (Io().Fdatasync(p.datfd) != 0) return errno;
  if (Io().Fdatasync(p.idxfd) != 0) return errno;
  return SyncSides(p);
}

// Every record up to end (numbered seq) is in place; the header says mark.
void Known(Pair& p, off_t end, uint32_t seq, off_t mark) {
  p.logSeq = seq;
  p.logEnd = end;
  p.logApplied = end;
  p.logAppliedSeq = seq;
  p.logMarked = mark;
}

// An empty log with a new salt: records of the old one no longer count.
// The header is synced before any record relies on it: a record carries
// the new salt, and a header lost to a power cut (it shares its page with
// the first records, but a disk keeps sectors, not pages) would make every
// record after it count for nothing. One sync per reset, which comes only
// at a checkpoint, a recovery or a new log.
int Reset(Pair& p) {
  Header h;
  h.salt = NewSalt();
  int e = MakeIdentity(p, h.ident);
  if (!e) e = WriteHeader(p, h);
  if (!e && Io().Fdatasync(p.logfd) != 0) e = errno;
  if (e) {
    // What the header holds now is not known: the next record writes a
    // new one first (nothing the old records held is still needed: the pair
    // was synced, or the old header could not be trusted).
    p.logEnd = 0;
    return e;
  }
  // The file keeps its length: the records left beyond the header carry
  // the old salt and no longer count.
  p.logSalt = h.salt;
  p.logIdent = h.ident;
  p.logSeq = 0;
  p.logEnd = kLogHeader;
  Known(p, kLogHeader, 0, kLogHeader);
  return 0;
}

// Zeros the header of a record at off: it, and all after it, no longer count.
int Unmark(Pair& p, off_t off) {
  static const uint8_t zeros[kRecordHeader] = {};
  return PWrite(p.logfd, zeros, kRecordHeader, off);
}

// Whether a valid record header numbered seq starts at off. *past: the
// file ends before a record header would (off may even lie beyond it).
bool RecordAt(Pair& p, off_t off, uint32_t seq, uint32_t salt, bool* past = nullptr) {
  uint8_t h[kRecordHeader];
  ssize_t n = PRead(p.logfd, h, kRecordHeader, off);
  if (past) *past = n >= 0 && n < kRecordHeader;
  if (n != kRecordHeader) return false;
  return Get32(h) == kRecordMagic && Get32(h + 4) == salt && Get32(h + 8) == seq && Get32(h + 24) == Crc32(h, 24);
}

// A record whose sync failed must not count: cut off before anything else
// uses the log. While that fails, so does every call (the record might
// otherwise be replayed as if its call had succeeded).
int CutDoubtful(Pair& p) {
  if (p.logCutAt < 0) return 0;
  if (int e = EnsureLog(p)) return e;
  if (int e = Unmark(p, p.logCutAt)) return e;
  p.logCutAt = -1;
  return 0;
}

}  // namespace

const std::string& ForeignLogSetAside() { return foreignLog; }
void ForgetForeignLog() { foreignLog.clear(); }

bool SyncWanted() {
  const char* v = std::getenv("ISAMSYNC");
  return !(v && std::strcmp(v, "off") == 0);
}

// The log itself is made by the first call that changes the pair (under
// its call lock), so that a pair on a full disk can still be opened and
// read.
int LogOpen(Pair& p, bool fresh) {
  p.logEnd = 0;  // no log known yet
  p.logSize = -1;
  if (fresh) {
    // A log left beside these names belongs to no pair now.
    Io().Unlink((p.base + ".log").c_str());
    p.durable = SyncWanted();
    return 0;
  }
  int e = EnsureLog(p);
  if (e && e != ENOENT) return e;
  p.durable = e == 0 || (p.writable && SyncWanted());
  return 0;
}

void LogClose(Pair& p) {
  if (p.logView) Io().Unview(p.logView, kLogHeader);
  p.logView = nullptr;
  p.logViewTried = false;
  if (p.logfd >= 0) Io().Close(p.logfd);
  p.logfd = -1;
}

// Whether the checksum file beside the pair is the one the log's records
// write into: its header as the log began, or as one of the records left
// it. One that is not (the pair's other files copied without it, or beside
// another pair's) is removed, and the records' checksums are left out: the
// pair then has none, and gets them at its first change. 0 or an errno.
int FitSums(Pair& p, const Header& h, std::vector<LogRecord>& recs) {
  if (h.ident.size() != kIdentLen || Get32(h.ident.data() + kIdentSums) != kIdentSumsMagic) return 0;
  uint8_t now[kSumHead];
  if (int e = SumHead(p, now)) return e;
  uint8_t head[kSumHead];
  std::memcpy(head, h.ident.data() + kIdentSums + 4, kSumHead);
  bool fits = std::memcmp(now, head, kSumHead) == 0;
  for (const LogRecord& r : recs)
    for (const LogImage& im : r.images) {
      if (im.file != kFileSide || im.side != kSideSums || im.off >= int64_t(kSumHead)) continue;
      size_t n = std::min(im.bytes.size(), kSumHead - size_t(im.off));
      std::memcpy(head + im.off, im.bytes.data(), n);
      fits = fits || std::memcmp(now, head, kSumHead) == 0;
    }
  if (fits) return 0;
  CloseSide(p, kSideSums);
  if (Io().Unlink((p.base + SideExt(kSideSums)).c_str()) != 0 && errno != ENOENT) return errno;
  for (LogRecord& r : recs)
    r.images.erase(std::remove_if(r.images.begin(), r.images.end(),
                                  [](const LogImage& im) { return im.file == kFileSide && im.side == kSideSums; }),
                   r.images.end());
  return 0;
}

int LogRecover(Pair& p) {
  if (!p.durable) return 0;
  Header h;
  off_t size = 0;
  bool none = false;
  int e = Look(p, h, size, none);
  if (none) return 0;
  if (e == kIsamCorrupted) return Reset(p);  // nothing in it can be trusted
  if (e) return e;
  std::vector<LogRecord> recs;
  if ((e = ReadRecords(p, kLogHeader, 1, h.salt, size, recs))) return e;
  int belongs = Belongs(p, h, recs);
  if (belongs > 0) return belongs;
  if (belongs < 0) {
    // Another library's journal (copied here, or left when the pair was
    // replaced): never applied. One without a record holds nothing to keep.
    if (!recs.empty()) return SetAside(p);
    return Reset(p);
  }
  if ((e = FitSums(p, h, recs))) return e;
  if (recs.empty() && size == kLogHeader && !h.ident.empty()) {
    p.logSalt = h.salt;
    p.logIdent = h.ident;
    Known(p, kLogHeader, 0, off_t(h.applied));
    return 0;
  }
  if ((e = Apply(p, recs)) || (!recs.empty() && (e = SyncPair(p)))) {
    p.needReplay = true;
    return e;
  }
  return Reset(p);
}

int LogCatchUp(Pair& p, bool exclusiveOpen) {
  if (!p.durable || !p.writable) return 0;
  if (int e = CutDoubtful(p)) return e;
  if (exclusiveOpen && !p.needReplay) return 0;  // nobody else writes the log
  Header h;
  bool none = false;
  int e = LookHeader(p, h, none);
  if (none) {
    p.logEnd = 0;
    return 0;
  }
  if (e) return e;
  // The records from here on may be missing in place: those after the
  // header's mark, or after what this process itself knows to be applied
  // when that is later in the same log (the header's mark is a lower
  // bound, rewritten only now and then). Applying a record again is
  // harmless: it holds after-images, applied in order.
  p.logIdent = h.ident;  // kept by this process's rewrites of the header
  off_t from = off_t(h.applied);
  uint32_t seq = h.seq;
  if (h.salt == p.logSalt && p.logApplied >= kLogHeader && p.logAppliedSeq > seq) {
    from = p.logApplied;
    seq = p.logAppliedSeq;
  }
  p.logSalt = h.salt;
  off_t size = 0;
  bool past = false;
  if (!p.needReplay && !RecordAt(p, from, seq + 1, h.salt, &past)) {
    // Nothing new: the usual case, one read (the header came through the
    // view). Only a log that ends before another record would fit is asked
    // for its length.
    if (past && (e = LogSize(p, &size))) return e;
    Known(p, past ? std::min<off_t>(from, p.logSize = size) : from, seq, off_t(h.applied));
    return 0;
  }
  if ((e = LogSize(p, &size))) return e;
  p.logSize = size;
  // A process died between syncing its record and writing it in place (or
  // this one failed to write it), or another wrote records since this
  // process last looked: apply them.
  std::vector<LogRecord> recs;
  if (from <= size && (e = ReadRecords(p, from, seq + 1, h.salt, size, recs))) return e;
  if ((e = Apply(p, recs))) {
    p.needReplay = true;
    return e;
  }
  off_t end = recs.empty() ? std::min<off_t>(from, size) : recs.back().end;
  seq = recs.empty() ? seq : recs.back().seq;
  off_t mark = off_t(h.applied);
  if (end != mark) {
    // Others need not apply them again.
    h.seq = seq;
    h.applied = uint64_t(end);
    if ((e = WriteHeader(p, h))) return e;
    mark = end;
  }
  Known(p, end, seq, mark);
  p.needReplay = false;
  return 0;
}

int LogOverlay(Pair& p) {
  if (!p.durable) return 0;
  Header h;
  bool none = false;
  int e = LookHeader(p, h, none);
  bool empty = none || e == kIsamCorrupted;  // nothing to apply
  if (e && !empty) return e;
  // A new salt: the writers checkpointed, the files hold everything logged
  // so far. Otherwise only the records after those already seen are read.
  if (!empty && h.salt == p.overlayForeign) return 0;  // another library's: shown nothing of it
  bool fresh = h.salt != p.logSalt || p.overlayEnd < kLogHeader;
  if (fresh) {
    p.overlay.clear();
    p.overlayDict = false;
    p.sideOverlay.clear();
    p.overlayEnd = kLogHeader;
    p.overlaySeq = 0;
    PoolDropAll(PairIndex(p));
  }
  p.logSalt = h.salt;
  if (empty || !RecordAt(p, p.overlayEnd, p.overlaySeq + 1, h.salt)) return 0;
  off_t size = 0;
  if ((e = LogSize(p, &size))) return e;
  std::vector<LogRecord> recs;
  if ((e = ReadRecords(p, p.overlayEnd, p.overlaySeq + 1, h.salt, size, recs))) return e;
  if (fresh) {
    // A reader cannot set another library's journal aside; it only keeps
    // from showing what the journal holds.
    int belongs = Belongs(p, h, recs);
    if (belongs > 0) return belongs;
    if (belongs < 0) {
      p.overlayForeign = h.salt;
      return 0;
    }
  }
  if (!recs.empty()) {
    p.overlayEnd = recs.back().end;
    p.overlaySeq = recs.back().seq;
  }
  for (const LogRecord& r : recs)
    for (const LogImage& im : r.images) {
      if (im.file == kFileDict) {
        std::memcpy(p.overlayDictBytes, im.bytes.data(), kDictLen);
        p.overlayDict = true;
        continue;
      }
      if (im.file == kFileSide && im.side == kSideSums) {
        // The checksum file's blocks are read through the pool: laid over
        // as blocks, each first as the file has it.
        uint32_t blk = uint32_t(im.off / kBlock);
        size_t at = size_t(im.off % kBlock);
        if (at + im.bytes.size() > size_t(kBlock)) continue;  // never written so
        auto it = p.overlay.find({kSumFile, blk});
        if (it == p.overlay.end()) {
          it = p.overlay.emplace(std::make_pair(kSumFile, blk), std::array<uint8_t, kBlock>{}).first;
          int fd = -1;
          if (SideFd(p, kSideSums, false, &fd) == 0) {
            if (int e2 = ReadPadded(fd, it->second.data(), kBlock, off_t(blk) * kBlock)) return e2;
          }
        }
        std::memcpy(it->second.data() + at, im.bytes.data(), im.bytes.size());
        continue;
      }
      if (im.file == kFileSide) {
        p.sideOverlay.push_back({im.side, im.off, im.bytes});
        continue;
      }
      auto& a = p.overlay[{im.file, im.blk}];
      a.fill(0);
      std::memcpy(a.data(), im.bytes.data(), im.bytes.size());
    }
  PoolDropAll(PairIndex(p));
  return 0;
}

int LogAppend(Pair& p, const std::vector<LogImage>& images) {
  if (p.logEnd < kLogHeader) {
    // The first change since there was no log: a new one, whose header and
    // name are durable before any record relies on them.
    int e = EnsureLog(p, true);
    p.logSize = -1;  // a new file, or one left by a process that stopped making it
    if (!e) e = Reset(p);  // the header synced
    if (!e) e = SyncDirOf(p.base, &p);
    if (e) {
      // Made again, header written afresh, by the next call; should the
      // file stay, its name is synced before a record relies on it.
      p.logEnd = 0;
      LogClose(p);
      p.logNameUnsure = Io().Unlink((p.base + ".log").c_str()) != 0;
      return e;
    }
  } else if (int e = EnsureLog(p)) {
    return e;
  } else if (p.logNameUnsure) {
    if ((e = SyncDirOf(p.base, &p))) return e;
  }
  p.logNameUnsure = false;
  size_t len = 0;
  for (const LogImage& im : images) len += kImageHeader + (im.file == kFileSide ? 4 : 0) + im.bytes.size();
  std::vector<uint8_t> buf(kRecordHeader + len);
  uint8_t* h = buf.data();
  size_t at = kRecordHeader;
  for (const LogImage& im : images) {
    buf[at] = uint8_t(im.file);
    Put16(&buf[at + 2], uint32_t(im.bytes.size()));
    Put32(&buf[at + 4], im.blk);
    if (im.file == kFileSide) {
      buf[at + 1] = uint8_t(im.side);
      Put32(&buf[at + 4], uint32_t(uint64_t(im.off)));
      Put32(&buf[at + kImageHeader], uint32_t(uint64_t(im.off) >> 32));
      at += 4;
    }
    std::memcpy(&buf[at + kImageHeader], im.bytes.data(), im.bytes.size());
    at += kImageHeader + im.bytes.size();
  }
  Put32(h, kRecordMagic);
  Put32(h + 4, p.logSalt);
  Put32(h + 8, p.logSeq + 1);
  Put32(h + 12, uint32_t(images.size()));
  Put32(h + 16, uint32_t(len));
  Put32(h + 20, Crc32(h + kRecordHeader, len));
  Put32(h + 24, Crc32(h, 24));
  off_t off = p.logEnd;
  off_t need = off + off_t(buf.size());
  int e = 0;
  if (need > p.logSize && (e = LogSize(p, &p.logSize)) == 0 && need > p.logSize) {
    off_t size = p.logSize;
    static const std::vector<uint8_t> zeros(size_t(kLogChunk), 0);
    off_t to = (need + kLogChunk - 1) / kLogChunk * kLogChunk;
    for (off_t z = size; e == 0 && z < to; z += off_t(zeros.size()))
      e = PWrite(p.logfd, zeros.data(), size_t(std::min<off_t>(off_t(zeros.size()), to - z)), z);
    if (e) {
      // No room for a whole chunk: the record alone may still fit.
      (void)!Io().Ftruncate(p.logfd, size);
      e = 0;
    } else if (Io().Fdatasync(p.logfd) != 0) {
      // The chunk's blocks are given to the file now, once, rather than at
      // the durable writes of the records that reach them.
      e = errno;
    } else {
      p.logSize = to;
    }
  }
  bool wrote = e == 0;
  if (e == 0 && Io().PWriteDurable(p.logfd, buf.data(), buf.size(), off) != 0) e = errno;
  if (e && wrote) {
    // The record must not count (what a failed write leaves on the disk is
    // not known, so it is never taken as written).
    if (Unmark(p, off) != 0) p.logCutAt = off;
  }
  if (e) return e;
  p.logEnd = need;
  p.logSeq++;
  p.logSize = std::max(p.logSize, need);
  return 0;
}

void LogApplied(Pair& p) {
  p.logApplied = p.logEnd;
  p.logAppliedSeq = p.logSeq;
  // Only a hint for the others (and for this process after a failed write):
  // where they may start looking for records missing in place. A mark left
  // behind only makes them apply some records again.
  if (p.logEnd - p.logMarked < kMarkEvery || EnsureLog(p) != 0) return;
  Header h;
  h.salt = p.logSalt;
  h.seq = p.logSeq;
  h.applied = uint64_t(p.logEnd);
  h.ident = p.logIdent;
  if (WriteHeader(p, h) == 0) p.logMarked = p.logEnd;
}

int LogCheckpoint(Pair& p) {
  if (!p.durable || p.logEnd <= kLogHeader || p.needReplay) return 0;
  if (p.syncFailed) return EIO;
  if (int e = EnsureLog(p)) return e;
  // Blocks an ISEXCLLOCK pair kept back are in the records about to be
  // dropped: in place first.
  if (int e = FlushDeferred(p)) return e;
  int e = SyncPair(p);
  if (e) {
    // Pages whose write-back failed may be gone although a later sync
    // succeeds: the log stays the only safe copy until the next open
    // writes them again.
    p.syncFailed = true;
    return e;
  }
  return Reset(p);
}

void LogFinish(Pair& p) {
  if (!p.durable || !p.writable) return;
  bool shared = p.lock != ISEXCLLOCK;
  if (shared && LockCall(p.idxfd, true, kCallLockBase, 65536, LockWaitMs()) != 0) return;
  // A log never begun (its header not written) counts as empty too.
  if (LogCatchUp(p, !shared) == 0 && (p.logEnd == 0 || (LogCheckpoint(p) == 0 && p.logEnd == kLogHeader)) &&
      EnsureLog(p) == 0) {
    // The last one out removes the empty log: a pair closed cleanly is only
    // its two files.
    if (Lock(p.idxfd, true, kOpenLockBase, 65536, false) == 0) Io().Unlink((p.base + ".log").c_str());
  }
  if (shared) Unlock(p.idxfd, kCallLockBase, 65536);
}

}  // namespace isam_detail
