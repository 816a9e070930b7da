// The driver against the interface model over the virtual bus, with the
// test playing the instrument at the far end of an in-memory cable.
#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/midi/connection.h"
#include "devices/mpu401/mpu401.h"
#include "midi/mpu.h"
#include "midi/mpu_internal.h"
#include "midi/mpu_test_support.h"
#include "midi/mpu_test_records.h"
#include "pc/interrupts.h"
#include "pc/wake.h"

namespace midi {

namespace {

using mpu_test::Bytes;
using mpu_test::Receive;
using mpu_test::WaitFor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const Bytes kToneDump = {0xF0, 0x41, 0x30, 0x00, 0x05, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                         0x70, 0x7F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x51, 0x23, 0xF7};

class MpuModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::BecomeProgramThread();
    mpu_test::FreshMachine(true);
  }
  void TearDown() override {
    MpuShutdown(0);
    model_.reset();
    mpu_test::FreshMachine(true);
  }
  void Install(const std::string& options, bool secondController = true) {
    MpuShutdown(0);
    model_.reset();
    mpu_test::FreshMachine(secondController);
    dev::Mpu401Options o = dev::FromEnvironment(options.c_str());
    ASSERT_TRUE(o.ok()) << o.error;
    auto cable = std::make_unique<dev::MemoryConnection>();
    cable_ = cable.get();
    std::string error;
    model_ = dev::InstallMpu401(o, std::move(cable), &error);
    if (o.present) {
      ASSERT_NE(model_, nullptr) << error;
    }
  }
  void Start(const std::string& options = "irq=2") {
    Install(options);
    ASSERT_EQ(MpuInit(0x330, -1), 0);
  }
  void Inject(const Bytes& bytes) { cable_->Inject(bytes); }
  // MIDI OUT, once at least n bytes have gone out.
  Bytes Sent(size_t n) {
    WaitFor([&] { return cable_->Sent().size() >= n; });
    return cable_->Sent();
  }

  std::unique_ptr<dev::Mpu401> model_;
  dev::MemoryConnection* cable_ = nullptr;
};

// ---- Start-up --------------------------------------------------------------

struct IrqCase {
  int irq;
  bool second;
};

class MpuModelIrqTest : public MpuModelTest, public ::testing::WithParamInterface<IrqCase> {};

TEST_P(MpuModelIrqTest, StartsAndReceivesOnTheInterfacesLine) {
  const IrqCase c = GetParam();
  for (int16_t argument : {int16_t(-1), int16_t(c.irq)}) {
    SCOPED_TRACE(argument == -1 ? "search" : "given");
    Install("irq=" + std::to_string(c.irq), c.second);
    ASSERT_EQ(MpuInit(0x330, argument), 0);
    EXPECT_EQ(pc::GetVector(8 + c.irq), MpuInterrupt);
    MpuSetReceiveMode(0);
    MpuSendCommand(0x97);
    Inject(kToneDump);
    EXPECT_THAT(Receive(kToneDump.size()), ElementsAreArray(kToneDump));
    MpuShutdown(0);
    EXPECT_EQ(pc::GetVector(8 + c.irq), pc::DefaultInterruptRoutine());
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, MpuModelIrqTest,
                         ::testing::Values(IrqCase{2, true}, IrqCase{2, false}, IrqCase{3, true},
                                           IrqCase{4, true}, IrqCase{5, true}, IrqCase{6, true},
                                           IrqCase{7, true}, IrqCase{7, false}),
                         [](const auto& info) {
                           return "Irq" + std::to_string(info.param.irq) + (info.param.second ? "At" : "Xt");
                         });

TEST_F(MpuModelTest, NoAcknowledgeOfTheStartIsLeftForTheFirstCommands) {
  // The reset and the test command are both acknowledged, and the start
  // reads only one of the two. A second one left unread would answer the
  // next command in its place, so that every later request took an
  // acknowledge for its response.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    Install("irq=2");
    ASSERT_EQ(MpuInit(0x330, 2), 0);
    ASSERT_EQ(MpuRequest(0xAC), dev::Mpu401::kVersion);
    ASSERT_EQ(MpuRequest(0xAD), dev::Mpu401::kRevision);
  }
}

TEST_F(MpuModelTest, FailurePathsOfTheModel) {
  struct Case {
    const char* options;
    int code;
    const char* text;
  };
  for (const Case& c : {Case{"absent", 2, "MPU-401 will not reset - it may not be connected\n"},
                        Case{"noack", 3, "MPU-401 will not acknowledge commands\n"},
                        Case{"irq=none", 4, "MPU-401 is not installed on an expected interrupt\n"}}) {
    SCOPED_TRACE(c.options);
    Install(c.options);
    EXPECT_EQ(MpuInit(0x330, -1), c.code);
    testing::internal::CaptureStderr();
    MpuShutdown(c.code);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
}

// ---- Receiving ---------------------------------------------------------------

class MpuModelModeTest : public MpuModelTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  int Fill() const { return GetParam() == ReceiveFill2 ? 2 : GetParam() == ReceiveFill3 ? 3 : 0; }
};

TEST_P(MpuModelModeTest, ExclusiveMessagesWholeCutShortAndFilteredOff) {
  Start();
  MpuSetReceiveMode(GetParam());
  MpuSendCommand(0x97);
  Inject(kToneDump);
  EXPECT_THAT(Receive(kToneDump.size()), ElementsAreArray(kToneDump));
  // A status byte cuts the message short; it still ends with 0xF7.
  Inject({0xF0, 0x41, 0x30, 0x90, 0x40, 0x7F});
  EXPECT_THAT(Receive(4), ElementsAre(0xF0, 0x41, 0x30, 0xF7));
  MpuSendCommand(0x96);
  Inject(kToneDump);
  MpuSendCommand(0x97);  // answered after the message has been dealt with
  Inject({0xF0, 0x7E, 0xF7});
  EXPECT_THAT(Receive(3), ElementsAre(0xF0, 0x7E, 0xF7));
  EXPECT_EQ(MpuReceiveReady(), 0);
}

TEST_F(MpuModelTest, CommandInMidMessageIsAcknowledgedAndTheMessageKeptWhole) {
  // A key ends a receive while a tone message is coming in: the command that
  // stops exclusive messages must get its acknowledge, and the message stays
  // whole in the queue for the next receive.
  Start();
  MpuSetReceiveMode(0);
  MpuSendCommand(0x97);
  Inject(Bytes(kToneDump.begin(), kToneDump.begin() + 10));
  // The handler has read all that came and waits inside the message.
  ASSERT_TRUE(WaitFor([] { return (pc::InPort(0x331) & 0x80) != 0; }));
  auto& s = mpu_internal::State();
  // As MpuSendCommand(0x96) does, with the rest of the message arriving
  // before the acknowledge could.
  s.acknowledgeFlag.store(0);
  pc::OutPort(0x331, 0x96);
  Inject(Bytes(kToneDump.begin() + 10, kToneDump.end()));
  EXPECT_TRUE(WaitFor([&] { return s.acknowledgeFlag.load() == 1; }));
  EXPECT_THAT(Receive(kToneDump.size()), ElementsAreArray(kToneDump));
  EXPECT_EQ(MpuReceiveReady(), 0);
}

TEST_P(MpuModelModeTest, RecordedEventsAreStoredAsRecords) {
  Start();
  const int p = Fill();
  MpuSetReceiveMode(GetParam());
  MpuSendCommand(0x22);  // start recording
  const std::vector<Bytes> played = {{0x90, 0x40, 0x7F}, {0x40, 0x00}, {0xC3, 0x10}, {0xC3, 0x11},
                                     {0xB0, 0x07, 0x64}, {0xE0, 0x00, 0x40}};
  for (const Bytes& m : played) Inject(m);

  mpu_test::RecordReader reader(p);
  std::vector<Bytes> events;
  ASSERT_TRUE(WaitFor([&] {
    reader.Feed(mpu_test::TakeAll());
    events = reader.EventRecords();
    return events.size() >= played.size();
  }));
  ASSERT_TRUE(mpu_test::StopRecordingAndDrain(reader));

  // Expected records with their timing bytes as 0: the interface leaves out
  // a repeated status; with filling the driver writes it out again.
  std::vector<Bytes> expected;
  if (p == 0) {
    expected = {{0, 0x90, 0x40, 0x7F}, {0, 0x40, 0x00}, {0, 0xC3, 0x10}, {0, 0x11},
                {0, 0xB0, 0x07, 0x64}, {0, 0xE0, 0x00, 0x40}};
  } else {
    for (const Bytes& m : std::vector<Bytes>{{0x90, 0x40, 0x7F}, {0x90, 0x40, 0x00}, {0xC3, 0x10},
                                             {0xC3, 0x11}, {0xB0, 0x07, 0x64}, {0xE0, 0x00, 0x40}}) {
      Bytes r = {0};
      r.insert(r.end(), m.begin(), m.end());
      r.resize(size_t(p + 2), 0);
      expected.push_back(r);
    }
  }
  for (Bytes& e : events) e[0] = 0;
  EXPECT_THAT(events, ElementsAreArray(expected));
  EXPECT_EQ(MpuElapsedClocks(), reader.Clocks());
}

TEST_P(MpuModelModeTest, TimingOverflowWhileNothingIsPlayed) {
  Start();
  const int p = Fill();
  MpuSetReceiveMode(GetParam());
  MpuSendCommand(0x22);
  mpu_test::RecordReader reader(p);
  ASSERT_TRUE(WaitFor([&] {
    reader.Feed(mpu_test::TakeAll());
    return reader.Overflows() >= 1;
  }));
  ASSERT_TRUE(mpu_test::StopRecordingAndDrain(reader));
  Bytes expected = {0xF8};
  if (p) expected.resize(size_t(p + 2), 0);
  EXPECT_THAT(reader.Records().front(), ElementsAreArray(expected));
  EXPECT_GE(MpuElapsedClocks(), 240u);
}

INSTANTIATE_TEST_SUITE_P(Modes, MpuModelModeTest, ::testing::Values(uint16_t(0), ReceiveFill2, ReceiveFill3),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

TEST_F(MpuModelTest, RecordCounterRequestAddsToTheRecordedTime) {
  Start();
  MpuSetReceiveMode(0);
  MpuSendCommand(0x22);
  Inject({0x90, 0x40, 0x7F});
  mpu_test::RecordReader reader(0);
  ASSERT_TRUE(WaitFor([&] {
    reader.Feed(mpu_test::TakeAll());
    return reader.EventRecords().size() == 1;
  }));
  // Let some clocks pass since the event, then ask for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint8_t counter = MpuRequest(0xAB);
  ASSERT_TRUE(mpu_test::StopRecordingAndDrain(reader));
  EXPECT_GT(counter, 0);
  EXPECT_EQ(MpuElapsedClocks(), reader.Clocks() + counter);
  EXPECT_EQ(MpuRequest(0xAC), dev::Mpu401::kVersion);  // any other request leaves the time alone
  EXPECT_EQ(MpuElapsedClocks(), reader.Clocks() + counter);
}

// ---- Playback ------------------------------------------------------------------

TEST_F(MpuModelTest, TrackBufferPlaysToDataEndAndAllEnd) {
  Start();
  MpuClearTracks();
  const Bytes track = {0x00, 0x90, 0x40, 0x7F, 0x0A, 0x80, 0x40, 0x00, 0x00, 0xC1, 0x05, 0x00, 0xFC};
  std::copy(track.begin(), track.end(), MpuTrackBuffer(0));
  MpuSendCommand(0xEC);
  MpuSendData(0x01);
  MpuSendCommand(0xB8);
  MpuSendCommand(0x0A);
  ASSERT_TRUE(WaitFor([] { return MpuAllEnd() == 1; }));
  MpuSendCommand(0x05);
  Bytes out = Sent(10);
  EXPECT_THAT(Bytes(out.begin(), out.begin() + 8), ElementsAre(0xFA, 0x90, 0x40, 0x7F, 0x80, 0x40, 0x00, 0xC1));
  MpuClearTracks();
  EXPECT_EQ(MpuAllEnd(), 0);
}

TEST_F(MpuModelTest, LongTrackIsPlayedWhileTheProgramRefillsItsBuffer) {
  Start();
  MpuClearTracks();
  // Events of three and four bytes, so that the buffer wraps inside events.
  Bytes stream;
  std::vector<Bytes> notes;
  for (int i = 0; i < 300; ++i) {
    uint8_t note = uint8_t(30 + (i / 2) % 60);  // each note is ended by the next event
    if (i % 2 == 0) {
      stream.insert(stream.end(), {0x01, 0x90, note, 0x7F});
    } else {
      stream.insert(stream.end(), {0x01, note, 0x00});
    }
    notes.push_back({0x90, note, uint8_t(i % 2 == 0 ? 0x7F : 0x00)});
  }
  stream.insert(stream.end(), {0x00, 0xFC});
  ASSERT_GT(stream.size(), 512u);
  std::copy(stream.begin(), stream.begin() + 512, MpuTrackBuffer(0));
  size_t next = 512;
  MpuSendCommand(0xEC);
  MpuSendData(0x01);
  MpuSendCommand(0xB8);
  MpuSendCommand(0x0A);
  ASSERT_TRUE(WaitFor([&] {
    while (next < stream.size() && MpuTrackHasRoom(0)) MpuTrackPut(0, stream[next++]);
    return MpuAllEnd() == 1;
  }, 60));
  MpuSendCommand(0x05);
  std::vector<Bytes> played;
  WaitFor([&] {  // the last notes may still be on their way down the wire
    played = mpu_test::ChannelMessages(cable_->Sent());
    return played.size() >= notes.size();
  });
  EXPECT_THAT(played, ElementsAreArray(notes));
}

// ---- UART mode -------------------------------------------------------------------

TEST_F(MpuModelTest, UartModeFiltersRawInputAndLeavesOnReset) {
  Start();
  MpuSetReceiveMode(ReceiveFill2);
  MpuSendCommand(0x3F);
  EXPECT_EQ(mpu_internal::State().uartFlag.load(), 1);
  Inject({0x90, 0x40, 0xF8, 0x7F, 0xFE, 0xC5, 0x10, 0x11, 0xF8, 0xF0, 0x41, 0xF7});
  EXPECT_THAT(Receive(15), ElementsAreArray(Bytes{0x90, 0x40, 0x7F, 0xC5, 0x10, 0x00, 0xC5, 0x11, 0x00, 0xF8,
                                                 0x00, 0x00, 0xF0, 0x41, 0xF7}));
  MpuSendCommand(0x96);  // kept by the driver
  MpuSendCommand(0x86);
  Inject({0xF0, 0x41, 0xF7, 0xB0, 0x07, 0x64, 0x80, 0x40, 0x00});
  EXPECT_THAT(Receive(3), ElementsAre(0x80, 0x40, 0x00));
  MpuSetReceiveMode(ReceiveUartRaw);
  Inject({0xFE, 0x12, 0xF0});
  EXPECT_THAT(Receive(3), ElementsAre(0xFE, 0x12, 0xF0));
  MpuSendData(0x90);  // straight to MIDI OUT
  EXPECT_EQ(Sent(1).back(), 0x90);

  MpuSendCommand(0xFF);
  EXPECT_EQ(mpu_internal::State().uartFlag.load(), 0);
  MpuSetReceiveMode(0);
  MpuSendCommand(0x97);  // intelligent again: acknowledged, and sent to the interface
  Inject(kToneDump);
  EXPECT_THAT(Receive(kToneDump.size()), ElementsAreArray(kToneDump));
}

}  // namespace

}  // namespace midi
