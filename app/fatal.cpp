#include "app/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "isam/isam.h"
#include "midi/juno.h"
#include "midi/mpu.h"
#include "screen/message.h"
#include "store/library.h"

int patchFileDescriptor = -1;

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

namespace {
const char* fatalHint = nullptr;
}  // namespace

void SetFatalHint(const char* hint) { fatalHint = hint; }

void FatalFileError(const char* operation, const char* fileName, int fd) {
  RestoreVideoMode();
  int e = iserrno;
  if (const char* text = IsamErrorText(e)) {
    std::fprintf(stderr, "ISAM error %d: %s\n", e, text);
    std::fprintf(stderr, "In function %s, for file %s.\n", operation, fileName);
  } else {
    std::fprintf(stderr, "System error number %d. In function %s, for file %s.\n", e, operation,
                 fileName);
  }
  if (e == ENOLCK)  // the layer changes nothing where it cannot lock
    std::fprintf(stderr, "No file locks work in %s: the patch file there can only be read.\n",
                 LibraryFolder().c_str());
  if (fatalHint) std::fprintf(stderr, "%s\n", fatalHint);
  isclose(fd);
  if (fd == patchFileDescriptor) patchFileDescriptor = -1;
  StopAuditionNote();
  MpuShutdown(0);
  std::exit(1);
}
