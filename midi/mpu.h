// Driver for the MIDI interface in intelligent mode (and its UART mode).
//
// The driver owns every byte that passes between the program and the
// interface: commands with the acknowledge handshake, data bytes, and, through
// its interrupt handler, everything the interface sends: recorded events,
// System Exclusive and real-time messages go into one receive queue that the
// program polls; track data requests are answered from eight track buffers
// and a conductor buffer; acknowledges and the end of playback set flags.
//
// It talks to the interface only through the virtual PC: port reads and
// writes, interrupt vectors, the controllers' masks and end-of-interrupt,
// disabling and enabling interrupts, the tick clock and signal traps.
//
// Thread safety: the handler runs on the interrupt thread. Each ring index
// has one writer (isrIndex the handler, appIndex the program) and each flag
// one writer; all of them are atomics. Every operation but MpuInterrupt is
// for the program thread only.
//
// Receive queue: the handler makes each record visible whole once it is
// complete (a System Exclusive message at its 0xF7). One slot stays free; a
// record that does not fit into the room left is dropped whole, and the
// unread records are kept.
//
// Waits: none of them spins; each sleeps until the interface model or the
// interrupt thread signals a change. Start-up waits are limited to three
// ticks as the interface requires. The later waits for an interface that
// should answer at once (ready to take a byte, an acknowledge, a response,
// the next byte of a message inside the handler) are limited to about five
// seconds; past that the run ends through the program's exit hooks with
// "MPU-401 stopped answering" on the standard error stream and status 1.
// The limit counts only silence: the interface holds an acknowledge back
// while it passes a System Exclusive message, however long, so every byte the
// handler reads from it starts the limit of the program's waits again.
// MpuReceiveByte waits for data without a limit.
#pragma once

#include <atomic>
#include <cstdint>

namespace midi {

// Receive-mode flags (MpuSetReceiveMode).
constexpr uint16_t ReceiveFill2 = 0x01;
constexpr uint16_t ReceiveFill3 = 0x02;
constexpr uint16_t ReceiveNoTiming = 0x04;
constexpr uint16_t ReceiveClockAsData = 0x08;
constexpr uint16_t ReceiveUartRaw = 0x10;

// MpuInit's failure codes; MpuShutdown prints their texts.
constexpr int kMpuNoAbortTrap = 1;
constexpr int kMpuWillNotReset = 2;
constexpr int kMpuNoAcknowledge = 3;
constexpr int kMpuNoInterrupt = 4;
constexpr int kMpuNoMemory = 5;

struct MpuRing {
  std::atomic<uint8_t> runningStatus{0};
  uint8_t* buffer = nullptr;
  uint16_t size = 0;
  std::atomic<uint16_t> appIndex{0};
  std::atomic<uint16_t> isrIndex{0};
  std::atomic<uint16_t> modeFlags{0};
  std::atomic<int16_t> fillCount{0};
};

int MpuInit(uint16_t base, int16_t irq);
void MpuShutdown(int code);
void MpuSendData(uint8_t byte);
void MpuSendCommand(uint8_t command);
uint8_t MpuRequest(uint8_t command);
void MpuSetReceiveMode(uint16_t flags);
int MpuReceiveReady();
uint8_t MpuReceiveByte();
uint32_t MpuElapsedClocks();
void MpuClearTracks();
int MpuTrackHasRoom(int track);
void MpuTrackPut(int track, uint8_t byte);
int MpuAllEnd();
uint8_t* MpuTrackBuffer(int track);
void MpuClearConductor();
uint16_t MpuConductorPosition();
void MpuSetClockHandler(void (*handler)());

// For the ways out of the program, which must not end the run a second time:
// whether the driver is installed and its interface has not stopped
// answering, and sending as MpuSendCommand and MpuSendData do, with false
// where those would end the run.
bool MpuAnswering();
bool MpuTrySendCommand(uint8_t command);
bool MpuTrySendData(uint8_t byte);
// Silences what playback left sounding: stops a playback still running,
// then sends a note-off for every note a note-on handed to the interface
// started and no note-off the interface played has ended (per channel and
// note), each through MpuTrySendCommand and MpuTrySendData. A note-off per
// note rather than All Notes Off: it silences exactly those notes on any
// receiver, whatever its mode or whether it honours channel mode messages.
// False when the interface stopped answering on the way.
bool MpuTrySilencePlayback();

// The interrupt handler hooked on the interface's vector.
void MpuInterrupt();
// The trap of the interrupt and abort signals.
void MpuAbortTrap(int signal);

// Returns whether b continued a running status; sets count to the number of
// data bytes that still follow b and keeps the running status.
bool EventLength(uint8_t b, std::atomic<uint8_t>& runningStatus, int16_t& count);

// UART mode.
void MpuUartCommand(uint8_t command);
void MpuUartFilter(uint8_t byte);
// The eight pass masks of UART mode, by high nibble of the status (0x8..0xF).
uint16_t MpuPassMask(int index);

// The steps of start-up, for MpuInit and its tests.
// True when the signed tick difference since `start` is greater than `limit`.
bool MpuTimedOut(uint32_t start, int32_t limit);
// 0, or kMpuNoMemory when an allocation failed (the earlier ones are kept).
int MpuAllocBuffers();
// Whether a second interrupt controller answers at 0xA1.
bool MpuSlavePicPresent();
// Hooks `vector` (10..15) and tests it with a command: 1 when the interface
// answered through it (the driver is then installed), 0 when it did not (all
// is given back), -1 when the interface never became ready to take the
// command (all is given back).
int MpuProbeIrq(int vector, bool secondControllerPresent);
// Whether the driver is installed (its handler is on a vector).
bool MpuInstalled();

// Test hooks.
// The allocation with this number (0 the receive queue, 1 the conductor
// buffer, 2..9 the track buffers) fails from now on; -1: none fails.
void MpuFailAllocationForTest(int allocation);
// The limit, in ticks, of the waits that would otherwise wait forever for an
// interface that stopped answering (default about five seconds).
void MpuSetStallLimitForTest(int32_t ticks);

}  // namespace midi
