// polykeep import FILE...: tones from .syx files and catalogues into the library.
#include <unistd.h>

#include <cstring>

#include "cli/commands.h"
#include "cli/common.h"
#include "isam/isam.h"
#include "pc/files.h"
#include "store/library.h"
#include "store/patch_store.h"

namespace xchg {
namespace {

// A bank of 128 dumps is 3 KiB; far larger files are not tone banks, and
// reading them whole would only fill the memory.
constexpr size_t kMaxInputSize = 64u << 20;

struct Candidate {
  Tone tone{};
  std::string patchName;  // "A11", "Manual", or "" when unknown
  std::string instrument;
  std::string description;
  bool fromCatalogue = false;
};

// Expands %n (the running number of the imported tone), %p (the patch it
// came from) and %% in a text given on the command line.
std::string Expand(const std::string& pattern, long number, const std::string& patch) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      char c = pattern[i + 1];
      if (c == 'n') {
        out += std::to_string(number);
        ++i;
        continue;
      }
      if (c == 'p') {
        out += patch;
        ++i;
        continue;
      }
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

void ShowProgress(size_t done, size_t total) {
  constexpr int kWidth = 40;
  int filled = static_cast<int>(done * kWidth / (total ? total : 1));
  std::fprintf(stderr, "\rimporting [%.*s%*s] %zu/%zu", filled,
               "########################################", kWidth - filled, "", done, total);
  if (done == total) std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace

int RunImport(const std::vector<std::string>& args) {
  Arguments a(args, {"--instrument", "--description"}, {});
  if (!a.ok()) return UsageError("import", a.error());
  if (a.positional().empty()) return UsageError("import", "no file to import");

  // Every file is read and understood before the library is touched, so
  // that an unreadable file or a bad catalogue changes nothing.
  std::vector<Candidate> candidates;
  size_t others = 0;
  size_t malformed = 0;
  std::vector<size_t> malformedOffsets;
  for (const std::string& given : a.positional()) {
    std::string path = CallerPath(given);
    Bytes data;
    std::string error;
    if (!ReadWholeFile(path, kMaxInputSize, &data, &error)) {
      Complain(error);
      return kExitFailed;
    }
    if (EndsWith(given, ".json")) {
      std::vector<CatalogueEntry> entries;
      std::string text(data.begin(), data.end());
      if (!ParseCatalogueJson(text, &entries, &error)) {
        Complain(given + ": " + error);
        return kExitFailed;
      }
      for (const CatalogueEntry& e : entries) {
        if (!e.hasTone) {
          Complain(given + ": an entry without \"tone\" was skipped");
          ++malformed;
          continue;
        }
        candidates.push_back({e.tone, "", e.instrument, e.description, true});
      }
      continue;
    }
    SyxScan scan = ParseSyx(data.data(), data.size());
    others += scan.otherMessages;
    malformed += scan.malformed.size();
    for (const Malformed& m : scan.malformed) malformedOffsets.push_back(m.offset);
    // A file of noise would otherwise print a line for every stray byte.
    constexpr size_t kShownPerFile = 10;
    for (size_t i = 0; i < scan.malformed.size() && i < kShownPerFile; ++i)
      Complain(given + ": malformed message at offset " + std::to_string(scan.malformed[i].offset) +
               ": " + scan.malformed[i].reason);
    if (scan.malformed.size() > kShownPerFile)
      Complain(given + ": " + std::to_string(scan.malformed.size() - kShownPerFile) +
               " more malformed messages not shown");
    std::vector<CatalogueEntry> catalogue;
    if (!ReadCatalogueBeside(path, &catalogue, &error)) {
      Complain(error);
      return kExitFailed;
    }
    for (size_t i = 0; i < scan.tones.size(); ++i) {
      const ToneMessage& t = scan.tones[i];
      Candidate c;
      c.tone = t.tone;
      c.patchName = t.type == 0x31 ? "Manual" : PatchName(t.patch);
      c.description = c.patchName + " " + pc::LastName(given);
      if (const CatalogueEntry* e = CatalogueEntryFor(catalogue, i, t.tone)) {
        c.instrument = e->instrument;
        c.description = e->description;
        c.fromCatalogue = true;
      }
      candidates.push_back(c);
    }
  }

  std::string error;
  // Nothing to store: the library is not even created.
  int fd = candidates.empty() ? -1 : OpenLibrary(true, &error);
  if (fd < 0 && !candidates.empty()) {
    Complain(error);
    return kExitFailed;
  }
  bool progress = isatty(2) && candidates.size() >= 256;
  size_t imported = 0, onFile = 0;
  int status = kExitOk;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    PatchRecord record{};
    std::memcpy(record.tone, c.tone.data(), c.tone.size());
    std::string instrument = c.instrument, description = c.description;
    long number = static_cast<long>(imported + 1);
    if (a.Has("--instrument")) instrument = Expand(a.Value("--instrument"), number, c.patchName);
    if (a.Has("--description"))
      description = Expand(a.Value("--description"), number, c.patchName);
    if (instrument.empty() && !c.fromCatalogue) instrument = "Imported";
    // Files and the shell speak UTF-8; the library keeps the screen's bytes.
    instrument = Utf8ToCp437(instrument);
    description = Utf8ToCp437(description);
    // Texts longer than the record's fields are cut, as the editor would.
    std::snprintf(record.description, sizeof record.description, "%s", description.c_str());
    std::snprintf(record.instrument, sizeof record.instrument, "%s", instrument.c_str());
    ZeroFillField(record.description, sizeof record.description);
    NormaliseInstrument(&record);
    if (iswrite(fd, reinterpret_cast<char*>(&record)) == 0) {
      ++imported;
    } else if (iserrno == 100) {
      ++onFile;
    } else {
      if (progress) std::fputs("\n", stderr);
      Complain("import stopped after " + std::to_string(imported) +
               " tones: " + IsamFailure(iserrno));
      status = kExitFailed;
      break;
    }
    if (progress && (i + 1 == candidates.size() || i % 16 == 0)) ShowProgress(i + 1, candidates.size());
  }
  if (fd >= 0 && isclose(fd) != 0 && status == kExitOk) {
    Complain("closing the library: " + IsamFailure(iserrno));
    status = kExitFailed;
  }
  std::string summary = "imported " + std::to_string(imported) + ", already on file " +
                        std::to_string(onFile);
  if (others) summary += ", skipped " + std::to_string(others) + " non-Juno messages";
  if (malformed) {
    summary += ", " + std::to_string(malformed) + " malformed";
    // A few offsets say at once where to look (stderr has them all, by file).
    if (a.positional().size() == 1 && !malformedOffsets.empty() && malformedOffsets.size() <= 3) {
      summary += malformedOffsets.size() == 1 ? " at offset " : " at offsets ";
      for (size_t i = 0; i < malformedOffsets.size(); ++i)
        summary += (i ? ", " : "") + std::to_string(malformedOffsets[i]);
    }
  }
  std::printf("%s\n", summary.c_str());
  if (malformed && status == kExitOk) status = kExitFailed;
  return status;
}

}  // namespace xchg
