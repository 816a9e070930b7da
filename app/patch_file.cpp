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
#include "pc/cp437.h"
#include "screen/message.h"
#include "store/library.h"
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

// The message line holds 79 characters.
constexpr size_t kMessageWidth = 79;

// A folder's name as the screen draws it: the file system's UTF-8 as code
// page 437, a character it lacks (or a control code, or a broken sequence)
// as '?'.
std::string ScreenText(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    int extra = byte < 0x80 ? 0 : (byte & 0xE0) == 0xC0 ? 1 : (byte & 0xF0) == 0xE0 ? 2 : (byte & 0xF8) == 0xF0 ? 3 : -1;
    char32_t c = extra == 0 ? byte : extra == 1 ? byte & 0x1F : extra == 2 ? byte & 0x0F : byte & 0x07;
    bool good = extra >= 0 && i + extra < utf8.size();
    for (int k = 1; good && k <= extra; ++k) {
      auto next = static_cast<unsigned char>(utf8[i + k]);
      good = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    i += good ? extra + 1 : 1;
    int code = good && c >= 0x20 && c != 0x7F ? pc::UnicodeToCp437(c) : -1;
    out.push_back(code < 0x20 ? '?' : static_cast<char>(code));
  }
  return out;
}

// "No existing patch file, creating DadoZado" and where: a start in another
// folder than meant makes a new, empty library, and only the folder tells.
// A folder too long for the line keeps its end, where its own name is.
std::string CreatingNotice() {
  std::string notice = std::string("No existing patch file, creating ") + store::kPatchFileName + " in ";
  std::string folder = ScreenText(store::LibraryFolder());
  if (notice.size() + folder.size() > kMessageWidth) {
    size_t keep = kMessageWidth - notice.size() - 3;
    folder = "..." + folder.substr(folder.size() - keep);
  }
  return notice + folder;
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
    screen::ShowMessage("%s", CreatingNotice().c_str());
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
