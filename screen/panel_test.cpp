#include "screen/panel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "pc/console.h"
#include "screen/message.h"
#include "screen/screen_test_util.h"

namespace screen {

namespace {

using screen_test::ColumnText;
using screen_test::HasColours;
using screen_test::Repeat;
using screen_test::ScreenModel;
using screen_test::Text;

constexpr int kAny = ScreenModel::kAny;
constexpr char kBar = '\xB3';
constexpr uint8_t kHigh = 196;

// Slider columns of bytes 0 to 15, and the high-pass filter's.
constexpr std::array<int, 16> kSliderColumns = {2, 6, 13, 16, 28, 36, 39, 45,
                                                48, 51, 57, 61, 64, 67, 70, 25};
constexpr int kHighPassColumn = 32;

std::vector<int> g_thruCalls;
void FakeSetThru(int on) {
  g_thruCalls.push_back(on);
  ShowField(1, on);
}

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetConsoleForTest();
    pc::SetTextMode();
    g_thruCalls.clear();
  }

  PanelSettings Settings() {
    PanelSettings settings;
    settings.setThru = FakeSetThru;
    return settings;
  }

  // The whole panel for a tone, the way ShowPatchRecord draws it.
  void ShowRecord(const std::array<uint8_t, 18>& tone, const char* description = "",
                  const char* instrument = "", PanelSettings settings = {}) {
    uint8_t record[90] = {};
    memcpy(record, tone.data(), 18);
    strncpy(reinterpret_cast<char*>(record + 18), description, 60);
    strncpy(reinterpret_cast<char*>(record + 79), instrument, 10);
    if (settings.setThru == nullptr) settings.setThru = FakeSetThru;
    ShowPatchRecord(record, settings);
  }
};

// Knob position of a slider byte 0..127, in the closed form: 17 positions,
// two per character cell.
struct Knob {
  int row;
  uint8_t character;
};
Knob KnobOf(int value) {
  int q = (value + 4) / 8;
  return {14 - q / 2, static_cast<uint8_t>(q % 2 == 0 ? '_' : kHigh)};
}

::testing::AssertionResult SliderIs(int column, int knobRow, uint8_t knob, const std::string& shown) {
  for (int row = 6; row <= 14; ++row) {
    pc::Cell cell = pc::ScreenCell(row, column);
    const int background = row == 6 ? 0 : 2;
    if (row == knobRow) {
      if (cell.character != knob || cell.colour != 15 || cell.background != background)
        return ::testing::AssertionFailure() << "column " << column << " row " << row << ": knob "
                                             << int(cell.character) << " " << int(cell.colour)
                                             << " on " << int(cell.background);
    } else if (cell.character != ' ' || cell.background != background) {
      return ::testing::AssertionFailure() << "column " << column << " row " << row << ": "
                                           << int(cell.character) << " on " << int(cell.background);
    }
  }
  if (Text(18, column, 2) != shown || !HasColours(18, column, column + 1, 15, 1))
    return ::testing::AssertionFailure() << "column " << column << " value " << Text(18, column, 2);
  return ::testing::AssertionSuccess();
}

std::string Band() {
  std::string band(80, ' ');
  for (int column : {8, 30, 34, 53, 59, 72}) band[column - 1] = kBar;
  return band;
}

// Rows 7..14 of a column read-out holding `text`, centred.
std::string Readout(const std::string& text) {
  std::string column(8, ' ');
  column.replace((8 - text.size()) / 2, text.size(), text);
  return column;
}

TEST_F(PanelTest, AllZeroRecordDrawsTheWholePanel) {
  ShowRecord({});

  ScreenModel m;
  // Row 1: header; row 2: the settings band with labels and values.
  m.Paint(1, 19, std::string(14, ' ') + "Roland JUNO - 106" + std::string(12, ' '), 15, 3);
  m.Paint(2, 19, std::string(43, ' '), kAny, 1);
  const struct {
    int column;
    const char* label;
  } settingsLabels[] = {{19, "Channel:"}, {32, "Thru:"}, {42, "Note:"}, {52, "Patch:"}};
  for (const auto& label : settingsLabels) {
    m.Paint(2, label.column, label.label, 3, 1);
    m.Paint(2, label.column, std::string(1, label.label[0]), 11, 1);
  }
  m.Paint(2, 28, " 1", 14, 1);
  m.Paint(2, 38, "Off", 14, 1);
  m.Paint(2, 48, "C3 ", 14, 1);
  m.Paint(2, 59, "A11", 14, 1);

  // Row 4: section titles and separators.
  const struct {
    int column;
    const char* text;
  } titles[] = {{1, "  LFO  "},   {9, "         DCO         "}, {31, "HPF"}, {35, "        VCF       "},
                {54, " VCA "},    {60, "    ENV     "},          {73, " CHORUS "}};
  for (const auto& title : titles) m.Paint(4, title.column, title.text, 15, 4);
  for (int column : {8, 30, 34, 53, 59, 72}) m.Paint(4, column, std::string(1, kBar), 0, 4);

  // Rows 5 to 15: the band, slider labels in row 5.
  for (int row = 5; row <= 15; ++row) m.Paint(row, 1, Band(), 15, 0);
  const struct {
    int column;
    const char* label;
  } sliderLabels[] = {{1, "RAT"},  {5, "DLY"},  {11, "LFO"}, {15, "PWM"}, {27, "NSE"}, {35, "FRQ"},
                      {39, "RES"}, {43, "ENV"}, {47, "LFO"}, {51, "KB"},  {55, "LVL"}, {61, "A"},
                      {64, "D"},   {67, "S"},   {70, "R"},   {23, "SUB"}};
  for (const auto& label : sliderLabels) m.Paint(5, label.column, label.label, 15, 0);

  // Row 16 band in black on red; row 18 band in black on blue.
  m.Paint(16, 1, Band(), 0, 4);
  m.Paint(18, 1, Band(), 0, 1);

  // Sliders: all at the bottom, 00; the high-pass filter (code 0) at the top, 03.
  for (int column : kSliderColumns) {
    m.Paint(6, column, " ", kAny, 0);
    for (int row = 7; row <= 14; ++row) m.Paint(row, column, " ", kAny, 2);
    m.Paint(14, column, "_", 15, 2);
    m.Paint(18, column, "00", 15, 1);
  }
  m.Paint(6, kHighPassColumn, "_", 15, 0);
  for (int row = 7; row <= 14; ++row) m.Paint(row, kHighPassColumn, " ", kAny, 2);
  m.Paint(18, kHighPassColumn, "03", 15, 1);

  // Read-outs: range 8', no pulse or saw, chorus II, LFO, +, ENV.
  const struct {
    int column;
    const char* text;
  } readouts[] = {{10, "8"}, {11, " "}, {21, ""},   {23, ""},  {76, "I"},
                  {77, "I"}, {78, " "}, {18, "LFO"}, {42, "+"}, {55, "ENV"}};
  for (const auto& readout : readouts) {
    std::string column = Readout(readout.text);
    for (int i = 0; i < 8; ++i) m.Paint(7 + i, readout.column, std::string(1, column[i]), 14, 0);
  }

  // Rows 21 and 22: instrument and description, empty.
  m.Paint(21, 5, "Instrument:", 3, 1);
  m.Paint(21, 5, "I", 11, 1);
  m.Paint(21, 18, std::string(10, ' '), 14, 6);
  m.Paint(22, 5, "Description:", 3, 1);
  m.Paint(22, 5, "D", 11, 1);
  m.Paint(22, 18, std::string(60, ' '), 14, 6);

  // Rows 24 and 25: the command bar, columns 1 to 79.
  m.Paint(24, 1, " Find Instrument \xBA List Patches    \xBA Save Patch   \xBA Erase Patch  \xBA Bulk Save   ", 3, 1);
  m.Paint(25, 1, " Play Sequence   \xBA Record Sequence \xBA Audition Snd \xBA Help         \xBA Quit        ", 3, 1);
  for (int column : {2, 20, 38, 53, 68}) {
    m.Paint(24, column, std::string(1, pc::ScreenCell(24, column).character), 11, 1);
    m.Paint(25, column, std::string(1, pc::ScreenCell(25, column).character), 11, 1);
  }
  EXPECT_EQ(Text(24, 1, 79).substr(0, 2), " F");
  EXPECT_EQ(std::string({Text(24, 20, 1)[0], Text(24, 38, 1)[0], Text(24, 53, 1)[0], Text(24, 68, 1)[0]}), "LSEB");
  EXPECT_EQ(std::string({Text(25, 2, 1)[0], Text(25, 20, 1)[0], Text(25, 38, 1)[0], Text(25, 53, 1)[0], Text(25, 68, 1)[0]}),
            "PRAHQ");

  EXPECT_TRUE(m.Matches());
  EXPECT_EQ(g_thruCalls, std::vector<int>{0});
}

TEST_F(PanelTest, TypicalToneShowsEveryControl) {
  const std::array<uint8_t, 18> tone = {0x00, 0x10, 0x7F, 0x04, 0x0C, 0x40, 0x7B, 0x7C, 0x03,
                                        0x0B, 0x60, 0x20, 0x50, 0x30, 0x14, 0x70, 0x19, 0x0B};
  PanelSettings settings;
  settings.channel = 9;
  settings.patchNumber = 0x4A;
  settings.auditionNote = 61;
  settings.thruOn = 1;
  ShowMessage("Saved Patch");
  ShowRecord(tone, "Warm brass", "Brass", settings);

  for (int i = 0; i < 16; ++i) {
    char shown[3];
    snprintf(shown, sizeof shown, "%02X", tone[i]);
    Knob knob = KnobOf(tone[i]);
    EXPECT_TRUE(SliderIs(kSliderColumns[i], knob.row, knob.character, shown)) << "byte " << i;
  }
  // 0x19: range 16', pulse, saw, chorus II; 0x0B: MAN, -, ENV, high-pass code 1.
  EXPECT_EQ(ColumnText(10, 7, 14), Readout("1"));
  EXPECT_EQ(ColumnText(11, 7, 14), Readout("6"));
  EXPECT_EQ(ColumnText(21, 7, 14), Readout("PULSE"));
  EXPECT_EQ(ColumnText(23, 7, 14), Readout("SAW"));
  EXPECT_EQ(Text(10, 76, 3), "II ");
  EXPECT_EQ(ColumnText(18, 7, 14), Readout("MAN"));
  EXPECT_EQ(ColumnText(42, 7, 14), Readout("-"));
  EXPECT_EQ(ColumnText(55, 7, 14), Readout("ENV"));
  EXPECT_TRUE(SliderIs(kHighPassColumn, 9, kHigh, "02"));

  EXPECT_EQ(Text(2, 28, 2), "10");
  EXPECT_EQ(Text(2, 38, 3), "On ");
  EXPECT_EQ(Text(2, 48, 3), "C#3");
  EXPECT_EQ(Text(2, 59, 3), "B23");
  EXPECT_EQ(Text(21, 18, 10), "Brass     ");
  EXPECT_EQ(Text(22, 18, 60), "Warm brass" + std::string(50, ' '));
  EXPECT_TRUE(HasColours(22, 18, 77, 14, 6));
  EXPECT_EQ(Text(23, 1, 80), std::string(80, ' '));  // the redraw cleared the message
  EXPECT_TRUE(HasColours(23, 1, 80, kAny, 0));
  EXPECT_EQ(g_thruCalls, std::vector<int>{1});
}

TEST_F(PanelTest, EverySliderByteGivesOneOfSeventeenKnobPositions) {
  DrawPanel();
  for (int value = 0; value <= 127; ++value) {
    ShowParameter(0, static_cast<uint8_t>(value));
    Knob knob = KnobOf(value);
    char shown[3];
    snprintf(shown, sizeof shown, "%02X", value);
    ASSERT_TRUE(SliderIs(2, knob.row, knob.character, shown)) << "value " << value;
  }
}

TEST_F(PanelTest, SliderCases) {
  const struct {
    int value;
    int knobRow;
    uint8_t knob;
    const char* shown;
  } cases[] = {
      {0, 14, '_', "00"},    {3, 14, '_', "03"},    {4, 14, kHigh, "04"},   {11, 14, kHigh, "0B"},
      {12, 13, '_', "0C"},   {123, 7, kHigh, "7B"}, {124, 6, '_', "7C"},    {127, 6, '_', "7F"},
      // Outside the tone data's range: the knob stays at the top of the track.
      {128, 6, '_', "80"},   {200, 6, '_', "C8"},   {255, 6, '_', "FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    DrawPanel();
    ShowParameter(15, static_cast<uint8_t>(c.value));  // SUB, column 25
    EXPECT_TRUE(SliderIs(25, c.knobRow, c.knob, c.shown));
    // Nothing above or below the track changes.
    EXPECT_EQ(pc::ScreenCell(5, 25).character, 'B');
    EXPECT_EQ(pc::ScreenCell(15, 25).character, ' ');
    EXPECT_TRUE(HasColours(15, 25, 25, 15, 0));
    EXPECT_TRUE(HasColours(16, 25, 26, 0, 4));
  }
}

TEST_F(PanelTest, DrawSliderKeepsOddFractionsOnTheTrack) {
  DrawPanel();
  DrawSlider(2, 0x11, -3.0f);
  EXPECT_TRUE(SliderIs(2, 14, '_', "11"));
  DrawSlider(2, 0x22, 7.5f);
  EXPECT_TRUE(SliderIs(2, 6, '_', "22"));
  DrawSlider(2, 0x33, __builtin_nanf(""));
  EXPECT_TRUE(SliderIs(2, 14, '_', "33"));
  // A column whose value would not fit on the row draws nothing.
  const std::string row18 = pc::ScreenRowBytes(18);
  DrawSlider(80, 0x44, 0.5f);
  DrawSlider(0, 0x44, 0.5f);
  EXPECT_EQ(pc::ScreenRowBytes(18), row18);
  EXPECT_EQ(pc::ScreenRowBytes(19), std::string(80, ' '));
}

TEST_F(PanelTest, HighPassCodes) {
  const struct {
    int byte17;
    int knobRow;
    uint8_t knob;
    const char* shown;
  } cases[] = {
      {0x00, 6, '_', "03"}, {0x08, 9, kHigh, "02"}, {0x10, 12, kHigh, "01"}, {0x18, 14, '_', "00"},
      // Bits 0 to 2 do not move the filter.
      {0x1F, 14, '_', "00"},
      // Above 31 (outside the tone data): drawn as the last position.
      {0x20, 14, '_', "00"}, {0xF8, 14, '_', "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte17);
    DrawPanel();
    ShowParameter(17, static_cast<uint8_t>(c.byte17));
    EXPECT_TRUE(SliderIs(kHighPassColumn, c.knobRow, c.knob, c.shown));
    EXPECT_EQ(Text(4, 31, 3), "HPF");
    EXPECT_EQ(pc::ScreenCell(5, kHighPassColumn).character, ' ');
    EXPECT_EQ(pc::ScreenCell(15, kHighPassColumn).character, ' ');
  }
}

TEST_F(PanelTest, Byte16Readouts) {
  const struct {
    int value;
    const char* range;  // columns 10 and 11 on row 10
    const char* pulse;
    const char* saw;
    const char* chorus;  // columns 76 to 78 on row 10
  } cases[] = {
      {0x00, "8 ", "", "", "II "},
      {0x01, "16", "", "", "II "},
      {0x04, "4 ", "", "", "II "},
      {0x05, "16", "", "", "II "},  // bit 0 wins over bit 2
      {0x02, "8 ", "", "", "II "},  // bit 1 is not a range
      {0x08, "8 ", "PULSE", "", "II "},
      {0x10, "8 ", "", "SAW", "II "},
      {0x40, "8 ", "", "", "I  "},
      {0x20, "8 ", "", "", "OFF"},
      {0x60, "8 ", "", "", "OFF"},  // chorus off whatever bit 6 holds
      {0x7F, "16", "PULSE", "SAW", "OFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    DrawPanel();
    ShowParameter(16, static_cast<uint8_t>(c.value));
    EXPECT_EQ(ColumnText(10, 7, 14), Readout(std::string(1, c.range[0])));
    EXPECT_EQ(ColumnText(11, 7, 14), Readout(std::string(1, c.range[1])));
    EXPECT_EQ(ColumnText(21, 7, 14), Readout(c.pulse));
    EXPECT_EQ(ColumnText(23, 7, 14), Readout(c.saw));
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(ColumnText(76 + i, 7, 14), Readout(std::string(1, c.chorus[i])));
    for (int column : {10, 11, 21, 23, 76, 77, 78})
      for (int row = 7; row <= 14; ++row) EXPECT_TRUE(HasColours(row, column, column, 14, 0));
  }
}

TEST_F(PanelTest, Byte17Readouts) {
  const struct {
    int value;
    const char* mode;
    const char* polarity;
    const char* vca;
  } cases[] = {
      {0x00, "LFO", "+", "ENV"}, {0x01, "MAN", "+", "ENV"},  {0x02, "LFO", "-", "ENV"},
      {0x04, "LFO", "+", "GATE"}, {0x07, "MAN", "-", "GATE"}, {0xFF, "MAN", "-", "GATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    DrawPanel();
    ShowParameter(17, static_cast<uint8_t>(c.value));
    EXPECT_EQ(ColumnText(18, 7, 14), Readout(c.mode));
    EXPECT_EQ(ColumnText(42, 7, 14), Readout(c.polarity));
    EXPECT_EQ(ColumnText(55, 7, 14), Readout(c.vca));
  }
}

TEST_F(PanelTest, FieldValues) {
  const struct {
    int entry;
    int value;
    int column;
    const char* text;
  } cases[] = {
      {0, 0, 28, " 1"},   {0, 4, 28, " 5"},   {0, 15, 28, "16"},  {1, 0, 38, "Off"},
      {1, 1, 38, "On "},  {1, -7, 38, "On "}, {2, 0, 48, "C-2 "}, {2, 60, 48, "C3 "},
      {2, 61, 48, "C#3"}, {2, 127, 48, "G8 "}, {2, 24, 48, "C0 "}, {2, 108, 48, "C7 "},
      {3, 5, 59, "A16"},  {3, 0x140, 59, "B11"},  // the low byte is the patch number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entry << " " << c.value);
    DrawPanel();
    ShowField(c.entry, c.value);
    const int length = static_cast<int>(strlen(c.text));
    EXPECT_EQ(Text(2, c.column, length), c.text);
    EXPECT_TRUE(HasColours(2, c.column, c.column + length - 1, 14, 1));
  }
  // Entries without a value drawn here change nothing.
  DrawPanel();
  const std::string row21 = pc::ScreenRowBytes(21);
  ShowField(4, 1);
  ShowField(16, 1);
  ShowField(-1, 1);
  EXPECT_EQ(pc::ScreenRowBytes(21), row21);
}

TEST_F(PanelTest, PatchNumbers) {
  const struct {
    int value;
    const char* text;
  } cases[] = {{0, "A11"}, {7, "A18"}, {8, "A21"},  {63, "A88"},  {64, "B11"},
               {127, "B88"}, {128, " --"}, {200, " --"}, {255, " --"}};
  for (const auto& c : cases) {
    char text[8] = "xxxxxxx";
    FormatPatchNumber(static_cast<uint8_t>(c.value), text);
    EXPECT_STREQ(text, c.text) << c.value;
  }
}

TEST_F(PanelTest, PatchFieldFollowsTheToneMessage) {
  const std::array<uint8_t, 18> tone{};
  const struct {
    uint8_t type;
    uint8_t patch;
    const char* text;
  } cases[] = {
      {0x30, 8, "A21"},
      {0x31, 8, " --"},   // this message type carries no patch number
      {0x31, 0, " --"},
      {0x32, 5, "A16"},   // after a parameter change the number is the parameter's
      {0x30, 130, " --"},
  };
  for (const auto& c : cases) {
    DrawPanel();
    ShowTone(c.type, 3, c.patch, tone.data());
    EXPECT_EQ(Text(2, 59, 3), c.text) << int(c.type) << " " << int(c.patch);
    EXPECT_EQ(Text(2, 28, 2), " 4");
  }
}

// Every cell that looks different between two screens, as "row,column" (the
// text colour of a blank does not show).
bool LooksAlike(const pc::Cell& a, const pc::Cell& b) {
  return a.character == b.character && a.background == b.background &&
         (a.character == ' ' || a.colour == b.colour);
}
std::vector<std::string> Differences(const pc::ScreenState& before) {
  std::vector<std::string> out;
  const pc::ScreenState& now = pc::Screen();
  for (int r = 0; r < pc::kScreenRows; ++r)
    for (int c = 0; c < pc::kScreenColumns; ++c)
      if (!LooksAlike(now.cells[r][c], before.cells[r][c]))
        out.push_back(std::to_string(r + 1) + "," + std::to_string(c + 1));
  return out;
}

TEST_F(PanelTest, ParameterChangesRedrawOneControlAndMarkModified) {
  ShowRecord({});
  const pc::ScreenState unmarked = pc::Screen();

  ShowParameter(16, 0x2C);  // 4', pulse, chorus off
  for (const std::string& cell : Differences(unmarked)) {
    int row = std::stoi(cell);
    int column = std::stoi(cell.substr(cell.find(',') + 1));
    bool readout = row >= 7 && row <= 14 &&
                   (column == 10 || column == 11 || column == 21 || column == 23 || column >= 76);
    bool modified = row == 2 && column >= 62 && column <= 71;
    EXPECT_TRUE(readout || modified) << cell;
  }
  EXPECT_EQ(Text(2, 62, 10), "(Modified)");
  EXPECT_TRUE(HasColours(2, 62, 71, 14, 4));
  EXPECT_EQ(Text(10, 10, 2), "4 ");
  EXPECT_EQ(Text(10, 76, 3), "OFF");

  ShowTone(0x30, 0, 0, std::array<uint8_t, 18>{}.data());
  EXPECT_TRUE(Differences(unmarked).empty());  // the whole tone again: the mark is gone
  EXPECT_TRUE(HasColours(2, 62, 71, kAny, 0));

  for (int parameter : {18, 200, -1}) {
    SCOPED_TRACE(parameter);
    ShowTone(0x30, 0, 0, std::array<uint8_t, 18>{}.data());
    ShowParameter(parameter, 0x7F);
    std::vector<std::string> changed = Differences(unmarked);
    EXPECT_EQ(changed.size(), 10u);
    for (const std::string& cell : changed) EXPECT_EQ(cell.substr(0, 2), "2,") << cell;
    EXPECT_EQ(Text(2, 62, 10), "(Modified)");
  }
}

TEST_F(PanelTest, RecordWithoutTerminatorsIsCutAtItsFields) {
  uint8_t record[90];
  memset(record, 'x', sizeof record);
  memset(record, 0, 18);
  PanelSettings settings;  // no thru operation: the field is simply left alone
  ShowPatchRecord(record, settings);
  EXPECT_EQ(Text(21, 18, 11), std::string(11, 'x'));
  EXPECT_EQ(Text(22, 18, 61), std::string(61, 'x'));
  EXPECT_EQ(Text(2, 38, 3), "   ");
  EXPECT_EQ(Text(2, 48, 3), "C3 ");
}

}  // namespace

}  // namespace screen
