// polykeep history, undo and redo: the library's history of changes from the
// shell, the same steps that U and Y take back and do again in the program.
#include <ctime>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/common.h"
#include "isam/isam.h"
#include "store/history.h"
#include "store/patch_store.h"

namespace xchg {
namespace {

// Formats in the local time zone. When strftime returns 0 the buffer's content is unspecified, so
// it is made an empty string.
std::string When(int64_t seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  if (std::strftime(text, sizeof text, format, &local) == 0) text[0] = 0;
  return text;
}

// Counts the items that are not sequences. RunHistory also compares the result with the number of
// items to learn whether a sequence is among them: 2 of 3 means yes.
size_t PatchCount(const store::HistoryStep& step) {
  size_t n = 0;
  for (const store::HistoryItem& item : step.items) n += item.sequence ? 0 : 1;
  return n;
}

// Opens the library for a history command, after settling what a killed
// undo left. -1 with the complaint made.
int Open() {
  std::string error;
  int fd = OpenLibrary(false, &error);
  if (fd < 0) Complain(error);
  return fd;
}

// The library is closed whatever the status, but a failed close is only reported after a success,
// so that an earlier failure keeps its own complaint and status.
int Close(int fd, int status) {
  if (isclose(fd) != 0 && status == kExitOk) {
    Complain("closing the library: " + IsamFailure(iserrno));
    return kExitFailed;
  }
  return status;
}

// Says what came of one undo or redo; the exit status.
int Report(const store::HistoryResult& r, bool undo) {
  const char* verb = undo ? "undone" : "redone";
  std::string title = Cp437ToUtf8(r.step.Title());
  switch (r.outcome) {
    case store::HistoryOutcome::kDone:
      std::printf("%s %ld: %s\n", verb, r.step.number, title.c_str());
      return kExitOk;
    case store::HistoryOutcome::kNothing:
      std::printf("nothing to %s\n", undo ? "undo" : "redo");
      return kExitOk;
    case store::HistoryOutcome::kChangedSince:
      Complain(std::string("not ") + verb + ": step " + std::to_string(r.step.number) + " (" + title +
               ") was changed since by another program");
      return kExitFailed;
    case store::HistoryOutcome::kInUse:
      Complain(InUseText());
      return kExitFailed;
    default:
      Complain(std::string("not ") + verb + ": " + IsamFailure(iserrno) +
               (r.unfinished ? " (the next undo or redo finishes it)" : ""));
      return kExitFailed;
  }
}

}  // namespace

int RunHistory(const std::vector<std::string>& args) {
  Arguments a(args, {"-n"}, {"--json"});
  if (!a.ok()) return UsageError("history", a.error());
  if (!a.positional().empty()) return UsageError("history", "unexpected " + a.positional()[0]);
  // -1 stands for no limit; -n 0 is allowed and lists nothing.
  long most = -1;
  if (a.Has("-n")) {
    char* end = nullptr;
    // A named copy, since end points into its characters after strtol returns.
    std::string n = a.Value("-n");
    most = std::strtol(n.c_str(), &end, 10);
    // strtol accepts an empty text as 0 and stops quietly at the x of "12x"; the first two tests
    // catch these.
    if (n.empty() || *end != 0 || most < 0) return UsageError("history", "-n takes a count");
  }
  int fd = Open();
  if (fd < 0) return kExitFailed;
  store::SettleHistory(fd);
  std::vector<store::HistoryStep> steps;
  std::string error;
  if (!store::ReadHistory(fd, &steps, &error)) {
    // The complaint is made before closing, because closing is a library call too and may change
    // iserrno.
    Complain(error + ": " + IsamFailure(iserrno));
    CloseWithoutWaiting(fd);
    return kExitFailed;
  }
  // The steps are in memory by now, so the library is not held open while the output is written,
  // perhaps to a slow pager.
  CloseWithoutWaiting(fd);
  size_t shown = most < 0 ? steps.size() : std::min(steps.size(), size_t(most));
  if (a.Has("--json")) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t i = 0; i < shown; ++i) {
      // Read from the end of the list: with 5 steps and -n 2 these are steps[4] and steps[3].
      const store::HistoryStep& s = steps[steps.size() - 1 - i];
      list.push_back({{"number", s.number},
                      {"time", When(s.time, "%Y-%m-%dT%H:%M:%S")},
                      {"text", Cp437ToUtf8(s.text)},
                      {"patches", PatchCount(s)},
                      {"sequence", PatchCount(s) < s.items.size()},
                      {"undone", s.undone}});
    }
    // The replace handler puts U+FFFD for bytes that are not valid UTF-8, where dump would
    // otherwise throw. An empty history prints as [].
    std::printf("%s\n",
                list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return kExitOk;
  }
  for (size_t i = 0; i < shown; ++i) {
    const store::HistoryStep& s = steps[steps.size() - 1 - i];
    std::printf("%5ld  %s  %s%s\n", s.number, When(s.time, "%Y-%m-%d %H:%M").c_str(),
                Cp437ToUtf8(s.Title()).c_str(), s.undone ? "  (undone)" : "");
  }
  // Goes to stderr so that standard output stays empty for a script. It depends on the history
  // itself, so -n 0 on a history with steps prints nothing.
  if (steps.empty()) std::fprintf(stderr, "no changes in the history\n");
  return kExitOk;
}

int RunUndo(const std::vector<std::string>& args) {
  Arguments a(args, {}, {});
  if (!a.ok()) return UsageError("undo", a.error());
  if (a.positional().size() > 1) return UsageError("undo", "unexpected " + a.positional()[1]);
  long to = -1;  // the last step only
  if (a.positional().size() == 1) {
    char* end = nullptr;
    const std::string& n = a.positional()[0];
    to = std::strtol(n.c_str(), &end, 10);
    // Steps below 1 are refused, which also keeps -1 free to mean that no N was given.
    if (n.empty() || *end != 0 || to < 1) return UsageError("undo", "N is a step number of polykeep history");
  }
  int fd = Open();
  if (fd < 0) return kExitFailed;
  if (to >= 0) {
    // Back to step N: every step after it first, newest first, each whole.
    std::vector<store::HistoryStep> steps;
    std::string error;
    store::SettleHistory(fd);
    if (!store::ReadHistory(fd, &steps, &error)) {
      Complain(error + ": " + IsamFailure(iserrno));
      return Close(fd, kExitFailed);
    }
    bool there = false;
    // N must be present and not yet undone before anything is changed. Without this check, asking
    // for 5 when only 3 and 7 are left would undo 7 and then 3, which nobody named.
    for (const store::HistoryStep& s : steps) there = there || (s.number == to && !s.undone);
    if (!there) {
      Complain("undo: no step " + std::to_string(to) + " to undo (polykeep history lists them)");
      return Close(fd, kExitFailed);
    }
  }
  int status = kExitOk;
  // Step N itself is undone as well: with steps 5, 6 and 7 and N = 5, the loop undoes 7, 6 and 5,
  // then stops. Each step gets its own line from Report. A failure part way ends the loop and
  // leaves the steps already undone as they are.
  for (;;) {
    store::HistoryResult r = store::UndoStep(fd);
    status = Report(r, true);
    // The outcome is tested too, because kNothing comes with kExitOk and would otherwise keep the
    // loop running when N is given.
    if (status != kExitOk || r.outcome != store::HistoryOutcome::kDone) break;
    if (to < 0 || r.step.number <= to) break;
  }
  // The status is tested first, since iserrno may hold an old value after a success. When another
  // program has the library, the close does not wait for it again.
  if (status != kExitOk && store::IsHeldElsewhere(iserrno)) {
    CloseWithoutWaiting(fd);
    return status;
  }
  return Close(fd, status);
}

// Does again one step per call and, unlike undo, takes no step number. Closing follows the same
// rule as in RunUndo: no waiting when the step failed on another program's lock, else Close, which
// can still turn a success into a failure.
int RunRedo(const std::vector<std::string>& args) {
  Arguments a(args, {}, {});
  if (!a.ok()) return UsageError("redo", a.error());
  if (!a.positional().empty()) return UsageError("redo", "unexpected " + a.positional()[0]);
  int fd = Open();
  if (fd < 0) return kExitFailed;
  int status = Report(store::RedoStep(fd), false);
  if (status != kExitOk && store::IsHeldElsewhere(iserrno)) {
    CloseWithoutWaiting(fd);
    return status;
  }
  return Close(fd, status);
}

}  // namespace xchg
