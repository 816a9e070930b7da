#include "devices/mpu401/mpu401.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "devices/mpu401/mpu401_test_support.h"

namespace dev::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

class Mpu401Test : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetInterruptController(false);
    Host::Get().Clear();
  }
  void TearDown() override {
    mpu_.reset();
    pc::ResetInterruptController(false);
  }

  // Puts the interface on the bus with the host's routine on its line.
  void Install(Mpu401Options options = {}) {
    auto cable = std::make_unique<TestCable>();
    cable_ = cable.get();
    std::string error;
    mpu_ = InstallMpu401(options, std::move(cable), &error);
    ASSERT_NE(mpu_, nullptr) << error;
    if (options.irq == 2) HookIrq(2, HostRoutine<kData, 2>);
    if (options.irq == 5) HookIrq(5, HostRoutine<kData, 5>);
  }

  // Sends a command and waits until the host has read `answer` more bytes.
  Bytes Command(uint8_t command, size_t answer = 1) {
    size_t before = host().Bytes().size();
    WriteCommand(kData, command);
    EXPECT_TRUE(host().WaitCount(before + answer)) << "command " << int(command);
    Bytes all = host().Bytes();
    return Bytes(all.begin() + before, all.end());
  }

  Host& host() { return Host::Get(); }

  std::unique_ptr<Mpu401> mpu_;
  TestCable* cable_ = nullptr;
};

// ---- Commands and acknowledges ------------------------------------------------

TEST_F(Mpu401Test, ResetAndCommandsAreAcknowledgedThroughTheInterrupt) {
  Install();
  EXPECT_THAT(Command(0xFF), ElementsAre(0xFE));
  EXPECT_THAT(Command(0x84), ElementsAre(0xFE));  // metronome off
  EXPECT_THAT(Command(0x90), ElementsAre(0xFE));  // real-time affection off
  EXPECT_THAT(Command(0x8E), ElementsAre(0xFE));  // not modelled: acknowledged all the same
  EXPECT_GE(host().Interrupts(2), 1);
  EXPECT_EQ(pc::InPort(kStatus), 0x80);  // all read, ready
}

TEST_F(Mpu401Test, RequestsAnswerWithAcknowledgeThenOneDataByte) {
  Install();
  struct Case {
    uint8_t command;
    uint8_t answer;
  };
  for (Case c : {Case{0xAC, Mpu401::kVersion}, Case{0xAD, Mpu401::kRevision}, Case{0xAF, 100},
                 Case{0xAB, 0}}) {
    EXPECT_THAT(Command(c.command, 2), ElementsAre(0xFE, c.answer)) << int(c.command);
  }
}

TEST_F(Mpu401Test, IrqTwoReachesTheHostThroughTheSecondController) {
  pc::ResetInterruptController(true);
  mpu_ = InstallMpu401({}, std::make_unique<TestCable>());
  ASSERT_NE(mpu_, nullptr);
  // Bus IRQ 2 arrives as IRQ 9: vector 10 still, mask bit 0x02 at 0xA1.
  pc::SetVector(10, HostRoutine<kData, 2>);
  pc::OutPort(0xA1, uint8_t(pc::InPort(0xA1) & ~0x02));
  EXPECT_THAT(Command(0xFF), ElementsAre(0xFE));
  EXPECT_EQ(host().Interrupts(2), 1);
}

TEST_F(Mpu401Test, StatusShowsWaitingBytesAndLineFollowsThem) {
  Mpu401Options options;
  auto cable = std::make_unique<TestCable>();
  mpu_ = InstallMpu401(options, std::move(cable));
  ASSERT_NE(mpu_, nullptr);
  // Nobody handles the line: the host polls, as the driver does before it hooks a vector.
  EXPECT_EQ(pc::InPort(kStatus), 0x80);
  pc::OutPort(kStatus, 0xAC);
  EXPECT_EQ(pc::InPort(kStatus), 0x00);  // a byte to read, ready for one
  EXPECT_EQ(pc::InPort(kData), 0xFE);
  EXPECT_EQ(pc::InPort(kStatus), 0x00);
  EXPECT_EQ(pc::InPort(kData), Mpu401::kVersion);
  EXPECT_EQ(pc::InPort(kStatus), 0x80);
}

TEST_F(Mpu401Test, BusyWhileMidiOutIsFullAndReadyAgainWhenItDrains) {
  Install();
  cable_->Hold();  // the wire stops: nothing leaves the buffer
  EXPECT_THAT(Command(0xDF), ElementsAre(0xFE));
  Bytes message = {0xF0};
  for (int i = 0; i < 60; ++i) message.push_back(uint8_t(i));
  message.push_back(0xF7);
  size_t written = 0;
  auto fill = [&] {
    while ((pc::InPort(kStatus) & 0x40) == 0) pc::OutPort(kData, message[written++]);
  };
  fill();
  // The sender takes one byte to the held wire, whenever its thread runs:
  // once it has, the buffer is filled up again and stays full.
  ASSERT_TRUE(WaitUntil([&] { return cable_->SenderHeld(); }));
  fill();
  // The buffer holds what the wire has not taken (one byte is on its way).
  EXPECT_GE(written, Mpu401::kOutBufferSize);
  EXPECT_LE(written, Mpu401::kOutBufferSize + 1);
  EXPECT_EQ(pc::InPort(kStatus), 0xC0);  // cannot take a byte, nothing to read
  cable_->Release();
  while (written < message.size()) WriteData(kData, message[written++]);
  EXPECT_THAT(cable_->WaitOut(message.size()), ElementsAreArray(message));
  EXPECT_TRUE(WaitUntil([] { return pc::InPort(kStatus) == 0x80; }));
}

// ---- System Exclusive to the host ------------------------------------------------

TEST_F(Mpu401Test, ExclusiveToHostPassesMessagesWithTheSystemMark) {
  Install();
  Command(0x97);
  cable_->Inject({0xF0, 0x41, 0x30, 0x00});
  // Bytes reach the host as they arrive, before the message is complete.
  ASSERT_TRUE(host().WaitCount(1 + 5));
  cable_->Inject({0x01, 0x7F, 0xF7});
  ASSERT_TRUE(host().WaitCount(1 + 8));
  EXPECT_THAT(host().Bytes(), ElementsAre(0xFE, 0xFF, 0xF0, 0x41, 0x30, 0x00, 0x01, 0x7F, 0xF7));
}

TEST_F(Mpu401Test, ExclusiveCutShortByAStatusByteEndsWithF7) {
  Install();
  Command(0x97);
  cable_->Inject({0xF0, 0x41, 0x30, 0xF8, 0x31, 0x90, 0x3C, 0x40});  // clock inside is ignored
  ASSERT_TRUE(host().WaitCount(1 + 6));
  EXPECT_THAT(host().Bytes(), ElementsAre(0xFE, 0xFF, 0xF0, 0x41, 0x30, 0x31, 0xF7));
}

TEST_F(Mpu401Test, ExclusiveWhoseBytesStopComingIsEndedAfterASilence) {
  // A pulled cable must not leave the host waiting for the end of a message.
  Install();
  Command(0x97);
  cable_->Inject({0xF0, 0x41, 0x30, 0x00});
  ASSERT_TRUE(host().WaitCount(1 + 6));
  EXPECT_THAT(host().Bytes(), ElementsAre(0xFE, 0xFF, 0xF0, 0x41, 0x30, 0x00, 0xF7));
  // The interface goes on as before.
  cable_->Inject({0xF0, 0x41, 0xF7});
  ASSERT_TRUE(host().WaitCount(1 + 6 + 4));
}

TEST_F(Mpu401Test, AcknowledgeOfACommandInMidMessageFollowsTheMessage) {
  // The host ends a message at its first byte of 0x80 or more: an
  // acknowledge in its middle would be taken as its end and lost to the
  // command that waits for it, and the rest would read as recorded data.
  Install();
  Command(0x97);
  cable_->Inject({0xF0, 0x41, 0x32, 0x00});
  ASSERT_TRUE(host().WaitCount(1 + 5));
  WriteCommand(kData, 0x96);  // a key stops the receive while the message comes in
  WriteCommand(kData, 0xAC);
  cable_->Inject({0x05, 0x40, 0xF7});
  ASSERT_TRUE(host().WaitCount(1 + 5 + 3 + 3));
  EXPECT_THAT(host().Bytes(), ElementsAre(0xFE, 0xFF, 0xF0, 0x41, 0x32, 0x00, 0x05, 0x40, 0xF7, 0xFE,
                                          0xFE, Mpu401::kVersion));
  // A message that stalls still lets the held bytes through once it is ended.
  host().Clear();
  Command(0x97);
  cable_->Inject({0xF0, 0x41});
  ASSERT_TRUE(host().WaitCount(1 + 3));
  WriteCommand(kData, 0x96);
  ASSERT_TRUE(host().WaitCount(1 + 3 + 2));
  EXPECT_THAT(host().Bytes(), ElementsAre(0xFE, 0xFF, 0xF0, 0x41, 0xF7, 0xFE));
}

TEST_F(Mpu401Test, ExclusiveIsLostWhileExclusiveToHostIsOff) {
  Install();
  Command(0x97);
  Command(0x96);
  cable_->Inject({0xF0, 0x41, 0x30, 0x00, 0xF7});
  // Whatever came of the message would be read before the answer to this request.
  EXPECT_THAT(Command(0xAC, 2), ElementsAre(0xFE, Mpu401::kVersion));
  EXPECT_THAT(host().Bytes(), ElementsAre(0xFE, 0xFE, 0xFE, Mpu401::kVersion));
  // Off again after a reset.
  Command(0x97);
  Command(0xFF);
  cable_->Inject({0xF0, 0x41, 0xF7});
  EXPECT_THAT(Command(0xAC, 2), ElementsAre(0xFE, Mpu401::kVersion));
}

// ---- MIDI OUT ----------------------------------------------------------------

TEST_F(Mpu401Test, WantToSendDataTakesOneChannelMessageWithRunningStatus) {
  Install();
  auto send = [&](uint8_t command, Bytes data) {
    Command(command);
    for (uint8_t b : data) WriteData(kData, b);
  };
  send(0xD0, {0x90, 0x3C, 0x40});
  send(0xD0, {0x3E, 0x40});        // running status of track 1
  send(0xD0, {0xC1, 0x05});        // one data byte
  send(0xD0, {0x06});
  send(0xD1, {0xE2, 0x00, 0x40});  // another track keeps its own status
  send(0xD0, {0x07});
  Bytes expected = {0x90, 0x3C, 0x40, 0x90, 0x3E, 0x40, 0xC1, 0x05, 0xC1, 0x06, 0xE2, 0x00, 0x40, 0xC1, 0x07};
  EXPECT_THAT(cable_->WaitOut(expected.size()), ElementsAreArray(expected));
}

TEST_F(Mpu401Test, WantToSendSystemMessageSendsExclusiveUpToF7) {
  Install();
  Command(0xDF);
  Bytes dump = {0xF0, 0x41, 0x31, 0x00, 0x05, 0x10, 0x20, 0x7F, 0xF7};
  for (uint8_t b : dump) WriteData(kData, b);
  WriteData(kData, 0x12);  // after the end: nobody asked for it
  Command(0xD0);
  for (uint8_t b : {0x80, 0x3C, 0x00}) WriteData(kData, b);
  Bytes expected = dump;
  expected.insert(expected.end(), {0x80, 0x3C, 0x00});
  EXPECT_THAT(cable_->WaitOut(expected.size()), ElementsAreArray(expected));
}

TEST_F(Mpu401Test, MidiOutIsPacedAtTheWireRate) {
  Install();
  Command(0xDF);
  Bytes message = {0xF0};
  for (int i = 0; i < 40; ++i) message.push_back(uint8_t(i));
  message.push_back(0xF7);
  for (uint8_t b : message) WriteData(kData, b);
  ASSERT_EQ(cable_->WaitOut(message.size()).size(), message.size());
  auto times = cable_->Times();
  for (size_t i = 1; i < times.size(); ++i) {
    // 10 bits at 31250 baud; a little slack for the clock's granularity.
    EXPECT_GE(times[i] - times[i - 1], std::chrono::microseconds(300)) << "byte " << i;
  }
}

TEST_F(Mpu401Test, ThruEchoesChannelMessagesWhileOn) {
  Install();
  cable_->Inject({0x90, 0x3C, 0x40, 0x3C, 0x00});  // on after reset; running status in
  EXPECT_THAT(cable_->WaitOut(6), ElementsAre(0x90, 0x3C, 0x40, 0x90, 0x3C, 0x00));
  Command(0x88);
  cable_->Inject({0x90, 0x40, 0x40, 0xF0, 0x41, 0xF7});
  Command(0x89);
  cable_->Inject({0xB0, 0x07, 0x64});
  EXPECT_THAT(cable_->WaitOut(9), ElementsAre(0x90, 0x3C, 0x40, 0x90, 0x3C, 0x00, 0xB0, 0x07, 0x64));
}

// ---- Recording ----------------------------------------------------------------

// The host's view of recording data: one token per event ("90 3C 40", "~3C 00"
// for an event under running status, "F8", "F9", "FC"), acknowledges left out,
// and the clocks at which each measure ended.
struct Recording {
  std::vector<std::string> tokens;
  std::vector<uint32_t> measure_ends;
  bool timing_ok = true;  // every timing byte below 0xF0
  bool complete = true;   // no event cut off at the end
};

Recording ParseRecording(const Bytes& bytes) {
  Recording r;
  uint8_t running = 0;
  uint32_t clocks = 0;
  char hex[8];
  size_t i = 0;
  auto next = [&](uint8_t* b) {
    if (i >= bytes.size()) return r.complete = false;
    *b = bytes[i++];
    return true;
  };
  while (i < bytes.size()) {
    uint8_t b = bytes[i++];
    if (b == 0xFE) continue;
    if (b == 0xF8) {
      clocks += 240;
      r.tokens.push_back("F8");
      continue;
    }
    if (b > 0xEF) {
      r.timing_ok = false;
      continue;
    }
    clocks += b;
    uint8_t y;
    if (!next(&y)) break;
    if (y == 0xF9) {
      r.tokens.push_back("F9");
      r.measure_ends.push_back(clocks);
      continue;
    }
    if (y == 0xFC) {
      r.tokens.push_back("FC");
      continue;
    }
    std::string token;
    int data = 0;
    if (y >= 0x80) {
      running = y;
      std::snprintf(hex, sizeof hex, "%02X", y);
      token = hex;
      data = (y >= 0xC0 && y <= 0xDF) ? 1 : 2;
    } else {
      std::snprintf(hex, sizeof hex, "~%02X", y);
      token = hex;
      data = (running >= 0xC0 && running <= 0xDF) ? 0 : 1;
    }
    for (int k = 0; k < data; ++k) {
      uint8_t d;
      if (!next(&d)) break;
      std::snprintf(hex, sizeof hex, " %02X", d);
      token += hex;
    }
    r.tokens.push_back(token);
  }
  return r;
}

std::vector<std::string> Messages(const Recording& r) {
  std::vector<std::string> m;
  for (const auto& t : r.tokens) {
    if (t != "F8" && t != "F9" && t != "FC") m.push_back(t);
  }
  return m;
}

TEST_F(Mpu401Test, RecordingStampsEventsAndMarksOverflowsMeasuresAndTheEnd) {
  Install();
  Command(0x88);  // thru off: MIDI OUT carries only start and stop
  Command(0xE6);  // three beats to the measure: 360 clocks
  WriteData(kData, 3);
  Command(0x84);
  Command(0x90);
  Command(0x22);
  EXPECT_THAT(cable_->WaitOut(1), ElementsAre(0xFA));
  cable_->Inject({0x90, 0x3C, 0x40, 0x3C, 0x00});  // running status in
  cable_->Inject({0x90, 0x3E, 0x40});              // same status: left out in the record
  cable_->Inject({0xFE, 0xF8, 0xC1, 0x05});        // real-time bytes are not recorded
  const std::vector<std::string> played = {"90 3C 40", "~3C 00", "~3E 40", "C1 05"};
  // Quiet until an overflow and a measure end have come after the notes.
  ASSERT_TRUE(host().WaitBytes([&](const Bytes& b) {
    Recording r = ParseRecording(b);
    auto last = std::find(r.tokens.begin(), r.tokens.end(), "C1 05");
    return last != r.tokens.end() && std::find(last, r.tokens.end(), "F8") != r.tokens.end() &&
           std::find(last, r.tokens.end(), "F9") != r.tokens.end();
  }));
  cable_->Inject({0x80, 0x3E, 0x00});
  Command(0x15);
  ASSERT_TRUE(host().WaitBytes([](const Bytes& b) {
    Recording r = ParseRecording(b);
    return r.complete && !r.tokens.empty() && r.tokens.back() == "FC";
  }));
  EXPECT_THAT(cable_->WaitOut(2), ElementsAre(0xFA, 0xFC));

  Recording r = ParseRecording(host().Bytes());
  EXPECT_TRUE(r.timing_ok);
  std::vector<std::string> all = played;
  all.push_back("80 3E 00");
  EXPECT_THAT(Messages(r), ElementsAreArray(all));
  ASSERT_FALSE(r.measure_ends.empty());
  for (size_t k = 0; k < r.measure_ends.size(); ++k) EXPECT_EQ(r.measure_ends[k], 360 * (k + 1));
  EXPECT_EQ(std::count(r.tokens.begin(), r.tokens.end(), "FC"), 1);
}

TEST_F(Mpu401Test, RecordingOnlyStartsWithTheStartCommandAndEndsOnce) {
  Install();
  Command(0x88);
  cable_->Inject({0x90, 0x3C, 0x40});  // not recording: nothing for the host
  Command(0x15);                       // stop while idle: no data end
  EXPECT_THAT(Command(0xAC, 2), ElementsAre(0xFE, Mpu401::kVersion));
  EXPECT_THAT(host().Bytes(), ElementsAre(0xFE, 0xFE, 0xFE, Mpu401::kVersion));
}

// ---- Playback -----------------------------------------------------------------

TEST_F(Mpu401Test, PlaybackAsksForTrackDataPlaysItAndReportsAllEnd) {
  Install();
  host().SetScript({0x00, 0x90, 0x3C, 0x40,  // note on at once
                    0x10, 0x3C, 0x00,        // running status: note off 16 clocks later
                    0xF8,                    // 240 clocks of nothing
                    0x05, 0xF9,              // measure end
                    0x00, 0xF8,              // no operation
                    0x00, 0xC1, 0x05,        // program change
                    0x00, 0xFC});            // data end
  Command(0xEC);
  WriteData(kData, 0x01);
  Command(0xB8);
  Command(0x84);
  Command(0x0A);
  ASSERT_TRUE(host().WaitBytes([](const Bytes& b) { return std::count(b.begin(), b.end(), 0xFC) == 1; }));
  EXPECT_THAT(cable_->WaitOut(9), ElementsAre(0xFA, 0x90, 0x3C, 0x40, 0x90, 0x3C, 0x00, 0xC1, 0x05));
  EXPECT_EQ(host().Requests(), 7);  // one per event, none after the data end
  Command(0x05);
  EXPECT_THAT(cable_->WaitOut(10), ElementsAre(0xFA, 0x90, 0x3C, 0x40, 0x90, 0x3C, 0x00, 0xC1, 0x05, 0xFC));
}

TEST_F(Mpu401Test, AllEndWaitsForEveryActiveTrack) {
  Install();
  host().SetScript({0x00, 0x90, 0x3C, 0x40, 0x30, 0x80, 0x3C, 0x00, 0x00, 0xFC});
  Command(0xEC);
  WriteData(kData, 0x05);  // tracks 1 and 3; track 3 ends at once
  Command(0xB8);
  Command(0x08);  // start playing without MIDI start
  ASSERT_TRUE(host().WaitBytes([](const Bytes& b) { return std::count(b.begin(), b.end(), 0xFC) == 1; }));
  EXPECT_THAT(cable_->WaitOut(6), ElementsAre(0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00));
  Bytes b = host().Bytes();
  // Track 3 asked once and ended; the all end came after track 1's last request.
  EXPECT_EQ(std::count(b.begin(), b.end(), 0xF2), 1);
  auto last_request = std::find(b.rbegin(), b.rend(), 0xF0);
  EXPECT_LT(std::distance(b.rbegin(), std::find(b.rbegin(), b.rend(), 0xFC)), std::distance(b.rbegin(), last_request));
}

TEST_F(Mpu401Test, StoppingPlaybackSilencesSoundingNotes) {
  Install();
  Bytes script = {0x00, 0x92, 0x40, 0x50};
  for (int i = 0; i < 50; ++i) script.push_back(0xF8);  // a minute of nothing
  host().SetScript(script);
  Command(0xEC);
  WriteData(kData, 0x01);
  Command(0xB8);
  Command(0x0A);
  EXPECT_THAT(cable_->WaitOut(4), ElementsAre(0xFA, 0x92, 0x40, 0x50));
  Command(0x05);
  EXPECT_THAT(cable_->WaitOut(8), ElementsAre(0xFA, 0x92, 0x40, 0x50, 0x82, 0x40, 0x40, 0xFC));
}

TEST_F(Mpu401Test, TrackOfZeroTimingsIsPlayedWithoutHanging) {
  // What a short file leaves in the driver's buffer: zeros. Each is an event
  // at once with nothing to play; the interface must keep answering commands.
  Install();
  host().SetScript(Bytes(4000, 0x00));
  Command(0xEC);
  WriteData(kData, 0x01);
  Command(0xB8);
  Command(0x0A);
  ASSERT_TRUE(WaitUntil([&] { return host().Requests() > 100; }));
  Command(0x05);
  EXPECT_THAT(cable_->WaitOut(2), ElementsAre(0xFA, 0xFC));
}

// ---- UART mode ------------------------------------------------------------------

TEST_F(Mpu401Test, UartModePassesRawMidiBothWaysAndLeavesOnResetWithoutAck) {
  Install();
  host().AnswerRequests(false);
  EXPECT_THAT(Command(0x3F), ElementsAre(0xFE));
  Bytes out = {0x90, 0x3C, 0x40, 0xF8, 0xF0, 0x41, 0xF7, 0xFE};
  for (uint8_t b : out) WriteData(kData, b);
  EXPECT_THAT(cable_->WaitOut(out.size()), ElementsAreArray(out));
  Bytes in = {0x90, 0x3C, 0x40, 0xFE, 0xF8, 0xF0, 0x41, 0x32, 0xF7, 0xF1, 0x10};
  cable_->Inject(in);
  ASSERT_TRUE(host().WaitCount(1 + in.size()));
  WriteCommand(kData, 0x97);  // not understood here: no acknowledge, no effect
  WriteCommand(kData, 0xFF);  // leaves the mode, without an acknowledge
  EXPECT_THAT(Command(0xAC, 2), ElementsAre(0xFE, Mpu401::kVersion));
  Bytes expected = {0xFE};
  expected.insert(expected.end(), in.begin(), in.end());
  expected.insert(expected.end(), {0xFE, Mpu401::kVersion});
  EXPECT_THAT(host().Bytes(), ElementsAreArray(expected));
  // Intelligent again: thru and exclusive passing are back at their reset values.
  cable_->Inject({0xF0, 0x41, 0xF7, 0x90, 0x3C, 0x40});
  Bytes sent = cable_->WaitOut(out.size() + 3);
  EXPECT_THAT(Bytes(sent.begin() + long(out.size()), sent.end()), ElementsAre(0x90, 0x3C, 0x40));
}

TEST_F(Mpu401Test, DestroyedWhileRecordingAndPlaying) {
  Install();
  host().SetScript(Bytes(50, 0xF8));
  Command(0xEC);
  WriteData(kData, 0x01);
  Command(0x2A);  // play, record and MIDI start together
  cable_->Inject({0x90, 0x3C, 0x40});
  ASSERT_TRUE(WaitUntil([&] { return host().Requests() >= 1; }));
  mpu_.reset();
  EXPECT_EQ(pc::InPort(kStatus), 0xFF);
}

// ---- POLYKEEP_MPU ------------------------------------------------------------

TEST(Mpu401Options, ParsesTheEnvironmentValue) {
  struct Case {
    const char* value;
    bool ok;
    bool present;
    bool acknowledges;
    int irq;
  };
  const Case cases[] = {
      {nullptr, true, true, true, 2},      {"", true, true, true, 2},
      {"absent", true, false, true, 2},    {"noack", true, true, false, 2},
      {"irq=5", true, true, true, 5},      {"irq=7", true, true, true, 7},
      {"irq=none", true, true, true, -1},  {"noack,irq=3", true, true, false, 3},
      {"irq=1", false, true, true, 2},     {"irq=8", false, true, true, 2},
      {"irq=", false, true, true, 2},      {"irq=55", false, true, true, 2},
      {"Absent", false, true, true, 2},    {"noack,", false, true, false, 2},
      {"present", false, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Mpu401Options o = FromEnvironment(c.value);
    EXPECT_EQ(o.ok(), c.ok) << o.error;
    if (!c.ok) {
      EXPECT_THAT(o.error, ::testing::HasSubstr("POLYKEEP_MPU"));
      continue;
    }
    EXPECT_EQ(o.present, c.present);
    EXPECT_EQ(o.acknowledges, c.acknowledges);
    EXPECT_EQ(o.irq, c.irq);
  }
}

TEST_F(Mpu401Test, AbsentLeavesTheBusFloating) {
  std::string error;
  EXPECT_EQ(InstallMpu401(FromEnvironment("absent"), std::make_unique<TestCable>(), &error), nullptr);
  EXPECT_EQ(error, "");
  EXPECT_EQ(pc::InPort(kStatus), 0xFF);
  EXPECT_EQ(pc::InPort(kData), 0xFF);
}

TEST_F(Mpu401Test, BadOptionsAreRefusedWithTheirReason) {
  std::string error;
  EXPECT_EQ(InstallMpu401(FromEnvironment("irq=9"), std::make_unique<TestCable>(), &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("irq=9"));
  EXPECT_EQ(pc::InPort(kStatus), 0xFF);
}

TEST_F(Mpu401Test, ConnectionThatCannotOpenIsReported) {
  auto cable = std::make_unique<TestCable>();
  cable->Refuse();
  std::string error;
  EXPECT_EQ(InstallMpu401({}, std::move(cable), &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("refused for the test"));
  EXPECT_EQ(pc::InPort(kStatus), 0xFF);
}

TEST_F(Mpu401Test, NoackIsReadyButNeverAcknowledges) {
  Install(FromEnvironment("noack"));
  WriteCommand(kData, 0xFF);
  WriteCommand(kData, 0x84);
  WriteCommand(kData, 0xAC);
  WriteCommand(kData, 0x97);  // still obeyed
  EXPECT_EQ(pc::InPort(kStatus), 0x80);
  cable_->Inject({0xF0, 0x41, 0xF7});
  ASSERT_TRUE(host().WaitCount(4));
  EXPECT_THAT(host().Bytes(), ElementsAre(0xFF, 0xF0, 0x41, 0xF7));
}

TEST_F(Mpu401Test, InterruptOnTheLineChosen) {
  Install(FromEnvironment("irq=5"));
  EXPECT_THAT(Command(0x84), ElementsAre(0xFE));
  EXPECT_EQ(host().Interrupts(5), 1);
  EXPECT_EQ(host().Interrupts(2), 0);
}

TEST_F(Mpu401Test, NoInterruptLineLeavesTheHostPolling) {
  Install(FromEnvironment("irq=none"));
  for (int irq : {2, 3, 4, 5, 6, 7}) {
    // Every line of the first controller is watched.
    static pc::InterruptRoutine routines[] = {nullptr,
                                              nullptr,
                                              HostRoutine<0x300, 2>,
                                              HostRoutine<0x300, 3>,
                                              HostRoutine<0x300, 4>,
                                              HostRoutine<0x300, 5>,
                                              HostRoutine<0x300, 6>,
                                              HostRoutine<0x300, 7>};
    HookIrq(irq, routines[irq]);
  }
  pc::OutPort(kStatus, 0x84);
  EXPECT_EQ(pc::InPort(kStatus) & 0x80, 0);
  // A second interface on IRQ 3: when its interrupt has come, a raised IRQ 2
  // (higher priority, raised earlier) would have come before it.
  Mpu401Options other;
  other.base = 0x300;
  other.irq = 3;
  auto second = InstallMpu401(other, std::make_unique<TestCable>());
  ASSERT_NE(second, nullptr);
  WriteCommand(0x300, 0x84);
  ASSERT_TRUE(WaitUntil([&] { return host().Interrupts(3) == 1; }));
  for (int irq : {2, 4, 5, 6, 7}) EXPECT_EQ(host().Interrupts(irq), 0) << irq;
  EXPECT_EQ(pc::InPort(kData), 0xFE);
  EXPECT_EQ(pc::InPort(kStatus), 0x80);
  second.reset();
}

TEST_F(Mpu401Test, StopReleasesPortsAndLowersTheLine) {
  Install();
  pc::OutPort(0x21, 0xFF);  // line masked: the acknowledge stays unread, the line raised
  pc::OutPort(kStatus, 0x84);
  EXPECT_EQ(pc::InPort(kStatus), 0x00);
  mpu_->Stop();
  EXPECT_EQ(pc::InPort(kStatus), 0xFF);
  pc::OutPort(0x21, 0xFB);  // a line left raised would reach the routine now
  mpu_.reset();
  Mpu401Options options;
  mpu_ = InstallMpu401(options, std::make_unique<TestCable>());
  EXPECT_THAT(Command(0x84), ElementsAre(0xFE));
  EXPECT_EQ(host().Interrupts(2), 1);
}

}  // namespace
}  // namespace dev::test
