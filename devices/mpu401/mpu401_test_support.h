// What the tests put around the interface: a host side that takes its bytes
// in an interrupt routine, as the driver does, and a cable that remembers
// when each byte went out and can hold the wire.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/midi/connection.h"
#include "devices/mpu401/mpu401.h"
#include "pc/bus.h"
#include "pc/interrupts.h"
#include "pc/wake.h"

namespace dev::test {

constexpr uint16_t kData = 0x330;
constexpr uint16_t kStatus = 0x331;
constexpr auto kPatience = std::chrono::seconds(20);

// Waits, without spinning, until `done` holds; false after kPatience.
inline bool WaitUntil(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    uint64_t ticket = pc::WakeTicket();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    pc::WaitForWake(ticket, 50);
  }
}

// The instrument's end of the cable. Every byte the interface sends is kept
// with the time it was sent; Hold() stops the wire until Release().
class TestCable : public MemoryConnection {
 public:
  using Clock = std::chrono::steady_clock;

  void Send(const uint8_t* bytes, size_t count) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) ++held_senders_;
    cv_.wait(lock, [&] { return !held_; });
    held_senders_ = 0;
    for (size_t i = 0; i < count; ++i) {
      out_.push_back(bytes[i]);
      times_.push_back(Clock::now());
    }
    cv_.notify_all();
  }
  bool Open(std::string* error) override {
    if (refuse_) {
      *error = "refused for the test";
      return false;
    }
    return true;
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  // Whether the interface's sender waits at the held wire with a byte.
  bool SenderHeld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_senders_ > 0;
  }
  void Refuse() { refuse_ = true; }

  std::vector<uint8_t> Out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::vector<Clock::time_point> Times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  // Waits until at least n bytes have gone out; returns them all.
  std::vector<uint8_t> WaitOut(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kPatience, [&] { return out_.size() >= n; });
    return out_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int held_senders_ = 0;
  bool refuse_ = false;
  std::vector<uint8_t> out_;
  std::vector<Clock::time_point> times_;
};

// The host's side: interrupt routines that read what the interface offers.
// A track script, when set, answers the interface's requests for track data
// inside the routine, as the driver's handler does.
struct Host {
  std::mutex mutex;
  std::vector<uint8_t> bytes;      // everything read, in order
  int interrupts[16] = {};
  std::vector<uint8_t> script;     // track 1's events
  size_t script_pos = 0;
  uint8_t script_running = 0;
  int requests = 0;
  bool after_system_mark = false;  // the byte after 0xFF is a MIDI status
  bool in_exclusive = false;       // between 0xFF 0xF0 and its 0xF7
  bool answer_requests = true;     // false in UART mode: every byte is MIDI

  static Host& Get() {
    static Host host;
    return host;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    bytes.clear();
    for (int& n : interrupts) n = 0;
    script.clear();
    script_pos = 0;
    script_running = 0;
    requests = 0;
    after_system_mark = false;
    in_exclusive = false;
    answer_requests = true;
  }
  void SetScript(std::vector<uint8_t> track) {
    std::lock_guard<std::mutex> lock(mutex);
    script = std::move(track);
  }
  void AnswerRequests(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    answer_requests = on;
  }
  int Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
  std::vector<uint8_t> Bytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
  int Interrupts(int irq) {
    std::lock_guard<std::mutex> lock(mutex);
    return interrupts[irq];
  }
  // Waits until the bytes read so far satisfy `done`.
  bool WaitBytes(const std::function<bool(const std::vector<uint8_t>&)>& done) {
    return WaitUntil([&] { return done(Bytes()); });
  }
  bool WaitCount(size_t n) {
    return WaitBytes([n](const std::vector<uint8_t>& b) { return b.size() >= n; });
  }
};

inline void WriteData(uint16_t base, uint8_t value) {
  // As the driver does: wait while the interface cannot take a byte.
  WaitUntil([&] { return (pc::InPort(base + 1) & 0x40) == 0; });
  pc::OutPort(base, value);
}

inline void WriteCommand(uint16_t base, uint8_t value) {
  WaitUntil([&] { return (pc::InPort(base + 1) & 0x40) == 0; });
  pc::OutPort(base + 1, value);
}

inline void AnswerRequest(Host& host, uint16_t base, uint8_t request) {
  // Only track 1 is scripted; other tracks, and track 1 past its script,
  // answer with a data end.
  if (request != 0xF0 || host.script_pos >= host.script.size()) {
    WriteData(base, 0x00);
    WriteData(base, 0xFC);
    return;
  }
  auto take = [&]() -> uint8_t {
    return host.script_pos < host.script.size() ? host.script[host.script_pos++] : 0x00;
  };
  uint8_t timing = take();
  WriteData(base, timing);
  if (timing == 0xF8) return;
  uint8_t first = take();
  WriteData(base, first);
  int more = 0;
  if (first >= 0xF0) {
    more = 0;
  } else if (first >= 0x80) {
    host.script_running = first;
    more = (first >= 0xC0 && first <= 0xDF) ? 1 : 2;
  } else {
    more = (host.script_running >= 0xC0 && host.script_running <= 0xDF) ? 0 : 1;
  }
  for (int i = 0; i < more; ++i) WriteData(base, take());
}

template <uint16_t Base, int Irq>
void HostRoutine() {
  Host& host = Host::Get();
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    ++host.interrupts[Irq];
  }
  while ((pc::InPort(Base + 1) & 0x80) == 0) {
    uint8_t b = pc::InPort(Base);
    bool answer = false;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      host.bytes.push_back(b);
      bool mark = b == 0xFF && !host.after_system_mark && !host.in_exclusive;
      if (host.in_exclusive) {
        // An exclusive message's bytes, its 0xF7 included, are no requests.
        host.in_exclusive = b != 0xF7;
      } else if (host.after_system_mark) {
        host.in_exclusive = b == 0xF0;
      } else if (b >= 0xF0 && b <= 0xF7 && host.answer_requests) {
        ++host.requests;
        answer = true;
      }
      host.after_system_mark = mark;
    }
    if (answer) AnswerRequest(host, Base, b);
  }
  pc::OutPort(0x20, 0x20);
}

// Hooks `routine` on the vector of bus IRQ `irq` (2 to 7, first controller
// only: the machine has no second controller) and opens the line.
inline void HookIrq(int irq, pc::InterruptRoutine routine) {
  pc::SetVector(8 + irq, routine);
  pc::OutPort(0x21, uint8_t(pc::InPort(0x21) & ~(1 << irq)));
}

}  // namespace dev::test
