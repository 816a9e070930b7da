#include "midi/juno.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "midi/mpu.h"
#include "midi/session_state.h"
#include "pc/console.h"
#include "pc/wake.h"

namespace midi {

namespace {

// Interface commands used here.
constexpr uint8_t kCmdExclusiveToHostOn = 0x97;
constexpr uint8_t kCmdExclusiveToHostOff = 0x96;
constexpr uint8_t kCmdSendSystemMessage = 0xDF;
constexpr uint8_t kCmdSendDataTrack1 = 0xD0;
constexpr uint8_t kCmdThruOn = 0x89;
constexpr uint8_t kCmdThruOff = 0x88;

constexpr uint8_t kSysExStart = 0xF0;
constexpr uint8_t kSysExEnd = 0xF7;
constexpr uint8_t kRealTimeFirst = 0xF8;  // 0xF8-0xFF: clock, start, stop, sensing, reset
constexpr uint8_t kRoland = 0x41;
constexpr uint8_t kTypeDump = 0x30;
constexpr uint8_t kTypeManual = 0x31;
constexpr uint8_t kTypeParameter = 0x32;

constexpr uint8_t kNoteVelocity = 0x40;
constexpr uint8_t kLowestNote = 24;
constexpr uint8_t kHighestNote = 108;

constexpr int kFieldThru = 1;
constexpr int kFieldNote = 2;

// How long one sleep of ReceiveSysEx lasts at most. The driver and the
// console wake us when a byte or a key arrives, so the console's own key test
// needs only a long safety limit (an idle program then wakes once a second);
// a key test installed through the hooks may change without waking anyone.
constexpr int kReceiveSleepMs = 1000;
constexpr int kHookedKeySleepMs = 50;

// One byte on the wire: a start bit, eight data bits and a stop bit, 320 us
// at 31,250 baud, counted half as long again: an interface may pass bytes on
// slower than the wire takes them (the emulated one took about 435 us a
// byte on a loaded machine), and a message handed over before the last has
// left waits in its buffer, so that a held key would queue a backlog there.
constexpr auto kWireByteTime = std::chrono::microseconds(480);

JunoDisplay g_display;
int g_sysExGapMs = 0;
// When the wire is done with the last System Exclusive message handed over.
SysExClock::time_point g_wireFree{};
std::atomic<void (*)()> g_passHook{nullptr};
bool g_exclusiveHeld = false;

// The classic C library generator: the same seed gives the same tones on
// every build.
uint32_t g_randomState = 1;

bool KeyIsWaiting() { return g_display.keyWaiting ? g_display.keyWaiting() : pc::KeyWaiting(); }

// Waits for the gap after the last message (when there is one) and counts
// the new one's wire time.
void BeginSysEx(int bytes) {
  if (g_sysExGapMs > 0) std::this_thread::sleep_until(SysExSlot());
  SysExClock::time_point start = std::max(SysExClock::now(), g_wireFree);
  g_wireFree = start + bytes * kWireByteTime;
}

bool AllDataBytes(const uint8_t* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    if (bytes[i] & 0x80) return false;
  }
  return true;
}

}  // namespace

void SetJunoDisplay(const JunoDisplay& display) { g_display = display; }

void SetReceivePassHook(void (*hook)()) { g_passHook.store(hook); }

void JunoShowMessage(const char* text) {
  if (g_display.showMessage) g_display.showMessage(text);
}

void SeedRandom(unsigned seed) { g_randomState = seed; }

int NextRandom() {
  g_randomState = g_randomState * 1103515245u + 12345u;
  return static_cast<int>((g_randomState / 65536u) % 32768u);
}

void HoldExclusiveToHost(bool hold) {
  if (hold == g_exclusiveHeld) return;
  g_exclusiveHeld = hold;
  MpuSendCommand(hold ? kCmdExclusiveToHostOn : kCmdExclusiveToHostOff);
}

int ReceiveSysEx(uint8_t* buffer) {
  if (!g_exclusiveHeld) MpuSendCommand(kCmdExclusiveToHostOn);
  int position = 0;
  bool complete = false;
  bool key = false;
  for (;;) {
    // The ticket comes before both tests, so a byte or key that arrives
    // after them ends the sleep below at once.
    uint64_t ticket = pc::WakeTicket();
    if (auto hook = g_passHook.load()) hook();
    bool took = false;
    // Every byte already in the queue, up to the message's end, is taken in
    // one pass: the handler queues a whole message at once, and a keyboard
    // test per byte (it shows the screen and asks the terminal for keys)
    // made a dump wait some 200 us between its last byte and the panel.
    while (!complete && MpuReceiveReady()) {
      uint8_t byte = MpuReceiveByte();
      took = true;
      // A real-time byte is part of no exclusive message, also where it
      // stands inside one (the interface's raw UART mode stores every byte
      // as it came): kept, a clock in a dump would make it no tone.
      //
      // A message longer than the buffer is cut, not dropped: its first 511
      // bytes are kept, the rest is read and thrown away, and its closing
      // 0xF7 goes into the last cell. The tone messages are far shorter, so
      // only foreign messages are ever cut, and the caller still sees a
      // message that ends in 0xF7 and never a byte past the buffer.
      if (byte >= kRealTimeFirst) {
        // not part of the message
      } else if (position < kReceiveBufferSize - 1) {
        buffer[position++] = byte;
      } else if (byte == kSysExEnd) {
        buffer[kReceiveBufferSize - 1] = byte;
        position = kReceiveBufferSize;
      }
      complete = byte == kSysExEnd;
    }
    // Then the keyboard: a key that comes while the bytes are taken still
    // wins.
    key = KeyIsWaiting();
    if (key || complete) break;
    if (!took) pc::WaitForWake(ticket, g_display.keyWaiting ? kHookedKeySleepMs : kReceiveSleepMs);
  }
  if (!g_exclusiveHeld) MpuSendCommand(kCmdExclusiveToHostOff);
  return key ? 0 : 1;
}

int DecodeToneMessage(const uint8_t* message, uint8_t* patch) {
  if (message[1] != kRoland) return 0;
  uint8_t type = message[2];
  if (type != kTypeDump && type != kTypeManual && type != kTypeParameter) return 0;
  // The instrument sends channels 0-15 and only data bytes up to the end
  // of the message. A message cut short by the interface (it ends a System
  // Exclusive message at the first status byte) would otherwise put 0xF7 or
  // bytes of an older message into the tone, and a channel above 15 would
  // turn the audition note's status byte into another message.
  if (message[3] > 15) return 0;
  int dataBytes = type == kTypeParameter ? 3 : 2 + kPatchDataSize;  // from position 3
  if (!AllDataBytes(message + 3, dataBytes)) return 0;

  sessionState.messageType = type;
  sessionState.channel = message[3];
  sessionState.patchNumber = message[4];

  if (type == kTypeParameter) {
    uint8_t parameter = message[4];
    if (parameter < kPatchDataSize) patch[parameter] = message[5];
    if (g_display.showParameter) g_display.showParameter(parameter, message[5]);
    return type;
  }
  sessionState.patchValid = 1;
  for (int i = 0; i < kPatchDataSize; ++i) patch[i] = message[5 + i];
  if (g_display.showTone) {
    g_display.showTone(sessionState.messageType, sessionState.channel, sessionState.patchNumber,
                       patch);
  }
  return type;
}

void SetSysExGap(int milliseconds) { g_sysExGapMs = milliseconds < 0 ? 0 : milliseconds; }

int SysExGap() { return g_sysExGapMs; }

SysExClock::time_point SysExSlot() {
  return g_wireFree + std::chrono::milliseconds(g_sysExGapMs);
}

void SendPatch(const uint8_t* patch) {
  BeginSysEx(7 + kPatchDataSize);
  MpuSendCommand(kCmdSendSystemMessage);
  // Always a dump of patch 0: the instrument takes it into its edit buffer.
  MpuSendData(kSysExStart);
  MpuSendData(kRoland);
  MpuSendData(kTypeDump);
  MpuSendData(sessionState.channel & 0x0F);
  MpuSendData(0x00);
  for (int i = 0; i < kPatchDataSize; ++i) MpuSendData(patch[i]);
  MpuSendData(kSysExEnd);
}

void SendParameter(int parameter, uint8_t value) {
  BeginSysEx(7);
  MpuSendCommand(kCmdSendSystemMessage);
  const uint8_t message[] = {kSysExStart, kRoland, kTypeParameter,
                             static_cast<uint8_t>(sessionState.channel & 0x0F),
                             static_cast<uint8_t>(parameter & 0x7F), static_cast<uint8_t>(value & 0x7F),
                             kSysExEnd};
  for (uint8_t b : message) MpuSendData(b);
}

void ToggleNote() {
  MpuSendCommand(kCmdSendDataTrack1);
  uint8_t status = sessionState.noteSounding ? 0x80 : 0x90;
  MpuSendData(static_cast<uint8_t>(status | (sessionState.channel & 0x0F)));
  sessionState.noteSounding = sessionState.noteSounding ? 0 : 1;
  MpuSendData(sessionState.auditionNote);
  MpuSendData(kNoteVelocity);
}

void StopAuditionNote() {
  if (!sessionState.noteSounding || !MpuAnswering()) return;
  // Cleared first: an exit that comes here a second time sends nothing twice.
  sessionState.noteSounding = 0;
  if (!MpuTrySendCommand(kCmdSendDataTrack1)) return;
  const uint8_t noteOff[3] = {static_cast<uint8_t>(0x80 | (sessionState.channel & 0x0F)),
                              sessionState.auditionNote, kNoteVelocity};
  for (uint8_t b : noteOff) {
    if (!MpuTrySendData(b)) return;
  }
}

void StopSoundingNotes() {
  MpuTrySilencePlayback();
  StopAuditionNote();
}

void NextNote() {
  bool sounding = sessionState.noteSounding != 0;
  if (sounding) ToggleNote();  // the old note stops
  uint8_t note = static_cast<uint8_t>(sessionState.auditionNote + 1);
  if (note > kHighestNote || note < kLowestNote) note = kLowestNote;
  sessionState.auditionNote = note;
  if (g_display.showField) g_display.showField(kFieldNote, note);
  if (sounding) ToggleNote();  // the new one sounds
}

void SetThru(int on) {
  MpuSendCommand(on ? kCmdThruOn : kCmdThruOff);
  if (g_display.showField) g_display.showField(kFieldThru, on);
}

void JumbleToneBytes(uint8_t* patch) {
  // The order of the draws is fixed, so a seed always gives the same tone.
  for (int i = 0; i < 16; ++i) patch[i] = static_cast<uint8_t>(NextRandom() % 128);
  // Any combination of the waveform and chorus switches, exactly one range.
  int waveAndChorus = NextRandom() & (tone::kPulse | tone::kSaw | tone::kChorusOff | tone::kChorusI);
  int range = NextRandom() % 3;  // bit 0, 1 or 2
  patch[16] = static_cast<uint8_t>(waveAndChorus | (1 << range));
  patch[17] = static_cast<uint8_t>(NextRandom() % 32);
}

void JumblePatch(uint8_t* patch) {
  JumbleToneBytes(patch);
  SendPatch(patch);
  // The panel keeps the type, channel and number of the last message received.
  if (g_display.showTone) {
    g_display.showTone(sessionState.messageType, sessionState.channel, sessionState.patchNumber,
                       patch);
  }
  JunoShowMessage("Randomised Patch");
}

}  // namespace midi
