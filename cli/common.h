// What the library commands share: their exit statuses and one-line
// complaints, reading and writing whole files, opening the library's patch
// file and reading its patches.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/formats/formats.h"
#include "store/patch_record.h"

namespace xchg {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a file, the library or the instrument failed
constexpr int kExitUsage = 2;   // a bad argument

// Whether the commands colour what they write to a stream: --color=never,
// always, or auto (the default: on a terminal, unless NO_COLOR is set to
// anything but an empty text, or TERM is dumb).
enum class ColourChoice { kAuto, kNever, kAlways };
void SetColourChoice(ColourChoice choice);
bool UsesColour(std::FILE* stream);
// The text in a colour (an SGR parameter such as "1;31") when the stream
// takes colours, else as it is.
std::string Coloured(std::FILE* stream, const char* sgr, const std::string& text);

// Prints "polykeep: TEXT" on the standard error stream, control characters
// shown visibly (a file name or a text may hold any byte).
void Complain(const std::string& text);
// "usage: ..." complaint for a command; returns kExitUsage.
int UsageError(const std::string& command, const std::string& text);

// "ISAM error 113: File is in use", or the system's text for errno values
// (for ENOLCK, that the library's folder has no working file locks).
std::string IsamFailure(int error);

// "not stored 4: instrument Pad is full (65536 patches)": the tones that
// were not stored because their instrument (as the library keeps it) has no
// room left, counted by instrument.
std::string NotStoredText(const std::map<std::string, size_t>& instrumentFull);

// Reads a whole file of at most maxSize bytes.
bool ReadWholeFile(const std::string& path, size_t maxSize, Bytes* out, std::string* error);
// Reads the standard input to its end (a command's "-").
bool ReadStandardInput(size_t maxSize, Bytes* out, std::string* error);
// Writes a file under a temporary name, syncs it and renames it into place,
// so that a reader never sees half of it and a failure leaves the old one.
bool WriteFileWhole(const std::string& path, const std::string& bytes, std::string* error);
bool WriteFileWhole(const std::string& path, const Bytes& bytes, std::string* error);
// The same for files written together (path, bytes): all of them, or,
// when one cannot be written, none. A symbolic link's target is what is
// replaced; a device or a named pipe is written to as it is.
bool WriteFilesWhole(const std::vector<std::pair<std::string, std::string>>& files, std::string* error);

// Whether the file a command is to write (by its path, "-" for the
// standard output) is a terminal, as /dev/tty or /dev/stdout on one are.
bool IsTerminal(const std::string& path);
// Whether the path leads to a device or a pipe rather than a file.
bool IsDeviceOrPipe(const std::string& path);
// Whether a file named on the command line is the standard output under
// another name (/dev/stdout): what the command says then goes to the
// standard error stream, not into the file.
bool IsStandardOutput(const std::string& path);

// Writes the bytes to the standard output (a command's "-"), all of them.
bool WriteStandardOutput(const std::string& bytes, std::string* error);
// Whether a command may write the file `shown` (as given, at `path`): a file
// that is there already is replaced only when the command line named it, or
// with --force; otherwise says so ("COMMAND: X.json is there already and was
// not named; ...; nothing written") and answers false.
bool MayReplace(const std::string& command, const std::string& shown, const std::string& path,
                bool named, bool force, const std::string& howToName);

// Whether writing the file at `path` (as given to the command, before
// CallerPath) would replace one of the library's own files: the pair, its
// journal, its history, the recorded sequence or a swap's marker, in the library folder.
// Commands refuse such an output name, which would lose the library.
bool IsLibraryFile(const std::string& path);
// Says so for `command` and returns kExitFailed.
int RefuseLibraryFile(const std::string& command, const std::string& path);

bool EndsWith(const std::string& text, const std::string& tail);  // in any letter case
// The catalogue that export writes beside a .syx (bank.json or bank.csv for
// bank.syx), when there is one; "" otherwise.
std::string CatalogueBeside(const std::string& syxPath);
// A catalogue's entries, read as JSON or as CSV by the name's ending; false
// with a one-line reason when it cannot be read.
bool ParseCatalogueFile(const std::string& name, const Bytes& text,
                        std::vector<CatalogueEntry>* entries, std::string* error);
// Reads the catalogue beside a .syx, when there is one (*path says which);
// false with a one-line reason when it is there but cannot be read.
bool ReadCatalogueBeside(const std::string& syxPath, std::vector<CatalogueEntry>* entries,
                         std::string* path, std::string* error);
// The catalogue entries for the tones of a .syx (MatchCatalogue), and when
// the catalogue beside it names none of them, says why it was not used:
// "COMMAND: bank.json beside bank.syx was not used: ...".
std::vector<const CatalogueEntry*> EntriesBeside(const std::string& command,
                                                 const std::string& given,
                                                 const std::string& cataloguePath,
                                                 const std::vector<CatalogueEntry>& catalogue,
                                                 const std::vector<Tone>& tones);

// Whether a pair exists in the library folder.
bool LibraryExists();
// Opens the library's pair for reading and writing with automatic record
// locks (so the interactive program and other commands may use it at the
// same time); with `create`, an empty library is built when none exists.
// Without it (the commands that only read) a library that cannot be written
// (a read-only folder or mount) is opened for reading only.
// -1 with a one-line reason on failure (missing, in use, damaged).
int OpenLibrary(bool create, std::string* error);
// What every command says when another program holds the library longer
// than the layer waits (107 or 113, at the open or at any call after it):
// "the library in DIR is in use by another program; try again when it has
// closed it".
std::string InUseText();
// Closes the library without waiting for another program's lock: after a
// refusal that has already cost a full wait, so that a command waits once,
// and after reading only, when there is nothing of its own to finish (the
// journal is then finished by the program that holds the lock).
void CloseWithoutWaiting(int fd);
// The test setting POLYKEEP_LOCK_WAIT_MS, when given: the layer's longest
// lock wait, so that tests of refusals need not wait three seconds each.
void TakeLockWaitForTests();

struct PatchFilter {
  std::string instrument;  // as typed; compared in its stored form
  std::string search;      // case-insensitive, in descriptions and instruments
};
// Every patch that passes the filter, in instrument order (the order of the
// second index: instruments alphabetically, each in the order saved).
bool ReadPatches(int fd, const PatchFilter& filter, std::vector<store::PatchRecord>* out,
                 std::string* error);
// The same, each patch handed to `take` as it is read, so that a command can
// write out any number of them without holding them all. The reads are one
// held run (isholdreads) unless `hold` is false: for a `take` that may wait
// on something outside (the standard output into a pipe read slowly), which
// would keep the library's writers waiting as long.
bool ForEachPatch(int fd, const PatchFilter& filter,
                  const std::function<void(const store::PatchRecord&)>& take, std::string* error,
                  bool hold = true);

Tone ToneOf(const store::PatchRecord& record);
// The instrument text as the library stores it (normalised letter case).
std::string StoredInstrument(const std::string& typed);

// A small command-line reader: flags and options with values, the rest
// positional. Unknown options are errors.
class Arguments {
 public:
  Arguments(const std::vector<std::string>& args, const std::vector<std::string>& withValue,
            const std::vector<std::string>& flags);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool Has(const std::string& name) const;
  std::string Value(const std::string& name, const std::string& fallback = "") const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::string> positional_;
  std::string error_;
};

// A channel option 1-16 as 0-15; false when out of range.
bool ParseChannel(const std::string& text, uint8_t* channel);

}  // namespace xchg
