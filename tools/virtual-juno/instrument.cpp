/*
 * Plays a synthesizer at the level of its MIDI bytes. Panel moves change the state and, with the
 * function switch at III, go out as system exclusive messages through output_; Receive takes
 * messages in, changes the same state and returns a line of text on what it did. tone_ is a
 * working copy, filled from memories_ by Select or a program change, edited by MoveControl or
 * incoming messages, and stored by Write alone. Send and ToneMessage take no lock: the methods
 * that call them already hold mutex_.
 */
#include "tools/virtual-juno/instrument.h"

#include <cctype>
#include <cstdio>
#include <fstream>

namespace vj {
namespace {

constexpr uint8_t kRoland = 0x41;
constexpr uint8_t kPatchDump = 0x30;
constexpr uint8_t kManualDump = 0x31;
constexpr uint8_t kControlChange = 0x32;

// The low four bits count channels from 0, the text from 1: status 0x93 gives "ch=4".
std::string Channel(uint8_t status) { return "ch=" + std::to_string((status & 0x0F) + 1); }

}  // namespace

const char* FunctionName(Function f) {
  switch (f) {
    case Function::kI:
      return "I";
    case Function::kII:
      return "II";
    default:
      return "III";
  }
}

// Group, bank and number, the last two counted from 1. Patch 77 is in group B; 77 % 64 = 13, 13 /
// 8 = 1 gives bank 2, and 77 % 8 = 5 gives number 6: "B26".
std::string PatchName(int patch) {
  if (patch < 0 || patch > 127) return "?";
  std::string name;
  name += patch < 64 ? 'A' : 'B';
  name += static_cast<char>('1' + (patch % 64) / 8);
  name += static_cast<char>('1' + patch % 8);
  return name;
}

// The inverse of PatchName, taking the group in either case: "b26" gives 64 + 8 + 5 = 77. *patch
// is written only on success.
bool ParsePatchName(const std::string& text, int* patch) {
  if (text.size() != 3) return false;
  char group = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (group != 'A' && group != 'B') return false;
  if (text[1] < '1' || text[1] > '8' || text[2] < '1' || text[2] > '8') return false;
  *patch = (group == 'B' ? 64 : 0) + (text[1] - '1') * 8 + (text[2] - '1');
  return true;
}

std::string Hex(const uint8_t* bytes, size_t count) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

Memories StartupMemories() {
  Memories m;
  for (int patch = 0; patch < 128; ++patch) {
    // A small linear congruential generator per patch: the same tones on
    // every run, different from patch to patch.
    uint32_t state = 0x4A756E6Fu ^ (static_cast<uint32_t>(patch) * 2654435761u);
    auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      // The low bits of such a generator repeat after a short cycle, so the result is taken from
      // bits 16-30.
      return (state >> 16) & 0x7FFF;
    };
    Tone& t = m[static_cast<size_t>(patch)];
    for (int i = 0; i < 16; ++i) t[static_cast<size_t>(i)] = static_cast<uint8_t>(next() % 128);
    // Shifting by 0, 1 or 2 sets exactly one range bit, and the mask 0x78 below adds neither a
    // second one nor bit 7, so each startup tone passes WellFormed.
    uint8_t range = static_cast<uint8_t>(1u << (next() % 3));
    t[16] = static_cast<uint8_t>(range | (next() & 0x78));
    t[17] = static_cast<uint8_t>(next() % 32);
  }
  return m;
}

bool WellFormed(const Tone& tone) {
  for (uint8_t b : tone)
    if (b & 0x80) return false;
  int range = tone[16] & 0x07;
  if (range != 1 && range != 2 && range != 4) return false;
  return tone[17] <= 31;
}

// Returns the number of dumps loaded, or -1 with *error set and *memories untouched. Patches that
// the file does not name keep their tones; when it names one twice, the later dump stays and both
// are counted.
int LoadSyx(const std::string& path, Memories* memories, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return -1;
  }
  // A bank of 128 dumps is 3 kilobytes; reading stops well past that, so
  // that a device such as /dev/zero cannot fill the memory.
  Bytes data(kMaxSyxSize + 1);
  // The buffer is one byte longer than the limit, which tells a file of exactly the limit from a
  // longer one.
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxSyxSize) {
    *error = path + " is too large for a file of patch dumps";
    return -1;
  }
  int loaded = 0;
  for (size_t i = 0; i + 24 <= data.size(); ++i) {
    if (data[i] != 0xF0 || data[i + 1] != kRoland || data[i + 2] != kPatchDump ||
        data[i + 23] != 0xF7)
      continue;
    bool clean = true;
    // The check covers the patch number as well as the tone, so the index into the memories below
    // is at most 127.
    for (size_t k = i + 1; k < i + 23; ++k)
      if (data[k] & 0x80) clean = false;
    // Goes on from the next byte, not past the 24 refused ones, so a dump that starts among them
    // is still found.
    if (!clean) continue;
    Tone t;
    for (size_t k = 0; k < 18; ++k) t[k] = data[i + 5 + k];
    (*memories)[data[i + 4]] = t;
    ++loaded;
    // With the loop's own ++i this moves on 24 bytes, to just after the F7.
    i += 23;
  }
  if (loaded == 0) {
    *error = path + " holds no patch dump (F0 41 30 ch patch <18 bytes> F7)";
    return -1;
  }
  return loaded;
}

// --- Instrument ---------------------------------------------------------

Instrument::Instrument(Output output, Memories memories)
    : output_(std::move(output)), memories_(memories), tone_(memories_[0]) {}

// Called with mutex_ held, and output_ runs under it: an output that called back into a locking
// method would deadlock.
void Instrument::Send(const Bytes& bytes) {
  if (!output_) return;
  if (!clockMerged_ || bytes.size() < 4) {
    output_(bytes);
    return;
  }
  // Clock bytes go after the third byte and before the last: F0 41 32 00 05 40 F7 becomes F0 41 32
  // F8 00 05 40 F8 F7. Messages under four bytes, such as notes, go out unchanged above.
  Bytes merged(bytes.begin(), bytes.begin() + 3);
  merged.push_back(0xF8);
  merged.insert(merged.end(), bytes.begin() + 3, bytes.end() - 1);
  merged.push_back(0xF8);
  merged.push_back(bytes.back());
  output_(merged);
}

void Instrument::SetClockMerged(bool merged) {
  std::lock_guard<std::mutex> lock(mutex_);
  clockMerged_ = merged;
}

// The layout that LoadSyx reads: channel at 3, patch at 4, the tone at 5-22.
Bytes Instrument::ToneMessage(uint8_t type) {
  Bytes m(24);
  m[0] = 0xF0;
  m[1] = kRoland;
  m[2] = type;
  m[3] = static_cast<uint8_t>(channel_);
  m[4] = static_cast<uint8_t>(patch_);
  for (size_t k = 0; k < 18; ++k) m[5 + k] = tone_[k];
  m[23] = 0xF7;
  return m;
}

void Instrument::Select(int patch) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (patch < 0 || patch > 127) return;
  patch_ = patch;
  manual_ = false;
  // Edits not stored with Write are lost here.
  tone_ = memories_[static_cast<size_t>(patch)];
  if (function_ == Function::kIII) Send(ToneMessage(kPatchDump));
}

void Instrument::Write(int patch) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (patch < 0 || patch > 127) return;
  memories_[static_cast<size_t>(patch)] = tone_;
  patch_ = patch;
  manual_ = false;
}

// The tone stays as it is; the dump still carries the number of the last patch.
void Instrument::Manual() {
  std::lock_guard<std::mutex> lock(mutex_);
  manual_ = true;
  if (function_ == Function::kIII) Send(ToneMessage(kManualDump));
}

bool Instrument::MoveControl(int parameter, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (parameter < 0 || parameter > 17 || value < 0 || value > 127) return false;
  tone_[static_cast<size_t>(parameter)] = static_cast<uint8_t>(value);
  // The tone has changed whatever the function switch says; the switch decides only whether the
  // move is sent.
  if (function_ == Function::kIII)
    Send({0xF0, kRoland, kControlChange, static_cast<uint8_t>(channel_),
          static_cast<uint8_t>(parameter), static_cast<uint8_t>(value), 0xF7});
  return true;
}

void Instrument::SetFunction(Function f) {
  std::lock_guard<std::mutex> lock(mutex_);
  function_ = f;
}

void Instrument::SetChannel(int channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (channel >= 0 && channel <= 15) channel_ = channel;
}

void Instrument::NoteOn(int note, int velocity) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Velocity 0 is refused because a MIDI note-on with velocity 0 means note off, as Receive reads
  // it too.
  if (note < 0 || note > 127 || velocity < 1 || velocity > 127) return;
  Send({static_cast<uint8_t>(0x90 | channel_), static_cast<uint8_t>(note),
        static_cast<uint8_t>(velocity)});
}

void Instrument::NoteOff(int note) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (note < 0 || note > 127) return;
  Send({static_cast<uint8_t>(0x80 | channel_), static_cast<uint8_t>(note), 0x40});
}

Instrument::Panel Instrument::Show() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {tone_, patch_, manual_, function_, channel_};
}

// Channel messages are handled in the first switch, those from 0xF0 up in the second. A channel
// message that is too short breaks out of the first, matches nothing in the second and ends as not
// understood.
std::string Instrument::Receive(const uint8_t* m, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (n == 0) return "nothing";
  uint8_t status = m[0];
  // Statuses from 0xF0 up carry no channel in their low bits, so they are never compared with
  // channel_.
  bool ours = status < 0xF0 && (status & 0x0F) == channel_;
  std::string other = ours ? "" : " (other channel, ignored)";
  switch (status & 0xF0) {
    case 0x80:
      if (n < 3) break;
      return "noteoff " + Channel(status) + " note=" + std::to_string(m[1]) +
             " vel=" + std::to_string(m[2]) + other;
    case 0x90:
      if (n < 3) break;
      return std::string(m[2] ? "noteon " : "noteoff ") + Channel(status) +
             " note=" + std::to_string(m[1]) + " vel=" + std::to_string(m[2]) + other;
    case 0xA0:
      if (n < 3) break;
      return "keypressure " + Channel(status) + " note=" + std::to_string(m[1]) +
             " value=" + std::to_string(m[2]) + " (ignored)";
    case 0xB0:
      if (n < 3) break;
      return "control " + Channel(status) + " number=" + std::to_string(m[1]) +
             " value=" + std::to_string(m[2]) + other;
    case 0xC0: {
      if (n < 2) break;
      std::string text = "program " + Channel(status) + " number=" + std::to_string(m[1]);
      if (!ours) return text + other;
      if (function_ == Function::kI) return text + " (ignored: function switch I)";
      patch_ = m[1] & 0x7F;
      manual_ = false;
      tone_ = memories_[static_cast<size_t>(patch_)];
      return text + " (selects " + PatchName(patch_) + ")";
    }
    case 0xD0:
      if (n < 2) break;
      return "pressure " + Channel(status) + " value=" + std::to_string(m[1]) + " (ignored)";
    case 0xE0:
      if (n < 3) break;
      // Seven bits each, the low ones first: 00 40 gives 64 << 7 = 8192, the centre.
      return "bend " + Channel(status) + " value=" + std::to_string(m[1] | (m[2] << 7)) + other;
    default:
      break;
  }
  switch (status) {
    case 0xF0: {
      if (n < 4 || m[1] != kRoland ||
          (m[2] != kPatchDump && m[2] != kManualDump && m[2] != kControlChange))
        return "sysex " + std::to_string(n) + " bytes (not for this instrument)";
      char type[8];
      std::snprintf(type, sizeof type, "%02X", m[2]);
      std::string ch = "ch=" + std::to_string((m[3] & 0x0F) + 1);
      std::string text;
      bool good_length;
      if (m[2] == kControlChange) {
        good_length = n == 7;
        text = "param " + ch;
        if (good_length)
          text += " param=" + std::to_string(m[4]) + " value=" + std::to_string(m[5]);
      } else {
        good_length = n == 24;
        text = std::string("dump type=") + type + " " + ch;
        if (n > 4) text += " patch=" + PatchName(m[4]);
      }
      // The length is settled before the bytes after the header are used, so the reads of m[4],
      // m[5] and the 18 tone bytes below stay inside the message.
      if (!good_length) return text + " (wrong length " + std::to_string(n) + ", ignored)";
      if (function_ != Function::kIII)
        return text + " (ignored: function switch " + FunctionName(function_) + ")";
      if (m[3] != channel_) return text + " (other channel, ignored)";
      if (m[2] == kControlChange) {
        if (m[4] > 17) return text + " (no such parameter, ignored)";
        tone_[m[4]] = m[5];
        return text + " (control moved)";
      }
      // Only tone_ is replaced: the patch number in the dump is shown in the text, but patch_,
      // manual_ and memories_ stay as they were.
      for (size_t k = 0; k < 18; ++k) tone_[k] = m[5 + k];
      return text + " (tone replaced)";
    }
    case 0xF1:
      return "timecode";
    case 0xF2:
      return "songposition";
    case 0xF3:
      return "songselect";
    case 0xF6:
      return "tunerequest";
    case 0xF8:
      return "clock";
    case 0xFA:
      return "start";
    case 0xFB:
      return "continue";
    case 0xFC:
      return "stop";
    case 0xFE:
      return "activesensing";
    case 0xFF:
      return "reset";
    default:
      break;
  }
  return "message " + std::to_string(n) + " bytes (not understood)";
}

}  // namespace vj
