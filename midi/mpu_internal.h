// The driver's global state, shared by its two source files and its tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "midi/mpu.h"
#include "pc/interrupts.h"

namespace midi {

namespace mpu_internal {

constexpr int kTrackCount = 8;
constexpr uint16_t kReceiveQueueSize = 32767;
constexpr uint16_t kTrackSize = 512;
constexpr uint16_t kConductorSize = 512;

struct DriverState {
  // Content of the hooked vector before the driver hooked it; not null
  // exactly while the handler is on a vector.
  std::atomic<pc::InterruptRoutine> previousHandler{nullptr};
  int vectorNumber = 0;
  uint16_t maskPort = 0x21;
  uint8_t maskBit = 0;
  uint16_t dataPort = 0x330;
  uint16_t commandPort = 0x331;
  uint16_t statusPort = 0x331;

  std::atomic<uint16_t> uartFlag{0};
  std::atomic<uint16_t> acknowledgeFlag{0};
  std::atomic<uint16_t> responsePending{0};
  std::atomic<uint8_t> response{0};
  std::atomic<uint16_t> allEndFlag{0};
  std::atomic<void (*)()> clockHandler{nullptr};
  std::atomic<uint32_t> recordedTime{0};

  MpuRing receive;
  MpuRing conductor;
  MpuRing tracks[kTrackCount];

  // UART mode: the pass masks (written by the program, read by the handler)
  // and the parser, which only the handler touches.
  std::atomic<uint16_t> passMasks[8] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                        0xFFFF, 0xFFFF, 0xFFFF, 0x1D8D};
  int16_t remaining = 0;
  uint8_t currentStatus = 0;
  int16_t fillLeft = 0;
  bool exclusiveOpen = false;  // a stored System Exclusive message awaits its end

  // The handler's stores into the receive queue not yet made visible: a
  // record becomes visible whole, or not at all when it does not fit.
  bool storing = false;
  bool overflowed = false;
  uint16_t storeIndex = 0;

  // Set by the handler when the interface stopped answering in mid-message.
  std::atomic<bool> stopped{false};

  // Playback's notes as the track data handed to the interface leaves them:
  // bit (note % 64) of sounding[channel][note / 64] from the note-on on.
  // The handler sets and clears them, MpuTrySilencePlayback takes them.
  std::atomic<uint64_t> sounding[16][2] = {};
  // Per track, the silencing event (a note-off, All Notes Off) handed over
  // last: the interface holds it until it is due and asks for the next
  // event only after playing it, so it counts from that request on; a stop
  // before then drops it and the note still sounds. kNoSilencing, a note
  // as channel * 128 + note, or kAllNotesOff + channel. The handler's alone
  // while tracks play.
  std::atomic<int16_t> heldSilencing[kTrackCount] = {};
  // A start play command was sent and no stop since (program thread only).
  bool playing = false;
};

constexpr int16_t kNoSilencing = -1;
constexpr int16_t kAllNotesOff = 16 * 128;

DriverState& State();

// Handler side of the receive queue.
void RingPut(uint8_t byte);
void RingPutZeros(int count);
void RingCommit();   // makes the stored record visible (or drops it whole)
void RingDiscard();  // forgets what was stored since the last commit

}  // namespace mpu_internal

}  // namespace midi
