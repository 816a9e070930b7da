// The records' checksums beside the pair, NAME.sum (sums.cpp; layout in
// isam/SUMS.md): one per record, kept in the same log record as every
// change of the record and checked on every read of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isam/isam_internal.h"

namespace isam_detail {

// The checksum a slot's reclen + 1 bytes (a[0..n) followed by b) give
// (never 0, which marks a slot without a record).
uint32_t RecordSum(const uint8_t* a, size_t n, const uint8_t* b, int reclen);
// What the checksum file is for the pair as this call found it: 1 checked,
// 0 not there yet (or left stale by a layer that did not keep it: its
// change counter is not the dictionary's), -1 damaged or not readable
// (iserrno set).
int SumState(Pair& p);
// Whether a slot holds the record its checksum names (true when there are
// no checksums to go by); false with iserrno set when it cannot tell.
bool SumOk(Pair& p, uint32_t rec, const uint8_t* a, size_t n, const uint8_t* b);
// The same from the pool alone, for the quick step of a scan: 1 matches, 0
// does not, -1 the whole call must tell.
int SumPeek(Pair& p, uint32_t rec, const uint8_t* a, size_t n, const uint8_t* b);
// Asks for record rec's checksum to be fetched, as PrefetchSlot its slot.
void PrefetchSum(const Pair& p, uint32_t rec);
// In the running call: record rec's slot becomes these reclen + 1 bytes.
int SetSum(Pair& p, uint32_t rec, const uint8_t* slot);
// At the end of a changing call, before its commit: the header for the new
// change counter, and every record's checksum when the file was not kept
// up to now. 0 or an error number.
int SumsBeforeCommit(Pair& p);
// After the commit: the file is the pair's.
void SumsCommitted(Pair& p);
// Negative control of the durability tests: the records' checksums are
// written in place but left out of the calls' log records (their header,
// which says for which change they are, still in).
void SumsOutsideLogForTest(bool on);
bool SumsOutsideLog();

}  // namespace isam_detail
