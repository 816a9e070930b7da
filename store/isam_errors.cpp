#include "store/isam_errors.h"

#include <iterator>

#include "isam/isam.h"

namespace store {

namespace {

// From the layer's first error number, kIsamDuplicate, on; the numbers past
// kIsamFileInUse are never set by the layer but have their texts all the same.
const char* const kIsamTexts[27] = {
    "Duplicate record",      "File not open",         "Illegal argument",
    "Bad key descriptor",    "Too many files",        "Corrupted isam file",
    "Need exclusive access", "Record or file locked", "Index already exists",
    "Primary index",         "End of file",           "Record not found",
    "No current record",     "File is in use",        "File name too long",
    "Bad lock device",       "Can't allocate memory", "Bad collating table",
    "Can't read log record", "Bad log record",        "Can't open log file",
    "Can't write log record", "No transaction",       "No shared memory",
    "No begin work yet",     "Can't use nfs",         "Audit trail exists",
};

}  // namespace

const char* IsamErrorText(int e) {
  int i = e - kIsamDuplicate;
  return i >= 0 && i < int(std::size(kIsamTexts)) ? kIsamTexts[i] : nullptr;
}

}  // namespace store
