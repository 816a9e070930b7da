#include "screen/title.h"

#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "pc/console.h"
#include "screen/message.h"
#include "screen/text_out.h"

namespace screen {

using screen_internal::kBottomLeft;
using screen_internal::kBottomRight;
using screen_internal::kDoubleBar;
using screen_internal::kDoubleRule;
using screen_internal::kTopLeft;
using screen_internal::kTopRight;
using screen_internal::Put;
using screen_internal::PutAt;
using screen_internal::Repeat;
using screen_internal::SetColours;

namespace {

constexpr int kTitleWidth = 36;
constexpr const char* kVersion = "V1.1";
constexpr std::string_view kNameLine = "              Polykeep              ";
constexpr std::string_view kInstrumentLine = "     Roland Juno-106 Synthesiser    ";
constexpr std::string_view kCreditLine = "   Written by the Polykeep authors  ";
static_assert(kNameLine.size() == kTitleWidth);
static_assert(kInstrumentLine.size() == kTitleWidth);
static_assert(kCreditLine.size() == kTitleWidth);

constexpr int kHelpTextWidth = 78;
constexpr std::string_view kHelpLines[] = {
    " Channel         - Changes the channel the Sys-Ex messages are sent to.",
    " Thru            - Toggles the MIDI thru operation of the MPU-401 on/off.",
    " Note            - Sets the new note to play when Auditioning a sound.",
    " Audition        - Plays a given Note on the MIDI Channel until pressed again.",
    " Instrument      - Allows editing an existing instrument field or",
    "                   defining a new instrument to Find.",
    " Description     - Allows editing an existing patch description.",
    " Erase Patch     - Removes the current patch from the current file.",
    " Save Patch      - Saves a new patch or resaves an edited one, if the",
    "                   instrument field is defined.",
    " Bulk Save       - Saves all patches received from Juno if they do not",
    "                   already exist on file.",
    " List Patches    - Lists the descriptions of all patches in the current file.",
    "                   The list is scrollable, sending each patch to the",
    "                   Juno for auditioning.",
    " Find Instrument - Lists all patches with the current instrument field.",
    " Record Sequence - Records any MIDI notes received in the MIDI In port",
    "                   to a sequence file. Stops when a PC key is pressed.",
    " Play Sequence   - Plays back the previously recorded sequence.",
    " Jumble (J)      - Generates a random patch and downloads it to the Juno",
    " Quit/Escape     - Quits the program.",
    " More keys       - U Undo, Y Redo, M Edit tone, X A/B, K Nearest; / in lists.",
};
static_assert(std::size(kHelpLines) == 22);
constexpr bool HelpLinesFit() {
  for (std::string_view line : kHelpLines)
    if (line.size() > kHelpTextWidth) return false;
  return true;
}
static_assert(HelpLinesFit());

constexpr std::string_view kHelpFooter =
    "                          Press a Key to return to display.                    ";
static_assert(kHelpFooter.size() == 79);

// The 22 help rows as one text: each row a double bar, 78 characters, a
// double bar, so that one write fills rows 2 to 23 exactly.
std::string HelpBlock() {
  std::string block;
  for (std::string_view line : kHelpLines) {
    block.push_back(static_cast<char>(kDoubleBar));
    block.append(line);
    block.append(kHelpTextWidth - line.size(), ' ');
    block.push_back(static_cast<char>(kDoubleBar));
  }
  return block;
}

}  // namespace

void ShowTitle() {
  char versionLine[kTitleWidth + 1];
  snprintf(versionLine, sizeof versionLine, "        Patch Librarian %-12s", kVersion);
  const std::string_view lines[4] = {kNameLine, kInstrumentLine, versionLine, kCreditLine};
  const int lineColours[4] = {15, 0, 0, 1};

  pc::SetTextMode();
  pc::SetCursorVisible(false);
  SetColours(2, 7);

  const std::string rule = Repeat(kDoubleRule, kTitleWidth);
  PutAt(9, 21, Repeat(kTopLeft, 1) + rule + Repeat(kTopRight, 1));
  for (int i = 0; i < 4; ++i) {
    pc::SetTextPosition(10 + i, 21);
    pc::SetTextColour(2);
    Put(Repeat(kDoubleBar, 1));
    pc::SetTextColour(lineColours[i]);
    Put(lines[i]);
    pc::SetTextColour(2);
    Put(Repeat(kDoubleBar, 1));
  }
  PutAt(14, 21, Repeat(kBottomLeft, 1) + rule + Repeat(kBottomRight, 1) + "\n");

  WaitTicks(32, true);
}

void ShowHelp() {
  pc::SetBackgroundColour(0);
  pc::ClearScreen();

  SetColours(15, 3);
  PutAt(1, 1,
        Repeat(kTopLeft, 1) + Repeat(kDoubleRule, 32) + " Command Help " + Repeat(kDoubleRule, 32) +
            Repeat(kTopRight, 1));
  PutAt(2, 1, HelpBlock());
  PutAt(24, 1, Repeat(kBottomLeft, 1) + Repeat(kDoubleRule, 78) + Repeat(kBottomRight, 1));

  SetColours(3, 1);
  PutAt(25, 1, kHelpFooter);

  pc::ReadKey();
}

}  // namespace screen
