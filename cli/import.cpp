// polykeep import FILE...: tones from .syx files and catalogues into the library.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/find.h"
#include "cli/import_copy.h"
#include "isam/isam.h"
#include "pc/files.h"
#include "store/history.h"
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
  size_t emptyFiles = 0;  // files in which nothing to import was found
};

// How a file is read: by its bytes for a standard MIDI file, else by its
// name's ending; the standard input has no name, so there the text decides.
enum class Kind { kSyx, kJson, kCsv, kMidi };

Kind KindOf(const std::string& given, const Bytes& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.substr(0, 4) == "MThd") return Kind::kMidi;
  if (given != "-") {
    if (EndsWith(given, ".json")) return Kind::kJson;
    if (EndsWith(given, ".csv")) return Kind::kCsv;
    return Kind::kSyx;
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) return Kind::kJson;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.find("tone") != std::string_view::npos && line.find(',') != std::string_view::npos)
    return Kind::kCsv;
  return Kind::kSyx;
}

// A catalogue given on the command line: its entries with a tone.
bool CollectCatalogue(const std::string& given, Kind kind, const Bytes& data, Collected* found) {
  std::vector<CatalogueEntry> entries;
  std::string error;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (!(kind == Kind::kCsv ? ParseCatalogueCsv(text, &entries, &error)
                           : ParseCatalogueJson(text, &entries, &error))) {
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
  // Entries without a tone were named above; a catalogue without entries
  // is said here.
  if (entries.empty()) {
    Complain(given + (kind == Kind::kCsv
                          ? ": nothing to import (looked for lines with a \"tone\" of 36 hex digits)"
                          : ": nothing to import (looked for \"patches\" with a \"tone\" of 36 hex digits)"));
    ++found->emptyFiles;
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

// The tones of System Exclusive messages (a .syx file, or the System
// Exclusive events of a standard MIDI file), named by the patch they came
// from and the file, unless the catalogue beside a .syx has their texts.
bool CollectSyx(const std::string& given, const std::string& path, const Bytes& data, Kind kind,
                Collected* found) {
  SyxScan scan;
  size_t sysexEvents = 0;
  if (kind == Kind::kMidi) {
    SmfSysEx sysex;
    std::string error;
    if (!ReadStandardMidiSysEx(data.data(), data.size(), &sysex, &error)) {
      Complain(given + ": " + error);
      return false;
    }
    scan = ParseSyx(sysex.bytes.data(), sysex.bytes.size());
    // Where each malformed message stands in the file, not among the events.
    for (Malformed& m : scan.malformed)
      m.offset = m.offset < sysex.fileOffsets.size() ? sysex.fileOffsets[m.offset] : data.size();
    sysexEvents = sysex.events;
  } else {
    scan = ParseSyx(data.data(), data.size());
  }
  found->others += scan.otherMessages;
  found->malformed += scan.malformed.size();
  for (const Malformed& m : scan.malformed) found->malformedOffsets.push_back(m.offset);
  ReportMalformed(given, scan);
  std::vector<CatalogueEntry> catalogue;
  std::string error, cataloguePath;
  if (kind == Kind::kSyx && path != "-" &&
      !ReadCatalogueBeside(path, &catalogue, &cataloguePath, &error)) {
    Complain(error);
    return false;
  }
  std::vector<Tone> tones;
  for (const ToneMessage& t : scan.tones) tones.push_back(t.tone);
  std::vector<const CatalogueEntry*> entries =
      EntriesBeside("import", given, cataloguePath, catalogue, tones);
  for (size_t i = 0; i < scan.tones.size(); ++i) {
    const ToneMessage& t = scan.tones[i];
    Candidate c;
    c.tone = t.tone;
    c.patchName = t.type == 0x31 ? "Manual" : PatchName(t.patch);
    c.description = c.patchName + " " + (path == "-" ? "standard input" : pc::LastName(given));
    if (const CatalogueEntry* e = entries[i]) {
      c.instrument = e->instrument;
      c.description = e->description;
      c.fromCatalogue = true;
    }
    found->candidates.push_back(c);
  }
  if (scan.tones.empty() && scan.malformed.empty()) {
    if (kind == Kind::kMidi)
      Complain(given + ": nothing to import (looked for Juno-106 patch dumps and manual settings "
                       "among its " + std::to_string(sysexEvents) + " System Exclusive events)");
    else
      Complain(given + ": nothing to import (looked for Juno-106 patch dumps and manual settings, "
                       "F0 41 30 or 31 ... F7; catalogues are read by their .json or .csv name)");
    ++found->emptyFiles;
  }
  return true;
}

// One input of the command line: a standard MIDI file, a catalogue or a .syx
// file; "-" is the standard input.
bool CollectFile(const std::string& argument, Collected* found) {
  // What the complaints call it.
  std::string given = argument == "-" ? "the standard input" : argument;
  std::string path = argument == "-" ? argument : store::CallerPath(argument);
  Bytes data;
  std::string error;
  if (!(argument == "-" ? ReadStandardInput(kMaxInputSize, &data, &error)
                        : ReadWholeFile(path, kMaxInputSize, &data, &error))) {
    Complain(error);
    return false;
  }
  Kind kind = KindOf(argument, data);
  if (kind == Kind::kJson || kind == Kind::kCsv) return CollectCatalogue(given, kind, data, found);
  return CollectSyx(given, path, data, kind, found);
}

// What storing changed in the texts of the tones imported: the library
// keeps code page 437 bytes in fields of 60 and 10 characters, the
// instrument in its one letter case, and no control characters (a text
// from a file could otherwise clear a terminal that lists it).
struct TextChanges {
  size_t texts = 0;       // texts stored other than they were given
  size_t cut = 0;         // longer than their field
  size_t letterCase = 0;  // instruments brought into the stored letter case
  size_t controls = 0;    // control characters replaced by '?'
  size_t foreign = 0;     // characters code page 437 lacks, replaced by '?'

  void Add(const TextChanges& o) {
    texts += o.texts;
    cut += o.cut;
    letterCase += o.letterCase;
    controls += o.controls;
    foreign += o.foreign;
  }
};

// One text as the library will keep it, its changes counted.
std::string StoredText(const std::string& utf8, size_t fieldSize, TextChanges* changes) {
  std::string text = Utf8ToCp437(utf8);
  size_t controls = 0, marks = 0;
  size_t given = static_cast<size_t>(std::count(utf8.begin(), utf8.end(), '?'));
  for (char& c : text) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) {
      c = '?';
      ++controls;
    } else if (c == '?') {
      ++marks;
    }
  }
  size_t foreign = marks > given ? marks - given : 0;
  bool cut = text.size() > fieldSize - 1;
  if (cut) text.resize(fieldSize - 1);
  changes->controls += controls;
  changes->foreign += foreign;
  changes->cut += cut ? 1 : 0;
  if (controls || foreign || cut) ++changes->texts;
  return text;
}

// A text into a zeroed field, as "%s" prints it: up to its first NUL, cut to
// leave the field's terminator.
void CopyText(char* field, size_t size, const std::string& text) {
  std::memcpy(field, text.c_str(), strnlen(text.c_str(), size - 1));
}

// The record a candidate becomes, `number` being its place among the tones
// imported so far, and what that changed in its texts.
store::PatchRecord RecordFor(const Candidate& c, const Arguments& a, long number,
                             TextChanges* changes) {
  store::PatchRecord record{};
  std::memcpy(record.tone, c.tone.data(), c.tone.size());
  std::string instrument = c.instrument, description = c.description;
  if (a.Has("--instrument")) instrument = Expand(a.Value("--instrument"), number, c.patchName);
  if (a.Has("--description")) description = Expand(a.Value("--description"), number, c.patchName);
  if (instrument.empty() && !c.fromCatalogue) instrument = "Imported";
  // Files and the shell speak UTF-8; the library keeps the screen's bytes.
  TextChanges d, i;
  description = StoredText(description, sizeof record.description, &d);
  instrument = StoredText(instrument, sizeof record.instrument, &i);
  CopyText(record.description, sizeof record.description, description);
  CopyText(record.instrument, sizeof record.instrument, instrument);
  store::ZeroFillField(record.description, sizeof record.description);
  NormaliseInstrument(&record);
  if (instrument != record.instrument) {
    ++i.letterCase;
    i.texts = 1;  // one text, whatever else changed in it
  }
  changes->Add(d);
  changes->Add(i);
  return record;
}

struct StoreCounts {
  size_t imported = 0;
  size_t onFile = 0;  // the same tone was in the library already
  // Tones not stored because their instrument was full, by instrument (as
  // the library keeps it).
  std::map<std::string, size_t> instrumentFull;
  bool heldElsewhere = false;  // stopped by another program's lock
  TextChanges changed;         // in the texts of the tones imported
  std::vector<Tone> stored;    // the tones imported, for the near-duplicate count
};

// Writes the candidates into the open library until one fails; returns the
// exit status so far. A tone refused because its instrument is full is
// counted and the others go on: they may be of other instruments.
int StoreCandidates(int fd, const std::vector<Candidate>& candidates, const Arguments& a,
                    StoreCounts* counts) {
  bool progress = isatty(2) && candidates.size() >= 256;
  for (size_t i = 0; i < candidates.size(); ++i) {
    TextChanges changes;
    store::PatchRecord record =
        RecordFor(candidates[i], a, static_cast<long>(counts->imported + 1), &changes);
    std::string instrument = record.instrument;
    // The lookup that follows a refused duplicate tells a tone on file from
    // an instrument without a duplicate number left: iswrite refuses both as
    // a duplicate (kIsamDuplicate).
    store::PatchOutcome outcome = store::WriteNewPatch(fd, &record).outcome;
    if (outcome == store::PatchOutcome::kSaved) {
      ++counts->imported;
      counts->changed.Add(changes);
      counts->stored.push_back(candidates[i].tone);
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
  if (const TextChanges& c = counts.changed; c.texts) {
    std::vector<std::string> why;
    if (c.cut) why.push_back(std::to_string(c.cut) + " cut to fit");
    if (c.letterCase) why.push_back(std::to_string(c.letterCase) + " in the instrument's letter case");
    if (c.controls) why.push_back(std::to_string(c.controls) + " control characters as ?");
    if (c.foreign) why.push_back(std::to_string(c.foreign) + " characters outside code page 437 as ?");
    summary += ", changed " + std::to_string(c.texts) + " texts (";
    for (size_t i = 0; i < why.size(); ++i) summary += (i ? ", " : "") + why[i];
    summary += ")";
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
  if (std::count(a.positional().begin(), a.positional().end(), "-") > 1)
    return UsageError("import", "the standard input (-) can be read once");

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
  // The whole import is one step of the history: one undo takes it back.
  const std::vector<std::string>& files = a.positional();
  std::string step = files.size() == 1 ? "Imported " + pc::LastName(files[0])
                                       : "Imported " + std::to_string(files.size()) + " files";
  // Nobody else sees the copy until it is swapped in: its step is written
  // whole at the end rather than one entry with each tone.
  if (fd >= 0 && copy.active())
    store::BeginPrivateStep(fd, Utf8ToCp437(step));
  else if (fd >= 0)
    store::BeginStep(fd, Utf8ToCp437(step));
  int status = StoreCandidates(fd, found.candidates, a, &counts);
  bool stepWritten = fd < 0 || store::EndStep(fd);
  // Counted before the copy is swapped in: it holds the library with the import.
  long nearOnFile = counts.heldElsewhere ? 0 : NearOnFileCount(fd, counts.stored);
  if (copy.active() && !stepWritten) {
    // A copy without the import's step would lose the history's undo.
    error = "cannot write the imported tones: " + IsamFailure(iserrno);
    std::string dropped;
    copy.Finish(false, &dropped);
    Complain("import: " + error);
    counts = StoreCounts{};
    nearOnFile = 0;
    status = kExitFailed;
  } else if (copy.active()) {
    if (!copy.Finish(counts.imported > 0, &error)) {
      Complain("import: " + error);
      counts = StoreCounts{};  // none of them is in the library
      nearOnFile = 0;
      status = kExitFailed;
    }
  } else if (counts.heldElsewhere)
    CloseWithoutWaiting(fd);  // waited once already
  else if (fd >= 0 && isclose(fd) != 0 && status == kExitOk) {
    Complain("closing the library: " + IsamFailure(iserrno));
    status = kExitFailed;
  }
  std::printf("%s\n", SummaryLine(found, counts, a.positional().size()).c_str());
  if (nearOnFile > 0)
    std::printf("%ld imported tone%s near one%s already on file: polykeep duplicates lists them\n",
                nearOnFile, nearOnFile == 1 ? " is" : "s are", nearOnFile == 1 ? "" : "s");
  // A file with nothing to import is a mistake (the wrong file, or one that
  // only looks like a bank), as a broken message is.
  if ((found.malformed || found.emptyFiles || !counts.instrumentFull.empty()) && status == kExitOk)
    status = kExitFailed;
  return status;
}

}  // namespace xchg
