#include "app/patch_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/fatal.h"
#include "app/patch_commands.h"
#include "isam/isam.h"
#include "midi/mpu.h"
#include "screen/message.h"
#include "store/patch_store.h"

namespace app {

namespace {

constexpr uint32_t kCreatingNoticeTicks = 18;

// Only a missing index file means there is no library yet. Anything else
// (a damaged pair, files the user may not read, a data file gone, a name
// that is a folder or a dangling link) is a library that must be reported,
// not built over: a creation there would fail with "file exists" and say
// nothing about the real cause.
bool IndexFileMissing() {
  struct stat st {};
  std::string idx = std::string(store::kPatchFileName) + ".idx";
  return ::lstat(idx.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void ExitPatchFileInUse() {
  screen::RestoreVideoMode();
  std::fprintf(stderr, "%s\n", kPatchFileInUse);
  midi::MpuShutdown(0);
  std::exit(1);
}

int OpenOrCreatePatchFile() {
  bool readOnly = false;
  int fd = store::OpenPatchFile(store::kPatchFileName, &readOnly);
  SetLibraryReadOnly(readOnly);
  std::string aside = store::SetAsideJournalNotice();
  if (fd >= 0 && !aside.empty()) {
    screen::ShowMessage("%s", aside.c_str());
    screen::WaitTicks(kCreatingNoticeTicks, false);
  }
  if (fd >= 0) return fd;
  int e = iserrno;
  if (e == ENOENT && IndexFileMissing()) {
    screen::ShowMessage("No existing patch file, creating %s", store::kPatchFileName);
    screen::WaitTicks(kCreatingNoticeTicks, false);
    int created = -1;
    if (const char* failed = store::CreatePatchFile(store::kPatchFileName, &created))
      FatalFileError(failed, store::kPatchFileName, created);
    return created;
  }
  if (store::IsHeldElsewhere(e)) ExitPatchFileInUse();
  iserrno = e;
  if (e == kIsamCorrupted) SetFatalHint("The patch file is damaged: polykeep repair rebuilds it from its records.");
  FatalFileError("main - isopen", store::kPatchFileName, fd);
}

}  // namespace app
