// Helpers for the connection tests: a sink that gathers arriving bytes and
// lets a test wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "devices/midi/connection.h"

namespace dev::testing {

class ByteCollector {
 public:
  MidiConnection::InputHandler Handler() {
    return [this](const uint8_t* b, size_t n) {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_.insert(bytes_.end(), b, b + n);
      cv_.notify_all();
    };
  }
  // Waits (generously) until at least `count` bytes arrived; returns them.
  std::vector<uint8_t> WaitFor(size_t count, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [&] { return bytes_.size() >= count; });
    return bytes_;
  }
  std::vector<uint8_t> Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint8_t> bytes_;
};

// A 24-byte tone dump as the instrument sends it.
inline std::vector<uint8_t> SampleDump() {
  return {0xF0, 0x41, 0x30, 0x00, 0x25, 0x7F, 0x00, 0x0D, 0x0A, 0x03, 0x11, 0x13,
          0x1A, 0x7E, 0x40, 0x20, 0x08, 0x04, 0x5C, 0x15, 0x66, 0x49, 0x18, 0xF7};
}

}  // namespace dev::testing
