// polykeep import FILE...: tones from .syx files and catalogues into the library.
#include <unistd.h>

#include <cstring>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/import_copy.h"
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

// What the files hold, read and understood before the library is touched.
struct Collected {
  std::vector<Candidate> candidates;
  size_t others = 0;     // messages that are not Juno-106 tones
  size_t malformed = 0;  // broken messages and catalogue entries without a tone
  std::vector<size_t> malformedOffsets;
};

// A catalogue given on the command line: its entries with a tone.
bool CollectCatalogue(const std::string& given, const Bytes& data, Collected* found) {
  std::vector<CatalogueEntry> entries;
  std::string text(data.begin(), data.end());
  std::string error;
  if (!ParseCatalogueJson(text, &entries, &error)) {
    Complain(given + ": " + error);
    return false;
  }
  for (const CatalogueEntry& e : entries) {
    if (!e.hasTone) {
      Complain(given + ": an entry without \"tone\" was skipped");
      ++found->malformed;
      continue;
    }
    found->candidates.push_back({e.tone, "", e.instrument, e.description, true});
  }
  return true;
}

void ReportMalformed(const std::string& given, const SyxScan& scan) {
  // A file of noise would otherwise print a line for every stray byte.
  constexpr size_t kShownPerFile = 10;
  for (size_t i = 0; i < scan.malformed.size() && i < kShownPerFile; ++i)
    Complain(given + ": malformed message at offset " + std::to_string(scan.malformed[i].offset) +
             ": " + scan.malformed[i].reason);
  if (scan.malformed.size() > kShownPerFile)
    Complain(given + ": " + std::to_string(scan.malformed.size() - kShownPerFile) +
             " more malformed messages not shown");
}

// The tones of a .syx file, named by the patch they came from and the file,
// unless the catalogue beside it has their texts.
bool CollectSyx(const std::string& given, const std::string& path, const Bytes& data,
                Collected* found) {
  SyxScan scan = ParseSyx(data.data(), data.size());
  found->others += scan.otherMessages;
  found->malformed += scan.malformed.size();
  for (const Malformed& m : scan.malformed) found->malformedOffsets.push_back(m.offset);
  ReportMalformed(given, scan);
  std::vector<CatalogueEntry> catalogue;
  std::string error;
  if (!ReadCatalogueBeside(path, &catalogue, &error)) {
    Complain(error);
    return false;
  }
  CatalogueIndex entries(catalogue);
  for (size_t i = 0; i < scan.tones.size(); ++i) {
    const ToneMessage& t = scan.tones[i];
    Candidate c;
    c.tone = t.tone;
    c.patchName = t.type == 0x31 ? "Manual" : PatchName(t.patch);
    c.description = c.patchName + " " + pc::LastName(given);
    if (const CatalogueEntry* e = entries.EntryFor(i, t.tone)) {
      c.instrument = e->instrument;
      c.description = e->description;
      c.fromCatalogue = true;
    }
    found->candidates.push_back(c);
  }
  return true;
}

// One file of the command line, a catalogue by its name or else a .syx file.
bool CollectFile(const std::string& given, Collected* found) {
  std::string path = store::CallerPath(given);
  Bytes data;
  std::string error;
  if (!ReadWholeFile(path, kMaxInputSize, &data, &error)) {
    Complain(error);
    return false;
  }
  if (EndsWith(given, ".json")) return CollectCatalogue(given, data, found);
  return CollectSyx(given, path, data, found);
}

// The record a candidate becomes, `number` being its place among the tones
// imported so far.
store::PatchRecord RecordFor(const Candidate& c, const Arguments& a, long number) {
  store::PatchRecord record{};
  std::memcpy(record.tone, c.tone.data(), c.tone.size());
  std::string instrument = c.instrument, description = c.description;
  if (a.Has("--instrument")) instrument = Expand(a.Value("--instrument"), number, c.patchName);
  if (a.Has("--description")) description = Expand(a.Value("--description"), number, c.patchName);
  if (instrument.empty() && !c.fromCatalogue) instrument = "Imported";
  // Files and the shell speak UTF-8; the library keeps the screen's bytes.
  instrument = Utf8ToCp437(instrument);
  description = Utf8ToCp437(description);
  // Texts longer than the record's fields are cut, as the editor would.
  std::snprintf(record.description, sizeof record.description, "%s", description.c_str());
  std::snprintf(record.instrument, sizeof record.instrument, "%s", instrument.c_str());
  store::ZeroFillField(record.description, sizeof record.description);
  NormaliseInstrument(&record);
  return record;
}

struct StoreCounts {
  size_t imported = 0;
  size_t onFile = 0;  // the same tone was in the library already
  // Tones not stored because their instrument was full, by instrument (as
  // the library keeps it).
  std::map<std::string, size_t> instrumentFull;
  bool heldElsewhere = false;  // stopped by another program's lock
};

// Writes the candidates into the open library until one fails; returns the
// exit status so far. A tone refused because its instrument is full is
// counted and the others go on: they may be of other instruments.
int StoreCandidates(int fd, const std::vector<Candidate>& candidates, const Arguments& a,
                    StoreCounts* counts) {
  bool progress = isatty(2) && candidates.size() >= 256;
  for (size_t i = 0; i < candidates.size(); ++i) {
    store::PatchRecord record =
        RecordFor(candidates[i], a, static_cast<long>(counts->imported + 1));
    std::string instrument = record.instrument;
    // The lookup that follows a refused duplicate tells a tone on file from
    // an instrument without a duplicate number left: iswrite refuses both as
    // a duplicate (kIsamDuplicate).
    store::PatchOutcome outcome = store::WriteNewPatch(fd, &record).outcome;
    if (outcome == store::PatchOutcome::kSaved) {
      ++counts->imported;
    } else if (outcome == store::PatchOutcome::kOnFile) {
      ++counts->onFile;
    } else if (outcome == store::PatchOutcome::kTooManyOfInstrument) {
      ++counts->instrumentFull[instrument];
    } else if (outcome == store::PatchOutcome::kInUse) {
      // The layer has waited its full time for this tone: waiting as long
      // for each of the others would keep the command for hours. The tones
      // stored so far stay, and the summary counts them.
      if (progress) std::fputs("\n", stderr);
      Complain(InUseText());
      counts->heldElsewhere = true;
      return kExitFailed;
    } else {
      if (progress) std::fputs("\n", stderr);
      Complain("import stopped after " + std::to_string(counts->imported) +
               " tones: " + IsamFailure(iserrno));
      return kExitFailed;
    }
    if (progress && (i + 1 == candidates.size() || i % 16 == 0))
      ShowProgress(i + 1, candidates.size());
  }
  return kExitOk;
}

std::string SummaryLine(const Collected& found, const StoreCounts& counts, size_t fileCount) {
  std::string summary = "imported " + std::to_string(counts.imported) + ", already on file " +
                        std::to_string(counts.onFile);
  if (found.others) summary += ", skipped " + std::to_string(found.others) + " non-Juno messages";
  if (found.malformed) {
    summary += ", " + std::to_string(found.malformed) + " malformed";
    // A few offsets say at once where to look (stderr has them all, by file).
    const std::vector<size_t>& offsets = found.malformedOffsets;
    if (fileCount == 1 && !offsets.empty() && offsets.size() <= 3) {
      summary += offsets.size() == 1 ? " at offset " : " at offsets ";
      for (size_t i = 0; i < offsets.size(); ++i)
        summary += (i ? ", " : "") + std::to_string(offsets[i]);
    }
  }
  // Last, as its reason follows it.
  if (!counts.instrumentFull.empty()) summary += ", " + NotStoredText(counts.instrumentFull);
  return summary;
}

}  // namespace

int RunImport(const std::vector<std::string>& args) {
  Arguments a(args, {"--instrument", "--description"}, {});
  if (!a.ok()) return UsageError("import", a.error());
  if (a.positional().empty()) return UsageError("import", "no file to import");

  // Every file is read and understood before the library is touched, so
  // that an unreadable file or a bad catalogue changes nothing.
  Collected found;
  for (const std::string& given : a.positional())
    if (!CollectFile(given, &found)) return kExitFailed;

  std::string error;
  // Nothing to store: the library is not even created.
  int fd = found.candidates.empty() ? -1 : OpenLibrary(true, &error);
  if (fd < 0 && !found.candidates.empty()) {
    Complain(error);
    return kExitFailed;
  }
  ImportCopy copy;
  if (fd >= 0) copy.Begin(&fd, &error);
  if (fd < 0 && !found.candidates.empty()) {
    Complain(error);
    return kExitFailed;
  }
  StoreCounts counts;
  int status = StoreCandidates(fd, found.candidates, a, &counts);
  if (copy.active()) {
    if (!copy.Finish(counts.imported > 0, &error)) {
      Complain("import: " + error);
      counts = StoreCounts{};  // none of them is in the library
      status = kExitFailed;
    }
  } else if (counts.heldElsewhere)
    CloseWithoutWaiting(fd);  // waited once already
  else if (fd >= 0 && isclose(fd) != 0 && status == kExitOk) {
    Complain("closing the library: " + IsamFailure(iserrno));
    status = kExitFailed;
  }
  std::printf("%s\n", SummaryLine(found, counts, a.positional().size()).c_str());
  if ((found.malformed || !counts.instrumentFull.empty()) && status == kExitOk) status = kExitFailed;
  return status;
}

}  // namespace xchg
