/*
 * Gives the commands their shared ground: messages, whole-file input and output, access to the
 * library and the splitting of command words. Functions with an error parameter return false or -1
 * and put the reason there, leaving the caller to print it. Files to be written are first staged
 * in full and then renamed into place, so that a failed write does not leave a torn target.
 * Library work starts with OpenLibrary, whose descriptor the patch walk reads through. The
 * library's files are named relative to the current folder, so the process must have entered the
 * library folder first.
 */
#include "cli/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "isam/isam.h"
#include "pc/files.h"
#include "store/isam_errors.h"
#include "store/library.h"
#include "store/pair_swap.h"
#include "store/search.h"
#include "store/patch_store.h"

namespace xchg {

namespace {
// One setting for the whole process; kAuto leaves the decision to each call of UsesColour.
ColourChoice g_colour = ColourChoice::kAuto;
}  // namespace

void SetColourChoice(ColourChoice choice) { g_colour = choice; }

// An explicit choice beats both the environment and the terminal test. Under kAuto an empty
// NO_COLOR counts as unset, and an unset TERM means no colour.
bool UsesColour(std::FILE* stream) {
  if (g_colour != ColourChoice::kAuto) return g_colour == ColourChoice::kAlways;
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return !(noColour && *noColour) && term && std::strcmp(term, "dumb") != 0 &&
         isatty(fileno(stream));
}

// The sgr text goes between ESC[ and m, so "1;31" starts bold red, and ESC[0m ends it. Give the
// stream the text will really go to, as the decision is made for that stream alone.
std::string Coloured(std::FILE* stream, const char* sgr, const std::string& text) {
  if (!UsesColour(stream)) return text;
  return std::string("\033[") + sgr + "m" + text + "\033[0m";
}

// The message goes through VisibleText but the prefix does not, because the prefix may carry
// colour codes of our own.
void Complain(const std::string& text) {
  std::fprintf(stderr, "%s %s\n", Coloured(stderr, "1;31", "polykeep:").c_str(),
               VisibleText(text).c_str());
}

// Returns the status, so a command can print and leave in one statement. For "seq" and "no bank"
// the line reads: polykeep: seq: no bank (see polykeep help seq).
int UsageError(const std::string& command, const std::string& text) {
  Complain(command + ": " + text + " (see polykeep help " + command + ")");
  return kExitUsage;
}

std::string IsamFailure(int error) {
  // The layer found no kind of file lock that works there: nothing could
  // keep another program's changes apart from ours, so it only reads.
  if (error == ENOLCK)
    return "no file locks work in " + store::LibraryFolder() + ", so the library there is only read (system error " +
           std::to_string(error) + ": " + std::strerror(error) + ")";
  // The library layer's own codes are looked up first; a null text means the number is taken as an
  // errno value.
  if (const char* text = store::IsamErrorText(error))
    return "ISAM error " + std::to_string(error) + ": " + text;
  return "system error " + std::to_string(error) + ": " + std::strerror(error);
}

// The map holds, for each full instrument, how many patches were turned away. With A:2, B:3 and
// C:1 the count is 6 and the names become "A, B and C": the last name gets " and ", the ones
// between get a comma.
std::string NotStoredText(const std::map<std::string, size_t>& instrumentFull) {
  size_t count = 0;
  std::string names;
  size_t k = 0;
  for (const auto& [instrument, n] : instrumentFull) {
    count += n;
    names += (k == 0 ? "" : k + 1 == instrumentFull.size() ? " and " : ", ");
    // An empty name is shown as a pair of quotes, so that the sentence does not have a gap in it.
    names += instrument.empty() ? "\"\"" : Cp437ToUtf8(instrument);
    ++k;
  }
  std::string most = std::to_string(store::kMostPatchesOfInstrument);
  return "not stored " + std::to_string(count) + ": " +
         (instrumentFull.size() == 1 ? "instrument " + names + " is full (" + most + " patches)"
                                     : "instruments " + names + " are full (" + most +
                                           " patches each)");
}

// A read that fails part way through the library; a damaged one can be
// rebuilt.
std::string ReadFailure(int error) {
  // Tested before anything else: a library held by another program needs patience, not a repair.
  if (store::IsHeldElsewhere(error)) return InUseText();
  return "cannot read the library: " + IsamFailure(error) +
         (error == kIsamCorrupted ? "; polykeep repair rebuilds it" : "");
}

namespace {

// Reads the descriptor to its end, at most maxSize bytes; `name` is what
// the complaints call it.
bool ReadToEnd(int fd, const std::string& name, size_t maxSize, Bytes* out, std::string* error) {
  // Collected here and moved out at the end, so *out keeps its old contents when the read fails.
  Bytes data;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any byte has come; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + name + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
    // Checked after every chunk, so endless input ends the loop at most one chunk (64 KiB) past
    // the limit. Input of exactly maxSize bytes is accepted.
    if (data.size() > maxSize) {
      *error = name + " is larger than " + std::to_string(maxSize / 1024 / 1024) + " MiB";
      return false;
    }
  }
  *out = std::move(data);
  return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, size_t maxSize, Bytes* out, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // A folder can be opened for reading and fails at the first read; asking here gives a plainer
  // message. The question goes to the open descriptor, so it concerns the very file that will be
  // read.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *error = path + " is a folder, not a file";
    return false;
  }
  bool good = ReadToEnd(fd, path, maxSize, out, error);
  ::close(fd);
  return good;
}

// Descriptor 0 is left open, as it was not opened here.
bool ReadStandardInput(size_t maxSize, Bytes* out, std::string* error) {
  return ReadToEnd(0, "the standard input", maxSize, out, error);
}

namespace {

// One file on its way: where its bytes were put, and how they get into place.
struct PendingFile {
  std::string shown;  // the path as the command names it
  std::string place;  // the file a link leads to, else the path itself
  std::string temp;   // beside place; empty when written straight in
};

// One write may take fewer bytes than offered, so the loop goes on from where it stopped. On
// false, errno holds the reason.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 does not set errno; without this the caller would report a stale
      // one.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Puts the bytes for one file where they wait to be renamed into place. A
// symbolic link is followed, so that the file it leads to is replaced and
// the link stays; a device or a named pipe (/dev/null, a FIFO a reader
// waits on) cannot be replaced by a file and takes the bytes as it is.
bool Stage(const std::string& path, const std::string& bytes, PendingFile* file, std::string* error) {
  file->shown = path;
  file->place = path;
  struct stat st;
  // lstat looks at the link itself, where stat would already have followed it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* target = ::realpath(path.c_str(), nullptr)) {
      file->place = target;
      // With a null buffer realpath allocates the result, which is ours to free.
      std::free(target);
    }
  }
  // A folder is left out here and goes on to the staging below, where the rename onto it fails
  // with a message. A path that does not exist yet also goes on.
  if (::stat(file->place.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    int fd = ::open(file->place.c_str(), O_WRONLY | O_CLOEXEC);
    // These bytes are out at once: temp stays empty, so WriteFilesWhole has nothing to rename, and
    // a later file's failure cannot take them back.
    bool good = fd >= 0 && WriteAll(fd, bytes);
    // Kept because close may change errno before the message is made.
    int saved = errno;
    if (fd >= 0) ::close(fd);
    if (!good) *error = "cannot write " + path + ": " + std::strerror(saved);
    return good;
  }
  // In the same folder as its target, because rename does not work across file systems: bank.syx
  // waits as bank.syx.part.
  file->temp = file->place + ".part";
  int fd = ::open(file->temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    file->temp.clear();
    return false;
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file whose contents were not yet stored.
  bool good = WriteAll(fd, bytes) && fsync(fd) == 0;
  int saved = errno;
  // Some file systems report a failed write only at close, so this counts as a failure too. An
  // earlier error keeps its own errno.
  if (::close(fd) != 0 && good) {
    good = false;
    saved = errno;
  }
  if (!good) {
    ::unlink(file->temp.c_str());
    // Cleared once the file is removed, so that an empty temp means there is nothing to rename or
    // delete.
    file->temp.clear();
    *error = "cannot write " + path + ": " + std::strerror(saved ? saved : EIO);
  }
  return good;
}

}  // namespace

// Stages every file before renaming the first: if the third of three cannot be written, the first
// two .part files are removed and their targets stay as they were. Once renaming has begun, files
// already in place remain there even if a later rename fails. An empty list succeeds.
bool WriteFilesWhole(const std::vector<std::pair<std::string, std::string>>& files, std::string* error) {
  std::vector<PendingFile> staged(files.size());
  size_t ready = 0;
  while (ready < files.size() && Stage(files[ready].first, files[ready].second, &staged[ready], error)) ++ready;
  bool good = ready == files.size();
  // Goes up to ready, not to the end: the file that failed in Stage has already removed its own
  // temporary.
  for (size_t i = 0; i < ready; ++i) {
    if (staged[i].temp.empty()) continue;
    if (good && ::rename(staged[i].temp.c_str(), staged[i].place.c_str()) != 0) {
      good = false;
      *error = "cannot write " + staged[i].shown + ": " + std::strerror(errno);
    }
    // After a failed rename good stays false, so this file and all later ones are dropped instead
    // of renamed.
    if (!good) ::unlink(staged[i].temp.c_str());
  }
  return good;
}

bool WriteFileWhole(const std::string& path, const std::string& bytes, std::string* error) {
  return WriteFilesWhole({{path, bytes}}, error);
}

bool WriteFileWhole(const std::string& path, const Bytes& bytes, std::string* error) {
  return WriteFileWhole(path, std::string(bytes.begin(), bytes.end()), error);
}

// Here "-" stands for the standard output.
bool IsTerminal(const std::string& path) {
  if (path == "-") return isatty(1);
  struct stat st;
  // Anything but a character device is ruled out before the open, so a named pipe is not opened
  // just to ask.
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // Opened only to ask; a terminal opened so does not become ours.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool terminal = isatty(fd);
  ::close(fd);
  return terminal;
}

// Such a path takes its bytes directly in Stage. A path that does not exist gives false, as does
// "-".
bool IsDeviceOrPipe(const std::string& path) {
  struct stat st;
  return path != "-" && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Compares device and inode, so it finds the file behind the standard output under any name, such
// as /dev/stdout or the target of a shell redirection.
bool IsStandardOutput(const std::string& path) {
  struct stat file, out;
  return path != "-" && ::stat(path.c_str(), &file) == 0 && ::fstat(1, &out) == 0 &&
         file.st_dev == out.st_dev && file.st_ino == out.st_ino;
}

// Writes to descriptor 1 directly, past the stdio buffer: text printed with printf must be flushed
// first to come out ahead of it. Bytes written before a failure stay written.
bool WriteStandardOutput(const std::string& bytes, std::string* error) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("cannot write the standard output: ") + std::strerror(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Asks for consent only when a file exists, the user did not name it and force is off. The refusal
// is printed here, so on false the caller has just to stop. howToName, if not empty, adds a second
// way out to the message.
bool MayReplace(const std::string& command, const std::string& shown, const std::string& path,
                bool named, bool force, const std::string& howToName) {
  if (named || force || ::access(path.c_str(), F_OK) != 0) return true;
  Complain(command + ": " + shown + " is there already and was not named on the command line; " +
           "--force replaces it" + (howToName.empty() ? "" : ", " + howToName) + "; nothing written");
  return false;
}

// Compares resolved folders, so another spelling or a link to the library folder is recognised.
// The file itself need not exist, since just its name is compared; a folder that cannot be
// resolved gives false.
bool IsLibraryFile(const std::string& path) {
  std::string full = store::CallerPath(path);
  std::string name = pc::LastName(full);
  char* resolved = ::realpath(pc::FolderOf(full).c_str(), nullptr);
  char* library = ::realpath(".", nullptr);  // the library folder is the current one
  bool same = resolved && library && std::strcmp(resolved, library) == 0;
  std::free(resolved);
  std::free(library);
  if (!same) return false;
  // In any letter case: a file system that folds case would write the same file.
  for (const char* ext : {".dat", ".idx", ".hst", ".sum", ".log", ".seq", ".swap"})
    if (strcasecmp(name.c_str(), (std::string(store::kPatchFileName) + ext).c_str()) == 0)
      return true;
  return false;
}

int RefuseLibraryFile(const std::string& command, const std::string& path) {
  Complain(command + ": " + path + " is one of the library's own files; choose another name; nothing written");
  return kExitFailed;
}

// Ignores letter case, so BANK.SYX ends with .syx. The length test keeps the pointer below inside
// the text.
bool EndsWith(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  return strcasecmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

// For bank.syx it tries bank.json, then bank.csv, so JSON wins when both exist. A name without
// .syx keeps its whole length: bank.bin leads to bank.bin.json. Empty means neither is there.
std::string CatalogueBeside(const std::string& syxPath) {
  std::string stem = EndsWith(syxPath, ".syx") ? syxPath.substr(0, syxPath.size() - 4) : syxPath;
  for (const char* ending : {".json", ".csv"})
    // One that is there but cannot be read is said, not passed over.
    if (::access((stem + ending).c_str(), F_OK) == 0) return stem + ending;
  return "";
}

// The name alone decides: .csv in any letter case is read as CSV, everything else as JSON.
bool ParseCatalogueFile(const std::string& name, const Bytes& text,
                        std::vector<CatalogueEntry>* entries, std::string* error) {
  std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  return EndsWith(name, ".csv") ? ParseCatalogueCsv(view, entries, error)
                                : ParseCatalogueJson(view, entries, error);
}

// Having no catalogue is a success, with *path and *entries empty. On failure *path still names
// the file that caused it.
bool ReadCatalogueBeside(const std::string& syxPath, std::vector<CatalogueEntry>* entries,
                         std::string* path, std::string* error) {
  entries->clear();
  *path = CatalogueBeside(syxPath);
  if (path->empty()) return true;
  Bytes text;
  constexpr size_t kMaxCatalogue = 64u << 20;
  if (!ReadWholeFile(*path, kMaxCatalogue, &text, error)) {
    *error += " (the catalogue beside it)";
    return false;
  }
  if (!ParseCatalogueFile(*path, text, entries, error)) {
    *error = *path + " (the catalogue beside it): " + *error;
    return false;
  }
  return true;
}

// A null in the result means no entry fitted. The complaint comes when nothing at all matched
// although both sides had something to match; it is a warning, and the entries are returned all
// the same.
std::vector<const CatalogueEntry*> EntriesBeside(const std::string& command,
                                                 const std::string& given,
                                                 const std::string& cataloguePath,
                                                 const std::vector<CatalogueEntry>& catalogue,
                                                 const std::vector<Tone>& tones) {
  std::vector<const CatalogueEntry*> entries = MatchCatalogue(catalogue, tones);
  bool any = false;
  for (const CatalogueEntry* e : entries) any = any || e != nullptr;
  if (!any && !catalogue.empty() && !tones.empty()) {
    // Tells two causes apart: entries that could be matched but fit no tone here, and entries with
    // neither a position nor a tone to match by.
    bool matchable = false;
    for (const CatalogueEntry& e : catalogue) matchable = matchable || e.position >= 0 || e.hasTone;
    Complain(command + ": " + pc::LastName(cataloguePath) + " beside " + pc::LastName(given) +
             " was not used: " +
             (matchable ? "none of its " + std::to_string(catalogue.size()) +
                              " entries has the position or the tone of a tone in it"
                        : "its entries have neither \"position\" nor \"tone\" to find their tones by"));
  }
  return entries;
}

// One file of the pair is enough, so a library that has lost its other half is not taken for a
// missing one and created anew.
bool LibraryExists() {
  std::string base = store::kPatchFileName;
  return ::access((base + ".dat").c_str(), F_OK) == 0 ||
         ::access((base + ".idx").c_str(), F_OK) == 0;
}

// Returns an open descriptor, which the caller must close, or -1. With create false a missing
// library is an error.
int OpenLibrary(bool create, std::string* error) {
  store::FinishPairSwap(store::kPatchFileName);  // before asking whether there is a library
  if (!LibraryExists()) {
    if (!create) {
      *error = "no library in " + store::LibraryFolder() + " (no " + store::kPatchFileName +
               ".dat/.idx there; --library DIR or POLYKEEP_LIBRARY choose another folder)";
      return -1;
    }
    // Built atomically, as the program builds it: a command stopped in the
    // middle leaves no half-made pair.
    int fd = -1;
    if (store::CreatePatchFile(store::kPatchFileName, &fd) != nullptr) {
      *error =
          "cannot create the library in " + store::LibraryFolder() + ": " + IsamFailure(iserrno);
      // Closed after the message is built, since the close could change iserrno.
      if (fd >= 0) isclose(fd);
      return -1;
    }
    // Opened again below through the same path as an existing library.
    isclose(fd);
  }
  // A command that only reads reads a library it may not write as well.
  bool readOnly = false;
  // The read-only fallback is offered just when create is false; a command that may create the
  // library means to write.
  int fd = store::OpenPatchFile(store::kPatchFileName, create ? nullptr : &readOnly);
  std::string aside = store::SetAsideJournalNotice();
  if (!aside.empty()) std::fprintf(stderr, "%s (in %s).\n", VisibleText(aside).c_str(),
                                   VisibleText(store::LibraryFolder()).c_str());
  if (fd >= 0) return fd;
  int e = iserrno;
  std::string where = "the library in " + store::LibraryFolder();
  if (store::IsHeldElsewhere(e))
    *error = InUseText();
  else if (e == kIsamCorrupted)
    *error = where + " is damaged (" + IsamFailure(e) + "); polykeep repair rebuilds it";
  else
    *error = "cannot open " + where + ": " + IsamFailure(e);
  return -1;
}

std::string InUseText() {
  return "the library in " + store::LibraryFolder() +
         " is in use by another program; try again when it has closed it";
}

// The lock wait is one setting for the process, so it is saved, set to 0 for this close and put
// back.
void CloseWithoutWaiting(int fd) {
  int wait = isgetlockwait();
  issetlockwait(0);
  isclose(fd);
  issetlockwait(wait);
}

// Takes a whole decimal number from 0 to 60000: "250" sets 250 ms, while "250x" is ignored because
// strtol stops at the x.
void TakeLockWaitForTests() {
  const char* text = std::getenv("POLYKEEP_LOCK_WAIT_MS");
  if (text == nullptr || *text == 0) return;
  char* end = nullptr;
  long ms = std::strtol(text, &end, 10);
  if (*end == 0 && ms >= 0 && ms <= 60000) issetlockwait(static_cast<int>(ms));
}

// Copies as many bytes as a Tone holds, so the record's field must be at least that long.
Tone ToneOf(const store::PatchRecord& record) {
  Tone t;
  std::memcpy(t.data(), record.tone, t.size());
  return t;
}

// Puts the typed name through a record field, cut to the field's size less one and normalised, so
// that ForEachPatch can compare it directly with stored names.
std::string StoredInstrument(const std::string& typed) {
  store::PatchRecord r{};
  std::snprintf(r.instrument, sizeof r.instrument, "%s", typed.c_str());
  store::NormaliseInstrument(&r);
  return r.instrument;
}

namespace {

// A field filled to its last byte may have no terminator, so the length is bounded by the field
// size.
std::string Text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace

// Hands matching patches to take one by one in the order of the instrument index. The same record
// buffer serves for every read, so take must copy what it wants to keep. If a read fails part way,
// take has already had the earlier patches.
bool ForEachPatch(int fd, const PatchFilter& filter,
                  const std::function<void(const store::PatchRecord&)>& take, std::string* error,
                  bool hold) {
  keydesc key;
  store::SetInstrumentKey(&key);
  // Zeroed because the name is copied in below without its terminator.
  store::PatchRecord record{};
  std::string instrument = filter.instrument.empty() ? "" : StoredInstrument(filter.instrument);
  int mode = ISFIRST;
  if (!instrument.empty()) {
    std::memcpy(record.instrument, instrument.data(), instrument.size());
    mode = ISEQUAL;
  }
  // Folded once here, not again for each record.
  std::string needle = store::SearchFolded(filter.search);
  // Read through without a pause for the user: one call lock for many reads.
  if (hold) isholdreads(fd, 1);
  // Ends the hold on every way out, including the early returns and an exception from take.
  struct LetGo {
    int fd;
    bool held;
    ~LetGo() {
      if (held) isholdreads(fd, 0);
    }
  } letGo{fd, hold};
  if (isstart(fd, &key, 0, reinterpret_cast<char*>(&record), mode) < 0) {
    // No record to start from means nothing matches, which is an empty result and not an error.
    if (iserrno == kIsamNoRecord || iserrno == kIsamEndOfFile) return true;
    *error = ReadFailure(iserrno);
    return false;
  }
  for (;;) {
    if (isread(fd, reinterpret_cast<char*>(&record), ISNEXT) < 0) {
      if (iserrno == kIsamEndOfFile) break;
      *error = ReadFailure(iserrno);
      return false;
    }
    std::string stored = Text(record.instrument, sizeof record.instrument);
    // The index keeps an instrument's patches together, so the first other name ends the walk.
    if (!instrument.empty() && stored != instrument) break;
    if (!store::RecordMatches(record, needle)) continue;
    take(record);
  }
  // Back to the primary index, where the rest of the program expects it.
  store::SetPrimaryKey(&key);
  isstart(fd, &key, 0, reinterpret_cast<char*>(&record), ISFIRST);
  return true;
}

// Gathers into a local list first, so *out is unchanged when the walk fails.
bool ReadPatches(int fd, const PatchFilter& filter, std::vector<store::PatchRecord>* out,
                 std::string* error) {
  std::vector<store::PatchRecord> found;
  if (!ForEachPatch(fd, filter, [&](const store::PatchRecord& r) { found.push_back(r); }, error))
    return false;
  *out = std::move(found);
  return true;
}

// Sorts the words into options and positional words, stopping at the first mistake with error_
// set; what was gathered up to then is incomplete.
Arguments::Arguments(const std::vector<std::string>& args,
                     const std::vector<std::string>& withValue,
                     const std::vector<std::string>& flags) {
  auto in = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first "--" is dropped and makes all later words positional, even those starting with a
    // dash.
    if (options && a == "--") {
      options = false;
      continue;
    }
    // A lone "-" is too short to be an option and stays positional.
    if (options && a.size() > 1 && a[0] == '-') {
      std::string name = a, value;
      bool inline_value = false;
      // Splits at the first equals sign, so --out=a=b gives the value a=b. Names with a single
      // dash are not split.
      if (size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inline_value = true;
      }
      if (in(withValue, name)) {
        if (!inline_value) {
          if (i + 1 >= args.size()) {
            error_ = name + " needs a value";
            return;
          }
          // The next word is taken as it stands, even if it looks like an option, and is skipped
          // by the loop.
          value = args[++i];
        }
        values_.emplace_back(name, value);
      } else if (in(flags, name) && !inline_value) {
        values_.emplace_back(name, "");
      } else {
        // A plain flag given a value, such as --force=1, ends up here too.
        error_ = "unknown option " + a;
        return;
      }
      continue;
    }
    positional_.push_back(a);
  }
}

bool Arguments::Has(const std::string& name) const {
  for (const auto& [n, v] : values_)
    if (n == name) return true;
  return false;
}

// An option given with an empty value returns that empty value, not the fallback.
std::string Arguments::Value(const std::string& name, const std::string& fallback) const {
  std::string value = fallback;
  for (const auto& [n, v] : values_)
    if (n == name) value = v;  // the last one given wins
  return value;
}

// Typed channels run from 1 to 16 and are stored from 0 to 15, so "10" becomes 9; "0" and "17" are
// refused. On false *channel is untouched.
bool ParseChannel(const std::string& text, uint8_t* channel) {
  if (text.empty() || text.size() > 2) return false;
  // Checked by hand because stoi would accept a sign or leading space and would throw on text
  // without digits.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int n = std::stoi(text);
  if (n < 1 || n > 16) return false;
  *channel = static_cast<uint8_t>(n - 1);
  return true;
}

}  // namespace xchg
