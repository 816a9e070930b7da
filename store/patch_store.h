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

// The run's fatal-error exit for patch-file failures: reports and ends the
// run (never returns). Installed by the application at start-up.
using FatalFileErrorHandler = void (*)(const char* operation, const char* fileName, int fd);
void SetFatalFileErrorHandler(FatalFileErrorHandler handler);
[[noreturn]] void CallFatalFileError(const char* operation, const char* fileName, int fd);
