// polykeep similar, polykeep duplicates and polykeep categorise: finding
// patches by how they sound, through the tone distance (tone/distance.h).
#include "cli/find.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/common.h"
#include "isam/isam.h"
#include "store/history.h"
#include "store/library.h"
#include "store/patch_store.h"
#include "store/search.h"
#include "tone/distance.h"
#include "tone/near.h"

namespace xchg {
namespace {

using Json = nlohmann::ordered_json;

// Stops at the first zero byte or at the field's end, so a field filled to its last byte is not
// read past.
std::string Text(const char* field, size_t size) {
  return Cp437ToUtf8(std::string_view(field, strnlen(field, size)));
}

std::string InstrumentOf(const store::PatchRecord& r) { return Text(r.instrument, sizeof r.instrument); }
std::string DescriptionOf(const store::PatchRecord& r) {
  return Text(r.description, sizeof r.description);
}

// The library's patches as a table of tones, searched where they lie.
tone::ToneTable TableOf(const std::vector<store::PatchRecord>& patches) {
  // The table points into the vector and steps by one whole record from tone to tone. The vector
  // must therefore outlive the table and not grow while it is in use. An empty vector has no
  // patches[0] to point at, hence the null.
  return {patches.empty() ? nullptr : patches[0].tone, patches.size(), sizeof(store::PatchRecord)};
}

// Closes the library before returning, so the callers work on a copy in memory and hold nothing
// open while they compare and print. It reports its own error; a caller only has to return a
// status.
bool ReadLibrary(std::vector<store::PatchRecord>* patches) {
  std::string error;
  int fd = OpenLibrary(false, &error);
  if (fd < 0) {
    Complain(error);
    return false;
  }
  bool good = ReadPatches(fd, PatchFilter{}, patches, &error);
  CloseWithoutWaiting(fd);  // nothing of its own to finish
  if (!good) Complain(error);
  return good;
}

Json PatchJson(const store::PatchRecord& r) {
  return {{"instrument", InstrumentOf(r)}, {"description", DescriptionOf(r)},
          {"tone", ToneHex(ToneOf(r))}};
}

void PrintJson(const Json& json) {
  // By default dump throws on bytes that are not valid UTF-8; with replace they come out as
  // U+FFFD, so one odd text does not end the command.
  std::printf("%s\n", json.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// "Strings    Slow pad": the instrument in 10 columns, as list prints it.
std::string Named(const store::PatchRecord& r) {
  std::string instrument = InstrumentOf(r);
  size_t characters = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: "Flöte" is 6 bytes but 5
  // characters, so it gets 5 blanks. Padding by bytes would shift the column.
  for (char c : instrument)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++characters;
  if (characters < 10) instrument.append(10 - characters, ' ');
  return instrument + " " + DescriptionOf(r);
}

// Takes the whole text as a decimal number from low to high. On failure *out is left alone, so a
// caller's default stays. "12x" fails because end stops at the x, and an empty text needs its own
// test because there end is already at the terminating zero. A number too big for a long comes
// back as the largest long, which the range check refuses as long as high is below it.
bool ParseCount(const std::string& text, long low, long high, long* out) {
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || n < low || n > high) return false;
  *out = n;
  return true;
}

// The tone `similar` looks near: hex, FILE.syx[:N] (the N-th tone of the
// file, from 1), or the patch that --search finds.
bool ToneToLookNear(const Arguments& a, const std::vector<store::PatchRecord>& patches, Tone* tone,
                    std::string* named, std::string* error) {
  if (a.Has("--search")) {
    // Converted to the library's code page and folded once here, so that the loop only has to
    // match each record against it.
    std::string folded = store::SearchFolded(Utf8ToCp437(a.Value("--search")));
    size_t found = 0;
    const store::PatchRecord* first = nullptr;
    // The first match in the order of patches is taken, but the loop runs on to count the others
    // for the name. The count goes up only for a record that matches, since && stops before
    // found++ otherwise.
    for (const store::PatchRecord& r : patches)
      if (store::RecordMatches(r, folded) && found++ == 0) first = &r;
    if (first == nullptr) {
      *error = "no patch holds '" + a.Value("--search") + "'";
      return false;
    }
    *tone = ToneOf(*first);
    *named = Named(*first);
    if (found > 1) *named += " (the first of " + std::to_string(found) + " that hold the text)";
    return true;
  }
  const std::string& given = a.positional()[0];
  if (ParseToneHex(given, tone)) {
    *named = "the tone " + ToneHex(*tone);
    return true;
  }
  std::string path = given;
  long position = 1;
  // The last colon parts off a position only when what stands before it ends in .syx. "a:b.syx:3"
  // is tone 3 of "a:b.syx", while "a:b.syx" alone stays a whole path with position 1, because "a"
  // does not end in .syx.
  size_t colon = given.rfind(':');
  if (colon != std::string::npos && EndsWith(given.substr(0, colon), ".syx")) {
    path = given.substr(0, colon);
    if (!ParseCount(given.substr(colon + 1), 1, 1L << 30, &position)) {
      *error = "the position after " + path + ": is a number from 1";
      return false;
    }
  }
  if (!EndsWith(path, ".syx")) {
    *error = "TONE is 36 hex digits, FILE.syx[:N] or --search TEXT, not " + given;
    return false;
  }
  Bytes data;
  if (!ReadWholeFile(store::CallerPath(path), 64u << 20, &data, error)) return false;
  SyxScan scan = ParseSyx(data.data(), data.size());
  // The position is at least 1 here, so taking 1 off it below cannot wrap. A file without tones is
  // refused too, as even the default position 1 is more than 0.
  if (static_cast<size_t>(position) > scan.tones.size()) {
    *error = path + " holds " + std::to_string(scan.tones.size()) + " tones, not " +
             std::to_string(position);
    return false;
  }
  *tone = scan.tones[static_cast<size_t>(position) - 1].tone;
  *named = "tone " + std::to_string(position) + " of " + path;
  return true;
}

// The instruments that are no category: none, the one bulk save files
// under and the one import gives tones without names.
bool Uncategorised(const store::PatchRecord& r) {
  // Compared byte for byte as stored, so a record holding "imported" in small letters counts as
  // having a category.
  std::string instrument(r.instrument, strnlen(r.instrument, sizeof r.instrument));
  return instrument.empty() || instrument == "Bulk save" || instrument == "Imported";
}

}  // namespace

int RunSimilar(const std::vector<std::string>& args) {
  Arguments a(args, {"-n", "--search"}, {"--json"});
  if (!a.ok()) return UsageError("similar", a.error());
  if (a.positional().size() > 1) return UsageError("similar", "unexpected " + a.positional()[1]);
  // Equal means both were given or neither was: no TONE and no --search, or a TONE beside a
  // --search. Past this line, positional()[0] exists whenever --search is absent, which
  // ToneToLookNear relies on.
  if (a.positional().empty() == !a.Has("--search"))
    return UsageError("similar", "give the tone or --search TEXT (one of them)");
  long n = 10;
  if (a.Has("-n") && !ParseCount(a.Value("-n"), 1, 1L << 30, &n))
    return UsageError("similar", "-n is a number from 1");

  std::vector<store::PatchRecord> patches;
  if (!ReadLibrary(&patches)) return kExitFailed;
  Tone tone;
  std::string named, error;
  if (!ToneToLookNear(a, patches, &tone, &named, &error)) {
    Complain("similar: " + error);
    // A search without a match depends on what the library holds and is a failure; a bad TONE, or
    // a file that cannot be read or lacks the position, counts as wrong usage.
    return a.Has("--search") ? kExitFailed : kExitUsage;
  }
  // Each result refers to its patch by its index in patches, so the vector must stay as it is
  // until the results are printed.
  std::vector<tone::Near> near =
      tone::Nearest(tone.data(), TableOf(patches), static_cast<size_t>(n), true);
  if (a.Has("--json")) {
    Json list = Json::array();
    for (const tone::Near& x : near) {
      // The JSON type keeps members in the order they are added, so distance comes first and
      // update puts the patch's own members after it.
      Json entry = {{"distance", x.distance}};
      entry.update(PatchJson(patches[x.index]));
      list.push_back(entry);
    }
    PrintJson(list);
    return kExitOk;
  }
  std::printf("nearest to %s:\n", named.c_str());
  for (const tone::Near& x : near)
    std::printf("%4d  %s\n", x.distance, Named(patches[x.index]).c_str());
  if (near.empty()) std::fprintf(stderr, "no other patches\n");
  return kExitOk;
}

int RunDuplicates(const std::vector<std::string>& args) {
  Arguments a(args, {"--within"}, {"--json"});
  if (!a.ok()) return UsageError("duplicates", a.error());
  if (!a.positional().empty()) return UsageError("duplicates", "unexpected " + a.positional()[0]);
  long within = tone::kNearSteps;
  if (a.Has("--within") && !ParseCount(a.Value("--within"), 0, tone::kMostWithin, &within))
    return UsageError("duplicates", "--within is 0 to " + std::to_string(tone::kMostWithin) + " steps");

  std::vector<store::PatchRecord> patches;
  if (!ReadLibrary(&patches)) return kExitFailed;
  // The groups hold indexes into patches, not records, so patches must not be reordered or changed
  // before the output is done.
  std::vector<std::vector<size_t>> groups = tone::NearGroups(TableOf(patches), static_cast<int>(within));
  size_t members = 0;
  for (const auto& g : groups) members += g.size();
  if (a.Has("--json")) {
    Json out = {{"within", within}, {"groups", Json::array()}};
    for (const auto& g : groups) {
      Json group = Json::array();
      for (size_t i : g) {
        Json entry = PatchJson(patches[i]);
        // Measured from the group's first patch, not from the one before; the first is measured
        // against itself. g[0] is read only inside the loop over g, so an empty group would do no
        // harm.
        entry["distance"] = tone::Distance(patches[g[0]].tone, patches[i].tone);
        group.push_back(entry);
      }
      out["groups"].push_back(group);
    }
    PrintJson(out);
    return kExitOk;
  }
  for (size_t k = 0; k < groups.size(); ++k) {
    std::printf("%s%zu patches alike:\n", k ? "\n" : "", groups[k].size());
    // Each with its distance from the group's first, in list order.
    for (size_t i : groups[k])
      std::printf("%4d  %s\n", tone::Distance(patches[groups[k][0]].tone, patches[i].tone),
                  Named(patches[i]).c_str());
  }
  std::printf("%s%zu groups of near-duplicates (within %ld steps), %zu patches in them\n",
              groups.empty() ? "" : "\n", groups.size(), within, members);
  return kExitOk;
}

namespace {

// Pairs a patch with the label proposed for it, so that listing and applying work from the same
// list. The label is in the library's code page, since it is made from the instruments on file.
struct Categorised {
  store::PatchRecord record;  // as on file
  tone::Suggestion suggestion;
};

// The one place categorise --apply changes the library: every suggestion
// saved over its patch through the store, as one step of the library's
// history, named by `step`.
int ApplySuggestions(int fd, const std::vector<Categorised>& changes, const std::string& step,
                     size_t* applied, std::map<std::string, size_t>* instrumentFull) {
  // A step ended early still holds what was changed: undo takes that back.
  struct StepScope {
    int fd;
    // Runs on every way out of the function, so the early returns below need no EndStep of their
    // own and the step is not left open after a refused write.
    ~StepScope() { store::EndStep(fd); }
  } scope{fd};
  store::BeginStep(fd, step);
  for (const Categorised& c : changes) {
    // The change is made to a copy, which keeps the record in changes as it was read. Only the
    // instrument differs; snprintf cuts a label that is too long and ends it with a zero.
    store::PatchRecord r = c.record;
    std::snprintf(r.instrument, sizeof r.instrument, "%s", c.suggestion.label.c_str());
    store::NormaliseInstrument(&r);
    store::PatchOutcome outcome = store::WritePatch(fd, &r).outcome;
    if (outcome == store::PatchOutcome::kResaved || outcome == store::PatchOutcome::kSaved) {
      ++*applied;
    } else if (outcome == store::PatchOutcome::kTooManyOfInstrument) {
      // A full instrument refuses this patch only, so it is counted under its name and the loop
      // goes on: later suggestions may be for instruments that have room.
      ++(*instrumentFull)[r.instrument];
    } else if (outcome == store::PatchOutcome::kInUse) {
      // A lock held elsewhere ends the run at once instead of being met again for each later
      // patch. *applied keeps the number already saved, and the caller still reports it.
      Complain(InUseText());
      return kExitFailed;
    } else {
      Complain("categorise stopped after " + std::to_string(*applied) + " patches: " +
               IsamFailure(iserrno));
      return kExitFailed;
    }
  }
  return kExitOk;
}

}  // namespace

int RunCategorise(const std::vector<std::string>& args) {
  Arguments a(args, {}, {"--apply", "--json"});
  if (!a.ok()) return UsageError("categorise", a.error());
  if (!a.positional().empty()) return UsageError("categorise", "unexpected " + a.positional()[0]);

  // One open for reading and applying, so that what is applied is what was
  // read, short of another program's changes in between.
  std::string error;
  int fd = OpenLibrary(false, &error);
  if (fd < 0) {
    Complain(error);
    return kExitFailed;
  }
  std::vector<store::PatchRecord> patches;
  if (!ReadPatches(fd, PatchFilter{}, &patches, &error)) {
    CloseWithoutWaiting(fd);
    Complain(error);
    return kExitFailed;
  }
  std::vector<store::PatchRecord> known, unknown;
  std::vector<std::string> labels;
  // Splits the library into patches to be labelled and patches to learn from. labels[i] belongs to
  // known[i], so the two must be added to together.
  for (const store::PatchRecord& r : patches) {
    if (Uncategorised(r)) {
      unknown.push_back(r);
    } else {
      known.push_back(r);
      labels.push_back(std::string(r.instrument, strnlen(r.instrument, sizeof r.instrument)));
    }
  }
  // The loop below takes suggested[i] as the answer for unknown[i], so there must be one entry for
  // each unknown patch; an empty label means no suggestion, and that patch is left out of changes.
  std::vector<tone::Suggestion> suggested = tone::SuggestLabels(TableOf(unknown), TableOf(known), labels);
  std::vector<Categorised> changes;
  for (size_t i = 0; i < unknown.size(); ++i)
    if (!suggested[i].label.empty()) changes.push_back({unknown[i], suggested[i]});

  if (a.Has("--json")) {
    Json list = Json::array();
    for (const Categorised& c : changes) {
      Json entry = PatchJson(c.record);
      entry["suggested"] = Cp437ToUtf8(c.suggestion.label);
      // Rounds to two decimals: 0.876 becomes 87.6, then 88.1 with the half added, is cut to 88
      // and written as 0.88.
      entry["confidence"] = static_cast<double>(static_cast<int>(c.suggestion.confidence * 100 + 0.5)) / 100;
      entry["nearest"] = c.suggestion.distance;
      list.push_back(entry);
    }
    PrintJson(list);
  } else {
    for (const Categorised& c : changes)
      std::printf("%-10s <- %s  (%d%%, %d steps from one)\n",
                  Cp437ToUtf8(c.suggestion.label).c_str(), Named(c.record).c_str(),
                  static_cast<int>(c.suggestion.confidence * 100 + 0.5), c.suggestion.distance);
  }
  // Ends here when there is nothing to label, nothing to learn from, or no order to apply. With
  // --json the hint about --apply is left out, because the standard output already holds the list.
  if (unknown.empty() || known.empty() || !a.Has("--apply")) {
    CloseWithoutWaiting(fd);  // only read
    if (unknown.empty())
      std::fprintf(stderr, "every patch has an instrument\n");
    else if (known.empty())
      std::fprintf(stderr, "no patch has an instrument to go by\n");
    else if (!a.Has("--json"))
      std::printf("%zu suggestions; polykeep categorise --apply files the patches under them\n",
                  changes.size());
    return kExitOk;
  }

  size_t applied = 0;
  std::map<std::string, size_t> instrumentFull;
  int status = ApplySuggestions(fd, changes, "Categorised " + std::to_string(changes.size()) + " patches",
                                &applied, &instrumentFull);
  // After a failed run the library is closed without a wait and the status stays as it is. After a
  // complete run a failing close still turns the status into a failure.
  if (status != kExitOk) {
    CloseWithoutWaiting(fd);
  } else if (isclose(fd) != 0) {
    Complain("closing the library: " + IsamFailure(iserrno));
    status = kExitFailed;
  }
  std::string summary = "categorised " + std::to_string(applied) + " patches";
  // Patches left out because their instrument was full make the whole command a failure, although
  // the others stay saved, so that a script can tell the work is incomplete.
  if (!instrumentFull.empty()) {
    summary += ", " + NotStoredText(instrumentFull);
    if (status == kExitOk) status = kExitFailed;
  }
  // The JSON list has gone to the standard output, and a line of plain text after it would spoil
  // it for a program reading it.
  if (a.Has("--json"))
    std::fprintf(stderr, "%s\n", summary.c_str());
  else
    std::printf("%s\n", summary.c_str());
  return status;
}

// Counts the patches on file that have one of the stored tones and lie near a patch with none of
// them. The stored tones must already be in the library, since both sides are read from there.
// Gives -1 when the library cannot be read or the comparison runs out of budget, which is not the
// same as 0, none near.
long NearOnFileCount(int fd, const std::vector<Tone>& stored) {
  if (stored.empty()) return 0;
  // Into an empty library nothing was on file: no need to read it.
  dictinfo info{};
  // With 32 tones stored and 32 records on file there is no room for an older one; this counts on
  // stored holding each tone once. If the information cannot be had, the full read below decides.
  if (isindexinfo(fd, &info, 0) == 0 && info.nrecords <= static_cast<long>(stored.size())) return 0;
  std::vector<store::PatchRecord> patches;
  std::string error;
  if (!ReadPatches(fd, PatchFilter{}, &patches, &error)) return -1;
  std::set<Tone> fresh(stored.begin(), stored.end());
  // isFresh and nearOld run parallel to patches, so an index from the pair search fits all three.
  std::vector<bool> isFresh(patches.size());
  size_t old = 0;
  for (size_t i = 0; i < patches.size(); ++i) {
    isFresh[i] = fresh.count(ToneOf(patches[i])) > 0;
    old += !isFresh[i];
  }
  if (old == 0) return 0;
  std::vector<bool> nearOld(patches.size());
  // Only a new tone against an old one, and not a new tone already known
  // to be near an old one. The budget keeps an import into a library of
  // thousands of tones alike from comparing for minutes (it is a fraction
  // of a second of pairs); then the count is not given.
  tone::PairSearch search;
  search.side = &isFresh;
  // Picks the new tone of the pair, which works because exactly one of the two is new: with i old
  // and j new it looks at nearOld[j].
  search.wanted = [&](size_t i, size_t j) { return !nearOld[isFresh[i] ? i : j]; };
  // A run whose new tones are all known to be near old ones has nothing to add.
  search.settled = [&](const size_t* run, size_t count) {
    // Old tones in the run are passed over; a single new tone not yet marked keeps the run going.
    for (size_t k = 0; k < count; ++k)
      if (isFresh[run[k]] && !nearOld[run[k]]) return false;
    return true;
  };
  search.budget = 20'000'000;
  bool counted = tone::ForEachNearPair(TableOf(patches), tone::kNearSteps, [&](size_t i, size_t j, int) {
    // Sets a mark rather than adding to a count, so a new tone near three old ones counts once.
    nearOld[isFresh[i] ? i : j] = true;
  }, search);
  // A search cut short has marked only some of the tones, and their number would pass for the full
  // count.
  if (!counted) return -1;
  return std::count(nearOld.begin(), nearOld.end(), true);
}

}  // namespace xchg
