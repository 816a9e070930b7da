// UART mode: the interface passes raw MIDI, so the driver parses the input
// itself and applies the filtering commands to its pass masks.
#include "midi/mpu.h"
#include "midi/mpu_internal.h"

namespace midi {

using namespace mpu_internal;

namespace {

bool Passes(uint8_t status) {
  if (status < 0x80) return false;  // a data byte with no status to govern it
  uint16_t mask = State().passMasks[(status >> 4) & 7].load(std::memory_order_relaxed);
  return (mask >> (status & 0x0F)) & 1;
}

bool OpenEnded(uint8_t b) {
  return b == 0xF0 || b == 0xF1 || b == 0xF4 || b == 0xF5 || b == 0xF9 || b == 0xFD;
}

void Filter(uint8_t b) {
  DriverState& s = State();
  MpuRing& q = s.receive;

  if (b < 0x80 && s.remaining == -1) {
    if (Passes(s.currentStatus)) RingPut(b);
    return;
  }
  if (b < 0x80 && s.remaining > 0) {
    --s.remaining;
    if (!Passes(s.currentStatus)) return;
    RingPut(b);
    if (s.fillLeft > 0) --s.fillLeft;
    if (s.remaining == 0) {
      RingPutZeros(s.fillLeft);
      s.fillLeft = 0;
    }
    return;
  }

  // A status byte, or a data byte opening a message under running status.
  int16_t saved = s.remaining;
  bool continued = false;
  if (OpenEnded(b)) {
    s.remaining = -1;
  } else {
    continued = EventLength(b, q.runningStatus, s.remaining);
  }
  uint8_t status = continued ? q.runningStatus.load(std::memory_order_relaxed) : b;
  if (saved != 0 && status >= 0xF8) {
    // A real-time byte inside an unfinished message belongs to no message:
    // it is dropped and the message goes on. (All of 0xF8 to 0xFF are
    // real-time bytes; none of them may break a message.)
    s.remaining = saved;
    return;
  }
  if (s.exclusiveOpen) {
    // A stored System Exclusive message always ends with 0xF7, also when
    // another status cuts it short, as in intelligent mode.
    s.exclusiveOpen = false;
    RingPut(0xF7);
    if (status == 0xF7) {
      s.currentStatus = status;
      return;
    }
  }
  s.currentStatus = status;
  if (!Passes(status)) return;
  int16_t p = q.fillCount.load(std::memory_order_relaxed);
  s.fillLeft = p;
  if (p != 0 && continued) {
    RingPut(status);
    --s.fillLeft;
  }
  RingPut(b);
  if (status == 0xF0) s.exclusiveOpen = true;
  if (s.remaining != 0) return;
  if (status == 0xF7) return;
  RingPutZeros(s.fillLeft);
  s.fillLeft = 0;
}

}  // namespace

void MpuUartCommand(uint8_t command) {
  auto& masks = State().passMasks;
  switch (command) {
    case 0x32:
      masks[7].fetch_and(0xE2F3);
      break;
    case 0x39:
      masks[7].fetch_or(0x1D00);
      break;
    case 0x86:
      for (int i : {2, 3, 5, 6}) masks[i].store(0);
      break;
    case 0x87:
      for (int i : {2, 3, 5, 6}) masks[i].store(0xFFFF);
      break;
    case 0x96:
      masks[7].fetch_and(uint16_t(~0x0081));
      break;
    case 0x97:
      masks[7].fetch_or(0x0081);
      break;
    default:
      break;
  }
}

void MpuUartFilter(uint8_t byte) {
  DriverState& s = State();
  Filter(byte);
  // A message becomes visible to the program once it is complete.
  if (s.remaining <= 0 && !s.exclusiveOpen) RingCommit();
}

uint16_t MpuPassMask(int index) {
  if (index < 0 || index > 7) return 0;
  return State().passMasks[index].load(std::memory_order_relaxed);
}

}  // namespace midi
