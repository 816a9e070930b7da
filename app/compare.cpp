#include "app/compare.h"

#include <cstring>
#include <utility>

#include "app/panel.h"
#include "app/patch_commands.h"
#include "midi/juno.h"
#include "midi/session_state.h"
#include "pc/console.h"
#include "screen/compare.h"
#include "screen/message.h"

namespace app {

namespace {

constexpr int kModifiedRow = 2;
constexpr int kModifiedColumn = 62;

struct Comparison {
  store::PatchRecord* current = nullptr;
  bool set = false;
  bool fromList = false;
  store::PatchRecord other{};
  char shownLetter = 'A';
  // Whether each showed "(Modified)": the flag goes with its tone.
  bool otherModified = false;
};
Comparison g_compare;

std::string Description(const store::PatchRecord& r) {
  return std::string(r.description, strnlen(r.description, sizeof r.description));
}

bool ModifiedShown() { return pc::ScreenCell(kModifiedRow, kModifiedColumn).character == '('; }

}  // namespace

void SetCompareRecord(store::PatchRecord* current) { g_compare.current = current; }

void MarkCompareTone(const store::PatchRecord& b) {
  g_compare.set = true;
  g_compare.fromList = true;
  g_compare.other = b;
  g_compare.shownLetter = 'A';
  g_compare.otherModified = false;
}

void SetEditStart(const store::PatchRecord& start) {
  if (g_compare.set && g_compare.fromList) return;
  g_compare.set = true;
  g_compare.other = start;
  g_compare.shownLetter = 'A';
  g_compare.otherModified = ModifiedShown();
}

const uint8_t* CompareOther() { return g_compare.set ? g_compare.other.tone : nullptr; }

void SwapCompare(int fd, store::PatchRecord* record) {
  if (!g_compare.set) {
    screen::ShowMessage("No tone B: mark one with B in the patch list, or edit with M");
    return;
  }
  const bool wasModified = ModifiedShown();
  std::swap(*record, g_compare.other);
  g_compare.shownLetter = g_compare.shownLetter == 'A' ? 'B' : 'A';
  const bool nowModified = g_compare.otherModified;
  g_compare.otherModified = wasModified;
  midi::SendPatch(record->tone);
  midi::sessionState.patchValid = 1;
  ShowPanel(record);
  midi::sessionState.instrumentSet = static_cast<int16_t>(LookupPatch(fd, record));
  if (nowModified) {
    pc::SetBackgroundColour(4);
    pc::SetTextColour(14);
    pc::SetTextPosition(kModifiedRow, kModifiedColumn);
    pc::WriteText("(Modified)");
  }
  RedrawCompare();
}

void RedrawCompare() {
  if (!g_compare.set || g_compare.current == nullptr) return;
  screen::CompareLabels labels;
  const std::string shown = Description(*g_compare.current);
  const std::string other = Description(g_compare.other);
  labels.shown = g_compare.shownLetter;
  labels.shownDescription = shown.c_str();
  labels.otherDescription = other.c_str();
  screen::DrawCompare(g_compare.current->tone, g_compare.other.tone, labels);
}

}  // namespace app
