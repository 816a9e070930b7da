// The one rule by which a patch matches a searched text, for the list's
// search as you type and the commands' --search: the text anywhere in the
// description or the instrument, in any letter case of code page 437.
#pragma once

#include <string>

#include "store/patch_record.h"

namespace store {

// The text in the one letter case searches compare in: ASCII and the
// accented capitals that have a small letter in the code page.
std::string SearchFolded(std::string text);

// Whether the record holds `folded` (a text from SearchFolded) in its
// description or instrument. The empty text matches every record.
bool RecordMatches(const PatchRecord& record, const std::string& folded);

}  // namespace store
