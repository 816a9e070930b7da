// The history of the library's changes: every save, resave, erase, bulk
// save, import and recorded take, with what the affected records (and the
// sequence) were before and after, so that any step can be undone and done
// again, by this run, a later one or a library command.
//
// The history lives in the pair's annex (NAME.hst, store/HISTORY.md): a
// change's entry rides in the same redo-log record as the change itself, so
// it is exactly as durable and costs no sync of its own. The store's
// changing calls (WritePatch, DeletePatch, WriteNewPatch) record themselves;
// callers only say which changes form one step (BeginStep / EndStep) and in
// what words.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "store/patch_record.h"

namespace store {

// The record as the data file holds it: 90 bytes and the in-use mark; all
// zero for "no record with this tone".
using Slot = std::array<uint8_t, kPatchRecordSize + 1>;
Slot SlotOf(const PatchRecord& record);
bool SlotHolds(const Slot& slot);
PatchRecord RecordOf(const Slot& slot);

// One thing a step changed: a patch record, or the sequence file.
struct HistoryItem {
  bool sequence = false;
  Slot before{}, after{};  // a record
  // The sequence file, whole; *Exists false when there was none.
  bool takeBeforeExists = false, takeAfterExists = false;
  std::string takeBefore, takeAfter;
};

struct HistoryStep {
  uint64_t token = 0;  // the step's own id, chosen by its writer
  long number = 0;     // its place among all steps the library has had (1 = first)
  int64_t time = 0;    // seconds since 1970, when it began
  std::string text;    // "Erased Strings: Slow pad" (the screen's CP437 bytes)
  std::vector<HistoryItem> items;
  bool undone = false;
  // What the user is shown: the text, with the count of patches for a
  // step of several ("Bulk save (20 patches)").
  std::string Title() const;
};

// Steps: every change the store makes on fd between BeginStep and EndStep
// is one step with this text, undone and redone as one (a bulk save, an
// import). Outside a step each change is a step of its own, described by
// the store ("Saved Strings: Slow pad").
void BeginStep(int fd, const std::string& text);
// The same for a pair no other program sees until the step has ended (an
// import's copy, swapped in whole afterwards): the step's records go into
// the annex as a few large entries as it goes and as it ends, not as one
// entry riding on each change, which would cost the annex a write per
// change. Only for the store's record changes (WritePatch, DeletePatch,
// WriteNewPatch).
void BeginPrivateStep(int fd, const std::string& text);
// False, with iserrno, when a private step's entries could not be written:
// its pair then lacks the step and must not be put in place.
bool EndStep(int fd);

// The steps the library's history holds, oldest first; undone steps (those
// Y can do again) last. False with a reason when the annex cannot be read.
bool ReadHistory(int fd, std::vector<HistoryStep>* steps, std::string* error);

enum class HistoryOutcome {
  kDone,
  kNothing,       // no step to undo (or to redo)
  kChangedSince,  // a record or the sequence was changed since the step: nothing changed
  kInUse,         // another program holds the file longer than the layer waits
  kNoLocks,
  kDiskFull,
  kFailed,  // the file failed: `operation` names the call, iserrno says why
};

struct HistoryResult {
  HistoryOutcome outcome = HistoryOutcome::kNothing;
  const char* operation = nullptr;
  HistoryStep step;  // the step undone or redone (or refused)
  // The patch the step's last record came to (for the panel); hasRecord
  // false for a step of the sequence alone. onFile false when the record
  // is gone (the undo of a save).
  bool hasRecord = false;
  bool onFile = false;
  PatchRecord record{};
  // An undo or redo cut off by a failure after its first change is left to
  // be finished by the next history call (whole, never half).
  bool unfinished = false;
};

// Takes back the newest step not yet undone. Refused, changing nothing,
// when any of its records (or the sequence) is no longer as the step left
// it. Finishes first what a killed undo or redo left unfinished.
HistoryResult UndoStep(int fd);
// Does the oldest undone step again, with the same refusal.
HistoryResult RedoStep(int fd);

// Finishes an undo or redo cut off by a kill or a power cut (each whole, or
// back to where it began when a record was changed since), and trims the
// history to its bound now and then. Called at start-up and by every
// history call; false with iserrno when a change failed (a trim that
// fails is left for a later call).
bool SettleHistory(int fd);

// The sequence file: records that `takeFile`, about to be renamed over the
// sequence `sequence`, replaces it, so that an undo brings the previous
// take back. The entry is durable when this returns true. Takes larger than
// kLargestKeptTake are not kept (true, nothing recorded).
bool RecordTake(int fd, const std::string& sequence, const std::string& takeFile,
                const std::string& text);
constexpr size_t kLargestKeptTake = 1u << 20;
// The same for a sequence about to be replaced by these bytes (a command
// that writes the sequence itself).
bool RecordSequenceChange(int fd, const std::string& sequence, const std::string& bytes,
                          const std::string& text);

// Moves on whenever any program adds to the history or trims it (the
// annex's length): a program showing a patch looks it up again when it
// moves. -1 when it cannot be read.
int64_t HistoryMark(int fd);

// Records a step whose changes were made otherwise than through the
// store's calls (a restore's swap of the whole pair): `items` as they were
// before and after. Durable when it returns true (one sync of its own).
bool RecordChanges(int fd, const std::string& text, const std::vector<HistoryItem>& items);

// The annex as it is with a step recording `items` appended as its newest
// step (none when there are no items): for a change that puts a whole new annex in place with the pair (a
// restore's swap), so that its step is exactly as durable as the swap. Read
// on fd, which holds the library exclusively (no other program may append
// meanwhile); false with iserrno when the annex cannot be read.
bool HistoryWithStep(int fd, const std::string& text, const std::vector<HistoryItem>& items,
                     std::string* annex);
// The same for a library without a pair to read it on: `annex` is what the
// file holds (or empty), the step is appended to it.
void AppendStep(std::string* annex, const std::string& text, const std::vector<HistoryItem>& items);

// What turns the records `before` into `after` (each the whole library), one
// item a tone whose record is new, gone or no longer the same bytes.
std::vector<HistoryItem> ChangesBetween(const std::vector<PatchRecord>& before,
                                        const std::vector<PatchRecord>& after);

// The number of steps kept (POLYKEEP_HISTORY_STEPS, default 10,000).
long HistoryBound();

// Where the sequence file is, for the undo of a take ("DadoZado.seq" in
// the library folder unless a test says otherwise).
void SetSequenceFileForHistory(const std::string& path);

namespace history_detail {
// For the store's changing calls (patch_store.cpp): stages the entry of one
// record's change, to ride on the next changing call (a call that fails
// drops it); returns its id, 0 when it could not be staged.
uint64_t StageChange(int fd, const Slot& before, const Slot& after, const std::string& text);
// Says that the changing call the staged entry was for succeeded: a private
// step takes the record's change only then (the layer drops what a failed
// call carried; a private step's entries ride on no call).
void ChangeCarried(int fd);
// The steps the annex's bytes come to, oldest first (what ReadHistory
// reads), and how many undos or redos they leave unfinished.
std::vector<HistoryStep> StepsOfBytes(const std::string& bytes, size_t* pending = nullptr);
}  // namespace history_detail

}  // namespace store
