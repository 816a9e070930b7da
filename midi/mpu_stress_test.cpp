// Thousands of random MIDI messages and bytes into MIDI IN at full speed,
// while the program side drains the receive queue.
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/midi/connection.h"
#include "devices/mpu401/mpu401.h"
#include "midi/mpu.h"
#include "midi/mpu_test_records.h"
#include "midi/mpu_test_support.h"
#include "pc/bus.h"
#include "pc/wake.h"

namespace midi {

namespace {

using mpu_test::Bytes;
using mpu_test::WaitFor;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kMessages = 1500;
constexpr int kGarbage = 6000;
#else
constexpr int kMessages = 6000;
constexpr int kGarbage = 20000;
#endif

enum class Path { kIntelligent, kUartFiltered, kUartRaw };

struct StressCase {
  const char* name;
  Path path;
  uint16_t mode;
  int p;
};

// One message as it goes down the wire (real-time bytes may sit inside it)
// and what the driver is expected to make of it.
struct Message {
  Bytes wire;
  Bytes channel;    // the channel message, status written out (empty if none)
  Bytes exclusive;  // the System Exclusive message (empty if none)
  Bytes uartStored; // what the UART filter stores for it
};

class Generator {
 public:
  Generator(unsigned seed, int p) : rng_(seed), p_(p) {}

  Message Next() {
    Message m;
    int kind = Pick(10);
    if (kind == 0) {
      // A real-time byte between messages.
      static const uint8_t kRealTime[] = {0xF8, 0xFA, 0xFB, 0xFC, 0xFE};
      uint8_t r = kRealTime[Pick(5)];
      m.wire = {r};
      if (r != 0xFE) {
        m.uartStored = {r};
        m.uartStored.resize(size_t(1 + p_), 0);
      }
      return m;
    }
    if (kind == 1) {
      int length = Pick(40);
      m.exclusive.push_back(0xF0);
      for (int i = 0; i < length; ++i) m.exclusive.push_back(uint8_t(Pick(128)));
      m.exclusive.push_back(0xF7);
      m.uartStored = m.exclusive;
      m.wire = WithRealTime(m.exclusive);
      running_ = 0;  // system messages cancel running status
      return m;
    }
    uint8_t status;
    if (running_ != 0 && Pick(2) == 0) {
      status = running_;
    } else {
      status = uint8_t(0x80 + Pick(7) * 0x10 + Pick(16));
    }
    int data = mpu_test::DataBytesOf(status);
    m.channel.push_back(status);
    for (int i = 0; i < data; ++i) m.channel.push_back(uint8_t(Pick(128)));
    Bytes wire = m.channel;
    if (status == running_) wire.erase(wire.begin());
    running_ = status;
    m.wire = WithRealTime(wire);
    if (p_ == 0) {
      m.uartStored = wire;
    } else {
      m.uartStored = m.channel;
      m.uartStored.resize(size_t(1 + p_), 0);
    }
    return m;
  }

  Bytes Garbage(int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(Pick(256)));
    return b;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Real-time bytes inside a message belong to no message.
  Bytes WithRealTime(const Bytes& message) {
    Bytes out;
    for (size_t i = 0; i < message.size(); ++i) {
      out.push_back(message[i]);
      if (i + 1 < message.size() && Pick(8) == 0) out.push_back(Pick(2) ? 0xF8 : 0xFE);
    }
    return out;
  }

  std::mt19937 rng_;
  int p_;
  uint8_t running_ = 0;
};

class MpuStressTest : public ::testing::TestWithParam<StressCase> {
 protected:
  void SetUp() override {
    pc::BecomeProgramThread();
    mpu_test::FreshMachine(true);
    auto cable = std::make_unique<dev::MemoryConnection>();
    cable_ = cable.get();
    dev::Mpu401Options o;
    o.irq = 5;
    std::string error;
    model_ = dev::InstallMpu401(o, std::move(cable), &error);
    ASSERT_NE(model_, nullptr) << error;
    ASSERT_EQ(MpuInit(0x330, -1), 0);
    const StressCase& c = GetParam();
    MpuSetReceiveMode(c.mode);
    MpuSendCommand(0x88);  // thru off: nothing of interest goes out
    if (c.path == Path::kIntelligent) {
      MpuSendCommand(0x97);
      MpuSendCommand(0x22);  // record, so that channel messages reach the host
    } else {
      MpuSendCommand(0x3F);
    }
  }
  void TearDown() override {
    if (GetParam().path != Path::kIntelligent) MpuSendCommand(0xFF);
    MpuShutdown(0);
    model_.reset();
    mpu_test::FreshMachine(true);
  }

  std::unique_ptr<dev::Mpu401> model_;
  dev::MemoryConnection* cable_ = nullptr;
};

TEST_P(MpuStressTest, EveryCompleteMessageArrivesWhileTheQueueHasRoom) {
  const StressCase& c = GetParam();
  Generator gen(1234u + unsigned(c.mode) * 7u + unsigned(c.path), c.p);
  std::vector<Message> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back(gen.Next());

  // What should arrive, and how much of it is "one unit" for pacing: a
  // message in intelligent mode, a byte in UART mode.
  std::vector<Bytes> expectChannel, expectExclusive;
  Bytes expectBytes;
  std::vector<size_t> unitsAfter;  // expected units once message i is through
  size_t units = 0;
  for (const Message& m : messages) {
    if (!m.channel.empty()) expectChannel.push_back(m.channel);
    if (!m.exclusive.empty()) expectExclusive.push_back(m.exclusive);
    if (c.path == Path::kIntelligent) {
      units += (m.channel.empty() ? 0 : 1) + (m.exclusive.empty() ? 0 : 1);
    } else {
      const Bytes& b = c.path == Path::kUartRaw ? m.wire : m.uartStored;
      expectBytes.insert(expectBytes.end(), b.begin(), b.end());
      units = expectBytes.size();
    }
    unitsAfter.push_back(units);
  }

  // The instrument plays as fast as it can, but never more than a window
  // ahead of the program, so that the queues always have room.
  std::atomic<size_t> received{0};
  std::atomic<bool> stop{false};
  const size_t window = c.path == Path::kIntelligent ? 400 : 4000;
  std::thread player([&] {
    for (size_t i = 0; i < messages.size() && !stop.load(); ++i) {
      size_t before = i == 0 ? 0 : unitsAfter[i - 1];
      while (before > received.load() + window && !stop.load()) {
        uint64_t ticket = pc::WakeTicket();
        if (before <= received.load() + window) break;
        pc::WaitForWake(ticket, 20);
      }
      cable_->Inject(messages[i].wire);
    }
  });

  mpu_test::RecordReader reader(c.p);
  Bytes got;
  bool done = WaitFor(
      [&] {
        Bytes b = mpu_test::TakeAll();
        if (c.path == Path::kIntelligent) {
          reader.Feed(b);
          received.store(reader.Messages().size() + reader.Exclusive().size());
        } else {
          got.insert(got.end(), b.begin(), b.end());
          received.store(got.size());
        }
        pc::Wake();
        return received.load() >= units;
      },
      120);
  stop.store(true);
  player.join();
  ASSERT_TRUE(done) << "received " << received.load() << " of " << units;

  if (c.path == Path::kIntelligent) {
    EXPECT_TRUE(reader.Messages() == expectChannel);
    EXPECT_TRUE(reader.Exclusive() == expectExclusive);
    ASSERT_TRUE(mpu_test::StopRecordingAndDrain(reader));
    EXPECT_EQ(MpuElapsedClocks(), reader.Clocks());
  } else {
    ASSERT_EQ(got.size(), expectBytes.size());
    size_t first = 0;
    while (first < got.size() && got[first] == expectBytes[first]) ++first;
    EXPECT_EQ(first, got.size()) << "first difference at byte " << first;
  }
}

TEST_P(MpuStressTest, RandomBytesNeitherCrashNorStopTheDriver) {
  const StressCase& c = GetParam();
  Generator gen(99u + unsigned(c.mode), c.p);
  for (int sent = 0; sent < kGarbage; sent += 500) {
    cable_->Inject(gen.Garbage(500));
    // Drain while the handler works through it.
    ASSERT_TRUE(WaitFor([&] {
      mpu_test::TakeAll();
      return (pc::InPort(0x331) & 0x80) != 0;
    }));
  }
  // Still in working order: a message after the noise arrives whole.
  const Bytes probe = {0xF0, 0x7D, 0x01, 0x02, 0xF7};
  cable_->Inject(probe);
  Bytes tail;
  ASSERT_TRUE(WaitFor([&] {
    Bytes b = mpu_test::TakeAll();
    tail.insert(tail.end(), b.begin(), b.end());
    return tail.size() >= probe.size() && Bytes(tail.end() - long(probe.size()), tail.end()) == probe;
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MpuStressTest,
    ::testing::Values(StressCase{"IntelligentMode0", Path::kIntelligent, 0, 0},
                      StressCase{"IntelligentFill2", Path::kIntelligent, ReceiveFill2, 2},
                      StressCase{"IntelligentFill3", Path::kIntelligent, ReceiveFill3, 3},
                      StressCase{"UartMode0", Path::kUartFiltered, 0, 0},
                      StressCase{"UartFill2", Path::kUartFiltered, ReceiveFill2, 2},
                      StressCase{"UartFill3", Path::kUartFiltered, ReceiveFill3, 3},
                      StressCase{"UartRaw", Path::kUartRaw, ReceiveUartRaw, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace midi
