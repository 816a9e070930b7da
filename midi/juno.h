// What the program says to the Juno-106 and understands from it, built on the
// interface driver: collecting one System Exclusive message, decoding the
// three tone messages, sending a tone back as a patch dump, the audition note,
// MIDI thru and random tones.
//
// The patch messages also update the front panel. The panel lives in the
// screen layer, which does not depend on this one nor this one on it, so the
// program installs the panel's operations here at start-up (SetJunoDisplay);
// until then nothing is drawn.
#pragma once

#include <chrono>
#include <cstdint>

#include "tone/tone.h"

namespace midi {

constexpr int kReceiveBufferSize = 512;

struct JunoDisplay {
  void (*showTone)(uint8_t messageType, uint8_t channel, uint8_t patchNumber,
                   const uint8_t* data) = nullptr;
  void (*showParameter)(int parameter, uint8_t value) = nullptr;
  void (*showField)(int entry, int value) = nullptr;
  void (*showMessage)(const char* text) = nullptr;
  bool (*keyWaiting)() = nullptr;  // the keyboard test; defaults to the console's
};
void SetJunoDisplay(const JunoDisplay& display);

// Called on the program thread on every pass of ReceiveSysEx's wait, before
// it tests the keyboard: where the program shows on the message line what
// other threads have left for it (a connection lost or back). Must be cheap
// when there is nothing to show. Null: none.
void SetReceivePassHook(void (*hook)());

int ReceiveSysEx(uint8_t* buffer);  // buffer of kReceiveBufferSize bytes
// The interface passes System Exclusive messages on only while told to, and
// ReceiveSysEx tells it so for the length of one message: one that begins
// while the caller is busy with the last (storing it) would be lost. Held,
// the passing stays on from one ReceiveSysEx to the next, and what arrives
// meanwhile waits in the driver's queue.
void HoldExclusiveToHost(bool hold);
// Returns the type of the tone message it took (0x30, 0x31, 0x32), or 0 for
// a message it ignored.
int DecodeToneMessage(const uint8_t* message, uint8_t* patch);
void SendPatch(const uint8_t* patch);
// One parameter as the instrument's own single-parameter message (0x32):
// a slider 0-15 with its value, or switch byte 16 or 17 whole.
void SendParameter(int parameter, uint8_t value);

// System Exclusive messages to the instrument leave at the wire's pace, and
// an older instrument may want a pause after each one: every message sent
// here (a dump, a parameter) waits until the one before it has had its
// wire time (10 bits a byte at 31,250 baud, with a margin for interfaces
// slower than the wire, counted from when it was handed over) and then the
// gap. With no gap nothing ever waits: the wire
// time only tells callers, through SysExSlot, when a message handed over
// would start at once instead of queueing in the interface behind the last.
void SetSysExGap(int milliseconds);
int SysExGap();
using SysExClock = std::chrono::steady_clock;
SysExClock::time_point SysExSlot();
void ToggleNote();
void NextNote();
// For every way out of the program that can still reach the interface: the
// audition note's note-off when the note sounds (nothing otherwise), sent
// without ending the run should the interface have stopped answering.
void StopAuditionNote();
// The same for everything the program may have left sounding: playback's
// notes (MpuTrySilencePlayback) and the audition note.
void StopSoundingNotes();
void SetThru(int on);
void JumblePatch(uint8_t* patch);

// Fills the 18 bytes with a random tone, well-formed by tone::WellFormed
// (and any of the waveform and chorus switches), from NextRandom, without
// sending or drawing it. JumblePatch is this followed by SendPatch and the
// panel update.
void JumbleToneBytes(uint8_t* patch);

// The message-line hook installed by SetJunoDisplay, for the other MIDI
// operations that report there (the sequencer). The text is shown as it is,
// not as a format. Nothing is drawn while no hook is installed.
void JunoShowMessage(const char* text);

// The program's pseudo-random generator (0..32767), seeded once at start-up.
void SeedRandom(unsigned seed);
int NextRandom();

}  // namespace midi
