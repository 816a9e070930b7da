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
#include "store/patch_store.h"

namespace xchg {

void Complain(const std::string& text) { std::fprintf(stderr, "polykeep: %s\n", text.c_str()); }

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
  if (const char* text = store::IsamErrorText(error))
    return "ISAM error " + std::to_string(error) + ": " + text;
  return "system error " + std::to_string(error) + ": " + std::strerror(error);
}

std::string NotStoredText(const std::map<std::string, size_t>& instrumentFull) {
  size_t count = 0;
  std::string names;
  size_t k = 0;
  for (const auto& [instrument, n] : instrumentFull) {
    count += n;
    names += (k == 0 ? "" : k + 1 == instrumentFull.size() ? " and " : ", ");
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
  if (store::IsHeldElsewhere(error)) return InUseText();
  return "cannot read the library: " + IsamFailure(error) +
         (error == kIsamCorrupted ? "; polykeep repair rebuilds it" : "");
}

bool ReadWholeFile(const std::string& path, size_t maxSize, Bytes* out, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *error = path + " is a folder, not a file";
    return false;
  }
  Bytes data;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
    if (data.size() > maxSize) {
      ::close(fd);
      *error = path + " is larger than " + std::to_string(maxSize / 1024 / 1024) + " MiB";
      return false;
    }
  }
  ::close(fd);
  *out = std::move(data);
  return true;
}

bool WriteFileWhole(const std::string& path, const std::string& bytes, std::string* error) {
  std::string temp = path + ".part";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int saved = errno;
  bool good = done == bytes.size() && fsync(fd) == 0;
  if (!good && saved == 0) saved = errno;
  if (::close(fd) != 0 && good) {
    good = false;
    saved = errno;
  }
  if (good && ::rename(temp.c_str(), path.c_str()) != 0) {
    good = false;
    saved = errno;
  }
  if (!good) {
    ::unlink(temp.c_str());
    *error = "cannot write " + path + ": " + std::strerror(saved ? saved : EIO);
  }
  return good;
}

bool WriteFileWhole(const std::string& path, const Bytes& bytes, std::string* error) {
  return WriteFileWhole(path, std::string(bytes.begin(), bytes.end()), error);
}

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

bool EndsWith(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  return strcasecmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

std::string CatalogueBeside(const std::string& syxPath) {
  std::string stem = EndsWith(syxPath, ".syx") ? syxPath.substr(0, syxPath.size() - 4) : syxPath;
  std::string json = stem + ".json";
  return ::access(json.c_str(), R_OK) == 0 ? json : "";
}

bool ReadCatalogueBeside(const std::string& syxPath, std::vector<CatalogueEntry>* entries,
                         std::string* error) {
  entries->clear();
  std::string beside = CatalogueBeside(syxPath);
  if (beside.empty()) return true;
  Bytes text;
  constexpr size_t kMaxCatalogue = 64u << 20;
  if (!ReadWholeFile(beside, kMaxCatalogue, &text, error)) return false;
  if (!ParseCatalogueJson(std::string(text.begin(), text.end()), entries, error)) {
    *error = beside + " (the catalogue beside it): " + *error;
    return false;
  }
  return true;
}

const CatalogueEntry* CatalogueEntryFor(const std::vector<CatalogueEntry>& entries,
                                        size_t position, const Tone& tone) {
  for (const CatalogueEntry& e : entries)
    if (e.position == static_cast<long>(position) && (!e.hasTone || e.tone == tone)) return &e;
  return nullptr;
}

bool LibraryExists() {
  std::string base = store::kPatchFileName;
  return ::access((base + ".dat").c_str(), F_OK) == 0 ||
         ::access((base + ".idx").c_str(), F_OK) == 0;
}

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
      if (fd >= 0) isclose(fd);
      return -1;
    }
    // Opened again below through the same path as an existing library.
    isclose(fd);
  }
  // A command that only reads reads a library it may not write as well.
  bool readOnly = false;
  int fd = store::OpenPatchFile(store::kPatchFileName, create ? nullptr : &readOnly);
  std::string aside = store::SetAsideJournalNotice();
  if (!aside.empty()) std::fprintf(stderr, "%s (in %s).\n", aside.c_str(), store::LibraryFolder().c_str());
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

void CloseWithoutWaiting(int fd) {
  int wait = isgetlockwait();
  issetlockwait(0);
  isclose(fd);
  issetlockwait(wait);
}

void TakeLockWaitForTests() {
  const char* text = std::getenv("POLYKEEP_LOCK_WAIT_MS");
  if (text == nullptr || *text == 0) return;
  char* end = nullptr;
  long ms = std::strtol(text, &end, 10);
  if (*end == 0 && ms >= 0 && ms <= 60000) issetlockwait(static_cast<int>(ms));
}

Tone ToneOf(const store::PatchRecord& record) {
  Tone t;
  std::memcpy(t.data(), record.tone, t.size());
  return t;
}

std::string StoredInstrument(const std::string& typed) {
  store::PatchRecord r{};
  std::snprintf(r.instrument, sizeof r.instrument, "%s", typed.c_str());
  store::NormaliseInstrument(&r);
  return r.instrument;
}

namespace {

// Lower case for searching, in code page 437: ASCII and the accented
// capitals that have a small letter in the code page.
std::string Lower(std::string s) {
  static const uint8_t kPairs[][2] = {{0x80, 0x87}, {0x8E, 0x84}, {0x8F, 0x86}, {0x90, 0x82},
                                      {0x92, 0x91}, {0x99, 0x94}, {0x9A, 0x81}, {0xA5, 0xA4}};
  for (char& c : s) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 0x20);
    for (const auto& pair : kPairs)
      if (b == pair[0]) b = pair[1];
    c = static_cast<char>(b);
  }
  return s;
}

std::string Text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace

bool ReadPatches(int fd, const PatchFilter& filter, std::vector<store::PatchRecord>* out,
                 std::string* error) {
  keydesc key;
  store::SetInstrumentKey(&key);
  store::PatchRecord record{};
  std::string instrument = filter.instrument.empty() ? "" : StoredInstrument(filter.instrument);
  int mode = ISFIRST;
  if (!instrument.empty()) {
    std::memcpy(record.instrument, instrument.data(), instrument.size());
    mode = ISEQUAL;
  }
  std::string needle = Lower(filter.search);
  std::vector<store::PatchRecord> found;
  if (isstart(fd, &key, 0, reinterpret_cast<char*>(&record), mode) < 0) {
    if (iserrno == kIsamNoRecord || iserrno == kIsamEndOfFile) {
      out->clear();
      return true;
    }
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
    if (!instrument.empty() && stored != instrument) break;
    if (!needle.empty()) {
      std::string hay = Lower(stored) + "\n" +
                        Lower(Text(record.description, sizeof record.description));
      if (hay.find(needle) == std::string::npos) continue;
    }
    found.push_back(record);
  }
  // Back to the primary index, where the rest of the program expects it.
  store::SetPrimaryKey(&key);
  isstart(fd, &key, 0, reinterpret_cast<char*>(&record), ISFIRST);
  *out = std::move(found);
  return true;
}

Arguments::Arguments(const std::vector<std::string>& args,
                     const std::vector<std::string>& withValue,
                     const std::vector<std::string>& flags) {
  auto in = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && a.size() > 1 && a[0] == '-') {
      std::string name = a, value;
      bool inline_value = false;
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
          value = args[++i];
        }
        values_.emplace_back(name, value);
      } else if (in(flags, name) && !inline_value) {
        values_.emplace_back(name, "");
      } else {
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

std::string Arguments::Value(const std::string& name, const std::string& fallback) const {
  std::string value = fallback;
  for (const auto& [n, v] : values_)
    if (n == name) value = v;  // the last one given wins
  return value;
}

bool ParseChannel(const std::string& text, uint8_t* channel) {
  if (text.empty() || text.size() > 2) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int n = std::stoi(text);
  if (n < 1 || n > 16) return false;
  *channel = static_cast<uint8_t>(n - 1);
  return true;
}

}  // namespace xchg
