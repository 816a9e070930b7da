#include "store/patch_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>

#include "midi/juno.h"
#include "midi/session_state.h"
#include "pc/clock.h"
#include "pc/console.h"
#include "screen/message.h"
#include "screen/panel.h"
#include "store/library.h"
#include "store/pair_swap.h"

namespace {

FatalFileErrorHandler g_fatal = nullptr;

// Bulk save collects its messages in a buffer of its own, so the main loop's
// buffer is never disturbed.
uint8_t g_bulkReceiveBuffer[kReceiveBufferSize];

char* AsBytes(PatchRecord* record) { return reinterpret_cast<char*>(record); }

}  // namespace

void SetFatalFileErrorHandler(FatalFileErrorHandler handler) { g_fatal = handler; }

void ShowPatchTexts(const PatchRecord* record) {
  ShowTextFields(record->description, 60, record->instrument, 10);
}

void CallFatalFileError(const char* operation, const char* fileName, int fd) {
  if (g_fatal) g_fatal(operation, fileName, fd);
  // A handler must not return; if none is installed there is nothing safe left to do.
  std::fprintf(stderr, "In function %s, for file %s.\n", operation, fileName);
  std::exit(1);
}

void SetPrimaryKey(keydesc* key) {
  std::memset(key, 0, sizeof *key);
  key->flags = ISNODUPS;
  key->nparts = 1;
  key->part[0] = {0, 18, CHARTYPE};
}

void SetInstrumentKey(keydesc* key) {
  std::memset(key, 0, sizeof *key);
  key->flags = ISDUPS;
  key->nparts = 1;
  key->part[0] = {kInstrumentOffset, 11, CHARTYPE};
}

int OpenPatchFile(const char* name) {
  FinishPairSwap(name);
  int fd = isopen(name, ISINOUT + ISAUTOLOCK);
  if (fd < 0) return fd;
  dictinfo info{};
  if (isindexinfo(fd, &info, 0) != 0 || info.recsize != kPatchRecordSize) {
    isclose(fd);
    iserrno = 105;
    return -1;
  }
  return fd;
}

// The pair is built under a temporary name beside it and renamed into place
// only once both indexes are there, so that a run stopped in the middle never
// leaves a half-made pair that a later start would take for the library. A
// temporary pair left by such a run is erased first.
const char* CreatePatchFile(const char* name, int* fd) {
  std::string target = name;
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string last = target.substr(folder.size());
  std::string temp = folder + last.substr(0, 5) + "~nw";  // names have at most 8 characters
  *fd = -1;
  struct stat st {};
  bool datHolds = ::stat((target + ".dat").c_str(), &st) == 0 && st.st_size > 0;
  if (::stat((target + ".idx").c_str(), &st) == 0 || datHolds) {
    iserrno = EEXIST;  // never over an existing library
    return "create_file - isbuild";
  }
  iserase(temp.c_str());
  keydesc key;
  SetPrimaryKey(&key);
  *fd = isbuild(temp.c_str(), kPatchRecordSize, &key, ISINOUT + ISEXCLLOCK);
  if (*fd < 0) return "create_file - isbuild";
  SetInstrumentKey(&key);
  if (isaddindex(*fd, &key) != 0) return "create_file - isaddindex";
  if (isclose(*fd) != 0) return "create_file - isclose";
  *fd = -1;
  if (isrename(temp.c_str(), name) != 0) return "create_file - isrename";
  // Opened as an existing library is, so that the library commands can use
  // it while the program runs.
  *fd = isopen(name, ISINOUT + ISAUTOLOCK);
  return *fd < 0 ? "create_file - isopen" : nullptr;
}

int create_file(const char* name) {
  int fd = -1;
  if (const char* failed = CreatePatchFile(name, &fd)) CallFatalFileError(failed, name, fd);
  return fd;
}

int LookupPatch(int fd, PatchRecord* record) {
  int found = isread(fd, AsBytes(record), ISEQUAL) >= 0;
  if (!found) {
    record->description[0] = 0;
    record->instrument[0] = 0;
  }
  ShowPatchTexts(record);
  return found ? 1 : 0;
}

void ZeroFillField(char* field, int size) {
  for (int k = 0; k < size; ++k) {
    if (field[k] == 0) {
      std::memset(field + k + 1, 0, size - k - 1);
      return;
    }
  }
}

bool IsLockRefusal(int isamError) { return isamError == 107 || isamError == 113 || isamError == ENOLCK; }

void ShowLockRefusal(int isamError) {
  if (isamError == ENOLCK)
    ShowMessage("No file locks work in %s: the patch file is only read", LibraryFolder().c_str());
  else
    ShowMessage(kPatchFileInUse);
}

void NormaliseInstrument(PatchRecord* record) {
  char* text = record->instrument;
  if (text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 0x20);
  if (text[0] != 0) {
    for (int i = 1; i < 11 && text[i] != 0; ++i) {
      if (text[i] >= 'A' && text[i] <= 'Z') text[i] = char(text[i] + 0x20);
    }
  }
  // "Strings" and "Strings   " look the same on the panel and in every list,
  // but as keys they are two categories, and F would find only one of them.
  int end = 0;
  while (end < 11 && text[end] != 0) ++end;
  if (end < 11) {
    while (end > 0 && text[end - 1] == ' ') text[--end] = 0;
  }
  ZeroFillField(text, 11);
}

void SavePatch(int fd, PatchRecord* record) {
  if (sessionState.instrumentSet == 0 || sessionState.patchValid == 0) {
    ShowMessage("Can't Save: No valid Patch or Instrument must first be set");
    return;
  }
  // The instrument is a key compared as 11 raw bytes. A lookup that failed
  // during a bulk save or after a listing clears only its first byte and
  // leaves the instrument set, so the old letters may still follow the
  // terminator; written as they are, they would make a key that no typed
  // instrument can find.
  ZeroFillField(record->instrument, sizeof record->instrument);
  if (iswrite(fd, AsBytes(record)) >= 0) {
    ShowMessage("Saved Patch");
    return;
  }
  if (IsLockRefusal(iserrno)) {
    ShowLockRefusal(iserrno);
    return;
  }
  if (iserrno == 100) {
    // The tone is on file: make the stored copy current without disturbing
    // the description and instrument in memory, then replace it.
    PatchRecord scratch = *record;
    if (isread(fd, AsBytes(&scratch), ISEQUAL) < 0) {
      // The write was refused as a duplicate, yet the tone is not there: the
      // duplicate was the instrument's, whose 16-bit duplicate number has
      // run out.
      if (iserrno == 111) {
        ShowMessage(kTooManyOfInstrument);
        return;
      }
    } else if (isrewcurr(fd, AsBytes(record)) >= 0) {
      ShowMessage("Resaved Patch");
      return;
    } else if (iserrno == 100) {
      // The tone is the same key, so only the new instrument can refuse it.
      ShowMessage(kTooManyOfInstrument);
      return;
    }
    if (IsLockRefusal(iserrno)) {
      ShowLockRefusal(iserrno);
      return;
    }
    CallFatalFileError("SavePatch - isrewcurr", kPatchFileName, fd);
  }
  CallFatalFileError("SavePatch - iswrite", kPatchFileName, fd);
}

void ErasePatch(int fd, PatchRecord* record) {
  if (isdelete(fd, AsBytes(record)) >= 0) {
    ShowTextFields("", 60, "", 10);
    ShowMessage("Erased Patch");
    return;
  }
  if (iserrno == 111) {
    ShowMessage("Patch is not on file");
    return;
  }
  if (IsLockRefusal(iserrno)) {
    ShowLockRefusal(iserrno);
    return;
  }
  CallFatalFileError("InterpretKey - isdelete", kPatchFileName, fd);
}

bool StoreBulkPatch(int fd, PatchRecord* record) {
  char patch[4];
  FormatPatchNumber(sessionState.patchNumber, patch);
  char when[16];
  std::tm now = pc::LocalDateTime();
  if (std::strftime(when, sizeof when, " %H:%M %d/%m/%y", &now) == 0) when[0] = 0;
  std::snprintf(record->description, sizeof record->description, "%s%s", patch, when);
  std::strncpy(record->instrument, "Bulk save", sizeof record->instrument);
  ShowPatchTexts(record);
  ShowMessage("Saving Patch");
  if (iswrite(fd, AsBytes(record)) >= 0) return true;
  int e = iserrno;
  if (e == 100) {
    // The lookup found nothing a moment ago. Another program may have stored
    // the same tone since: then it is on file, and the panel shows it as the
    // lookup would have. Otherwise the refused duplicate is the
    // instrument's, whose duplicate number has run out.
    if (LookupPatch(fd, record) == 1) return true;
    e = iserrno;
    if (e == 111) {
      ShowMessage(kTooManyOfInstrument);
      return false;
    }
  }
  if (IsLockRefusal(e)) {
    ShowLockRefusal(e);
    return false;
  }
  iserrno = e;
  CallFatalFileError("BulkSave - iswrite", kPatchFileName, fd);
}

void BulkSave(int fd, PatchRecord* record) {
  ShowMessage("Select patches on Juno, Press a key to finish");
  // A dump that comes while the last one is being stored (a slow disk, or a
  // patch chosen just after a slider moved) must wait, not be lost.
  HoldExclusiveToHost(true);
  for (;;) {
    if (!ReceiveSysEx(g_bulkReceiveBuffer)) {
      HoldExclusiveToHost(false);
      ClearMessageLine();
      pc::ReadKey();
      return;
    }
    int type = DecodeToneMessage(g_bulkReceiveBuffer, record->tone);
    // Only a patch dump is a patch the user selected. A parameter change is
    // one step of a slider on its way somewhere (a record for every step),
    // the manual settings are no patch memory, and any other message leaves
    // the record as it was, so storing it would store a tone nobody sent
    // (the all-zero one after start-up, or one just erased).
    bool onFile = LookupPatch(fd, record) == 1;
    if (!onFile && type == 0x30 && !StoreBulkPatch(fd, record)) continue;  // keep the reason shown
    ShowMessage("Select patches on Juno, Press a key to finish");
  }
}
