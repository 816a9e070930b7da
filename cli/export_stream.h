// Export's writing: the chosen patches read from the library and written
// out a patch at a time (the bank of dumps and its catalogue side by side),
// so that exporting any number of patches takes the same small memory.
#pragma once

#include <cstdint>
#include <string>

#include "cli/common.h"

namespace xchg {

struct ExportTarget {
  std::string syxPath;        // "-": the standard output; a link, a device or a pipe as FileWhole takes them
  std::string format;         // "syx", "json" or "csv"
  std::string cataloguePath;  // for json and csv; "" for none, "-" for the standard output
  uint8_t channel = 0;
  // The catalogue goes to a terminal: a CSV then shows its control
  // characters as list does (JSON writes them escaped anyway).
  bool catalogueVisible = false;
};

// Writes the patches that pass the filter, in the library's instrument
// order; *count says how many. False, after saying why on the standard
// error stream, when the library cannot be read, when no patch was chosen
// or when a file cannot be written; nothing is then left half written, and
// the .syx and its catalogue are replaced both or neither (a stream takes
// what came before the failure).
bool ExportPatches(const PatchFilter& filter, const ExportTarget& target, size_t* count);

}  // namespace xchg
