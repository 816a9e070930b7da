// Side files of a pair (side.cpp): files beside the pair whose writes the
// redo log carries as byte ranges, with the nodes and blocks of the call
// that makes them.
#pragma once

#include <cstdint>
#include <vector>

#include "isam/isam_internal.h"

namespace isam_detail {

// The side file's descriptor, opened (made, with its name synced, when
// create) when needed, and opened again when its name now stands for
// another file. 0, ENOENT (none and not create) or an errno.
int SideFd(Pair& p, int side, bool create, int* fd);
// Its length (0 when there is none), with what a read-only opener's view
// of a pending log adds. 0 or an errno.
int SideSize(Pair& p, int side, int64_t* size);
// Writes in place, making files that are not there. 0 or an errno.
int WriteSides(Pair& p, const std::vector<SideWrite>& writes);
// Syncs every side file that is there (a checkpoint, a recovery).
int SyncSides(Pair& p);
void CloseSides(Pair& p);
void CloseSide(Pair& p, int side);
// Under the changing call's lock: what the descriptor staged for the
// annex, placed at the annex's end as it is now, into the call's writes
// (*placed: where; -1 when nothing was staged). 0 or an errno.
int CarryAnnex(Pair& p, Desc& d, int64_t* placed);
void DropStaged(int fd);
// The annex's calls (isannexappend ... isannexreplace), run inside the
// layer's guard by their entry points in isam.cpp.
int AnnexAppend(int fd, const void* data, int len);
int AnnexCommit(int fd);
int64_t AnnexLastOffset(int fd);
int64_t AnnexSize(int fd);
int64_t AnnexRead(int fd, int64_t offset, void* data, int64_t len);
int AnnexReplace(int fd, const void* data, int64_t len, int64_t expected);
// Negative control of the durability tests: the annex's bytes are written
// in place but left out of the call's record.
void AnnexOutsideLogForTest(bool on);
bool AnnexOutsideLog();

}  // namespace isam_detail
