// Every byte the patch messages take from MIDI IN and put on MIDI OUT,
// through the driver and the emulated interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "midi/juno.h"
#include "midi/juno_test_support.h"
#include "midi/session_state.h"
#include "midi/test_machine.h"

namespace midi {

namespace {

using namespace juno_test;

using testing_machine::ChannelMessages;
using testing_machine::MachineTest;

// The keyboard test that ReceiveSysEx makes once per pass is where the tests
// play the instrument: it runs after the exclusive-to-host command has been
// acknowledged, on the program thread.
struct Script {
  dev::MemoryConnection* cable = nullptr;
  std::vector<uint8_t> send;    // put on MIDI IN at the first keyboard test
  const uint8_t* buffer = nullptr;
  int keyWhenStored = -1;       // say "key" once the buffer holds 0xF7 here
  int keyAtPass = -1;           // say "key" from this pass on
  int passes = 0;
};
Script g_script;

bool ScriptedKeyTest() {
  int pass = g_script.passes++;
  if (pass == 0 && !g_script.send.empty()) g_script.cable->Inject(g_script.send);
  if (g_script.keyAtPass >= 0 && pass >= g_script.keyAtPass) return true;
  if (g_script.keyWhenStored >= 0 && g_script.buffer[g_script.keyWhenStored] == 0xF7) return true;
  return false;
}

class JunoWireTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    g_panel = PanelCalls{};
    g_script = Script{};
    g_script.cable = cable_;
    g_script.buffer = buffer_;
    display_ = RecordingDisplay();
    display_.keyWaiting = ScriptedKeyTest;
    SetJunoDisplay(display_);
    std::memset(buffer_, 0, sizeof buffer_);
    std::memset(guard_, 0xA5, sizeof guard_);
  }

  // Whether the interface passes System Exclusive messages to the program
  // now: a dump put on MIDI IN is in the receive queue by the time the
  // acknowledge of a later command has come back, or never.
  bool ExclusivePassing() {
    MpuSetReceiveMode(0);
    cable_->Inject(Dump(0x30, 0, 1));
    MpuSendCommand(0x88);  // any command: its acknowledge follows the dump
    bool passing = MpuReceiveReady() != 0;
    MpuSetReceiveMode(0);
    return passing;
  }

  JunoDisplay display_;
  uint8_t buffer_[kReceiveBufferSize];
  uint8_t guard_[64];  // directly after the buffer: must stay untouched
};

TEST_F(JunoWireTest, DumpFromTheInstrumentIsReceivedAndDecoded) {
  for (uint8_t type : {0x30, 0x31}) {
    SCOPED_TRACE(type);
    g_script.passes = 0;
    g_script.send = Dump(type, 0x00, 0x25);
    ASSERT_EQ(ReceiveSysEx(buffer_), 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer_, buffer_ + 24), g_script.send);
    PatchData patch = {};
    sessionState.patchValid = 0;
    DecodeToneMessage(buffer_, patch);
    EXPECT_EQ(sessionState.messageType, type);
    EXPECT_EQ(sessionState.channel, 0);
    EXPECT_EQ(sessionState.patchNumber, 0x25);
    EXPECT_EQ(sessionState.patchValid, 1);
    EXPECT_EQ(std::vector<uint8_t>(patch, patch + 18), ToneBytes());
    ASSERT_FALSE(g_panel.tones.empty());
    EXPECT_EQ(g_panel.tones.back().type, type);
  }
  EXPECT_FALSE(ExclusivePassing());  // switched off again
}

// MIDI lets real-time bytes stand anywhere, inside a dump too (a clock from
// a sequencer merged into the instrument's cable): the dump is still its
// tone, whether the interface passes it (intelligent mode) or the driver
// stores every byte as it came (UART mode, raw) or filters (UART mode).
TEST_F(JunoWireTest, RealTimeBytesInsideADumpLeaveItsTone) {
  struct Case {
    const char* mode;
    bool uart;
    uint16_t receive;
  };
  const Case cases[] = {
      {"intelligent", false, 0}, {"UART, raw", true, ReceiveUartRaw}, {"UART, filtered", true, 0}};
  const std::vector<uint8_t> dump = Dump(0x30, 0x00, 0x25);
  std::vector<uint8_t> wire = {0xF8};
  for (size_t i = 0; i < dump.size(); ++i) {
    wire.push_back(dump[i]);
    if (i == 2) wire.insert(wire.end(), {0xF8, 0xFE});
    if (i == 12) wire.push_back(0xFA);
    if (i == 22) wire.push_back(0xF8);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.uart) MpuSendCommand(0x3F);
    MpuSetReceiveMode(c.receive);
    g_panel = PanelCalls{};
    g_script.passes = 0;
    g_script.send = wire;
    g_script.keyAtPass = 2000;  // nothing else comes: the test ends, not hangs
    ASSERT_EQ(ReceiveSysEx(buffer_), 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer_, buffer_ + dump.size()), dump);
    PatchData patch = {};
    EXPECT_EQ(DecodeToneMessage(buffer_, patch), 0x30);
    EXPECT_EQ(std::vector<uint8_t>(patch, patch + 18), ToneBytes());
    if (c.uart) MpuSendCommand(0xFF);
    MpuSetReceiveMode(0);
  }
}

// A dump that comes while the program is busy with the message before it
// (storing it) is kept when the passing is held, and lost when it is not.
TEST_F(JunoWireTest, AHeldPassingKeepsADumpThatComesBetweenTwoReceives) {
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held" : "not held");
    HoldExclusiveToHost(hold);
    g_script = Script{};
    g_script.cable = cable_;
    g_script.buffer = buffer_;
    g_script.send = {0xF0, 0x41, 0x32, 0x00, 0x03, 0x40, 0xF7};
    ASSERT_EQ(ReceiveSysEx(buffer_), 1);
    cable_->Inject(Dump(0x30, 0x00, 0x07));
    MpuSendCommand(0x88);  // its acknowledge follows the dump
    g_script = Script{};
    g_script.cable = cable_;
    g_script.buffer = buffer_;
    g_script.keyAtPass = 40;  // a key once the dump (a byte a pass) could have come
    std::memset(buffer_, 0, sizeof buffer_);
    int got = ReceiveSysEx(buffer_);
    EXPECT_EQ(got, hold ? 1 : 0);
    if (hold) {
      EXPECT_EQ(std::vector<uint8_t>(buffer_, buffer_ + 24), Dump(0x30, 0x00, 0x07));
    }
    HoldExclusiveToHost(false);
    EXPECT_FALSE(ExclusivePassing());  // off again when let go
  }
}

TEST_F(JunoWireTest, ParameterChangeAndForeignMessagesFromTheInstrument) {
  PatchData patch;
  std::memset(patch, 0x55, sizeof patch);
  g_script.send = {0xF0, 0x41, 0x32, 0x03, 0x05, 0x40, 0xF7};
  ASSERT_EQ(ReceiveSysEx(buffer_), 1);
  DecodeToneMessage(buffer_, patch);
  EXPECT_EQ(sessionState.channel, 3);
  EXPECT_EQ(sessionState.messageType, 0x32);
  EXPECT_EQ(sessionState.patchNumber, 5);
  EXPECT_EQ(patch[5], 0x40);
  EXPECT_EQ(sessionState.patchValid, 0);
  ASSERT_EQ(g_panel.parameters.size(), 1u);

  SessionState before = sessionState;
  g_script.passes = 0;
  g_script.send = {0xF0, 0x43, 0x10, 0x01, 0x02, 0x03, 0xF7};
  ASSERT_EQ(ReceiveSysEx(buffer_), 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer_, buffer_ + 7), g_script.send);
  DecodeToneMessage(buffer_, patch);
  EXPECT_EQ(std::memcmp(&before, &sessionState, sizeof before), 0);
  EXPECT_EQ(patch[5], 0x40);
  EXPECT_EQ(g_panel.parameters.size(), 1u);
  EXPECT_TRUE(g_panel.tones.empty());
}

TEST_F(JunoWireTest, OverlongMessageIsCutAtTheEndOfTheBuffer) {
  std::vector<uint8_t> message = {0xF0, 0x41};
  for (int i = 0; i < 700; ++i) message.push_back(static_cast<uint8_t>(i % 128));
  message.push_back(0xF7);
  g_script.send = message;
  ASSERT_EQ(ReceiveSysEx(buffer_), 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer_, buffer_ + 511),
            std::vector<uint8_t>(message.begin(), message.begin() + 511));
  EXPECT_EQ(buffer_[511], 0xF7);
  for (uint8_t g : guard_) ASSERT_EQ(g, 0xA5);
  // The whole message was taken: the next one starts the next buffer.
  g_script.passes = 0;
  g_script.send = Dump(0x30, 1, 2);
  ASSERT_EQ(ReceiveSysEx(buffer_), 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer_, buffer_ + 24), g_script.send);
}

TEST_F(JunoWireTest, WaitingKeyEndsTheWaitAndStaysWaiting) {
  SetJunoDisplay(RecordingDisplay());  // the console's own keyboard test
  pc::FeedKeys("s");
  EXPECT_EQ(ReceiveSysEx(buffer_), 0);
  EXPECT_TRUE(pc::KeyWaiting());
  EXPECT_EQ(pc::ReadKey(), 's');
  EXPECT_FALSE(ExclusivePassing());
}

TEST_F(JunoWireTest, KeyWinsOverAMessageThatCompletesInTheSamePass) {
  g_script.send = Dump(0x30, 0, 0x25);
  g_script.keyWhenStored = 23;
  EXPECT_EQ(ReceiveSysEx(buffer_), 0);
  EXPECT_EQ(buffer_[23], 0xF7);
}

TEST_F(JunoWireTest, KeyDuringAMessageLeavesItsRestForTheNextWait) {
  // Passing is on while the key is noticed: the message reaches the queue.
  g_script.send = Dump(0x30, 0, 0x25);
  g_script.keyAtPass = 0;
  EXPECT_EQ(ReceiveSysEx(buffer_), 0);
  g_script = Script{};
  g_script.cable = cable_;
  ASSERT_EQ(ReceiveSysEx(buffer_), 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer_, buffer_ + 24), Dump(0x30, 0, 0x25));
}

TEST_F(JunoWireTest, AuditionNoteOnAndOff) {
  sessionState.channel = 9;
  ToggleNote();
  EXPECT_EQ(sessionState.noteSounding, 1);
  ToggleNote();
  EXPECT_EQ(sessionState.noteSounding, 0);
  EXPECT_EQ(SentAtLeast(6), (std::vector<uint8_t>{0x99, 0x3C, 0x40, 0x89, 0x3C, 0x40}));
}

TEST_F(JunoWireTest, NextNoteWrapsAndHandsTheSoundingNoteOver) {
  sessionState.auditionNote = 108;
  sessionState.channel = 2;
  ToggleNote();
  NextNote();
  EXPECT_EQ(sessionState.auditionNote, 24);
  EXPECT_EQ(sessionState.noteSounding, 1);
  EXPECT_EQ(ChannelMessages(SentAtLeast(9)),
            (std::vector<std::vector<uint8_t>>{
                {0x92, 108, 0x40}, {0x82, 108, 0x40}, {0x92, 24, 0x40}}));
  ASSERT_EQ(g_panel.fields.size(), 1u);
  EXPECT_EQ(g_panel.fields[0], std::make_pair(2, 24));

  // Silent: only the field changes.
  cable_->ClearSent();
  ToggleNote();  // off
  NextNote();
  EXPECT_EQ(sessionState.auditionNote, 25);
  EXPECT_EQ(sessionState.noteSounding, 0);
  ToggleNote();  // marks the end of what NextNote sent
  EXPECT_EQ(ChannelMessages(SentAtLeast(6)),
            (std::vector<std::vector<uint8_t>>{{0x82, 24, 0x40}, {0x92, 25, 0x40}}));
}

TEST_F(JunoWireTest, SendPatchIsAlwaysADumpOfPatchZero) {
  sessionState.channel = 5;
  sessionState.messageType = 0x32;
  sessionState.patchNumber = 0x11;
  auto tone = ToneBytes();
  SendPatch(tone.data());
  std::vector<uint8_t> expected = {0xF0, 0x41, 0x30, 0x05, 0x00};
  expected.insert(expected.end(), tone.begin(), tone.end());
  expected.push_back(0xF7);
  EXPECT_EQ(SentAtLeast(24), expected);
}

TEST_F(JunoWireTest, ParametersGoAsTheInstrumentsOwnMessageAndTheGapSpacesEveryMessage) {
  sessionState.channel = 5;
  SendParameter(3, 0x41);
  SendParameter(16, 0x31);
  EXPECT_EQ(SentAtLeast(14), (std::vector<uint8_t>{0xF0, 0x41, 0x32, 0x05, 0x03, 0x41, 0xF7, 0xF0, 0x41,
                                                   0x32, 0x05, 0x10, 0x31, 0xF7}));
  // With a gap, the next message waits for it after the last one (the
  // sleep makes this a bound that holds on any machine).
  SetSysExGap(120);
  auto tone = ToneBytes();
  SendPatch(tone.data());
  auto first = SysExClock::now();
  SendParameter(0, 0x10);
  EXPECT_GE(SysExClock::now() - first, std::chrono::milliseconds(120));
  EXPECT_EQ(SysExGap(), 120);
  SetSysExGap(0);
  EXPECT_EQ(SentAtLeast(14 + 24 + 7).size(), 14u + 24 + 7);
}

TEST_F(JunoWireTest, JumbleSendsAndShowsTheRandomTone) {
  sessionState.messageType = 0x31;
  sessionState.patchNumber = 0x07;
  PatchData patch = {};
  SeedRandom(99);
  JumblePatch(patch);
  PatchData expected;
  SeedRandom(99);
  JumbleToneBytes(expected);
  EXPECT_EQ(std::vector<uint8_t>(patch, patch + 18), std::vector<uint8_t>(expected, expected + 18));
  auto sent = SentAtLeast(24);
  ASSERT_EQ(sent.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 5, sent.begin() + 23),
            std::vector<uint8_t>(patch, patch + 18));
  ASSERT_EQ(g_panel.tones.size(), 1u);
  EXPECT_EQ(g_panel.tones[0].type, 0x31);
  EXPECT_EQ(g_panel.tones[0].patchNumber, 0x07);
  EXPECT_EQ(g_panel.messages, std::vector<std::string>{"Randomised Patch"});
}

TEST_F(JunoWireTest, ThruSwitchesTheInterfaceAndTheField) {
  for (int on : {1, 0, 1}) {
    SCOPED_TRACE(on);
    cable_->ClearSent();
    SetThru(on);
    cable_->Inject({0x91, 0x40, 0x7F});
    sessionState.channel = 0;
    ToggleNote();  // comes out after anything passed through
    auto sent = ChannelMessages(SentAtLeast(on ? 6 : 3));
    std::vector<std::vector<uint8_t>> expected;
    if (on) expected.push_back({0x91, 0x40, 0x7F});
    expected.push_back({static_cast<uint8_t>(sessionState.noteSounding ? 0x90 : 0x80), 60, 0x40});
    EXPECT_EQ(sent, expected);
    ASSERT_FALSE(g_panel.fields.empty());
    EXPECT_EQ(g_panel.fields.back(), std::make_pair(1, on));
  }
}

}  // namespace

}  // namespace midi
