// Putting a new pair in the place of a library (a restored backup, a
// repaired library) takes two renames, and between them the names pair the
// new data file with the old index file. A marker, NAME.swap, stands beside
// the pair from before the first rename to after the second, so that a swap
// stopped between them by a kill or a power cut is finished by whoever opens
// the library next, instead of leaving a library that no longer opens.
#pragma once

#include <string>

namespace store {

// Renames NAME.dat.new and NAME.idx.new (both already written and synced)
// over NAME.dat and NAME.idx, and then NAME.hst.new, the new pair's annex,
// over NAME.hst when the caller wrote one (without it the annex stays), and
// NAME.sum.new, its records' checksums (without it there are none: those of
// the replaced pair go first). When the index file cannot follow, the data
// file is put back: from `keep`/NAME.dat, the replaced one kept there, or
// removed when `keep` is empty (there was no library). False with a one-line
// *error (saying whether the library is as it was) when the swap was not
// done. Names are relative to the current folder.
bool SwapInPair(const std::string& name, const std::string& keep, std::string* error);

// Finishes a swap of NAME's pair that its program did not live to finish;
// nothing when there is none, or when its program is still at work (it is
// waited for up to about 3 s). Called before every open of the library.
// Then, unless a program holds a swap of the folder (HoldPairSwap), removes
// what a swap cut off before its marker, or after it, left: NAME.dat.new,
// NAME.idx.new, NAME.hst.new, NAME.sum.new, their ".part" files, NAME.swap.part and
// NAME.dat.old, and nothing else.
void FinishPairSwap(const std::string& name);

// Held from before NAME's new files are written until the swap is over, so
// that no open takes them for leftovers: a shared lock on NAME's folder.
// Returns the descriptor to close (ReleasePairSwap), -1 when none could be
// had (the swap still goes on; leftovers are then only not removed while
// it runs, which the lock cannot promise).
int HoldPairSwap(const std::string& name);
void ReleasePairSwap(int hold);

}  // namespace store
