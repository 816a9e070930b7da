// The patch file: its record, its two keys, its creation, and the operations
// that look up, save, erase and bulk save patches.
//
// A patch is identified by its 18 bytes of tone data (the unique primary
// key); the instrument is a second key with duplicates. Every operation works
// on the run's one current record and the open patch file, reports on the
// message line, and ends the run through the fatal-error handler when the
// file fails in a way it does not handle.
#pragma once

#include "isam/isam.h"
#include "store/patch_record.h"

constexpr const char* kPatchFileName = "DadoZado";

// Said when another program holds the patch file (or the record) longer than
// the layer waits for it: nothing is wrong with the file, and the command
// can simply be tried again.
constexpr const char* kPatchFileInUse = "The patch file is in use by another program";
// Said when an instrument has as many patches as its index can number
// (65,536): the file refuses another one of that instrument.
constexpr const char* kTooManyOfInstrument = "Too many patches of this instrument";

// A lock that another program holds: 107 (a record or the file's call lock)
// or 113 (the whole file); or ENOLCK, no file lock works in the library's
// folder, where the layer only reads the pair and refuses every change.
bool IsLockRefusal(int isamError);
// Says which of them it was on the message line.
void ShowLockRefusal(int isamError);

void SetPrimaryKey(keydesc* key);
void SetInstrumentKey(keydesc* key);

// Opens an existing pair for reading and writing with automatic record
// locks. A pair whose records are not the 90-byte patch record is refused
// (closed again, -1 with iserrno 105): reading its records into a patch
// record would run past it.
int OpenPatchFile(const char* name);

// Builds the empty pair with both indexes, open for reading and writing.
// Does not return on failure.
int create_file(const char* name);
// The same without ending the run: nullptr with the open descriptor in *fd,
// or the operation that failed (iserrno tells why; *fd is what the fatal
// report would be given).
const char* CreatePatchFile(const char* name, int* fd);

// 1 when the record's tone data is on file (the record then holds the stored
// description and instrument), 0 otherwise (both then empty). Redraws both
// text fields either way.
int LookupPatch(int fd, PatchRecord* record);

// Draws the record's instrument and description on the panel.
void ShowPatchTexts(const PatchRecord* record);

void NormaliseInstrument(PatchRecord* record);
void ZeroFillField(char* field, int size);

void SavePatch(int fd, PatchRecord* record);
void ErasePatch(int fd, PatchRecord* record);
void BulkSave(int fd, PatchRecord* record);

// The store step of the bulk save, for a patch dump whose lookup found
// nothing: the record gets its patch number and the time as description and
// the instrument "Bulk save", and is written. Returns true when the tone is
// on file afterwards (stored now, or by another program a moment ago); false
// when it is not, with the reason on the message line.
bool StoreBulkPatch(int fd, PatchRecord* record);

// The run's fatal-error exit for patch-file failures: reports and ends the
// run (never returns). Installed by the application at start-up.
using FatalFileErrorHandler = void (*)(const char* operation, const char* fileName, int fd);
void SetFatalFileErrorHandler(FatalFileErrorHandler handler);
[[noreturn]] void CallFatalFileError(const char* operation, const char* fileName, int fd);
