// The changing calls on records: iswrite, isrewcurr, isdelete.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "isam/calls.h"
#include "isam/file_io.h"
#include "isam/log.h"
#include "isam/sums.h"

namespace isam_detail {

// A slot is reclen record bytes plus one marker byte, so with reclen 80 the marker is slot[80].
// 0x0A marks a live record; Delete zeroes the whole slot, which makes this test false again.
bool SlotInUse(const std::vector<uint8_t>& slot, int reclen) { return slot[size_t(reclen)] == 0x0A; }

int Write(int fd, char* record) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, true, 2, c) < 0) return -1;
  Pair& p = *c.p;
  // Begin has succeeded by now, so from here on each way out goes through Reject or End, never a
  // bare return.
  if (!record) return Reject(c, kIsamBadArgument);
  std::vector<uint8_t> slot(size_t(p.reclen) + 1);
  uint32_t rec = 0;
  // A number whose slot still carries the live marker is passed over and another is drawn, so an
  // existing record is not overwritten. The guard turns endless live slots into an error: after
  // 100001 of them the call is rejected as corrupted.
  for (int guard = 0;; ++guard) {
    if (guard > 100000) return Reject(c, kIsamCorrupted);
    if (HandOut(p, kRecList, &rec) < 0) return End(c, -1);
    if (ReadSlot(p, rec, slot.data()) < 0) return End(c, -1);
    if (!SlotInUse(slot, p.reclen)) break;
  }
  // Every index takes the entry before the slot is written; when one
  // refuses, the whole call is undone (numbers handed out included).
  for (const Key& k : p.keys) {
    Ent e;
    BuildKey(k, reinterpret_cast<const uint8_t*>(record), e.key);
    e.ptr = rec;
    if (Insert(p, k, e) < 0) return End(c, -1);
  }
  std::memcpy(slot.data(), record, size_t(p.reclen));
  slot[size_t(p.reclen)] = 0x0A;
  if (WriteSlot(p, rec, slot.data()) < 0) return End(c, -1);
  return End(c, 0);
}

// Replaces the record the descriptor stands on, which must have been read first. The record keeps
// its number; only index entries whose key bytes differ are exchanged.
int Rewrite(int fd, char* record) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, true, 2, c) < 0) return -1;
  Desc& d = *c.d;
  Pair& p = *c.p;
  if (!record) return Reject(c, kIsamBadArgument);
  if (d.pos != Pos::On || !d.readflag) return Reject(c, kIsamNoCurrent);
  uint32_t rec = d.curEnt.ptr;
  std::vector<uint8_t> slot(size_t(p.reclen) + 1);
  if (ReadSlot(p, rec, slot.data()) < 0) return End(c, -1);
  if (!SlotCarries(p.keys[size_t(d.cur)], d.curEnt.key, slot.data(), p.reclen)) {
    // The record number may have gone to another record since it was read;
    // with nothing changed since, the slot no longer holds what its entry
    // names: damage.
    if (d.seen == Get32(p.dict + kDCounter)) return Reject(c, kIsamCorrupted);
    return Reject(c, kIsamNoCurrent);
  }
  if (!SumOk(p, rec, slot.data(), slot.size(), nullptr)) return End(c, -1);  // not the bytes written there
  if (LockForChange(c, rec) < 0) return End(c, -1);
  const uint8_t* nrec = reinterpret_cast<const uint8_t*>(record);
  Ent newCur;
  bool curChanged = false;
  int rc = 0;
  // Indexes without duplicates first: a refused key then changes nothing.
  for (int pass = 0; pass < 2 && rc == 0; ++pass) {
    for (size_t i = 0; i < p.keys.size() && rc == 0; ++i) {
      const Key& k = p.keys[i];
      if (k.dups() != (pass == 1)) continue;
      uint8_t oldKey[MAXKEYSIZE], newKey[MAXKEYSIZE];
      BuildKey(k, slot.data(), oldKey);
      BuildKey(k, nrec, newKey);
      // An unchanged key keeps its entry. Inserting it again would collide with the record's own
      // entry in an index without duplicates.
      if (std::memcmp(oldKey, newKey, size_t(k.keylen)) == 0) continue;
      Ent e;
      std::memcpy(e.key, newKey, size_t(k.keylen));
      e.ptr = rec;
      rc = Insert(p, k, e);
      // The record number goes along with the old key because several records may share that key
      // in an index with duplicates.
      if (rc == 0) rc = Remove(p, k, oldKey, rec);
      // The new current entry is only noted here. It reaches the descriptor after End succeeds, so
      // a failed call leaves the position on the old key.
      if (rc == 0 && int(i) == d.cur) {
        newCur = e;
        curChanged = true;
      }
    }
  }
  if (rc == 0) {
    std::memcpy(slot.data(), record, size_t(p.reclen));
    slot[size_t(p.reclen)] = 0x0A;
    rc = WriteSlot(p, rec, slot.data());
  }
  rc = End(c, rc);
  if (rc == 0 && curChanged) d.curEnt = newCur;  // found again before the next move
  return rc;
}

// Finds the record by the first index's key taken from the caller's buffer, not by the current
// position. That index must refuse duplicates, or the key could name several records.
int Delete(int fd, char* record) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, true, 2, c) < 0) return -1;
  Pair& p = *c.p;
  if (!record) return Reject(c, kIsamBadArgument);
  const Key& k0 = p.keys[0];
  if (k0.dups()) return Reject(c, kIsamPrimaryIndex);
  Ent sk;
  BuildKey(k0, reinterpret_cast<const uint8_t*>(record), sk.key);
  Path path;
  bool after = false;
  Ent e;
  if (Search(p, k0, sk, Mode::Exact, k0.keylen, path, after, &e) < 0) return End(c, -1);
  if (after || CompareKeys(k0, sk.key, e.key, k0.keylen) != 0) return Reject(c, kIsamNoRecord);
  uint32_t rec = e.ptr;
  std::vector<uint8_t> slot(size_t(p.reclen) + 1);
  if (ReadSlot(p, rec, slot.data()) < 0) return End(c, -1);
  if (!SlotCarries(k0, e.key, slot.data(), p.reclen)) return Reject(c, kIsamCorrupted);  // entry without its record
  if (!SumOk(p, rec, slot.data(), slot.size(), nullptr)) return End(c, -1);
  if (LockForChange(c, rec) < 0) return End(c, -1);
  int rc = 0;
  for (size_t i = 0; i < p.keys.size() && rc == 0; ++i) {
    uint8_t key[MAXKEYSIZE];
    // Keys come from the stored slot, since the caller's buffer need only hold the primary key.
    BuildKey(p.keys[i], slot.data(), key);
    rc = Remove(p, p.keys[i], key, rec);
  }
  if (rc == 0) {
    // Zeroing also clears the live marker, so Write accepts this number when it is handed out
    // again.
    std::fill(slot.begin(), slot.end(), 0);
    rc = WriteSlot(p, rec, slot.data());
  }
  if (rc == 0) rc = GiveBack(p, kRecList, rec);
  return End(c, rc);
}

}  // namespace isam_detail
