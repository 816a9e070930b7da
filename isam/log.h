// The redo log of a pair (log.cpp); layout in isam/FORMAT.md.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "isam/isam_internal.h"

namespace isam_detail {

constexpr off_t kLogHeader = 512;
extern off_t logCheckpointAt;  // bytes of records before a checkpoint (2 MiB)
constexpr int kFileDict = 2;                  // the dictionary's "file" in a record
constexpr int kFileSide = 3;                  // a write to a side file (side.h)
constexpr int kMostSideImage = 0xFFFF;        // longer side writes take several images

// False when ISAMSYNC=off: no log and no syncs for new pairs.
bool SyncWanted();

// One image of a record: file 0 index node, 1 data block, 2 dictionary, 3
// bytes of side file `side` at `off`.
struct LogImage {
  int file = 0;
  uint32_t blk = 0;
  std::vector<uint8_t> bytes;
  int side = 0;
  int64_t off = 0;
};
struct LogRecord {
  uint32_t seq = 0;
  off_t end = 0;  // offset just after it
  std::vector<LogImage> images;
};

// Opens (creating when wanted) the log of a pair just opened or built.
// fresh: start a new empty log whatever is there (isbuild).
int LogOpen(Pair& p, bool fresh);
void LogClose(Pair& p);
// Replays every valid record, syncs the pair and empties the log: only
// while no other process has the pair open.
int LogRecover(Pair& p);
// Under the call lock: applies what other processes (or a failed write of
// this one) logged but did not write in place. 0 or an errno.
int LogCatchUp(Pair& p, bool exclusiveOpen);
// Read-only: reads the pending records into the pair's overlay.
int LogOverlay(Pair& p);
// Writes the record of the running call and syncs it. 0 or an errno; on
// failure the record is not valid.
int LogAppend(Pair& p, const std::vector<LogImage>& images);
// After the record's images are in place.
void LogApplied(Pair& p);
// Syncs the pair and empties the log (under the call lock). 0 or an errno.
int LogCheckpoint(Pair& p);
// At the last close of a pair in this process.
void LogFinish(Pair& p);
// The name under which the last open set aside a log that belongs to
// another pair ("" when none since ForgetForeignLog).
const std::string& ForeignLogSetAside();
void ForgetForeignLog();

}  // namespace isam_detail
