#include "store/patch_store.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "pc/files.h"
#include "store/history.h"
#include "store/pair_swap.h"

namespace store {

namespace {

char* AsBytes(PatchRecord* record) { return reinterpret_cast<char*>(record); }

PatchResult Failed(const char* operation) { return {PatchOutcome::kFailed, operation}; }

}  // namespace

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

namespace {
std::string setAsideJournal;
}

std::string SetAsideJournalNotice() {
  if (setAsideJournal.empty()) return "";
  return "Journal of another library set aside as " + pc::LastName(setAsideJournal);
}

int OpenPatchFile(const char* name, bool* readOnly) {
  FinishPairSwap(name);
  int fd = isopen(name, ISINOUT + ISAUTOLOCK);
  if (readOnly) *readOnly = false;
  if (fd < 0 && readOnly && (iserrno == EACCES || iserrno == EROFS)) {
    int refused = iserrno;
    fd = isopen(name, ISINPUT + ISAUTOLOCK);
    if (fd >= 0) *readOnly = true;
    // Not even readable: the first refusal is the one to report.
    else if (iserrno == EACCES || iserrno == EROFS) iserrno = refused;
  }
  const char* aside = isforeignlog();
  setAsideJournal = aside ? aside : "";
  if (fd < 0) return fd;
  dictinfo info{};
  if (isindexinfo(fd, &info, 0) != 0 || info.recsize != kPatchRecordSize) {
    isclose(fd);
    iserrno = kIsamCorrupted;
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

int FindPatch(int fd, PatchRecord* record) {
  int found = isread(fd, AsBytes(record), ISEQUAL) >= 0;
  if (found) {
    // The read holds the record until this descriptor's next call. A
    // lookup only shows the patch: the program must not keep it from
    // another program (a command's undo) while the panel shows it, so it
    // lets it go at once. Every change looks the record up again.
    int e = iserrno;
    isrelease(fd);
    iserrno = e;
  }
  if (!found) {
    record->description[0] = 0;
    record->instrument[0] = 0;
  }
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

bool IsHeldElsewhere(int isamError) {
  return isamError == kIsamLocked || isamError == kIsamFileInUse;
}


bool IsDiskFull(int isamError) {
  return isamError == ENOSPC || isamError == EFBIG || isamError == EDQUOT;
}

namespace {
// What a changing call refused with iserrno comes to: one of the refusals
// that leave the file as it was (held elsewhere, no locks, no room), or the
// failure of the named operation.
PatchResult Refused(const char* operation) {
  int e = iserrno;
  if (IsHeldElsewhere(e)) return {PatchOutcome::kInUse};
  if (e == ENOLCK) return {PatchOutcome::kNoLocks};
  if (IsDiskFull(e)) return {PatchOutcome::kDiskFull};
  return Failed(operation);
}
}  // namespace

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

namespace {

// "Strings: Slow pad": the patch as a history step names it.
std::string Describe(const PatchRecord& record) {
  std::string instrument(record.instrument, strnlen(record.instrument, sizeof record.instrument));
  std::string description(record.description,
                          strnlen(record.description, sizeof record.description));
  if (instrument.empty()) return description.empty() ? "a patch" : description;
  return description.empty() ? instrument : instrument + ": " + description;
}

// Replaces the stored copy, which the read just before made current (and
// holds), by the record; the history keeps both.
PatchResult Resave(int fd, PatchRecord* record, const PatchRecord& stored) {
  Slot before = SlotOf(stored), after = SlotOf(*record);
  uint64_t staged = 0;
  // A resave that changes nothing is no step to take back.
  if (before != after) {
    staged = history_detail::StageChange(fd, before, after, "Resaved " + Describe(*record));
    if (staged == 0) return Refused("SavePatch - isrewcurr");
  }
  if (isrewcurr(fd, AsBytes(record)) >= 0) {
    if (staged) history_detail::ChangeCarried(fd);
    return {PatchOutcome::kResaved};
  }
  // The tone is the same key, so only the new instrument can refuse it.
  if (iserrno == kIsamDuplicate) return {PatchOutcome::kTooManyOfInstrument};
  return Refused("SavePatch - isrewcurr");
}

}  // namespace

// Each change looks the tone up first (which holds the stored record until
// the change), so that its history entry names what the record was before;
// the entry then rides on the change itself.
PatchResult WritePatch(int fd, PatchRecord* record) {
  // The instrument is a key compared as 11 raw bytes. A lookup that failed
  // during a bulk save or after a listing clears only its first byte and
  // leaves the instrument set, so the old letters may still follow the
  // terminator; written as they are, they would make a key that no typed
  // instrument can find.
  ZeroFillField(record->instrument, sizeof record->instrument);
  PatchRecord scratch = *record;
  if (isread(fd, AsBytes(&scratch), ISEQUAL) >= 0) return Resave(fd, record, scratch);
  uint64_t staged =
      history_detail::StageChange(fd, Slot{}, SlotOf(*record), "Saved " + Describe(*record));
  if (staged == 0) return Refused("SavePatch - iswrite");
  if (iswrite(fd, AsBytes(record)) >= 0) {
    history_detail::ChangeCarried(fd);
    return {PatchOutcome::kSaved};
  }
  if (iserrno == kIsamDuplicate) {
    // Another program stored the tone since the look-up, or the duplicate
    // is the instrument's: make the stored copy current without disturbing
    // the description and instrument in memory, then replace it.
    scratch = *record;
    if (isread(fd, AsBytes(&scratch), ISEQUAL) >= 0) return Resave(fd, record, scratch);
    // The write was refused as a duplicate, yet the tone is not there: the
    // duplicate was the instrument's, whose 16-bit duplicate number has
    // run out.
    if (iserrno == kIsamNoRecord) return {PatchOutcome::kTooManyOfInstrument};
    return Refused("SavePatch - isrewcurr");
  }
  return Refused("SavePatch - iswrite");
}

PatchResult DeletePatch(int fd, PatchRecord* record) {
  PatchRecord stored = *record;
  if (isread(fd, AsBytes(&stored), ISEQUAL) < 0) {
    if (iserrno == kIsamNoRecord) return {PatchOutcome::kNotOnFile};
    return Refused("InterpretKey - isdelete");
  }
  uint64_t staged =
      history_detail::StageChange(fd, SlotOf(stored), Slot{}, "Erased " + Describe(stored));
  if (staged == 0) return Refused("InterpretKey - isdelete");
  if (isdelete(fd, AsBytes(record)) >= 0) {
    history_detail::ChangeCarried(fd);
    return {PatchOutcome::kErased};
  }
  if (iserrno == kIsamNoRecord) return {PatchOutcome::kNotOnFile};
  return Refused("InterpretKey - isdelete");
}

PatchResult WriteNewPatch(int fd, PatchRecord* record) {
  // A tone on file is found without a write: an import of a bank already
  // in the library leaves nothing in the history.
  PatchRecord scratch = *record;
  if (isread(fd, AsBytes(&scratch), ISEQUAL) >= 0) {
    *record = scratch;
    return {PatchOutcome::kOnFile};
  }
  uint64_t staged =
      history_detail::StageChange(fd, Slot{}, SlotOf(*record), "Saved " + Describe(*record));
  if (staged == 0) return Refused("BulkSave - iswrite");
  if (iswrite(fd, AsBytes(record)) >= 0) {
    history_detail::ChangeCarried(fd);
    return {PatchOutcome::kSaved};
  }
  int e = iserrno;
  if (e == kIsamDuplicate) {
    // The lookup found nothing a moment ago. Another program may have stored
    // the same tone since: then it is on file, as the lookup would have
    // found it. Otherwise the refused duplicate is the instrument's, whose
    // duplicate number has run out.
    if (FindPatch(fd, record) == 1) return {PatchOutcome::kOnFile};
    e = iserrno;
    if (e == kIsamNoRecord) return {PatchOutcome::kTooManyOfInstrument};
  }
  iserrno = e;
  return Refused("BulkSave - iswrite");
}

}  // namespace store
