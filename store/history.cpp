#include "store/history.h"

#include "crc/crc.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "isam/isam.h"
#include "pc/files.h"
#include "store/patch_store.h"

namespace store {

namespace {

using crc::Crc32;

// ---- The entries (store/HISTORY.md) ----

constexpr uint8_t kMagic[4] = {'P', 'K', 'h', 's'};
constexpr uint8_t kChange = 1, kMark = 2, kBase = 4;  // 3 is not used
constexpr uint8_t kUndoBegin = 1, kUndoEnd = 2, kRedoBegin = 3, kRedoEnd = 4, kCancel = 5;
constexpr uint8_t kItemRecord = 'R', kItemTake = 'S';
// An entry larger than this is not one the store writes: damage.
constexpr uint32_t kLargestEntry = 16u << 20;
constexpr int kHeaderSize = 9;  // magic, length, kind
constexpr int kTrailerSize = 4;  // the checksum

class Writer {
 public:
  void U8(uint8_t v) { b_.push_back(char(v)); }
  void U16(uint32_t v) { U8(uint8_t(v >> 8)), U8(uint8_t(v)); }
  void U32(uint32_t v) { U16(v >> 16), U16(v & 0xFFFF); }
  void U64(uint64_t v) { U32(uint32_t(v >> 32)), U32(uint32_t(v)); }
  void Bytes(const void* p, size_t n) { b_.append(static_cast<const char*>(p), n); }
  void Text16(const std::string& s) {
    size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
    U16(uint32_t(n));
    Bytes(s.data(), n);
  }
  void Blob32(const std::string& s) {
    U32(uint32_t(s.size()));
    Bytes(s.data(), s.size());
  }
  void Reserve(size_t n) { b_.reserve(n); }
  const std::string& str() const { return b_; }

 private:
  std::string b_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ == n_; }
  uint8_t U8() { return Take(1) ? p_[at_ - 1] : 0; }
  uint32_t U16() { return (uint32_t(U8()) << 8) | U8(); }
  uint32_t U32() { return (U16() << 16) | U16(); }
  uint64_t U64() { return (uint64_t(U32()) << 32) | U32(); }
  void Bytes(void* out, size_t n) {
    if (Take(n)) std::memcpy(out, p_ + at_ - n, n);
  }
  std::string Blob(size_t n) {
    if (!Take(n)) return "";
    return std::string(reinterpret_cast<const char*>(p_ + at_ - n), n);
  }

 private:
  bool Take(size_t n) {
    if (!ok_ || n_ - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The whole entry around a body: magic, length, kind, body, checksum.
std::string Frame(uint8_t kind, const std::string& body) {
  Writer w;
  w.Reserve(kHeaderSize + body.size() + kTrailerSize);
  w.Bytes(kMagic, 4);
  w.U32(uint32_t(1 + body.size()));
  w.U8(kind);
  w.Bytes(body.data(), body.size());
  w.U32(Crc32(reinterpret_cast<const uint8_t*>(w.str().data()) + 8, w.str().size() - 8));
  return w.str();
}

struct Entry {
  int64_t offset = 0;
  uint8_t kind = 0;
  uint64_t id = 0;
  uint64_t token = 0;
  int64_t time = 0;
  std::string text;
  std::vector<HistoryItem> items;
  uint8_t op = 0;
  uint64_t base = 0;
};

std::mt19937_64& Random() {
  static std::mt19937_64 random([] {
    std::random_device device;
    uint64_t seed = (uint64_t(device()) << 32) ^ device();
    seed ^= uint64_t(getpid()) << 17;
    seed ^= uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
  }());
  return random;
}

uint64_t NewId() {
  uint64_t id;
  do id = Random()(); while (id == 0);
  return id;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string EncodeChange(uint64_t id, uint64_t token, int64_t time, const std::string& text,
                         const HistoryItem* items, size_t count) {
  Writer w;
  w.Reserve(64 + text.size() + count * (1 + 2 * sizeof(Slot)));
  w.U64(id);
  w.U64(token);
  w.U64(uint64_t(time));
  w.Text16(text);
  w.U16(uint32_t(count));
  for (const HistoryItem* it = items; it != items + count; ++it) {
    const HistoryItem& item = *it;
    if (!item.sequence) {
      w.U8(kItemRecord);
      w.Bytes(item.before.data(), item.before.size());
      w.Bytes(item.after.data(), item.after.size());
    } else {
      w.U8(kItemTake);
      w.U8(uint8_t((item.takeBeforeExists ? 1 : 0) | (item.takeAfterExists ? 2 : 0)));
      w.Blob32(item.takeBefore);
      w.Blob32(item.takeAfter);
    }
  }
  return Frame(kChange, w.str());
}

std::string EncodeChange(uint64_t id, uint64_t token, int64_t time, const std::string& text,
                         const std::vector<HistoryItem>& items) {
  return EncodeChange(id, token, time, text, items.data(), items.size());
}

std::string EncodeMark(uint64_t id, uint64_t token, uint8_t op) {
  Writer w;
  w.U64(id);
  w.U64(token);
  w.U64(uint64_t(Now()));
  w.U8(op);
  return Frame(kMark, w.str());
}

std::string EncodeBase(uint64_t stepsBefore) {
  Writer w;
  w.U64(stepsBefore);
  return Frame(kBase, w.str());
}

// A slot as the data file holds one: in use (0x0A last), or all zero.
bool SlotSound(const Slot& slot) {
  if (slot[kPatchRecordSize] == 0x0A) return true;
  for (uint8_t b : slot)
    if (b != 0) return false;
  return true;
}

bool DecodeBody(uint8_t kind, Reader& r, Entry* e) {
  e->kind = kind;
  switch (kind) {
    case kChange: {
      e->id = r.U64();
      e->token = r.U64();
      e->time = int64_t(r.U64());
      e->text = r.Blob(r.U16());
      uint32_t count = r.U16();
      if (count == 0) return false;
      for (uint32_t i = 0; i < count && r.ok(); ++i) {
        HistoryItem item;
        uint8_t type = r.U8();
        if (type == kItemRecord) {
          r.Bytes(item.before.data(), item.before.size());
          r.Bytes(item.after.data(), item.after.size());
          if (!SlotSound(item.before) || !SlotSound(item.after)) return false;
        } else if (type == kItemTake) {
          item.sequence = true;
          uint8_t flags = r.U8();
          item.takeBeforeExists = flags & 1;
          item.takeAfterExists = flags & 2;
          item.takeBefore = r.Blob(r.U32());
          item.takeAfter = r.Blob(r.U32());
        } else {
          return false;
        }
        e->items.push_back(std::move(item));
      }
      break;
    }
    case kMark:
      e->id = r.U64();
      e->token = r.U64();
      e->time = int64_t(r.U64());
      e->op = r.U8();
      break;
    case kBase: e->base = r.U64(); break;
    default: return false;  // a kind of a later version: passed over whole
  }
  return r.ok() && r.AtEnd();
}

// Every sound entry of the annex's bytes, in order. A damaged stretch (torn
// by a cut with ISAMSYNC=off, or overwritten) is passed over up to the next
// entry whose checksum holds.
std::vector<Entry> ParseEntries(const std::string& bytes) {
  std::vector<Entry> entries;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size(), at = 0;
  while (at + kHeaderSize + kTrailerSize <= n) {
    uint32_t len = (uint32_t(p[at + 4]) << 24) | (uint32_t(p[at + 5]) << 16) |
                   (uint32_t(p[at + 6]) << 8) | p[at + 7];
    bool framed = std::memcmp(p + at, kMagic, 4) == 0 && len >= 1 && len <= kLargestEntry &&
                  at + 8 + len + kTrailerSize <= n;
    if (framed) {
      const uint8_t* t = p + at + 8 + len;
      uint32_t crc = (uint32_t(t[0]) << 24) | (uint32_t(t[1]) << 16) | (uint32_t(t[2]) << 8) | t[3];
      framed = crc == Crc32(p + at + 8, len);
    }
    if (!framed) {
      ++at;
      continue;
    }
    Entry e;
    e.offset = int64_t(at);
    Reader r(p + at + 9, len - 1);
    if (DecodeBody(p[at + 8], r, &e)) entries.push_back(std::move(e));
    at += 8 + len + kTrailerSize;
  }
  return entries;
}

bool ReadAnnex(int fd, std::string* bytes) {
  int64_t size = isannexsize(fd);
  if (size < 0) return false;
  bytes->assign(size_t(size), '\0');
  int64_t at = 0;
  while (at < size) {
    int64_t got = isannexread(fd, at, bytes->data() + at, size - at);
    if (got < 0) return false;
    if (got == 0) break;
    at += got;
  }
  bytes->resize(size_t(at));
  return true;
}

// ---- The state the entries come to ----

// An undo or redo whose first change is on file and whose end is not.
struct Pending {
  uint64_t token = 0;
  bool undo = true;
  HistoryStep step;
  // Its place in the steps (two steps may share a token: a bulk save that
  // another program's step came between is two).
  size_t index = 0;
};

struct State {
  std::vector<HistoryStep> steps;
  std::vector<int64_t> firstOffset;  // of each step's first entry
  std::vector<Pending> pending;
  int64_t size = 0;                  // the annex's length as read
};

State Derive(const std::vector<Entry>& entries, int64_t size) {
  State s;
  s.size = size;
  long base = 0, made = 0;
  std::map<uint64_t, Pending> pending;
  for (const Entry& e : entries) {
    if (e.kind == kBase) {
      base = long(e.base);
      continue;
    }
    if (e.kind == kChange) {
      HistoryStep* last = s.steps.empty() ? nullptr : &s.steps.back();
      if (last && last->token == e.token && !last->undone) {
        last->items.insert(last->items.end(), e.items.begin(), e.items.end());
        // A pending redo of it carries the items it will change too.
        continue;
      }
      // A new change drops the steps that could have been done again.
      while (!s.steps.empty() && s.steps.back().undone) {
        s.steps.pop_back();
        s.firstOffset.pop_back();
      }
      HistoryStep step;
      step.token = e.token;
      step.number = base + ++made;
      step.time = e.time;
      step.text = e.text;
      step.items = e.items;
      s.steps.push_back(std::move(step));
      s.firstOffset.push_back(e.offset);
      continue;
    }
    if (e.kind != kMark) continue;
    switch (e.op) {
      case kUndoBegin: {
        HistoryStep* target = nullptr;
        for (size_t i = s.steps.size(); i-- > 0;)
          if (!s.steps[i].undone) {
            target = &s.steps[i];
            break;
          }
        if (target && target->token == e.token && !pending.count(e.token)) {
          target->undone = true;
          pending[e.token] = {e.token, true, *target, size_t(target - s.steps.data())};
        }
        break;
      }
      case kRedoBegin: {
        HistoryStep* target = nullptr;
        for (HistoryStep& step : s.steps)
          if (step.undone) {
            target = &step;
            break;
          }
        if (target && target->token == e.token && !pending.count(e.token)) {
          target->undone = false;
          pending[e.token] = {e.token, false, *target, size_t(target - s.steps.data())};
        }
        break;
      }
      case kUndoEnd:
      case kRedoEnd: {
        auto it = pending.find(e.token);
        if (it != pending.end() && it->second.undo == (e.op == kUndoEnd)) pending.erase(it);
        break;
      }
      case kCancel: {
        auto it = pending.find(e.token);
        if (it == pending.end()) break;
        size_t at = it->second.index;
        if (at < s.steps.size() && s.steps[at].token == e.token) s.steps[at].undone = !it->second.undo;
        pending.erase(it);
        break;
      }
      default: break;
    }
  }
  for (auto& [token, p] : pending) s.pending.push_back(p);
  return s;
}

bool LoadState(int fd, State* state) {
  std::string bytes;
  if (!ReadAnnex(fd, &bytes)) return false;
  *state = Derive(ParseEntries(bytes), int64_t(bytes.size()));
  return true;
}

// ---- Steps being written ----

// The items one change entry holds at most (its count has 16 bits, and the
// entry at most 16 MiB).
constexpr size_t kItemsPerEntry = 20000;

struct OpenStep {
  uint64_t token = 0;
  std::string text;
  // A step on a pair nobody else sees (BeginPrivateStep): its items wait
  // here and go into the annex as a few large entries, not one per change.
  bool kept = false;
  bool staged = false;  // `last` waits for its change to be carried
  HistoryItem last;
  std::vector<HistoryItem> items;
  int failed = 0;  // iserrno of a write of the kept items that failed
};
std::map<int, OpenStep> g_openSteps;

std::string g_sequenceFile = std::string(kPatchFileName) + ".seq";

// ---- Where a record and the sequence stand now ----

enum class Read { kOk, kFailed };

// The slot the file holds for the tone of `like` (all zero: none).
Read CurrentSlot(int fd, const Slot& like, Slot* out) {
  PatchRecord key = RecordOf(like);
  if (isread(fd, reinterpret_cast<char*>(&key), ISEQUAL) >= 0) {
    *out = SlotOf(key);
    return Read::kOk;
  }
  if (iserrno == kIsamNoRecord) {
    out->fill(0);
    return Read::kOk;
  }
  return Read::kFailed;
}

bool ReadFileWhole(const std::string& path, bool* exists, std::string* bytes) {
  *exists = false;
  bytes->clear();
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) {
    if (errno == ENOENT) return true;
    iserrno = errno;
    return false;
  }
  *exists = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(f, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      iserrno = errno;
      ::close(f);
      return false;
    }
    if (n == 0) break;
    bytes->append(buffer, size_t(n));
  }
  ::close(f);
  return true;
}

// Puts a take in place of the sequence (or removes it), durably: written
// beside it, synced, renamed over it, the folder synced.
bool SetSequence(bool exists, const std::string& bytes) {
  std::string folder = pc::FolderOf(g_sequenceFile);
  if (!exists) {
    if (::unlink(g_sequenceFile.c_str()) != 0 && errno != ENOENT) {
      iserrno = errno;
      return false;
    }
    pc::SyncFolder(folder);
    return true;
  }
  std::string temp = g_sequenceFile + ".undo";
  int f = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f < 0) {
    iserrno = errno;
    return false;
  }
  size_t done = 0;
  bool good = true;
  while (good && done < bytes.size()) {
    ssize_t n = ::write(f, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      iserrno = n < 0 ? errno : ENOSPC;
      good = false;
    } else {
      done += size_t(n);
    }
  }
  if (good && ::fsync(f) != 0) {
    iserrno = errno;
    good = false;
  }
  ::close(f);
  if (good && ::rename(temp.c_str(), g_sequenceFile.c_str()) != 0) {
    iserrno = errno;
    good = false;
  }
  if (!good) {
    ::unlink(temp.c_str());
    return false;
  }
  pc::SyncFolder(folder);
  return true;
}

// ---- Undoing and redoing ----

HistoryOutcome RefusalOf(int e) {
  if (IsHeldElsewhere(e)) return HistoryOutcome::kInUse;
  if (e == ENOLCK) return HistoryOutcome::kNoLocks;
  if (IsDiskFull(e)) return HistoryOutcome::kDiskFull;
  return HistoryOutcome::kFailed;
}

// Marks staged for one changing call (which drops them when it fails).
class Staged {
 public:
  explicit Staged(int fd) : fd_(fd) {}
  bool Add(uint64_t token, uint8_t op) {
    uint64_t id = NewId();
    std::string bytes = EncodeMark(id, token, op);
    if (isannexappend(fd_, bytes.data(), int(bytes.size())) != 0) return false;
    ids_.push_back(id);
    return true;
  }
  void Failed() { ids_.clear(); }
  void Done() { ids_.clear(); }

 private:
  int fd_;
  std::vector<uint64_t> ids_;
};

// One record's change from `from` to `to`. kConflict: the file no longer
// held `from` (another program changed it since it was looked at).
enum class Change { kOk, kConflict, kFailed };

Change ChangeRecord(int fd, const Slot& from, const Slot& to, Staged* staged,
                    const std::vector<uint8_t>& ops, uint64_t token) {
  auto stage = [&]() {
    for (uint8_t op : ops)
      if (!staged->Add(token, op)) return false;
    return true;
  };
  PatchRecord target = RecordOf(to);
  if (SlotHolds(from)) {
    // Made current, and held, by this read until the change.
    PatchRecord stored = RecordOf(from);
    if (isread(fd, reinterpret_cast<char*>(&stored), ISEQUAL) < 0)
      return iserrno == kIsamNoRecord ? Change::kConflict : Change::kFailed;
    if (SlotOf(stored) != from) return Change::kConflict;
    if (!stage()) return Change::kFailed;
    int rc = SlotHolds(to) ? isrewcurr(fd, reinterpret_cast<char*>(&target))
                           : isdelete(fd, reinterpret_cast<char*>(&stored));
    if (rc >= 0) return Change::kOk;
    bool conflict = iserrno == kIsamNoRecord || iserrno == kIsamDuplicate;
    staged->Failed();
    return conflict ? Change::kConflict : Change::kFailed;
  }
  if (!SlotHolds(to)) return Change::kOk;
  if (!stage()) return Change::kFailed;
  if (iswrite(fd, reinterpret_cast<char*>(&target)) >= 0) return Change::kOk;
  bool conflict = iserrno == kIsamDuplicate;
  staged->Failed();
  return conflict ? Change::kConflict : Change::kFailed;
}

const Slot& TargetOf(const HistoryItem& item, bool undo) { return undo ? item.before : item.after; }
const Slot& SourceOf(const HistoryItem& item, bool undo) { return undo ? item.after : item.before; }

bool TakeIs(const HistoryItem& item, bool after, bool exists, const std::string& bytes) {
  bool e = after ? item.takeAfterExists : item.takeBeforeExists;
  const std::string& b = after ? item.takeAfter : item.takeBefore;
  return e == exists && (!exists || b == bytes);
}

void FillResult(const HistoryStep& step, bool undo, HistoryResult* result) {
  result->step = step;
  for (size_t i = step.items.size(); i-- > 0;) {
    const HistoryItem& item = step.items[i];
    if (item.sequence) continue;
    const Slot& target = TargetOf(item, undo);
    result->hasRecord = true;
    result->onFile = SlotHolds(target);
    result->record = RecordOf(SlotHolds(target) ? target : SourceOf(item, undo));
    if (!result->onFile) {
      result->record.description[0] = 0;
      result->record.instrument[0] = 0;
    }
    return;
  }
}

// Brings every item of the step to its state before (undo) or after it
// (redo): whole, or nothing. `begun`: the intent is on file already (an
// undo or redo cut off), so that items already at their target are this
// intent's own.
HistoryResult Apply(int fd, const HistoryStep& step, bool undo, bool begun) {
  HistoryResult result;
  result.step = step;
  uint8_t beginOp = undo ? kUndoBegin : kRedoBegin;
  uint8_t endOp = undo ? kUndoEnd : kRedoEnd;

  // Where every item stands: at its target already, still at its source,
  // or changed since by someone else.
  std::vector<size_t> records, takes;
  bool conflict = false;
  for (size_t i = 0; i < step.items.size(); ++i) {
    const HistoryItem& item = step.items[i];
    if (item.sequence) {
      bool exists;
      std::string bytes;
      if (!ReadFileWhole(g_sequenceFile, &exists, &bytes)) {
        result.outcome = RefusalOf(iserrno);
        result.operation = "history - read sequence";
        return result;
      }
      if (TakeIs(item, !undo, exists, bytes)) continue;
      if (TakeIs(item, undo, exists, bytes)) takes.push_back(i);
      else conflict = true;
      continue;
    }
    Slot now;
    if (CurrentSlot(fd, SlotHolds(item.after) ? item.after : item.before, &now) != Read::kOk) {
      result.outcome = RefusalOf(iserrno);
      result.operation = "history - isread";
      return result;
    }
    // A record already where the step would bring it was changed since all
    // the same (erased elsewhere, say), unless this intent did it before a
    // cut. A take there is the step's own replacement cut off before its
    // mark (see below), and is only marked.
    if (now == SourceOf(item, undo)) records.push_back(i);
    else if (!(begun && now == TargetOf(item, undo))) conflict = true;
  }

  // Changes everything the intent changed back to where it began, and
  // says on file that it did not happen.
  auto back = [&]() {
    for (const HistoryItem& item : step.items) {
      if (item.sequence) {
        bool exists;
        std::string bytes;
        if (ReadFileWhole(g_sequenceFile, &exists, &bytes) && TakeIs(item, !undo, exists, bytes))
          SetSequence(undo ? item.takeAfterExists : item.takeBeforeExists,
                      undo ? item.takeAfter : item.takeBefore);
        continue;
      }
      Staged none(fd);
      ChangeRecord(fd, TargetOf(item, undo), SourceOf(item, undo), &none, {}, step.token);
    }
    Staged cancel(fd);
    if (cancel.Add(step.token, kCancel)) isannexcommit(fd);
    result.outcome = HistoryOutcome::kChangedSince;
  };

  if (conflict) {
    if (begun) back();
    else result.outcome = HistoryOutcome::kChangedSince;
    return result;
  }

  bool beginPlaced = begun, endPlaced = false;
  for (size_t k = 0; k < records.size(); ++k) {
    const HistoryItem& item = step.items[records[k]];
    std::vector<uint8_t> ops;
    if (!beginPlaced) ops.push_back(beginOp);
    bool last = k + 1 == records.size() && takes.empty();
    if (last) ops.push_back(endOp);
    Staged staged(fd);
    Change c = ChangeRecord(fd, SourceOf(item, undo), TargetOf(item, undo), &staged, ops, step.token);
    if (c == Change::kOk) {
      staged.Done();
      beginPlaced = true;
      endPlaced = last;
      continue;
    }
    if (c == Change::kConflict && beginPlaced) {
      back();
      return result;
    }
    if (c == Change::kConflict) {
      result.outcome = HistoryOutcome::kChangedSince;
      return result;
    }
    result.outcome = RefusalOf(iserrno);
    result.operation = undo ? "history - undo" : "history - redo";
    result.unfinished = beginPlaced;
    return result;
  }
  for (size_t i : takes) {
    const HistoryItem& item = step.items[i];
    if (!SetSequence(undo ? item.takeBeforeExists : item.takeAfterExists,
                     undo ? item.takeBefore : item.takeAfter)) {
      result.outcome = RefusalOf(iserrno);
      result.operation = "history - write sequence";
      result.unfinished = beginPlaced;
      return result;
    }
  }
  if (!endPlaced) {
    // Nothing left that a changing call could carry the marks on: they go
    // in a record of their own. For a take this follows its replacement,
    // so a cut between leaves the take as the undo wanted it and the step
    // still marked done, which the next undo finds at its target and only
    // marks.
    Staged staged(fd);
    bool ok = (beginPlaced || staged.Add(step.token, beginOp)) && staged.Add(step.token, endOp) &&
              isannexcommit(fd) == 0;
    if (!ok) {
      result.outcome = RefusalOf(iserrno);
      result.operation = "history - isannexcommit";
      result.unfinished = beginPlaced || !takes.empty();
      return result;
    }
  }
  result.outcome = HistoryOutcome::kDone;
  FillResult(step, undo, &result);
  return result;
}

bool Trim(int fd, const State& state) {
  long bound = HistoryBound();
  long slack = bound / 10 + 1;
  if (long(state.steps.size()) <= bound + slack) return true;
  size_t first = state.steps.size() - size_t(bound);
  std::string bytes;
  if (!ReadAnnex(fd, &bytes)) return false;
  // Another program appended since the state was read: its entries must
  // not be cut off with the old ones; the next settling trims.
  if (int64_t(bytes.size()) != state.size) return true;
  int64_t cut = state.firstOffset[first];
  std::string trimmed = EncodeBase(uint64_t(state.steps[first].number - 1)) + bytes.substr(size_t(cut));
  // The layer replaces only while the annex is still the length read: an
  // append between the read and the replace is never lost.
  if (isannexreplace(fd, trimmed.data(), int64_t(trimmed.size()), state.size) == 0) return true;
  return iserrno == EAGAIN;
}

}  // namespace

Slot SlotOf(const PatchRecord& record) {
  Slot slot{};
  std::memcpy(slot.data(), &record, kPatchRecordSize);
  slot[kPatchRecordSize] = 0x0A;
  return slot;
}

bool SlotHolds(const Slot& slot) { return slot[kPatchRecordSize] != 0; }

PatchRecord RecordOf(const Slot& slot) {
  PatchRecord record{};
  std::memcpy(&record, slot.data(), kPatchRecordSize);
  return record;
}

std::string HistoryStep::Title() const {
  size_t records = 0;
  for (const HistoryItem& item : items) records += item.sequence ? 0 : 1;
  if (records <= 1) return text;
  return text + " (" + std::to_string(records) + " patches)";
}

void BeginStep(int fd, const std::string& text) {
  OpenStep step;
  step.token = NewId();
  step.text = text;
  g_openSteps[fd] = std::move(step);
}

void BeginPrivateStep(int fd, const std::string& text) {
  BeginStep(fd, text);
  g_openSteps[fd].kept = true;
  g_openSteps[fd].items.reserve(kItemsPerEntry);
}

long HistoryBound() {
  const char* text = std::getenv("POLYKEEP_HISTORY_STEPS");
  if (text && *text) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end && *end == 0 && n >= 1) return n;
  }
  return 10000;
}

void SetSequenceFileForHistory(const std::string& path) { g_sequenceFile = path; }

int64_t HistoryMark(int fd) { return isannexsize(fd); }

bool ReadHistory(int fd, std::vector<HistoryStep>* steps, std::string* error) {
  State state;
  if (!LoadState(fd, &state)) {
    if (error) *error = "the history cannot be read";
    return false;
  }
  *steps = std::move(state.steps);
  return true;
}

bool SettleHistory(int fd) {
  State state;
  if (!LoadState(fd, &state)) return false;
  bool ok = true;
  if (!state.pending.empty()) {
    for (const Pending& p : state.pending) {
      HistoryResult r = Apply(fd, p.step, p.undo, true);
      if (r.outcome != HistoryOutcome::kDone && r.outcome != HistoryOutcome::kChangedSince) ok = false;
    }
    if (!ok || !LoadState(fd, &state)) return false;
  }
  // A trim that cannot be made now (no room for the new file) is made by a
  // later call; it never stands in the way of an undo.
  int e = iserrno;
  Trim(fd, state);
  iserrno = e;
  return true;
}

namespace {

HistoryResult UndoOrRedo(int fd, bool undo) {
  HistoryResult result;
  if (!SettleHistory(fd)) {
    result.outcome = RefusalOf(iserrno);
    result.operation = "history - settle";
    return result;
  }
  State state;
  if (!LoadState(fd, &state)) {
    result.outcome = RefusalOf(iserrno);
    result.operation = "history - isannexread";
    return result;
  }
  const HistoryStep* step = nullptr;
  if (undo) {
    for (size_t i = state.steps.size(); i-- > 0;)
      if (!state.steps[i].undone) {
        step = &state.steps[i];
        break;
      }
  } else {
    for (const HistoryStep& s : state.steps)
      if (s.undone) {
        step = &s;
        break;
      }
  }
  if (!step) return result;  // kNothing
  return Apply(fd, *step, undo, false);
}

}  // namespace

HistoryResult UndoStep(int fd) { return UndoOrRedo(fd, true); }
HistoryResult RedoStep(int fd) { return UndoOrRedo(fd, false); }

bool RecordSequenceChange(int fd, const std::string& sequence, const std::string& bytes,
                          const std::string& text) {
  HistoryItem item;
  item.sequence = true;
  if (!ReadFileWhole(sequence, &item.takeBeforeExists, &item.takeBefore)) return false;
  item.takeAfterExists = true;
  item.takeAfter = bytes;
  if (item.takeBefore.size() > kLargestKeptTake || item.takeAfter.size() > kLargestKeptTake)
    return true;
  auto open = g_openSteps.find(fd);
  uint64_t token = open != g_openSteps.end() ? open->second.token : NewId();
  std::string entry = EncodeChange(NewId(), token, Now(),
                                   open != g_openSteps.end() ? open->second.text : text, {item});
  return isannexappend(fd, entry.data(), int(entry.size())) == 0 && isannexcommit(fd) == 0;
}

namespace {

// The change entries of one step: one entry holds at most 65,535 items and
// 16 MiB, so a step of more is several entries of one token. No items, no
// entry: a step that changed nothing has nothing to undo.
std::vector<std::string> StepEntries(uint64_t token, const std::string& text,
                                     const std::vector<HistoryItem>& items) {
  std::vector<std::string> entries;
  for (size_t at = 0; at < items.size(); at += kItemsPerEntry)
    entries.push_back(EncodeChange(NewId(), token, Now(), text, items.data() + at,
                                   std::min(items.size() - at, kItemsPerEntry)));
  return entries;
}

// Writes a private step's items as entries of its token, in one commit.
bool WriteKept(int fd, OpenStep* step) {
  if (step->failed == 0 && !step->items.empty()) {
    bool good = true;
    for (const std::string& entry : StepEntries(step->token, step->text, step->items))
      good = good && isannexappend(fd, entry.data(), int(entry.size())) == 0;
    if (!good || isannexcommit(fd) != 0) step->failed = iserrno ? iserrno : EIO;
  }
  step->items.clear();
  return step->failed == 0;
}

}  // namespace

bool EndStep(int fd) {
  auto open = g_openSteps.find(fd);
  if (open == g_openSteps.end()) return true;
  bool good = !open->second.kept || WriteKept(fd, &open->second);
  int failed = open->second.failed;
  g_openSteps.erase(open);
  if (!good) iserrno = failed;
  return good;
}

bool RecordChanges(int fd, const std::string& text, const std::vector<HistoryItem>& items) {
  auto open = g_openSteps.find(fd);
  uint64_t token = open != g_openSteps.end() ? open->second.token : NewId();
  const std::string& named = open != g_openSteps.end() ? open->second.text : text;
  for (const std::string& entry : StepEntries(token, named, items))
    if (isannexappend(fd, entry.data(), int(entry.size())) != 0) return false;
  return isannexcommit(fd) == 0;
}

void AppendStep(std::string* annex, const std::string& text, const std::vector<HistoryItem>& items) {
  for (const std::string& entry : StepEntries(NewId(), text, items)) annex->append(entry);
}

bool HistoryWithStep(int fd, const std::string& text, const std::vector<HistoryItem>& items,
                     std::string* annex) {
  if (!ReadAnnex(fd, annex)) return false;
  AppendStep(annex, text, items);
  return true;
}

std::vector<HistoryItem> ChangesBetween(const std::vector<PatchRecord>& before,
                                        const std::vector<PatchRecord>& after) {
  // Keyed by the tone, the primary key: one record per tone on either side.
  auto toneOf = [](const PatchRecord& r) {
    return std::string(reinterpret_cast<const char*>(&r), sizeof r.tone);
  };
  std::map<std::string, HistoryItem> byTone;
  for (const PatchRecord& r : before) byTone[toneOf(r)].before = SlotOf(r);
  for (const PatchRecord& r : after) byTone[toneOf(r)].after = SlotOf(r);
  std::vector<HistoryItem> items;
  for (auto& [tone, item] : byTone)
    if (item.before != item.after) items.push_back(std::move(item));
  return items;
}

bool RecordTake(int fd, const std::string& sequence, const std::string& takeFile,
                const std::string& text) {
  bool exists;
  std::string bytes;
  if (!ReadFileWhole(takeFile, &exists, &bytes)) return false;
  return RecordSequenceChange(fd, sequence, bytes, text);
}

namespace history_detail {

uint64_t StageChange(int fd, const Slot& before, const Slot& after, const std::string& text) {
  HistoryItem item;
  item.before = before;
  item.after = after;
  auto open = g_openSteps.find(fd);
  if (open != g_openSteps.end() && open->second.kept) {
    // Taken into the step only when the change it describes is made.
    open->second.last = std::move(item);
    open->second.staged = true;
    return NewId();
  }
  uint64_t token = open != g_openSteps.end() ? open->second.token : NewId();
  uint64_t id = NewId();
  std::string bytes = EncodeChange(id, token, Now(),
                                   open != g_openSteps.end() ? open->second.text : text, {item});
  if (isannexappend(fd, bytes.data(), int(bytes.size())) != 0) return 0;
  return id;
}

void ChangeCarried(int fd) {
  auto open = g_openSteps.find(fd);
  if (open == g_openSteps.end() || !open->second.staged) return;
  OpenStep& step = open->second;
  step.staged = false;
  step.items.push_back(std::move(step.last));
  // Written on the way in whole entries, so that memory stays bounded.
  if (step.items.size() >= kItemsPerEntry) WriteKept(fd, &step);
}

std::vector<HistoryStep> StepsOfBytes(const std::string& bytes, size_t* pending) {
  State state = Derive(ParseEntries(bytes), int64_t(bytes.size()));
  if (pending) *pending = state.pending.size();
  return state.steps;
}

}  // namespace history_detail

}  // namespace store
