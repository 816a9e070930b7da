// polykeep edit and polykeep erase: a stored patch's texts changed, or the
// patch taken out of the library, from the shell.
//
// Both work on the library with automatic record locks, through the same
// store calls as the program's S and E keys, one call for each patch
// changed, so that they are safe while the interactive program has the
// same library open; each change carries the text that names it ("Edited
// ...", "Erased ..."), which is also what the command says about it.
#include <cerrno>
#include <cstring>
#include <tuple>

#include "cli/commands.h"
#include "cli/common.h"
#include "isam/isam.h"
#include "store/history.h"
#include "store/library.h"
#include "store/patch_store.h"

namespace xchg {
namespace {

std::string Text(const char* field, size_t size) {
  return Cp437ToUtf8(std::string_view(field, strnlen(field, size)));
}

// "Piano / Bright grand", as the library holds it, for the shell.
std::string Named(const store::PatchRecord& r) {
  return VisibleText(Text(r.instrument, sizeof r.instrument) + " / " +
                     Text(r.description, sizeof r.description));
}

// The patches the command line chooses: the one with the tone given as 36
// hex digits, or those whose description or instrument holds the text of
// --search (more than one only with --all). False when it has said why not.
bool ChoosePatches(const std::string& command, int fd, const Arguments& a,
                   std::vector<store::PatchRecord>* chosen) {
  chosen->clear();
  std::string error;
  if (!a.Has("--search")) {
    store::PatchRecord record{};
    Tone tone;
    ParseToneHex(a.positional()[0], &tone);
    std::memcpy(record.tone, tone.data(), tone.size());
    if (store::FindPatch(fd, &record) != 1) {
      // A lookup refused by a lock says so; otherwise the tone is not there.
      if (store::IsHeldElsewhere(iserrno)) {
        Complain(InUseText());
        return false;
      }
      Complain(command + ": no patch with the tone " + ToneHex(tone) + " in the library; nothing changed");
      return false;
    }
    chosen->push_back(record);
    return true;
  }
  std::string search = a.Value("--search");
  if (!ReadPatches(fd, {"", Utf8ToCp437(search)}, chosen, &error)) {
    Complain(error);
    return false;
  }
  if (chosen->empty()) {
    Complain(command + ": no patch matches '" + search + "'; nothing changed");
    return false;
  }
  if (chosen->size() > 1 && !a.Has("--all")) {
    Complain(command + ": " + std::to_string(chosen->size()) + " patches match '" + search +
             "' (polykeep list --search shows them); --all changes every one; nothing changed");
    chosen->clear();
    return false;
  }
  return true;
}

// The words after the command name, checked: one TONE or --search TEXT.
int CheckChoice(const std::string& command, const Arguments& a) {
  if (!a.ok()) return UsageError(command, a.error());
  bool search = a.Has("--search");
  if (search == (a.positional().size() == 1) || a.positional().size() > 1)
    return UsageError(command, "give one TONE (36 hex digits) or --search TEXT");
  Tone tone;
  if (!search && !ParseToneHex(a.positional()[0], &tone))
    return UsageError(command, a.positional()[0] + " is not a tone: 36 hex digits of bytes 00-7F");
  if (a.Has("--all") && !search) return UsageError(command, "--all goes with --search");
  return kExitOk;
}

// What came of one change that did not succeed, in one line; the status.
int SayRefused(const std::string& command, const store::PatchResult& result,
               const std::string& instrument) {
  switch (result.outcome) {
    case store::PatchOutcome::kInUse:
      Complain(InUseText());
      break;
    case store::PatchOutcome::kNoLocks:
      Complain(command + ": " + IsamFailure(ENOLCK));
      break;
    case store::PatchOutcome::kTooManyOfInstrument:
      Complain(command + ": " + NotStoredText({{instrument, 1}}));
      break;
    case store::PatchOutcome::kDiskFull:
      Complain(command + ": the disk has no room for the change; the library is as it was");
      break;
    default:
      Complain(command + ": cannot change the library: " + IsamFailure(iserrno) + " (in " +
               (result.operation ? result.operation : command) + ")");
  }
  return kExitFailed;
}

// Opens the library to change it: it must be there, and writable.
int OpenToChange(const std::string& command) {
  std::string error;
  if (!LibraryExists()) {
    Complain(command + ": no library in " + store::LibraryFolder() + "; nothing changed");
    return -1;
  }
  int fd = OpenLibrary(true, &error);
  if (fd < 0) Complain(error);
  return fd;
}

// Closes after the changes; a refusal that cost a full wait is not waited
// for again.
int Finish(int fd, int status, bool heldElsewhere) {
  if (heldElsewhere) {
    CloseWithoutWaiting(fd);
  } else if (isclose(fd) != 0 && status == kExitOk) {
    Complain("closing the library: " + IsamFailure(iserrno));
    status = kExitFailed;
  }
  return status;
}

}  // namespace

int RunEdit(const std::vector<std::string>& args) {
  Arguments a(args, {"--search", "--instrument", "--description"}, {"--all"});
  if (int status = CheckChoice("edit", a); status != kExitOk) return status;
  if (!a.Has("--instrument") && !a.Has("--description"))
    return UsageError("edit", "give --instrument, --description or both");
  // The library keeps code page 437 in fields of 10 and 60 characters; a
  // text that does not fit, or holds control characters, is refused rather
  // than stored other than typed.
  store::PatchRecord fields{};
  std::string instrument = Utf8ToCp437(a.Value("--instrument"));
  std::string description = Utf8ToCp437(a.Value("--description"));
  for (const auto& [option, text, size] :
       {std::tuple{"--instrument", &instrument, sizeof fields.instrument},
        std::tuple{"--description", &description, sizeof fields.description}}) {
    for (char c : *text)
      if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F)
        return UsageError("edit", std::string(option) + " holds a control character");
    if (text->size() > size - 1)
      return UsageError("edit", std::string(option) + " is longer than " + std::to_string(size - 1) +
                                    " characters");
  }
  // Blanks at its end are not kept (as typed on the panel): blanks alone are none.
  if (a.Has("--instrument") && instrument.find_first_not_of(' ') == std::string::npos)
    return UsageError("edit", "--instrument cannot be empty: patches are found by it");

  int fd = OpenToChange("edit");
  if (fd < 0) return kExitFailed;
  std::vector<store::PatchRecord> chosen;
  if (!ChoosePatches("edit", fd, a, &chosen)) return Finish(fd, kExitFailed, true);
  int status = kExitOk;
  bool held = false;
  // The whole command is one step of the history, undone as one.
  store::BeginStep(fd, chosen.size() == 1 ? "Edited " + Named(chosen[0])
                                          : "Edited patches holding '" + Utf8ToCp437(a.Value("--search")) + "'");
  for (store::PatchRecord record : chosen) {
    std::string before = Named(record);
    if (a.Has("--instrument")) {
      std::snprintf(record.instrument, sizeof record.instrument, "%s", instrument.c_str());
      store::NormaliseInstrument(&record);
    }
    if (a.Has("--description")) {
      std::memset(record.description, 0, sizeof record.description);
      std::memcpy(record.description, description.data(), description.size());
    }
    std::string step = "Edited " + before + " to " + Named(record);
    store::PatchResult result = store::WritePatch(fd, &record);
    if (result.outcome != store::PatchOutcome::kResaved && result.outcome != store::PatchOutcome::kSaved) {
      held = result.outcome == store::PatchOutcome::kInUse;
      status = SayRefused("edit", result, record.instrument);
      break;
    }
    std::printf("%s\n", step.c_str());
  }
  store::EndStep(fd);
  return Finish(fd, status, held);
}

int RunErase(const std::vector<std::string>& args) {
  Arguments a(args, {"--search"}, {"--all"});
  if (int status = CheckChoice("erase", a); status != kExitOk) return status;
  int fd = OpenToChange("erase");
  if (fd < 0) return kExitFailed;
  std::vector<store::PatchRecord> chosen;
  if (!ChoosePatches("erase", fd, a, &chosen)) return Finish(fd, kExitFailed, true);
  int status = kExitOk;
  bool held = false;
  store::BeginStep(fd, chosen.size() == 1 ? "Erased " + Named(chosen[0])
                                          : "Erased patches holding '" + Utf8ToCp437(a.Value("--search")) + "'");
  for (store::PatchRecord record : chosen) {
    std::string step = "Erased " + Named(record);
    store::PatchResult result = store::DeletePatch(fd, &record);
    if (result.outcome == store::PatchOutcome::kNotOnFile) {
      // Another program erased it between the choice and now.
      std::printf("%s (already gone)\n", step.c_str());
      continue;
    }
    if (result.outcome != store::PatchOutcome::kErased) {
      held = result.outcome == store::PatchOutcome::kInUse;
      status = SayRefused("erase", result, record.instrument);
      break;
    }
    std::printf("%s\n", step.c_str());
  }
  store::EndStep(fd);
  return Finish(fd, status, held);
}

}  // namespace xchg
