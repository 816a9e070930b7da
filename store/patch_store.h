// The patch file: its record, its two keys, its creation, and the calls that
// look up, save and erase patches.
//
// A patch is identified by its 18 bytes of tone data (the unique primary
// key); the instrument is a second key with duplicates. The changing calls
// work on the open patch file and a record and say what came of them
// (PatchResult); showing that to the user, and ending the run when the file
// failed, is the caller's.
#pragma once

#include <string>

#include "isam/isam.h"
#include "store/patch_record.h"

namespace store {

constexpr const char* kPatchFileName = "DadoZado";

// A lock that another program holds: kIsamLocked (a record or the file's
// call lock) or kIsamFileInUse (the whole file). Trying again later may work.
bool IsHeldElsewhere(int isamError);
// The disk refused to grow a file: ENOSPC, EFBIG or EDQUOT.
bool IsDiskFull(int isamError);

void SetPrimaryKey(keydesc* key);
void SetInstrumentKey(keydesc* key);

// Opens an existing pair for reading and writing with automatic record
// locks. A pair whose records are not the 90-byte patch record is refused
// (closed again, -1 with iserrno kIsamCorrupted): reading its records into a
// patch record would run past it.
//
// With readOnly, a pair that cannot be written (files the user may not
// write, a read-only mount: EACCES or EROFS) is opened for reading only
// instead, and *readOnly says which it is; a changing call on it then fails.
// Without, such a pair is refused as before.
int OpenPatchFile(const char* name, bool* readOnly = nullptr);
// After OpenPatchFile: the one-line notice that the open found a journal
// written for another library beside the pair and set it aside unapplied
// ("Journal of another library set aside as DadoZado.log.foreign-..."), or
// "" when it found none.
std::string SetAsideJournalNotice();

// Builds the empty pair with both indexes, open for reading and writing:
// nullptr with the open descriptor in *fd, or the operation that failed
// (iserrno tells why; *fd is what a fatal report would be given).
const char* CreatePatchFile(const char* name, int* fd);

// 1 when the record's tone data is on file (the record then holds the stored
// description and instrument), 0 otherwise (the first byte of both cleared).
// The stored record is not left locked.
int FindPatch(int fd, PatchRecord* record);

void NormaliseInstrument(PatchRecord* record);
void ZeroFillField(char* field, int size);

// The most patches of one instrument: its index numbers them in 16 bits.
constexpr long kMostPatchesOfInstrument = 65536;

enum class PatchOutcome {
  kSaved,    // a new patch on file
  kResaved,  // the tone was on file: its stored copy now has the record's texts
  kErased,
  kNotOnFile,  // nothing to erase
  // A bulk save's tone that another program stored since its lookup: the
  // record now holds that patch's texts.
  kOnFile,
  // Another program holds the patch file (or the record) longer than the
  // layer waits for it: nothing is wrong with the file, and the command can
  // simply be tried again.
  kInUse,
  // No file lock works in the library's folder: the layer only reads the
  // pair there and refuses every change.
  kNoLocks,
  // The instrument has as many patches as its index can number (65,536):
  // the file refuses another one of that instrument.
  kTooManyOfInstrument,
  // The disk refused to grow a file (full, over the file size limit or over
  // a quota): the layer left the pair as it was before the call, so nothing
  // stored is lost and the command can be tried again once there is room.
  kDiskFull,
  // The file failed in a way the store does not handle: `operation` names
  // the call for the fatal report, iserrno says why.
  kFailed,
};

struct PatchResult {
  PatchOutcome outcome;
  const char* operation = nullptr;  // set for kFailed only
};

// Saves the record: a new patch, or over the stored one of the same tone
// (kSaved, kResaved, kInUse, kNoLocks, kTooManyOfInstrument, kDiskFull, kFailed).
// The record's instrument is zero-filled after its text first.
PatchResult WritePatch(int fd, PatchRecord* record);
// Erases the patch of the record's tone (kErased, kNotOnFile, kInUse, kNoLocks,
// kDiskFull: the journal's record of the erase found no room, kFailed); the
// record is left as it is.
PatchResult DeletePatch(int fd, PatchRecord* record);
// The store step of the bulk save, for a tone whose lookup found nothing:
// writes the record as it is (kSaved, kOnFile, kInUse, kNoLocks, kTooManyOfInstrument,
// kDiskFull, kFailed). A write refused as a duplicate looks the tone up again, which
// changes the record's texts as FindPatch does: after any outcome but
// kSaved they may not be the ones written.
PatchResult WriteNewPatch(int fd, PatchRecord* record);

}  // namespace store
