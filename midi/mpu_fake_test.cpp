// The driver against a small scripted interface, which lets the tests see
// every port access, the vectors and masks at each probe, and feed the
// handler exact byte sequences.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "midi/mpu.h"
#include "midi/mpu_internal.h"
#include "midi/mpu_test_support.h"
#include "pc/bus.h"
#include "pc/interrupts.h"
#include "pc/signals.h"
#include "pc/wake.h"

namespace midi {

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What the vectors 10..15 and the masks looked like when a test command was written.
struct ProbeSnapshot {
  std::vector<int> hooked;
  uint8_t master = 0;
  uint8_t slave = 0;
};

ProbeSnapshot Snapshot() {
  ProbeSnapshot s;
  for (int v = 10; v <= 15; ++v) {
    if (pc::GetVector(v) == MpuInterrupt) s.hooked.push_back(v);
  }
  s.master = pc::InPort(0x21);
  s.slave = pc::InPort(0xA1);
  return s;
}

class FakeMpu : public pc::PortDevice {
 public:
  struct Options {
    int irq = 5;                 // bus IRQ line, -1: raises none
    bool busyForever = false;    // status bit 6 never clears
    bool busyUntilReset = false; // bit 6 clears once a reset is written
    uint8_t ackByte = 0xFE;
  };

  explicit FakeMpu(Options options) : options_(options), claim_(0x330, 2, this) {
    busy_ = options.busyForever || options.busyUntilReset;
  }
  ~FakeMpu() override {
    claim_.Release();
    if (options_.irq >= 0) pc::SetIrqLine(options_.irq, false);
  }

  uint8_t ReadPort(uint16_t port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port == 0x331) return uint8_t((busy_ ? 0x40 : 0) | (out_.empty() ? 0x80 : 0));
    if (out_.empty()) return 0xFE;  // the chip repeats its last byte; any value will do
    uint8_t b = out_.front();
    out_.pop_front();
    ++reads_;
    UpdateLine();
    pc::Wake();
    return b;
  }

  void WritePort(uint16_t port, uint8_t value) override {
    ProbeSnapshot snapshot;
    if (port == 0x331 && value == 0x84) snapshot = Snapshot();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (port == 0x330) {
        data_.push_back(value);
      } else {
        commands_.push_back(value);
        if (value == 0x84) probes_.push_back(snapshot);
        if (value == 0xFF && options_.busyUntilReset) busy_ = options_.busyForever;
        if (uart_) {
          if (value == 0xFF) uart_ = false;  // leaves UART mode without an answer
        } else {
          if (!holdAcks_) out_.push_back(options_.ackByte);
          if (value == 0x3F) uart_ = true;
          for (uint8_t r : responses_) out_.push_back(r);
          responses_.clear();
        }
        UpdateLine();
      }
    }
    pc::Wake();
  }

  void Inject(const Bytes& bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      out_.insert(out_.end(), bytes.begin(), bytes.end());
      UpdateLine();
    }
    pc::Wake();
  }
  void SetBusy(bool busy) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = busy;
    }
    pc::Wake();
  }
  // Commands from now on get no acknowledge of their own (a test injects
  // it when it likes).
  void SetHoldAcks(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdAcks_ = hold;
  }
  // Bytes that follow the acknowledge of the next command (a request's answer).
  void QueueResponse(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_ = bytes;
  }
  bool Empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_.empty();
  }
  Bytes Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  Bytes Data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.clear();
    commands_.clear();
    probes_.clear();
  }
  std::vector<ProbeSnapshot> Probes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return probes_;
  }

 private:
  void UpdateLine() {  // mutex_ held; the line is level-triggered
    if (options_.irq >= 0) pc::SetIrqLine(options_.irq, !out_.empty());
  }

  Options options_;
  std::mutex mutex_;
  std::deque<uint8_t> out_;
  Bytes data_;
  Bytes commands_;
  Bytes responses_;
  std::vector<ProbeSnapshot> probes_;
  bool busy_ = false;
  bool uart_ = false;
  bool holdAcks_ = false;
  int reads_ = 0;
  pc::PortClaim claim_;
};

using mpu_test::ResetUartParser;
using mpu_test::WaitFor;

struct MachineGuard {
  static void Fresh(bool second) { mpu_test::FreshMachine(second); }
};

class MpuFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::BecomeProgramThread();
    MachineGuard::Fresh(true);
  }
  void TearDown() override {
    MpuShutdown(0);
    pc::ResetInterruptController(true);
    fake_.reset();
    MachineGuard::Fresh(true);
  }
  FakeMpu& Make(FakeMpu::Options options) {
    fake_ = std::make_unique<FakeMpu>(options);
    return *fake_;
  }
  FakeMpu& Started(int irq = 5, int16_t irqArgument = 5) {
    FakeMpu::Options o;
    o.irq = irq;
    FakeMpu& f = Make(o);
    EXPECT_EQ(MpuInit(0x330, irqArgument), 0);
    EXPECT_TRUE(MpuInstalled());
    Drain();  // the acknowledge of the reset may still be on its way
    return f;
  }
  // Everything the handler has stored once the interface has nothing left.
  Bytes Drain() {
    EXPECT_TRUE(WaitFor([&] { return fake_->Empty(); }));
    // Returns only once a handler that is still running has ended.
    pc::DisableInterrupts();
    pc::EnableInterrupts();
    Bytes got;
    while (MpuReceiveReady()) got.push_back(MpuReceiveByte());
    return got;
  }
  std::unique_ptr<FakeMpu> fake_;
};

std::string ShutdownText(int code) {
  testing::internal::CaptureStderr();
  MpuShutdown(code);
  return testing::internal::GetCapturedStderr();
}

// ---- Start-up: the interrupt search -------------------------------------

struct SearchCase {
  int irq;
  bool second;
};

class MpuSearchTest : public MpuFakeTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(MpuSearchTest, HooksTriesAndGivesBackEachVectorUntilTheInterfaceAnswers) {
  const SearchCase c = GetParam();
  MachineGuard::Fresh(c.second);
  const uint8_t master0 = pc::InPort(0x21);
  const uint8_t slave0 = pc::InPort(0xA1);
  FakeMpu::Options o;
  o.irq = c.irq;
  FakeMpu& f = Make(o);

  ASSERT_EQ(MpuInit(0x330, -1), 0);
  EXPECT_TRUE(MpuInstalled());

  // The first test command is the acknowledge test, before any hooking.
  std::vector<ProbeSnapshot> probes = f.Probes();
  ASSERT_EQ(probes.size(), size_t(1 + (c.irq - 1)));
  EXPECT_TRUE(probes[0].hooked.empty());
  for (int i = 1; i < int(probes.size()); ++i) {
    int vector = 9 + i;
    SCOPED_TRACE("probe of vector " + std::to_string(vector));
    EXPECT_THAT(probes[i].hooked, ElementsAre(vector));
    if (vector == 10 && c.second) {
      EXPECT_EQ(probes[i].slave & 0x02, 0);
    } else {
      EXPECT_EQ(probes[i].master & (1 << (vector - 8)), 0);
    }
  }
  // Only the answering vector stays hooked; earlier ones were given back
  // with their mask bits as they were (IRQ 6 may have been closed by the
  // default routine when the reset's acknowledge raised it).
  ProbeSnapshot now = Snapshot();
  EXPECT_THAT(now.hooked, ElementsAre(8 + c.irq));
  for (int irq = 2; irq < c.irq; ++irq) {
    if (irq == 6) continue;
    if (irq == 2 && c.second) {
      EXPECT_EQ(now.slave & 0x02, slave0 & 0x02);
    } else {
      EXPECT_EQ(now.master & (1 << irq), master0 & (1 << irq)) << "IRQ " << irq;
    }
  }

  EXPECT_EQ(ShutdownText(0), "");
  EXPECT_FALSE(MpuInstalled());
  for (int v = 10; v <= 15; ++v) EXPECT_EQ(pc::GetVector(v), pc::DefaultInterruptRoutine());
  if (c.irq == 2 && c.second) {
    EXPECT_EQ(pc::InPort(0xA1), slave0);
    EXPECT_EQ(pc::InPort(0x21), master0);
  } else {
    EXPECT_EQ(pc::InPort(0x21), uint8_t(master0 | (1 << c.irq)));
  }
}

INSTANTIATE_TEST_SUITE_P(AllIrqs, MpuSearchTest,
                         ::testing::Values(SearchCase{2, true}, SearchCase{2, false}, SearchCase{3, true},
                                           SearchCase{4, true}, SearchCase{5, true}, SearchCase{5, false},
                                           SearchCase{6, true}, SearchCase{7, true}, SearchCase{7, false}),
                         [](const auto& info) {
                           return "Irq" + std::to_string(info.param.irq) +
                                  (info.param.second ? "TwoControllers" : "OneController");
                         });

TEST_F(MpuFakeTest, IrqTwoUsesTheMaskOfTheControllerItReaches) {
  for (bool second : {true, false}) {
    SCOPED_TRACE(second ? "two controllers" : "one controller");
    MachineGuard::Fresh(second);
    uint8_t master0 = pc::InPort(0x21);
    FakeMpu::Options o;
    o.irq = 2;
    FakeMpu& f = Make(o);
    ASSERT_EQ(MpuInit(0x330, 2), 0);
    ASSERT_EQ(f.Probes().size(), 2u);
    ProbeSnapshot p = f.Probes()[1];
    EXPECT_THAT(p.hooked, ElementsAre(10));
    if (second) {
      EXPECT_EQ(p.slave, 0xFD);
      EXPECT_EQ(p.master, master0);
    } else {
      EXPECT_EQ(p.master, uint8_t(master0 & ~0x04));
    }
    MpuShutdown(0);
    fake_.reset();
  }
}

TEST_F(MpuFakeTest, SecondControllerIsFoundByItsMaskRegisterAndLeftAsItWas) {
  for (bool second : {true, false}) {
    MachineGuard::Fresh(second);
    uint8_t before = pc::InPort(0xA1);
    EXPECT_EQ(MpuSlavePicPresent(), second);
    EXPECT_EQ(pc::InPort(0xA1), before);
  }
}

TEST_F(MpuFakeTest, GivenIrqIsTheOnlyOneTried) {
  FakeMpu::Options o;
  o.irq = 5;
  FakeMpu& f = Make(o);
  ASSERT_EQ(MpuInit(0x330, 5), 0);
  ASSERT_EQ(f.Probes().size(), 2u);
  EXPECT_THAT(f.Probes()[1].hooked, ElementsAre(13));
  EXPECT_EQ(f.Probes()[1].master & 0x20, 0);
}

TEST_F(MpuFakeTest, GivenIrqThatDoesNotAnswerGivesCodeFour) {
  FakeMpu::Options o;
  o.irq = 5;
  Make(o);
  uint8_t master0 = pc::InPort(0x21);
  EXPECT_EQ(MpuInit(0x330, 3), kMpuNoInterrupt);
  EXPECT_FALSE(MpuInstalled());
  EXPECT_EQ(pc::GetVector(11), pc::DefaultInterruptRoutine());
  EXPECT_EQ(pc::InPort(0x21), master0);
}

// ---- Start-up failures and their texts ------------------------------------

struct FailureCase {
  const char* name;
  int code;
  const char* text;
};

class MpuFailureTest : public MpuFakeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MpuFailureTest, ReturnsTheCodeAndShutdownWritesItsTextAndChangesNothing) {
  const FailureCase c = GetParam();
  FakeMpu::Options o;
  switch (c.code) {
    case 1: pc::RefuseSignalTrapsForTest(true); break;
    case 2: o.busyForever = true; break;
    case 3: o.ackByte = 0x00; break;
    case 4: o.irq = -1; break;
    case 5: MpuFailAllocationForTest(4); break;
  }
  FakeMpu& f = Make(o);
  uint8_t master0 = pc::InPort(0x21);
  uint8_t slave0 = pc::InPort(0xA1);

  EXPECT_EQ(MpuInit(0x330, -1), c.code);
  EXPECT_FALSE(MpuInstalled());
  EXPECT_EQ(ShutdownText(c.code), c.text);
  for (int v = 10; v <= 15; ++v) EXPECT_EQ(pc::GetVector(v), pc::DefaultInterruptRoutine());
  EXPECT_EQ(pc::InPort(0x21), master0);
  EXPECT_EQ(pc::InPort(0xA1), slave0);
  if (c.code == 2) {
    // Both tries write the reset, whether their wait timed out or not.
    EXPECT_THAT(f.Commands(), ElementsAre(0xFF, 0xFF));
  }
  if (c.code == 5 || c.code == 1) {
    EXPECT_TRUE(f.Commands().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, MpuFailureTest,
    ::testing::Values(FailureCase{"Trap", 1, "Can't set up an abnormal end trap\n"},
                      FailureCase{"Reset", 2, "MPU-401 will not reset - it may not be connected\n"},
                      FailureCase{"Acknowledge", 3, "MPU-401 will not acknowledge commands\n"},
                      FailureCase{"Interrupt", 4, "MPU-401 is not installed on an expected interrupt\n"},
                      FailureCase{"Memory", 5, "Can't allocate enough memory for MPU-401 operation"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MpuFakeTest, NoInterfaceAtThePortWillNotReset) {
  EXPECT_EQ(MpuInit(0x330, -1), kMpuWillNotReset);  // a floating bus reads 0xFF: always busy
}

TEST_F(MpuFakeTest, EveryAllocationCanFailAndTheNextStartStillWorks) {
  for (int n = 0; n < 10; ++n) {
    SCOPED_TRACE(n);
    MpuFailAllocationForTest(n);
    EXPECT_EQ(MpuInit(0x330, -1), kMpuNoMemory);
    EXPECT_EQ(mpu_internal::State().receive.buffer != nullptr, n > 0);
    MpuShutdown(kMpuNoMemory);  // (its text is checked above)
  }
  MpuFailAllocationForTest(-1);
  Started();
  EXPECT_NE(MpuTrackBuffer(7), nullptr);
}

TEST_F(MpuFakeTest, AllocationIsTestedBeforeTheSignalTraps) {
  pc::RefuseSignalTrapsForTest(true);
  MpuFailAllocationForTest(0);
  EXPECT_EQ(MpuInit(0x330, -1), kMpuNoMemory);
}

TEST_F(MpuFakeTest, ShutdownWritesNothingForCodesWithoutText) {
  Started();
  EXPECT_EQ(ShutdownText(0), "");
  EXPECT_EQ(ShutdownText(6), "");
  EXPECT_EQ(ShutdownText(0), "");  // twice is harmless
}

TEST_F(MpuFakeTest, ResetIsTriedAgainWhenTheFirstWaitTimesOut) {
  FakeMpu::Options o;
  o.busyUntilReset = true;
  FakeMpu& f = Make(o);
  ASSERT_EQ(MpuInit(0x330, -1), 0);
  Bytes commands = f.Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], 0xFF);
  EXPECT_EQ(commands[1], 0xFF);
  EXPECT_EQ(commands[2], 0x84);
}

TEST_F(MpuFakeTest, OneResetWhenTheInterfaceIsReady) {
  FakeMpu& f = Started();
  Bytes commands = f.Commands();
  EXPECT_EQ(commands[0], 0xFF);
  EXPECT_EQ(commands[1], 0x84);
}

TEST_F(MpuFakeTest, ResetWaitReadsAwayWhatTheInterfaceOffers) {
  FakeMpu::Options o;
  o.irq = 5;
  FakeMpu& f = Make(o);
  f.Inject({0x10, 0x90, 0x40});
  f.SetBusy(true);
  std::thread release([&] {
    WaitFor([&] { return f.Empty(); });
    f.SetBusy(false);
  });
  EXPECT_EQ(MpuInit(0x330, -1), 0);
  release.join();
  EXPECT_EQ(f.Commands()[0], 0xFF);
}

// ---- Sending ---------------------------------------------------------------

TEST_F(MpuFakeTest, CommandWaitsForItsAcknowledgeAndDataGoesToTheDataPort) {
  FakeMpu& f = Started();
  f.ClearLog();
  MpuSendCommand(0xD0);
  for (uint8_t b : {0x90, 0x3C, 0x7F}) MpuSendData(b);
  EXPECT_THAT(f.Commands(), ElementsAre(0xD0));
  EXPECT_THAT(f.Data(), ElementsAre(0x90, 0x3C, 0x7F));
  EXPECT_EQ(mpu_internal::State().acknowledgeFlag.load(), 1);
}

TEST_F(MpuFakeTest, RequestReturnsTheResponseAndCounterRequestsAddToRecordedTime) {
  FakeMpu& f = Started();
  MpuSetReceiveMode(0);
  f.Inject({0x10, 0x90, 0x40, 0x7F, 0xF8});  // recorded: 16 + 240 clocks
  Drain();
  f.QueueResponse({0x2A});
  EXPECT_EQ(MpuRequest(0xAB), 0x2A);
  EXPECT_EQ(MpuElapsedClocks(), 16u + 240u + 0x2Au);
  f.QueueResponse({0x07});
  EXPECT_EQ(MpuRequest(0xA0), 0x07);  // any other request leaves the time alone
  EXPECT_EQ(MpuElapsedClocks(), 16u + 240u + 0x2Au);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(MpuFakeTest, UartModeCommandsAreAppliedToTheMasksAndResetLeavesWithoutAcknowledge) {
  FakeMpu& f = Started();
  MpuSendCommand(0x3F);
  EXPECT_EQ(mpu_internal::State().uartFlag.load(), 1);
  f.ClearLog();
  MpuSendCommand(0x96);
  EXPECT_EQ(MpuPassMask(7), 0x1D0C);
  MpuSendCommand(0x97);
  MpuSendCommand(0x86);
  MpuSendCommand(0x22);  // dropped
  EXPECT_TRUE(f.Commands().empty());
  EXPECT_EQ(MpuPassMask(7), 0x1D8D);
  EXPECT_EQ(MpuPassMask(3), 0);
  EXPECT_EQ(MpuRequest(0xAB), 0);  // no answer can come in this mode
  MpuSendCommand(0xFF);            // returns at once: the fake does not answer it
  EXPECT_THAT(f.Commands(), ElementsAre(0xFF));
  EXPECT_EQ(mpu_internal::State().uartFlag.load(), 0);
  MpuSendCommand(0x84);  // intelligent again: acknowledged
  EXPECT_THAT(f.Commands(), ElementsAre(0xFF, 0x84));
}

TEST(MpuUartCommand, MaskTable) {
  struct Case {
    uint8_t command;
    int mask;
    uint16_t value;
  };
  const Case cases[] = {
      {0x32, 7, 0x0081}, {0x39, 7, 0x1D81}, {0x96, 7, 0x1D00}, {0x97, 7, 0x1D81},
      {0x86, 2, 0x0000}, {0x86, 3, 0x0000}, {0x86, 5, 0x0000}, {0x86, 6, 0x0000},
      {0x86, 1, 0xFFFF}, {0x86, 4, 0xFFFF}, {0x87, 6, 0xFFFF}, {0x22, 7, 0x1D81},
  };
  ResetUartParser();
  for (const Case& c : cases) {
    MpuUartCommand(c.command);
    EXPECT_EQ(MpuPassMask(c.mask), c.value) << std::hex << int(c.command);
  }
  ResetUartParser();
}

// ---- The handler in intelligent mode ---------------------------------------

struct ReceiveCase {
  const char* name;
  uint16_t mode;
  Bytes input;     // as the interface sends it
  Bytes stored;    // the receive queue afterwards
  uint32_t clocks; // recorded time
};

class MpuReceiveTest : public MpuFakeTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(MpuReceiveTest, StoresRecords) {
  const ReceiveCase& c = GetParam();
  FakeMpu& f = Started();
  MpuSetReceiveMode(c.mode);
  f.Inject(c.input);
  EXPECT_THAT(Drain(), ElementsAreArray(c.stored));
  EXPECT_EQ(MpuElapsedClocks(), c.clocks);
}

const ReceiveCase kReceiveCases[] = {
    {"NoteMode0", 0, {0x10, 0x90, 0x40, 0x7F}, {0x10, 0x90, 0x40, 0x7F}, 0x10},
    {"RunningStatusMode0", 0, {0x05, 0x90, 0x40, 0x7F, 0x06, 0x41, 0x00},
     {0x05, 0x90, 0x40, 0x7F, 0x06, 0x41, 0x00}, 11},
    {"RunningStatusFill2", ReceiveFill2, {0x05, 0x90, 0x40, 0x7F, 0x06, 0x41, 0x00},
     {0x05, 0x90, 0x40, 0x7F, 0x06, 0x90, 0x41, 0x00}, 11},
    {"RunningStatusFill3", ReceiveFill3, {0x05, 0x90, 0x40, 0x7F, 0x06, 0x41, 0x00},
     {0x05, 0x90, 0x40, 0x7F, 0x00, 0x06, 0x90, 0x41, 0x00, 0x00}, 11},
    {"ProgramChangeFill2", ReceiveFill2, {0x05, 0xC3, 0x10, 0x06, 0x11},
     {0x05, 0xC3, 0x10, 0x00, 0x06, 0xC3, 0x11, 0x00}, 11},
    {"FillBitZeroWins", ReceiveFill3 | ReceiveFill2, {0x05, 0xC3, 0x10},  // bit 0 wins
     {0x05, 0xC3, 0x10, 0x00}, 5},
    {"ProgramChangeMode0", 0, {0x05, 0xC3, 0x10, 0x06, 0x11}, {0x05, 0xC3, 0x10, 0x06, 0x11}, 11},
    {"MarkInRecordingFill2", ReceiveFill2, {0x20, 0xF9}, {0x20, 0xF9, 0x00, 0x00}, 0x20},
    {"OverflowMode0", 0, {0xF8}, {0xF8}, 240},
    {"OverflowFill2", ReceiveFill2, {0xF8}, {0xF8, 0x00, 0x00, 0x00}, 240},
    {"OverflowFill3", ReceiveFill3, {0xF8}, {0xF8, 0x00, 0x00, 0x00, 0x00}, 240},
    {"NoTimingStillCountsTime", ReceiveNoTiming, {0x10, 0x90, 0x40, 0x7F, 0xF8, 0x20, 0x41, 0x00},
     {0x90, 0x40, 0x7F, 0x41, 0x00}, 0x10 + 240 + 0x20},
    {"ClockAsDataMode0", ReceiveClockAsData, {0xFD}, {0xF8}, 0},
    {"ClockAsDataFill2", ReceiveClockAsData | ReceiveFill2, {0xFD}, {0xF8, 0x00, 0x00}, 0},
    {"ClockWithoutHandlerIsIgnored", 0, {0xFD}, {}, 0},
    {"SystemExclusive", 0, {0xFF, 0xF0, 0x41, 0x30, 0x00, 0x05, 0xF7}, {0xF0, 0x41, 0x30, 0x00, 0x05, 0xF7}, 0},
    {"SystemExclusiveNeverFilled", ReceiveFill3, {0xFF, 0xF0, 0x41, 0x7F, 0xF7}, {0xF0, 0x41, 0x7F, 0xF7}, 0},
    {"SystemExclusiveSkipsRealTimeInside", 0, {0xFF, 0xF0, 0x41, 0xF8, 0x30, 0xFE, 0x00, 0xFC, 0x05, 0xF7},
     {0xF0, 0x41, 0x30, 0x00, 0x05, 0xF7}, 0},
    {"SystemExclusiveCutShort", 0, {0xFF, 0xF0, 0x41, 0x30, 0x90, 0xFF, 0xFA}, {0xF0, 0x41, 0x30, 0xF7, 0xFA}, 0},
    {"RealTimeMode0", 0, {0xFF, 0xFA, 0xFF, 0xFB, 0xFF, 0xFC}, {0xFA, 0xFB, 0xFC}, 0},
    {"RealTimeFill2", ReceiveFill2, {0xFF, 0xFA, 0xFF, 0xFC}, {0xFA, 0x00, 0x00, 0xFC, 0x00, 0x00}, 0},
    {"OtherSystemMessagesIgnored", 0, {0xFF, 0xF8, 0xFF, 0xFE, 0xFA, 0xFB}, {}, 0},
    {"AcknowledgeAndAllEndStoreNothing", 0, {0xFE, 0xFC}, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Records, MpuReceiveTest, ::testing::ValuesIn(kReceiveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MpuFakeTest, AllEndSetsTheFlagAndClearTracksClearsIt) {
  FakeMpu& f = Started();
  MpuClearTracks();
  EXPECT_EQ(MpuAllEnd(), 0);
  f.Inject({0xFC});
  EXPECT_TRUE(WaitFor([] { return MpuAllEnd() == 1; }));
  MpuClearTracks();
  EXPECT_EQ(MpuAllEnd(), 0);
}

std::atomic<int> g_clocks{0};
void CountClock() { g_clocks.fetch_add(1); }

TEST_F(MpuFakeTest, ClockToHostCallsTheClockHandler) {
  FakeMpu& f = Started();
  MpuSetReceiveMode(0);
  g_clocks = 0;
  MpuSetClockHandler(CountClock);
  f.Inject({0xFD, 0xFD});
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(g_clocks.load(), 2);
  MpuSetClockHandler(nullptr);
}

TEST_F(MpuFakeTest, SetReceiveModeEmptiesTheQueue) {
  FakeMpu& f = Started();
  MpuSetReceiveMode(0);
  f.Inject({0x10, 0x90, 0x40, 0x7F});
  EXPECT_TRUE(WaitFor([] { return MpuReceiveReady() == 1; }));
  MpuSetReceiveMode(ReceiveFill2);
  EXPECT_EQ(MpuReceiveReady(), 0);
  EXPECT_EQ(MpuElapsedClocks(), 0u);
  f.Inject({0xF8});
  EXPECT_THAT(Drain(), ElementsAre(0xF8, 0x00, 0x00, 0x00));
}

TEST_F(MpuFakeTest, FullQueueKeepsItsContentAndDropsWholeRecordsThatDoNotFit) {
  FakeMpu& f = Started();
  MpuSetReceiveMode(0);
  // 8191 four-byte events: 32764 bytes, two short of the free room (32766).
  Bytes burst;
  for (int i = 0; i < 8191; ++i) {
    Bytes e = {uint8_t(i % 0xE0), 0x90, uint8_t(i % 128), 0x40};
    burst.insert(burst.end(), e.begin(), e.end());
  }
  f.Inject(burst);
  f.Inject({0x01, 0x80, 0x10, 0x00});            // does not fit: dropped whole
  f.Inject({0xFF, 0xFA, 0xFF, 0xFB, 0xFF, 0xFC});  // FA and FB fit, FC does not
  Bytes got = Drain();
  ASSERT_EQ(got.size(), 32766u);
  EXPECT_TRUE(std::equal(burst.begin(), burst.end(), got.begin()));
  EXPECT_EQ(got[32764], 0xFA);
  EXPECT_EQ(got[32765], 0xFB);
  // Room again: the next record is stored.
  f.Inject({0x02, 0x80, 0x11, 0x00});
  EXPECT_THAT(Drain(), ElementsAre(0x02, 0x80, 0x11, 0x00));
}

// ---- Playback: track and conductor requests ---------------------------------

TEST_F(MpuFakeTest, TrackRequestsSendOneEventEach) {
  FakeMpu& f = Started();
  MpuClearTracks();
  const Bytes track = {0x10, 0x90, 0x40, 0x7F,  // note on
                       0x05, 0x41, 0x7F,        // running status
                       0xF8,                    // timing overflow
                       0x00, 0xC1, 0x05,        // program change
                       0x03, 0x43,              // running program change
                       0x00, 0xF9,              // measure end
                       0x00, 0xFC};             // data end
  std::copy(track.begin(), track.end(), MpuTrackBuffer(2));
  EXPECT_EQ(MpuTrackHasRoom(2), 0);  // equal indexes: everything still to play
  f.ClearLog();
  f.Inject(Bytes(7, 0xF2));
  Drain();
  EXPECT_THAT(f.Data(), ElementsAreArray(track));
  EXPECT_EQ(MpuTrackHasRoom(2), 1);
  f.Inject({0xFC});
  EXPECT_TRUE(WaitFor([] { return MpuAllEnd() == 1; }));
}

TEST_F(MpuFakeTest, TrackPutRefillsWhatWasPlayed) {
  FakeMpu& f = Started();
  MpuClearTracks();
  uint8_t* buffer = MpuTrackBuffer(0);
  for (int i = 0; i < 512; i += 4) {
    buffer[i] = 0x01;
    buffer[i + 1] = 0x90;
    buffer[i + 2] = uint8_t(i / 4);
    buffer[i + 3] = 0x40;
  }
  f.ClearLog();
  f.Inject(Bytes(64, 0xF0));  // half the buffer
  Drain();
  EXPECT_EQ(f.Data().size(), 256u);
  int put = 0;
  while (MpuTrackHasRoom(0)) {
    MpuTrackPut(0, put % 4 == 0 ? 0x02 : (put % 4 == 1 ? 0x80 : 0x11));
    ++put;
  }
  EXPECT_EQ(put, 256);
  f.ClearLog();
  f.Inject(Bytes(65, 0xF0));  // the old second half, then the refilled start
  Drain();
  Bytes data = f.Data();
  ASSERT_EQ(data.size(), 260u);
  EXPECT_EQ(data[255], 0x40);
  EXPECT_THAT(Bytes(data.end() - 4, data.end()), ElementsAre(0x02, 0x80, 0x11, 0x11));
}

// What playback left sounding is known from the track data the handler
// hands over, and silenced with a note-off per note. The interface holds
// each event until it is due and asks for the track's next one after
// playing it, so a note-off counts only from the following request on.
TEST_F(MpuFakeTest, SilencingPlaybackSendsANoteOffForEveryNoteItLeftSounding) {
  struct Case {
    const char* what;
    Bytes track;
    int requests;
    Bytes noteOffs;  // what follows the stop, one 0xD0 command per message
  } cases[] = {
      {"a note stopped mid-way", {0x00, 0x90, 0x40, 0x7F, 0x60, 0x80, 0x40, 0x40}, 1, {0x80, 0x40, 0x40}},
      {"its note-off handed over, not yet played",
       {0x00, 0x90, 0x40, 0x7F, 0x60, 0x80, 0x40, 0x40, 0x00, 0xFC}, 2, {0x80, 0x40, 0x40}},
      {"its note-off played", {0x00, 0x90, 0x40, 0x7F, 0x60, 0x80, 0x40, 0x40, 0x00, 0xFC}, 3, {}},
      {"running status, velocity 0 as note-off, two channels",
       {0x00, 0x92, 0x30, 0x50, 0x00, 0x31, 0x50, 0x00, 0x30, 0x00, 0x00, 0x9F, 0x7F, 0x01, 0x00, 0xFC},
       5, {0x82, 0x31, 0x40, 0x8F, 0x7F, 0x40}},
      {"All Notes Off of a channel, played",
       {0x00, 0x93, 0x10, 0x50, 0x00, 0x94, 0x10, 0x50, 0x00, 0xB3, 0x7B, 0x00, 0x00, 0xFC}, 4,
       {0x84, 0x10, 0x40}},
      {"a program change and a note-on of velocity 0 sound nothing",
       {0x00, 0xC0, 0x05, 0x00, 0x90, 0x20, 0x00, 0x00, 0xFC}, 3, {}},
  };
  FakeMpu& f = Started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MpuClearTracks();
    std::copy(c.track.begin(), c.track.end(), MpuTrackBuffer(0));
    f.Inject(Bytes(size_t(c.requests), 0xF0));
    Drain();
    f.ClearLog();
    EXPECT_TRUE(MpuTrySilencePlayback());
    EXPECT_THAT(f.Data(), ElementsAreArray(c.noteOffs));
    EXPECT_THAT(f.Commands(), ElementsAreArray(Bytes(c.noteOffs.size() / 3, 0xD0)));
    // Taken: a second silencing sends nothing.
    f.ClearLog();
    EXPECT_TRUE(MpuTrySilencePlayback());
    EXPECT_TRUE(f.Data().empty());
  }
}

TEST_F(MpuFakeTest, SilencingStopsAPlaybackStillRunningBeforeItsNoteOffs) {
  FakeMpu& f = Started();
  MpuClearTracks();
  const Bytes track = {0x00, 0x90, 0x40, 0x7F};
  std::copy(track.begin(), track.end(), MpuTrackBuffer(0));
  MpuSendCommand(0x0A);  // start playing
  f.Inject({0xF0});
  Drain();
  f.ClearLog();
  EXPECT_TRUE(MpuTrySilencePlayback());
  EXPECT_THAT(f.Commands(), ElementsAre(0x05, 0xD0));
  EXPECT_THAT(f.Data(), ElementsAre(0x80, 0x40, 0x40));
  // Stopped: the next silencing sends no stop again.
  f.ClearLog();
  EXPECT_TRUE(MpuTrySilencePlayback());
  EXPECT_TRUE(f.Commands().empty());
}

TEST_F(MpuFakeTest, ConductorRequestsSendTheConductorEvents) {
  FakeMpu& f = Started();
  MpuClearConductor();
  const Bytes conductor = {0x00, 0xE0, 0x60,  // tempo with its parameter
                           0xF8,              // overflow
                           0x10, 0xDA,        // a command without parameter
                           0x00, 0xFC};
  std::copy(conductor.begin(), conductor.end(), mpu_internal::State().conductor.buffer);
  f.ClearLog();
  f.Inject(Bytes(4, 0xF9));
  Drain();
  EXPECT_THAT(f.Data(), ElementsAreArray(conductor));
  EXPECT_EQ(MpuConductorPosition(), conductor.size());
}

// ---- UART mode through the handler -------------------------------------------

TEST_F(MpuFakeTest, UartInputIsFilteredOrStoredRaw) {
  FakeMpu& f = Started();
  MpuSendCommand(0x3F);
  MpuSetReceiveMode(0);
  f.Inject({0x90, 0x40, 0xF8, 0x7F, 0xFE, 0xF0, 0x41, 0xF7});
  EXPECT_THAT(Drain(), ElementsAre(0x90, 0x40, 0x7F, 0xF0, 0x41, 0xF7));
  MpuSetReceiveMode(ReceiveUartRaw);
  f.Inject({0x90, 0xFE, 0x40});
  EXPECT_THAT(Drain(), ElementsAre(0x90, 0xFE, 0x40));
  MpuSendCommand(0xFF);
}

// ---- Interfaces that stop answering, and the abort trap -------------------------

class MpuDeathTest : public MpuFakeTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MpuFakeTest::SetUp();
  }
};

void HookSaysHello() { std::fputs("exit hook ran\n", stderr); }

TEST_F(MpuDeathTest, AbortTrapRunsTheExitHooksWritesItsTextAndExitsWithOne) {
  EXPECT_EXIT(
      {
        dup2(2, 1);  // so that the standard output can be matched
        Started();
        pc::AddExitHook(HookSaysHello);
        raise(SIGINT);
        MpuReceiveByte();  // the trap runs at the program's next wait
      },
      ::testing::ExitedWithCode(1), "exit hook ran.*Abort received, exiting\n");
}

TEST_F(MpuDeathTest, TerminationSignalsAreTrappedToo) {
  for (int sig : {SIGABRT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          dup2(2, 1);
          Started();
          raise(sig);
          MpuReceiveByte();
        },
        ::testing::ExitedWithCode(1), "Abort received, exiting")
        << sig;
  }
}

TEST_F(MpuDeathTest, BusyForeverAfterStartEndsTheRun) {
  EXPECT_EXIT(
      {
        FakeMpu& f = Started();
        MpuSetStallLimitForTest(4);
        pc::AddExitHook(HookSaysHello);
        f.SetBusy(true);
        MpuSendData(0x90);
      },
      ::testing::ExitedWithCode(1), "exit hook ran\nMPU-401 stopped answering\n");
}

TEST_F(MpuDeathTest, MessageThatNeverEndsEndsTheRun) {
  EXPECT_EXIT(
      {
        FakeMpu& f = Started();
        MpuSetStallLimitForTest(4);
        f.Inject({0xFF, 0xF0, 0x41});
        MpuReceiveByte();
      },
      ::testing::ExitedWithCode(1), "MPU-401 stopped answering\n");
}

// The interface holds a command's acknowledge back while it passes a System
// Exclusive message to the host, which at wire speed may take far longer than
// the stall limit (a 40 KB bulk dump of another instrument: 13 seconds). The
// run may end only when nothing at all has come from the interface for the
// whole limit.
struct AnswerCase {
  const char* name;
  int trickled;  // data bytes of a message, 20 ms apart, after the command
  bool ends;     // the message ends and the acknowledge follows
  int status;    // exit status of the run
};

class MpuAnswerTest : public MpuDeathTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(MpuAnswerTest, GivesUpOnlyAfterTheInterfaceFellSilent) {
  const AnswerCase& c = GetParam();
  EXPECT_EXIT(
      {
        FakeMpu& f = Started();
        MpuSetStallLimitForTest(6);  // about a third of a second
        f.SetHoldAcks(true);
        // The case is copied: the thread may outlive the test's data while
        // the run ends.
        std::thread interface([&f, c] {
          f.Inject({0xFF, 0xF0, 0x43});
          for (int i = 0; i < c.trickled; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            f.Inject({uint8_t(i & 0x7F)});
          }
          if (c.ends) f.Inject({0xF7, 0xFE});
        });
        interface.detach();
        MpuSendCommand(0x96);
        std::fputs("acknowledged\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(c.status),
      c.status == 0 ? "acknowledged" : "MPU-401 stopped answering");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpuAnswerTest,
    ::testing::Values(AnswerCase{"LongMessageThenTheAcknowledge", 50, true, 0},
                      AnswerCase{"LongMessageThatStopsInMidWay", 50, false, 1},
                      AnswerCase{"NothingAtAll", 0, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MpuFakeTest, ShutdownRestoresTheSignalsDefault) {
  Started();
  MpuShutdown(0);
  struct sigaction sa {};
  for (int sig : {SIGINT, SIGABRT, SIGTERM, SIGHUP}) {
    sigaction(sig, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << sig;
  }
}

}  // namespace

}  // namespace midi
