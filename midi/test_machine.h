// A fresh virtual PC for the MIDI tests: headless console, interrupt
// controllers, the interface model on the bus with an in-memory cable as the
// instrument, and the driver started on it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/midi/connection.h"
#include "devices/mpu401/mpu401.h"
#include "midi/juno.h"
#include "midi/mpu.h"
#include "midi/session_state.h"
#include "pc/console.h"
#include "pc/interrupts.h"

namespace midi {

namespace testing_machine {

// Generous: the tests run on a loaded two-core machine.
constexpr auto kPatience = std::chrono::seconds(20);

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetConsoleForTest();
    pc::ResetInterruptController(true);
    sessionState = SessionState{};
    SetJunoDisplay(JunoDisplay{});
    auto cable = std::make_unique<dev::MemoryConnection>();
    cable_ = cable.get();
    std::string error;
    mpu_ = dev::InstallMpu401(dev::Mpu401Options{}, std::move(cable), &error);
    ASSERT_NE(mpu_, nullptr) << error;
    ASSERT_EQ(MpuInit(0x330, -1), 0);
    installed_ = true;
  }

  void TearDown() override {
    if (installed_) MpuShutdown(0);
    if (mpu_) mpu_->Stop();
    mpu_.reset();
    SetJunoDisplay(JunoDisplay{});
  }

  // What MIDI OUT has sent, once at least `count` bytes are there (or the
  // patience ran out).
  std::vector<uint8_t> SentAtLeast(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      auto sent = cable_->Sent();
      if (sent.size() >= count || std::chrono::steady_clock::now() > deadline) return sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  dev::MemoryConnection* cable_ = nullptr;
  std::unique_ptr<dev::Mpu401> mpu_;
  bool installed_ = false;
};

// Presses a key if the operation under test has not ended by itself within
// the patience, so that a fault shows as a failed check and not as a hung
// test binary.
class Watchdog {
 public:
  Watchdog() : thread_([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, kPatience, [this] { return done_; })) {
        fired_ = true;
        pc::FeedKeys("!");
      }
    }) {}
  ~Watchdog() { Disarm(); }
  // True when the watchdog had to press its key.
  bool Disarm() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// The channel messages on a MIDI byte stream, running status resolved and
// real-time bytes left out.
inline std::vector<std::vector<uint8_t>> ChannelMessages(const std::vector<uint8_t>& wire) {
  std::vector<std::vector<uint8_t>> out;
  uint8_t status = 0;
  std::vector<uint8_t> current;
  auto length = [](uint8_t s) { return (s & 0xE0) == 0xC0 ? 2u : 3u; };
  for (uint8_t b : wire) {
    if (b >= 0xF8) continue;
    if (b >= 0xF0) {
      status = 0;
      current.clear();
      continue;
    }
    if (b & 0x80) {
      status = b;
      current = {b};
    } else {
      if (!status) continue;
      if (current.empty()) current = {status};
      current.push_back(b);
    }
    if (status && current.size() == length(status)) {
      out.push_back(current);
      current.clear();
    }
  }
  return out;
}

}  // namespace testing_machine

}  // namespace midi
