#include "screen/tone_editor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pc/console.h"
#include "screen/message.h"
#include "screen/panel.h"
#include "screen/screen_test_util.h"
#include "tone/controls.h"
#include "tone/tone.h"

namespace screen {
namespace {

using screen_test::Text;
using Tone = std::array<uint8_t, 18>;

constexpr Tone kStart = {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
                         0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x2A, 0x10};

// Keys as the console delivers them.
const std::vector<uint8_t> kRight = {0xE0, 0x4D}, kLeft = {0xE0, 0x4B}, kUp = {0xE0, 0x48},
                           kDown = {0xE0, 0x50}, kPgUp = {0xE0, 0x49}, kPgDn = {0xE0, 0x51},
                           kHome = {0xE0, 0x47}, kEnd = {0xE0, 0x4F}, kShiftTab = {0x00, 0x0F};

std::vector<std::pair<int, int>> g_changed;
std::vector<Tone> g_sentTones;
std::vector<std::string> g_probes;  // the message line each time Enter is pressed
std::string g_barWhileOpen;
int g_pending = 0;

void Changed(int parameter, uint8_t value) {
  g_changed.push_back({parameter, value});
  ++g_pending;
}
int SendWaiting() {
  if (g_pending > 0) --g_pending;
  return g_pending > 0 ? 0 : -1;
}
void SendTone(const uint8_t* tone) {
  Tone t;
  std::memcpy(t.data(), tone, 18);
  g_sentTones.push_back(t);
  g_pending = 0;
}
void Probe() {
  g_probes.push_back(Text(23, 1, 79));
  g_barWhileOpen = Text(24, 1, 79) + "|" + Text(25, 1, 79);
}

class ToneEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetConsoleForTest();
    pc::SetTextMode();
    uint8_t record[90] = {};
    std::memcpy(record, kStart.data(), 18);
    ShowPatchRecord(record, PanelSettings{});
    g_changed.clear();
    g_sentTones.clear();
    g_probes.clear();
    g_barWhileOpen.clear();
    g_pending = 0;
    tone_ = kStart;
  }

  // Runs the editor over the keys (Escape added), from control `from`.
  bool Edit(std::vector<std::vector<uint8_t>> keys, int from = 0, const uint8_t* other = nullptr) {
    std::vector<uint8_t> codes;
    for (const auto& k : keys) codes.insert(codes.end(), k.begin(), k.end());
    codes.push_back(27);
    pc::FeedKeys(codes);
    ToneEditorActions actions;
    actions.changed = Changed;
    actions.sendWaiting = SendWaiting;
    actions.sendTone = SendTone;
    actions.toggleNote = Probe;
    place_.control = from;
    return EditTone(tone_.data(), other, actions, &place_);
  }

  static std::vector<uint8_t> Typed(const char* text) { return std::vector<uint8_t>(text, text + strlen(text)); }
  static std::string Message() {
    std::string m = Text(23, 1, 79);
    size_t a = m.find_first_not_of(' '), b = m.find_last_not_of(' ');
    return a == std::string::npos ? "" : m.substr(a, b - a + 1);
  }
  static std::string Trimmed(const std::string& m) {
    size_t a = m.find_first_not_of(' '), b = m.find_last_not_of(' ');
    return a == std::string::npos ? "" : m.substr(a, b - a + 1);
  }

  Tone tone_;
  ToneEditorPlace place_;
};

constexpr int kRate = 0, kRange = 2, kPwm = 4, kHighPass = 10, kChorus = 23;

TEST_F(ToneEditorTest, TheCursorCrossesEveryControlLeftToRightAndNamesIt) {
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < tone::kControlCount; ++i) keys.insert(keys.end(), {{13}, kRight});
  keys.insert(keys.end(), {{13}, kLeft, {13}, {9}, {13}, kShiftTab, {13}});
  EXPECT_FALSE(Edit(keys));
  ASSERT_EQ(g_probes.size(), size_t(tone::kControlCount) + 4);
  for (int i = 0; i < tone::kControlCount; ++i) {
    const std::string want = std::string(tone::kControls[i].name) + ": " + tone::ControlValueText(kStart.data(), i);
    EXPECT_EQ(Trimmed(g_probes[i]), want);
  }
  // Right from the last wraps to the first; Left, Tab and Shift-Tab.
  EXPECT_EQ(Trimmed(g_probes[24]), "LFO RAT: 40");
  EXPECT_EQ(Trimmed(g_probes[25]), "CHORUS: OFF");
  EXPECT_EQ(Trimmed(g_probes[26]), "LFO RAT: 40");
  EXPECT_EQ(Trimmed(g_probes[27]), "CHORUS: OFF");
  EXPECT_EQ(place_.control, kChorus);  // kept for the next edit
  EXPECT_TRUE(g_changed.empty());
}

TEST_F(ToneEditorTest, KeysChangeASliderAndEachChangeIsHandedOver) {
  struct Case {
    std::vector<std::vector<uint8_t>> keys;
    std::vector<int> values;  // what each change handed over
  };
  const Case cases[] = {
      {{kUp, kUp, kDown}, {0x41, 0x42, 0x41}},
      {{kPgUp, kPgDn, kPgDn}, {0x48, 0x40, 0x38}},
      {{kEnd, kUp, kHome, kDown}, {0x7F, 0x00}},  // nothing past the ends
      {{Typed("3f")}, {0x3F}},
      {{Typed("9"), kUp}, {0x41}},            // a half-typed value is dropped by another key
      {{Typed("FF")}, {0x7F}},                // beyond the slider: its top
      {{Typed("4"), Typed("0")}, {}},         // the value it has: no change
      {{{' '}}, {}},                          // Space only steps switches
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(Edit(c.keys, kPwm), !c.values.empty() && c.values.back() != 0x40);
    std::vector<std::pair<int, int>> want;
    for (int v : c.values) want.push_back({3, v});
    EXPECT_EQ(g_changed, want);
    if (!c.values.empty()) {
      EXPECT_EQ(tone_[3], c.values.back());
      char shown[3];
      std::snprintf(shown, sizeof shown, "%02X", c.values.back());
      EXPECT_EQ(Text(18, 16, 2), shown);  // the slider on the panel
    }
  }
}

TEST_F(ToneEditorTest, SwitchesStepThroughTheirSettingsAndIgnoreDigits) {
  Edit({{' '}, {13}, {' '}, {13}, {' '}, {13}, kUp, kUp, {13}, kDown, {13}, Typed("12"), {13}}, kChorus);
  std::vector<std::string> shown;
  for (const std::string& p : g_probes) shown.push_back(Trimmed(p));
  EXPECT_EQ(shown, (std::vector<std::string>{"CHORUS: I", "CHORUS: II", "CHORUS: OFF", "CHORUS: II",
                                             "CHORUS: I", "CHORUS: I"}));
  for (const auto& [parameter, value] : g_changed) {
    EXPECT_EQ(parameter, 16);
    EXPECT_EQ(value & 0x80, 0);
  }
  EXPECT_EQ(g_changed.size(), 6u);
  EXPECT_EQ(Text(10, 76, 2), "I ");  // chorus I on the panel

  SetUp();
  Edit({kEnd, {13}, kHome, {13}, kUp, {13}}, kHighPass);
  shown.clear();
  for (const std::string& p : g_probes) shown.push_back(Trimmed(p));
  EXPECT_EQ(shown, (std::vector<std::string>{"HPF: 03", "HPF: 00", "HPF: 01"}));
  EXPECT_EQ(tone_[17], 0x10);  // position 1 is code 2; the other bits kept

  SetUp();
  Edit({kUp, kUp, kUp}, kRange);  // from 8' to 4', and no further
  EXPECT_EQ(tone_[16] & 0x07, 0x04);
  EXPECT_EQ(g_changed.size(), 1u);
}

TEST_F(ToneEditorTest, UndoRedoAndRevertWalkTheEditsOwnHistory) {
  // Three changes; two taken back; one made again; then a new change drops
  // what was left to redo; revert puts the start back as a dump, and U
  // takes the revert back.
  EXPECT_TRUE(Edit({kUp, kRight, kRight, kRight, kRight, kUp, kUp, Typed("uu"), {13}, Typed("y"), {13},
                    kDown, Typed("y"), {13}, Typed("r"), {13}, Typed("u"), {13}},
                   kRate));
  std::vector<std::string> shown;
  for (const std::string& p : g_probes) shown.push_back(Trimmed(p));
  EXPECT_EQ(shown, (std::vector<std::string>{"DCO PWM: 40", "DCO PWM: 41", "DCO PWM: 40", "DCO PWM: 40",
                                             "DCO PWM: 40"}));
  EXPECT_EQ(g_changed, (std::vector<std::pair<int, int>>{
                           {0, 0x41}, {3, 0x41}, {3, 0x42}, {3, 0x41}, {3, 0x40}, {3, 0x41}, {3, 0x40}, {0, 0x41}}));
  ASSERT_EQ(g_sentTones.size(), 1u);
  EXPECT_EQ(g_sentTones[0], kStart);
  EXPECT_EQ(tone_[0], 0x41);
  EXPECT_EQ(tone_[3], 0x40);
}

TEST_F(ToneEditorTest, TheBarShowsTheEditorsKeysAndThePanelComesBackCellForCell) {
  pc::ScreenState before = pc::Screen();
  EXPECT_FALSE(Edit({{13}, kUp, kDown}, kPwm));
  EXPECT_NE(g_barWhileOpen.find("U Undo"), std::string::npos);
  EXPECT_NE(g_barWhileOpen.find("Esc Leave"), std::string::npos);
  // Back where it started: every cell as the panel drew it, "(Modified)"
  // gone (a blank's text colour shows nowhere and is not compared).
  const pc::ScreenState& after = pc::Screen();
  for (int r = 0; r < pc::kScreenRows; ++r) {
    for (int c = 0; c < pc::kScreenColumns; ++c) {
      pc::Cell a = after.cells[r][c], b = before.cells[r][c];
      if (a.character == ' ' && b.character == ' ') a.colour = b.colour;
      EXPECT_EQ(a, b) << "row " << r + 1 << " column " << c + 1;
    }
  }

  SetUp();
  EXPECT_TRUE(Edit({kUp}, kPwm));
  EXPECT_EQ(Text(2, 62, 10), "(Modified)");
  EXPECT_EQ(Text(24, 1, 16), " Find Instrument");
  EXPECT_EQ(Message(), "");
}

TEST_F(ToneEditorTest, ACompareTonesMarksFollowEachChange) {
  Tone other = kStart;
  other[3] = 0x50;
  Edit({kUp}, kPwm, other.data());
  EXPECT_EQ(Text(18, 15, 3), "+0F");  // the other's value less the shown one's
  SetUp();
  Edit({Typed("50")}, kPwm, other.data());
  EXPECT_EQ(Text(18, 15, 3), " 50");  // the same: the value again
}

}  // namespace
}  // namespace screen
