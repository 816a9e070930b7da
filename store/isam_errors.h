// The ISAM layer's error numbers in words, for every report of a failed
// call (the program's fatal report, the library commands' complaints).
#pragma once

namespace store {

// The text of an ISAM error number 100-126, or nullptr outside that range.
const char* IsamErrorText(int e);

}  // namespace store
