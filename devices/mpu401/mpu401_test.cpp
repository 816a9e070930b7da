#include "devices/mpu401/mpu401.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  while ((pc::InPort(kStatus) & 0x40) == 0) pc::OutPort(kData, message[written++]);
  // The buffer holds what the wire has not taken (one byte may be on its way).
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
