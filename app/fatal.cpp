#include "app/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "isam/isam.h"
#include "midi/juno.h"
#include "midi/mpu.h"
#include "screen/message.h"
#include "store/isam_errors.h"
#include "store/library.h"

namespace app {

int patchFileDescriptor = -1;

namespace {
const char* fatalHint = nullptr;
}  // namespace

void SetFatalHint(const char* hint) { fatalHint = hint; }

void FatalFileError(const char* operation, const char* fileName, int fd) {
  screen::RestoreVideoMode();
  int e = iserrno;
  if (const char* text = store::IsamErrorText(e)) {
    std::fprintf(stderr, "ISAM error %d: %s\n", e, text);
    std::fprintf(stderr, "In function %s, for file %s.\n", operation, fileName);
  } else {
    std::fprintf(stderr, "System error number %d. In function %s, for file %s.\n", e, operation,
                 fileName);
  }
  if (e == ENOLCK)  // the layer changes nothing where it cannot lock
    std::fprintf(stderr, "No file locks work in %s: the patch file there can only be read.\n",
                 store::LibraryFolder().c_str());
  if (fatalHint) std::fprintf(stderr, "%s\n", fatalHint);
  isclose(fd);
  if (fd == patchFileDescriptor) patchFileDescriptor = -1;
  midi::StopSoundingNotes();
  midi::MpuShutdown(0);
  std::exit(1);
}

}  // namespace app
