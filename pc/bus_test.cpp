#include "pc/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace pc {
namespace {

class Register : public PortDevice {
 public:
  uint8_t ReadPort(uint16_t port) override { return uint8_t(value_ + port - 0x300); }
  void WritePort(uint16_t, uint8_t value) override { value_ = value; }

 private:
  std::atomic<uint8_t> value_{0x40};
};

TEST(Bus, ClaimedPortsReachTheDeviceAndReleasedPortsFloat) {
  Register device;
  {
    PortClaim claim(0x300, 2, &device);
    EXPECT_EQ(InPort(0x300), 0x40);
    OutPort(0x301, 0x10);
    EXPECT_EQ(InPort(0x301), 0x11);
    EXPECT_EQ(InPort(0x302), 0xFF);  // outside the claim
    PortClaim moved = std::move(claim);
    EXPECT_EQ(InPort(0x300), 0x10);  // the move keeps the claim
  }
  EXPECT_EQ(InPort(0x300), 0xFF);
  OutPort(0x300, 0x22);  // lost
  EXPECT_EQ(InPort(0x302), 0xFF);
}

// A read that stays inside the device until it is let go.
class SlowRegister : public PortDevice {
 public:
  uint8_t ReadPort(uint16_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return letGo_; });
    // Were the device destroyed behind this read, the flag would be gone
    // with it; the release must still be waiting here.
    finished_ = !released_->load();
    return 0x55;
  }
  void WritePort(uint16_t, uint8_t) override {}

  void WaitInside() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return inside_; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    letGo_ = true;
    cv_.notify_all();
  }

  std::atomic<bool>* released_ = nullptr;
  bool finished_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool letGo_ = false;
};

TEST(Bus, ReleaseWaitsForAnAccessInsideTheDevice) {
  auto device = std::make_unique<SlowRegister>();
  std::atomic<bool> released{false};
  device->released_ = &released;
  auto claim = std::make_unique<PortClaim>(0x310, 1, device.get());

  uint8_t got = 0;
  std::thread reader([&] { got = InPort(0x310); });
  device->WaitInside();
  std::thread releaser([&] {
    claim->Release();
    released.store(true);
  });
  // Give the release the chance to run ahead; if it does not wait, the
  // read below sees `released` already set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released.load());
  device->LetGo();
  releaser.join();
  reader.join();
  EXPECT_EQ(got, 0x55);
  EXPECT_TRUE(device->finished_);
  EXPECT_EQ(InPort(0x310), 0xFF);
}

}  // namespace
}  // namespace pc
