// The ISAM layer's error numbers in words, for every report of a failed
// call (the program's fatal report, the library commands' complaints).
#pragma once

// The text of an ISAM error number 100-126, or nullptr outside that range.
const char* IsamErrorText(int e);
