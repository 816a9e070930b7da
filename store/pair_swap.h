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
// over NAME.dat and NAME.idx. When the index file cannot follow, the data
// file is put back: from `keep`/NAME.dat, the replaced one kept there, or
// removed when `keep` is empty (there was no library). False with a one-line
// *error (saying whether the library is as it was) when the swap was not
// done. Names are relative to the current folder.
bool SwapInPair(const std::string& name, const std::string& keep, std::string* error);

// Finishes a swap of NAME's pair that its program did not live to finish;
// nothing when there is none, or when its program is still at work (it is
// waited for up to about 3 s). Called before every open of the library.
void FinishPairSwap(const std::string& name);

}  // namespace store
