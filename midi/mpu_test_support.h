// Helpers shared by the driver's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "midi/mpu.h"
#include "midi/mpu_internal.h"
#include "midi/mpu_test_records.h"
#include "pc/interrupts.h"
#include "pc/signals.h"
#include "pc/wake.h"

namespace midi {

namespace mpu_test {

using Bytes = std::vector<uint8_t>;

// Waits, without spinning, until `condition` holds; false after `seconds`.
template <class F>
bool WaitFor(F condition, int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    uint64_t ticket = pc::WakeTicket();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    pc::WaitForWake(ticket, 50);
  }
}

// The UART parser and masks live for the whole process; tests start afresh.
inline void ResetUartParser() {
  auto& s = mpu_internal::State();
  s.remaining = 0;
  s.currentStatus = 0;
  s.fillLeft = 0;
  s.exclusiveOpen = false;
  s.receive.runningStatus.store(0);
  const uint16_t initial[8] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x1D8D};
  for (int i = 0; i < 8; ++i) s.passMasks[i].store(initial[i]);
  s.uartFlag.store(0);
}

// A machine as at power-on: driver shut down, default vectors and masks.
inline void FreshMachine(bool secondController) {
  MpuShutdown(0);
  pc::ResetInterruptController(secondController);
  MpuFailAllocationForTest(-1);
  MpuSetStallLimitForTest(91);
  pc::RefuseSignalTrapsForTest(false);
  ResetUartParser();
}

// Takes n bytes from the receive queue; fewer when they do not come in time.
inline Bytes Receive(size_t n, int seconds = 20) {
  Bytes got;
  while (got.size() < n) {
    if (!WaitFor([] { return MpuReceiveReady() != 0; }, seconds)) break;
    got.push_back(MpuReceiveByte());
  }
  return got;
}

inline Bytes TakeAll() {
  Bytes got;
  while (MpuReceiveReady()) got.push_back(MpuReceiveByte());
  return got;
}

// Stops recording and reads the queue up to the interface's data end. The
// data end follows the stop's acknowledge, so it may still be on its way
// when the command returns: the recorded time is only complete after it.
inline bool StopRecordingAndDrain(RecordReader& reader) {
  MpuSendCommand(0x15);
  return WaitFor([&] {
    reader.Feed(TakeAll());
    return reader.DataEnds() >= 1;
  });
}

}  // namespace mpu_test

}  // namespace midi
