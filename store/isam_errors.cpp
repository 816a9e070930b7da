#include "store/isam_errors.h"

namespace store {

namespace {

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

const char* IsamErrorText(int e) { return e >= 100 && e < 127 ? kIsamTexts[e - 100] : nullptr; }

}  // namespace store
