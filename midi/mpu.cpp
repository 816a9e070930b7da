// The interface driver in intelligent mode: start-up, shutdown, sending,
// the rings and the interrupt handler.
#include "midi/mpu.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "midi/mpu_internal.h"
#include "pc/bus.h"
#include "pc/clock.h"
#include "pc/interrupts.h"
#include "pc/signals.h"
#include "pc/wake.h"

namespace midi {

namespace mpu_internal {

namespace {

// The position after `index` in a ring of `size` bytes.
uint16_t NextIndex(uint16_t index, uint16_t size) {
  ++index;
  return index >= size ? 0 : index;
}

}  // namespace

DriverState& State() {
  static DriverState state;
  return state;
}

void RingPut(uint8_t byte) {
  DriverState& s = State();
  MpuRing& q = s.receive;
  if (!q.buffer || q.size == 0) return;
  if (!s.storing) {
    s.storing = true;
    s.overflowed = false;
    s.storeIndex = q.isrIndex.load(std::memory_order_relaxed);
  }
  if (s.overflowed) return;
  uint16_t next = NextIndex(s.storeIndex, q.size);
  // One slot stays free so that a full queue never reads as empty: a record
  // that does not fit is dropped and the unread ones are kept.
  if (next == q.appIndex.load(std::memory_order_acquire)) {
    s.overflowed = true;
    return;
  }
  q.buffer[s.storeIndex] = byte;
  s.storeIndex = next;
}

void RingPutZeros(int count) {
  for (int i = 0; i < count; ++i) RingPut(0);
}

void RingCommit() {
  DriverState& s = State();
  if (s.storing && !s.overflowed) s.receive.isrIndex.store(s.storeIndex, std::memory_order_release);
  s.storing = false;
  s.overflowed = false;
}

void RingDiscard() {
  DriverState& s = State();
  s.storing = false;
  s.overflowed = false;
}

}  // namespace mpu_internal

using namespace mpu_internal;

namespace {

constexpr uint8_t kStatusBusy = 0x40;     // the interface cannot take a byte
constexpr uint8_t kStatusNoData = 0x80;   // nothing to read
constexpr int32_t kStartLimit = 3;        // ticks, for the start-up waits
constexpr int kUnlimitedSleepMs = 100;    // waits are woken; this is a safety net
constexpr uint8_t kCmdStopPlaying = 0x05;  // and MIDI stop
constexpr uint8_t kCmdSendDataTrack1 = 0xD0;

// About five seconds: far beyond any answer a working interface gives.
std::atomic<int32_t> g_stallLimit{int32_t(5 * pc::kTicksPerSecond)};
std::atomic<int> g_failAllocation{-1};

const int kTrappedSignals[] = {SIGINT, SIGABRT, SIGTERM, SIGHUP};

// Bytes the handler has read from the interface. The interface holds back
// an acknowledge while it passes a System Exclusive message, which may last
// many seconds at wire speed (another instrument's bulk dump), so a wait for
// an answer counts only the time in which nothing at all came from it.
std::atomic<uint32_t> g_bytesFromInterface{0};

uint8_t ReadFromInterface() {
  g_bytesFromInterface.fetch_add(1, std::memory_order_relaxed);
  return pc::InPort(State().dataPort);
}

// Waits until ready() holds or, with limit >= 0, until more than `limit`
// ticks have passed. Sleeps between tests: the interface model and the
// interrupt thread wake it on every change. With `whileSilent`, the limit
// counts from the last byte the handler read, so it runs out only when the
// interface has sent nothing for that long.
template <class Ready>
bool WaitUntil(Ready ready, int32_t limit, bool whileSilent = false) {
  uint32_t start = pc::BiosTicks();
  uint32_t seen = g_bytesFromInterface.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t ticket = pc::WakeTicket();
    if (ready()) return true;
    int sleep_ms = kUnlimitedSleepMs;
    if (limit >= 0) {
      uint32_t now = g_bytesFromInterface.load(std::memory_order_relaxed);
      if (whileSilent && now != seen) {
        seen = now;
        start = pc::BiosTicks();
      }
      if (MpuTimedOut(start, limit)) return false;
      sleep_ms = pc::MillisecondsToNextTick();
    }
    pc::WaitForWake(ticket, sleep_ms);
  }
}

// The waits after start-up for an interface that should answer: they give
// up only once it has been silent for the whole stall limit.
template <class Ready>
bool WaitForAnswer(Ready ready) {
  return WaitUntil(ready, g_stallLimit.load(), true);
}

bool StatusClear(uint8_t bit) { return (pc::InPort(State().statusPort) & bit) == 0; }

// While the interface is busy, reads away whatever it offers (left-over
// messages and acknowledges), so that it can become ready.
bool ReadyDiscarding() {
  DriverState& s = State();
  uint8_t status = pc::InPort(s.statusPort);
  if ((status & kStatusBusy) == 0) return true;
  if ((status & kStatusNoData) == 0) pc::InPort(s.dataPort);
  return false;
}

bool Acknowledged() { return State().acknowledgeFlag.load(std::memory_order_acquire) == 1; }

bool WaitWritable() { return WaitForAnswer([] { return StatusClear(kStatusBusy); }); }

// A further byte of a message, read inside the handler.
bool MpuReadData(uint8_t& byte) {
  if (!WaitUntil([] { return StatusClear(kStatusNoData); }, g_stallLimit.load())) return false;
  byte = ReadFromInterface();
  return true;
}

bool SendDataLimited(uint8_t byte) {
  if (!WaitWritable()) return false;
  pc::OutPort(State().dataPort, byte);
  return true;
}

// An interface that stops answering in mid-run would leave the program
// waiting for ever; end the run the way every other fatal failure does.
[[noreturn]] void StoppedAnswering() {
  // The exit hooks must not try to reach it again.
  State().stopped.store(true, std::memory_order_release);
  pc::RunExitHooks();
  std::fputs("MPU-401 stopped answering\n", stderr);
  std::fflush(stderr);
  MpuShutdown(0);
  std::exit(1);
}

void CheckAnswering() {
  if (State().stopped.load(std::memory_order_acquire)) StoppedAnswering();
}

void FreeBuffers() {
  DriverState& s = State();
  auto release = [](MpuRing& ring) {
    delete[] ring.buffer;
    ring.buffer = nullptr;
    ring.size = 0;
  };
  release(s.receive);
  release(s.conductor);
  for (MpuRing& t : s.tracks) release(t);
}

// Takes the next byte of a track or the conductor buffer (handler side).
uint8_t RingTake(MpuRing& ring) {
  // Pairs with the program's release of appIndex, so the byte it stored is seen.
  (void)ring.appIndex.load(std::memory_order_acquire);
  uint16_t index = ring.isrIndex.load(std::memory_order_relaxed);
  if (!ring.buffer || index >= ring.size) return 0xF8;
  uint8_t byte = ring.buffer[index];
  ring.isrIndex.store(NextIndex(index, ring.size), std::memory_order_release);
  return byte;
}

bool HandleTiming(uint8_t t) {
  DriverState& s = State();
  MpuRing& q = s.receive;
  int16_t p = q.fillCount.load(std::memory_order_relaxed);
  if ((q.modeFlags.load(std::memory_order_relaxed) & ReceiveNoTiming) == 0) RingPut(t);
  s.recordedTime.fetch_add(t, std::memory_order_relaxed);
  uint8_t b;
  if (!MpuReadData(b)) return false;
  int16_t n = 0;
  bool continued = EventLength(b, q.runningStatus, n);
  if (p != 0 && continued) RingPut(q.runningStatus.load(std::memory_order_relaxed));
  RingPut(b);
  for (int i = 0; i < n; ++i) {
    uint8_t d;
    if (!MpuReadData(d)) return false;
    RingPut(d);
  }
  RingPutZeros(p - (n + (continued ? 1 : 0)));
  return true;
}

// The silencing event a track handed over last has been played.
void ApplyHeldSilencing(int track) {
  DriverState& s = State();
  int16_t held = s.heldSilencing[track].exchange(kNoSilencing, std::memory_order_relaxed);
  if (held == kNoSilencing) return;
  if (held >= kAllNotesOff) {
    for (auto& half : s.sounding[held - kAllNotesOff]) half.store(0, std::memory_order_relaxed);
    return;
  }
  uint64_t bit = uint64_t(1) << (held % 64);
  s.sounding[held / 128][(held % 128) / 64].fetch_and(~bit, std::memory_order_relaxed);
}

// Follows the notes of one channel event handed to the interface. A
// note-on counts as sounding at once (before the interface plays it: a
// note-off for a note that never sounded is harmless), a silencing event
// only once played.
void FollowPlayedNotes(int track, uint8_t status, const uint8_t* data, int count) {
  if (status < 0x80 || status >= 0xF0 || count < 2) return;
  DriverState& s = State();
  int channel = status & 0x0F;
  uint8_t note = data[0] & 0x7F;
  uint8_t kind = status & 0xF0;
  if (kind == 0x90 && data[1] != 0) {
    s.sounding[channel][note / 64].fetch_or(uint64_t(1) << (note % 64), std::memory_order_relaxed);
  } else if (kind == 0x80 || kind == 0x90) {
    s.heldSilencing[track].store(int16_t(channel * 128 + note), std::memory_order_relaxed);
  } else if (kind == 0xB0 && data[0] == 123) {
    s.heldSilencing[track].store(int16_t(kAllNotesOff + channel), std::memory_order_relaxed);
  }
}

bool HandleTrackRequest(int track) {
  DriverState& s = State();
  MpuRing& ring = s.tracks[track];
  // The interface asks for a track's next event once it has played the last.
  ApplyHeldSilencing(track);
  uint8_t x = RingTake(ring);
  if (!SendDataLimited(x)) return false;
  if (x == 0xF8) return true;
  uint8_t y = RingTake(ring);
  if (!SendDataLimited(y)) return false;
  int16_t n = 0;
  bool continued = EventLength(y, ring.runningStatus, n);
  uint8_t data[3] = {};
  int count = 0;
  if (continued) data[count++] = y;
  for (int i = 0; i < n; ++i) {
    uint8_t d = RingTake(ring);
    if (count < 3) data[count++] = d;
    if (!SendDataLimited(d)) return false;
  }
  FollowPlayedNotes(track, continued ? ring.runningStatus.load(std::memory_order_relaxed) : y, data, count);
  return true;
}

bool HandleConductorRequest() {
  MpuRing& ring = State().conductor;
  uint8_t x = RingTake(ring);
  if (!SendDataLimited(x)) return false;
  if (x > 0xEF) return true;
  uint8_t y = RingTake(ring);
  if (!SendDataLimited(y)) return false;
  if (y >= 0xE0 && y <= 0xEF) return SendDataLimited(RingTake(ring));
  return true;
}

bool HandleSystemMessage() {
  MpuRing& q = State().receive;
  uint8_t b;
  if (!MpuReadData(b)) return false;
  if (b == 0xF0) {
    RingPut(0xF0);
    for (;;) {
      uint8_t d;
      if (!MpuReadData(d)) return false;
      // MIDI lets a real-time byte (a clock from a sequencer on the same
      // chain) stand anywhere, inside an exclusive message too: it belongs
      // to no message, and ending the dump at it lost the tone.
      if (d >= 0xF8) continue;
      if (d >= 0x80) {
        // Whatever ends the message is stored as its end.
        RingPut(0xF7);
        return true;
      }
      RingPut(d);
    }
  }
  if (b == 0xFA || b == 0xFB || b == 0xFC) {
    RingPut(b);
    RingPutZeros(q.fillCount.load(std::memory_order_relaxed));
  }
  return true;
}

// Acts on one byte the interface sent in intelligent mode. False when the
// interface stopped answering in the middle of the message.
bool HandleMessage(uint8_t m) {
  DriverState& s = State();
  MpuRing& q = s.receive;
  if (m <= 0xEF) return HandleTiming(m);
  if (m <= 0xF7) return HandleTrackRequest(m - 0xF0);
  switch (m) {
    case 0xF8:
      if ((q.modeFlags.load(std::memory_order_relaxed) & ReceiveNoTiming) == 0) {
        RingPut(0xF8);
        int16_t p = q.fillCount.load(std::memory_order_relaxed);
        if (p != 0) RingPutZeros(p + 1);
      }
      s.recordedTime.fetch_add(240, std::memory_order_relaxed);
      return true;
    case 0xF9:
      return HandleConductorRequest();
    case 0xFC:
      s.allEndFlag.store(1, std::memory_order_release);
      return true;
    case 0xFD:
      if (q.modeFlags.load(std::memory_order_relaxed) & ReceiveClockAsData) {
        RingPut(0xF8);
        RingPutZeros(q.fillCount.load(std::memory_order_relaxed));
      } else if (auto handler = s.clockHandler.load(std::memory_order_acquire)) {
        handler();
      }
      return true;
    case 0xFE:
      s.acknowledgeFlag.store(1, std::memory_order_release);
      if (s.responsePending.load(std::memory_order_acquire)) {
        uint8_t r;
        if (!MpuReadData(r)) return false;
        s.response.store(r, std::memory_order_relaxed);
        s.responsePending.store(0, std::memory_order_release);
      }
      return true;
    case 0xFF:
      return HandleSystemMessage();
    default:  // 0xFA, 0xFB
      return true;
  }
}

}  // namespace

bool MpuTimedOut(uint32_t start, int32_t limit) {
  return int32_t(pc::BiosTicks() - start) > limit;
}

bool EventLength(uint8_t b, std::atomic<uint8_t>& runningStatus, int16_t& count) {
  if (b == 0xF2) {
    count = 2;
    return false;
  }
  if (b == 0xF3) {
    count = 1;
    return false;
  }
  if (b >= 0xF0) {
    count = 0;
    return false;
  }
  if (b >= 0xC0 && b <= 0xDF) {
    runningStatus.store(b, std::memory_order_relaxed);
    count = 1;
    return false;
  }
  if (b >= 0x80) {
    runningStatus.store(b, std::memory_order_relaxed);
    count = 2;
    return false;
  }
  uint8_t status = runningStatus.load(std::memory_order_relaxed);
  count = (status >= 0xC0 && status <= 0xDF) ? 0 : 1;
  return true;
}

int MpuAllocBuffers() {
  DriverState& s = State();
  int number = 0;
  // A ring kept from an earlier failed start is used again rather than lost.
  auto allocate = [&](MpuRing& ring, uint16_t size) {
    bool fail = g_failAllocation.load() == number++;
    if (ring.buffer && !fail) return true;
    if (fail) return false;
    ring.buffer = new (std::nothrow) uint8_t[size]();
    if (!ring.buffer) return false;
    ring.size = size;
    return true;
  };
  if (!allocate(s.receive, kReceiveQueueSize)) return kMpuNoMemory;
  if (!allocate(s.conductor, kConductorSize)) return kMpuNoMemory;
  for (MpuRing& t : s.tracks) {
    if (!allocate(t, kTrackSize)) return kMpuNoMemory;
  }
  return 0;
}

bool MpuSlavePicPresent() {
  pc::DisableInterrupts();
  uint8_t kept = pc::InPort(0xA1);
  pc::OutPort(0xA1, 0xAA);
  uint8_t back = pc::InPort(0xA1);
  pc::OutPort(0xA1, kept);
  pc::EnableInterrupts();
  return back == 0xAA;
}

int MpuProbeIrq(int vector, bool secondControllerPresent) {
  DriverState& s = State();
  pc::InterruptRoutine previous = pc::GetVector(vector);
  s.previousHandler.store(previous);
  pc::SetVector(vector, MpuInterrupt);

  uint16_t maskPort = 0x21;
  uint8_t maskBit = uint8_t(1u << (vector - 8));
  if (secondControllerPresent && vector == 10) {
    // Bus IRQ 2 reaches the processor as IRQ 9 of the second controller.
    maskPort = 0xA1;
    maskBit = 0x02;
  }
  pc::DisableInterrupts();
  uint8_t kept = pc::InPort(maskPort);
  pc::OutPort(maskPort, uint8_t(kept & ~maskBit));
  pc::EnableInterrupts();

  auto giveBack = [&] {
    pc::DisableInterrupts();
    pc::OutPort(maskPort, kept);
    pc::EnableInterrupts();
    pc::SetVector(vector, previous);
    s.previousHandler.store(nullptr);
  };

  if (!WaitWritable()) {
    giveBack();
    return -1;
  }
  s.acknowledgeFlag.store(0);
  pc::OutPort(s.commandPort, 0x84);
  WaitUntil(Acknowledged, kStartLimit);
  if (Acknowledged()) {
    s.vectorNumber = vector;
    s.maskPort = maskPort;
    s.maskBit = maskBit;
    return 1;
  }
  // The acknowledge came without an interrupt: take it away.
  pc::InPort(s.dataPort);
  giveBack();
  return 0;
}

int MpuInit(uint16_t base, int16_t irq) {
  DriverState& s = State();
  // Started twice: the vector would otherwise record the driver's own handler
  // as the one to give back.
  if (MpuInstalled()) MpuShutdown(0);
  s.dataPort = base;
  s.commandPort = s.statusPort = uint16_t(base + 1);
  s.stopped.store(false);

  MpuClearTracks();
  MpuSetReceiveMode(0);
  MpuClearConductor();
  if (MpuAllocBuffers() != 0) return kMpuNoMemory;
  s.uartFlag.store(0);

  for (int sig : kTrappedSignals) {
    if (!pc::InstallSignalTrap(sig, MpuAbortTrap)) return kMpuNoAbortTrap;
  }

  for (int attempt = 0;; ++attempt) {
    bool ready = WaitUntil(ReadyDiscarding, kStartLimit);
    pc::OutPort(s.commandPort, 0xFF);
    if (ready) break;
    if (attempt == 1) return kMpuWillNotReset;
  }
  if (!WaitUntil(ReadyDiscarding, g_stallLimit.load())) return kMpuWillNotReset;

  pc::OutPort(s.commandPort, 0x84);
  WaitUntil([] { return StatusClear(kStatusNoData); }, kStartLimit);
  if (pc::InPort(s.dataPort) != 0xFE) return kMpuNoAcknowledge;
  // The reset and the test command are each acknowledged, and the test
  // passes on the first acknowledge. The other one, when it is already
  // there, is read away as well: left for the handler, it would answer the
  // next command in that command's place, and every later request would
  // take an acknowledge for its response. (Bounded: nothing else is sent
  // after a reset, so an interface that never stops offering bytes is
  // broken.)
  for (int i = 0; i < 16 && StatusClear(kStatusNoData); ++i) pc::InPort(s.dataPort);

  bool second = MpuSlavePicPresent();
  if (irq != -1 && (irq < 2 || irq > 7)) return kMpuNoInterrupt;
  // The search tries IRQ 2 to 7 in turn; a given IRQ is the only one tried.
  int first = irq == -1 ? 10 : irq + 8;
  int last = irq == -1 ? 15 : irq + 8;
  for (int vector = first; vector <= last; ++vector) {
    int result = MpuProbeIrq(vector, second);
    if (result > 0) return 0;
    if (result < 0) return kMpuWillNotReset;
  }
  return kMpuNoInterrupt;
}

void MpuShutdown(int code) {
  DriverState& s = State();
  if (pc::InterruptRoutine previous = s.previousHandler.load()) {
    pc::DisableInterrupts();
    uint8_t mask = pc::InPort(s.maskPort);
    pc::OutPort(s.maskPort, uint8_t(mask | s.maskBit));
    pc::EnableInterrupts();
    pc::SetVector(s.vectorNumber, previous);
    s.previousHandler.store(nullptr);
  }
  // Also after a failed start: buffers kept from it would otherwise be lost.
  FreeBuffers();

  static const char* const kTexts[] = {
      nullptr,
      "Can't set up an abnormal end trap\n",
      "MPU-401 will not reset - it may not be connected\n",
      "MPU-401 will not acknowledge commands\n",
      "MPU-401 is not installed on an expected interrupt\n",
      "Can't allocate enough memory for MPU-401 operation",
  };
  if (code >= 1 && code <= 5) {
    std::fputs(kTexts[code], stderr);
    std::fflush(stderr);
  }
  for (int sig : kTrappedSignals) pc::RestoreSignalDefault(sig);
}

bool MpuInstalled() { return State().previousHandler.load() != nullptr; }

void MpuSendData(uint8_t byte) {
  if (SendDataLimited(byte)) return;
  if (pc::InInterrupt()) {
    State().stopped.store(true, std::memory_order_release);
    return;
  }
  StoppedAnswering();
}

bool MpuAnswering() { return MpuInstalled() && !State().stopped.load(std::memory_order_acquire); }

bool MpuTrySendCommand(uint8_t command) {
  DriverState& s = State();
  if (s.stopped.load(std::memory_order_acquire)) return false;
  bool uart = s.uartFlag.load() != 0;
  if (uart && command != 0xFF) {
    MpuUartCommand(command);
    return true;
  }
  if (!WaitWritable()) return false;
  // A reset and UART mode end playback as a stop does.
  if (command == 0xFF || command == 0x3F) {
    s.playing = false;
  } else if (command <= 0x2F && ((command >> 2) & 3) != 0) {
    s.playing = ((command >> 2) & 3) != 1;
  }
  s.acknowledgeFlag.store(0, std::memory_order_release);
  pc::OutPort(s.commandPort, command);
  if (command == 0xFF && uart) {
    // The interface leaves UART mode without an acknowledge.
    s.uartFlag.store(0);
    return true;
  }
  if (!WaitForAnswer(Acknowledged)) return false;
  if (command == 0x3F) s.uartFlag.store(1);
  return true;
}

bool MpuTrySendData(uint8_t byte) {
  if (State().stopped.load(std::memory_order_acquire)) return false;
  return SendDataLimited(byte);
}

bool MpuTrySilencePlayback() {
  DriverState& s = State();
  if (!MpuAnswering()) return false;
  // Stopped first: the interface then asks for no more track data, and the
  // note-offs cannot be followed by a note-on of the track.
  if (s.playing && !MpuTrySendCommand(kCmdStopPlaying)) return false;
  for (auto& held : s.heldSilencing) held.store(kNoSilencing, std::memory_order_relaxed);
  for (int channel = 0; channel < 16; ++channel) {
    for (int half = 0; half < 2; ++half) {
      uint64_t notes = s.sounding[channel][half].exchange(0, std::memory_order_relaxed);
      for (int bit = 0; bit < 64; ++bit) {
        if ((notes & (uint64_t(1) << bit)) == 0) continue;
        const uint8_t noteOff[3] = {uint8_t(0x80 | channel), uint8_t(half * 64 + bit), 0x40};
        if (!MpuTrySendCommand(kCmdSendDataTrack1)) return false;
        for (uint8_t b : noteOff) {
          if (!MpuTrySendData(b)) return false;
        }
      }
    }
  }
  return true;
}

void MpuSendCommand(uint8_t command) {
  CheckAnswering();
  if (!MpuTrySendCommand(command)) StoppedAnswering();
}

uint8_t MpuRequest(uint8_t command) {
  DriverState& s = State();
  if (s.uartFlag.load() != 0 && command != 0xFF) {
    // In UART mode the interface answers no request; waiting would never end.
    MpuUartCommand(command);
    return 0;
  }
  s.responsePending.store(1, std::memory_order_release);
  MpuSendCommand(command);
  if (!WaitForAnswer([&] { return s.responsePending.load(std::memory_order_acquire) == 0; })) {
    StoppedAnswering();
  }
  uint8_t response = s.response.load(std::memory_order_relaxed);
  if (command == 0xAB) s.recordedTime.fetch_add(response, std::memory_order_relaxed);
  return response;
}

void MpuSetReceiveMode(uint16_t flags) {
  MpuRing& q = State().receive;
  // Emptied from the program's side only: isrIndex keeps its single writer,
  // so a record the handler is storing right now cannot be torn.
  q.appIndex.store(q.isrIndex.load(std::memory_order_acquire), std::memory_order_release);
  q.runningStatus.store(0, std::memory_order_relaxed);
  q.modeFlags.store(flags, std::memory_order_relaxed);
  State().recordedTime.store(0, std::memory_order_relaxed);
  int16_t fill = 0;
  if (flags & ReceiveFill2) {
    fill = 2;
  } else if (flags & ReceiveFill3) {
    fill = 3;
  }
  q.fillCount.store(fill, std::memory_order_release);
}

int MpuReceiveReady() {
  CheckAnswering();
  const MpuRing& q = State().receive;
  return q.appIndex.load(std::memory_order_relaxed) != q.isrIndex.load(std::memory_order_acquire) ? 1 : 0;
}

uint8_t MpuReceiveByte() {
  MpuRing& q = State().receive;
  WaitUntil([] { return MpuReceiveReady() != 0; }, -1);
  uint16_t index = q.appIndex.load(std::memory_order_relaxed);
  uint8_t byte = q.buffer[index];
  q.appIndex.store(NextIndex(index, q.size), std::memory_order_release);
  return byte;
}

uint32_t MpuElapsedClocks() { return State().recordedTime.load(std::memory_order_relaxed); }

void MpuClearTracks() {
  DriverState& s = State();
  // The running status goes too: the interface starts every playback
  // without one, and a status left from the last playback would make the
  // handler split the new track's first events differently from it.
  for (MpuRing& t : s.tracks) {
    t.appIndex.store(0, std::memory_order_release);
    t.isrIndex.store(0, std::memory_order_release);
    t.runningStatus.store(0, std::memory_order_relaxed);
  }
  for (auto& held : s.heldSilencing) held.store(kNoSilencing, std::memory_order_relaxed);
  s.allEndFlag.store(0, std::memory_order_release);
}

int MpuTrackHasRoom(int track) {
  if (track < 0 || track >= kTrackCount) return 0;
  const MpuRing& t = State().tracks[track];
  return t.appIndex.load(std::memory_order_relaxed) != t.isrIndex.load(std::memory_order_acquire) ? 1 : 0;
}

void MpuTrackPut(int track, uint8_t byte) {
  if (track < 0 || track >= kTrackCount) return;
  MpuRing& t = State().tracks[track];
  if (!t.buffer) return;
  uint16_t index = t.appIndex.load(std::memory_order_relaxed);
  t.buffer[index] = byte;
  t.appIndex.store(NextIndex(index, t.size), std::memory_order_release);
}

int MpuAllEnd() { return State().allEndFlag.load(std::memory_order_acquire); }

uint8_t* MpuTrackBuffer(int track) {
  if (track < 0 || track >= kTrackCount) return nullptr;
  return State().tracks[track].buffer;
}

void MpuClearConductor() {
  MpuRing& c = State().conductor;
  c.appIndex.store(0, std::memory_order_release);
  c.isrIndex.store(0, std::memory_order_release);
}

uint16_t MpuConductorPosition() { return State().conductor.isrIndex.load(std::memory_order_acquire); }

void MpuSetClockHandler(void (*handler)()) { State().clockHandler.store(handler, std::memory_order_release); }

void MpuInterrupt() {
  DriverState& s = State();
  // Higher-priority interrupts (timer, keyboard) go on while this one runs.
  pc::EnableInterrupts();
  uint8_t m = ReadFromInterface();
  bool answered = true;
  if (s.uartFlag.load(std::memory_order_acquire)) {
    if (s.receive.modeFlags.load(std::memory_order_relaxed) & ReceiveUartRaw) {
      RingPut(m);
      RingCommit();
    } else {
      MpuUartFilter(m);
    }
  } else {
    answered = HandleMessage(m);
    if (answered) {
      RingCommit();
    } else {
      RingDiscard();
      s.stopped.store(true, std::memory_order_release);
    }
  }
  pc::DisableInterrupts();
  pc::OutPort(0x20, 0x20);
}

void MpuAbortTrap(int) {
  // A second signal while the first one's exit hooks wait for the interface
  // (they may, to silence the instrument) finds the exit already under way.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) return;
  // The program's exit hooks put the terminal back and close the patch file.
  pc::RunExitHooks();
  std::fputs("Abort received, exiting\n", stdout);
  std::fflush(stdout);
  MpuShutdown(0);
  std::exit(1);
}

void MpuFailAllocationForTest(int allocation) { g_failAllocation.store(allocation); }

void MpuSetStallLimitForTest(int32_t ticks) { g_stallLimit.store(ticks); }

}  // namespace midi
