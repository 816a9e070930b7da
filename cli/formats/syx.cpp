/*
 * Cuts a byte stream into System Exclusive messages, keeps the Juno-106 tones among them, and
 * converts tones and texts between their stored and readable forms. ParseSyx collects one message
 * at a time together with the file offset of each byte, then hands both to TakeMessage, which adds
 * a tone, a count or a complaint to the SyxScan. EncodePatchDump builds the same 24-byte layout
 * that TakeMessage takes apart. The functions keep no state between calls, so they can be called
 * in any order.
 */
#include <cstdio>

#include "cli/formats/formats.h"
#include "pc/cp437.h"

namespace xchg {
namespace {

constexpr uint8_t kRoland = 0x41;
constexpr uint8_t kFirstRealTime = 0xF8;

std::string Hex2(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// Classifies one complete message: its bytes from 0xF0 to 0xF7 without the
// real-time bytes that came between them, and where each byte stood in the
// file.
void TakeMessage(const Bytes& m, const std::vector<size_t>& at, SyxScan* scan) {
  size_t length = m.size();
  size_t begin = at[0];
  // The length test comes first because an empty message, F0 F7, has only two bytes and no m[2].
  bool junoTone = length >= 3 && m[1] == kRoland && (m[2] == 0x30 || m[2] == 0x31);
  if (!junoTone) {
    ++scan->otherMessages;
    return;
  }
  // 24 is F0, the maker byte, type, channel and patch, then 18 tone bytes and F7. Past this test
  // the fixed indexes below are in range.
  if (length != 24) {
    scan->malformed.push_back(
        {begin, "Juno-106 tone message of " + std::to_string(length) + " bytes, not 24"});
    return;
  }
  if (m[3] > 15) {
    // at[3] and not begin + 3: real-time bytes dropped from the message can push the channel byte
    // further along in the file.
    scan->malformed.push_back({at[3], "Juno-106 tone message on channel byte " +
                                          Hex2(m[3]) + " (above 15)"});
    return;
  }
  ToneMessage t;
  t.offset = begin;
  t.type = m[2];
  t.channel = m[3];
  t.patch = m[4];
  // Tone bytes need no range check, as ParseSyx lets only bytes below 0x80 in between F0 and F7.
  for (size_t k = 0; k < 18; ++k) t.tone[k] = m[5 + k];
  scan->tones.push_back(t);
}

}  // namespace

SyxScan ParseSyx(const uint8_t* data, size_t size) {
  SyxScan scan;
  // message and at grow together: at[k] is the offset in data of message[k].
  Bytes message;
  std::vector<size_t> at;
  size_t i = 0;
  while (i < size) {
    // Bytes between messages are skipped without a complaint.
    if (data[i] != 0xF0) {
      ++i;
      continue;
    }
    message.assign(1, 0xF0);
    at.assign(1, i);
    size_t j = i + 1;
    // MIDI lets a real-time byte (a clock, a start or stop, active sensing)
    // come anywhere, inside a System Exclusive message too: a dump recorded
    // from a cable with a clock running has them. They belong to no message.
    for (; j < size && (data[j] < 0x80 || data[j] >= kFirstRealTime); ++j) {
      if (data[j] >= kFirstRealTime) continue;
      message.push_back(data[j]);
      at.push_back(j);
    }
    if (j == size) {
      // The offset is one past the last byte. CollectSyx relies on its being out of range to
      // report the end of a MIDI file.
      scan.malformed.push_back({size, "file ends inside a message (no 0xF7)"});
      break;
    }
    if (data[j] == 0xF7) {
      message.push_back(0xF7);
      at.push_back(j);
      TakeMessage(message, at, &scan);
      i = j + 1;
      continue;
    }
    scan.malformed.push_back({j, "byte " + Hex2(data[j]) + " inside a message"});
    // A new message may start at that byte; anything else is passed over.
    i = data[j] == 0xF0 ? j : j + 1;
  }
  return scan;
}

// Channel and patch are masked into range, but the tone is copied as it is: a byte of 0x80 or more
// in it would make ParseSyx break off the message there.
Bytes EncodePatchDump(uint8_t channel, uint8_t patch, const Tone& tone) {
  Bytes m;
  m.reserve(24);
  m.push_back(0xF0);
  m.push_back(kRoland);
  m.push_back(0x30);
  m.push_back(static_cast<uint8_t>(channel & 0x0F));
  m.push_back(static_cast<uint8_t>(patch & 0x7F));
  m.insert(m.end(), tone.begin(), tone.end());
  m.push_back(0xF7);
  return m;
}

// Bank, then row and column counted from 1: 0 is A11, 77 is B26 (77 & 63 = 13, 13 / 8 = 1, 77 % 8
// = 5) and 127 is B88.
std::string PatchName(uint8_t patch) {
  patch &= 0x7F;
  std::string name;
  name += patch < 64 ? 'A' : 'B';
  name += static_cast<char>('1' + (patch & 63) / 8);
  name += static_cast<char>('1' + patch % 8);
  return name;
}

std::string ToneHex(const Tone& tone) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : tone) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

bool ParseToneHex(std::string_view text, Tone* tone) {
  if (text.size() != 36) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Filled apart from the caller's tone, which stays unchanged when a later digit is bad.
  Tone t{};
  for (size_t k = 0; k < 18; ++k) {
    int hi = digit(text[2 * k]), lo = digit(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    int v = hi * 16 + lo;
    // Two hex digits reach 255, but a tone byte must fit in seven bits: "7F" passes, "80" does
    // not.
    if (v > 0x7F) return false;
    t[k] = static_cast<uint8_t>(v);
  }
  *tone = t;
  return true;
}

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  for (char c : cp437) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out += c;
      continue;
    }
    char32_t u = pc::Cp437ToUnicode(b);
    // Two bytes below U+0800, else three: 0x82 is U+00E9 and becomes C3 A9, 0xB0 is U+2591 and
    // becomes E2 96 91.
    if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

std::string Utf8ToCp437(std::string_view utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    uint8_t b = static_cast<uint8_t>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // 0 marks a byte that cannot start a character, such as a stray continuation byte.
    int length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t u = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    bool good = length > 0 && i + static_cast<size_t>(length) <= utf8.size();
    for (int k = 1; good && k < length; ++k) {
      uint8_t n = static_cast<uint8_t>(utf8[i + static_cast<size_t>(k)]);
      if ((n & 0xC0) != 0x80) good = false;
      u = (u << 6) | (n & 0x3F);
    }
    if (!good) {
      // Only one byte is given up, so a good character right after a broken one is still read.
      out += '?';
      ++i;
      continue;
    }
    // Values below 0x80 are refused here because they came from an overlong form: C1 81 would
    // otherwise turn into a plain 'A'.
    int code = u >= 0x80 ? pc::UnicodeToCp437(u) : -1;
    out += code >= 0x80 ? static_cast<char>(code) : '?';
    i += static_cast<size_t>(length);
  }
  return out;
}

// Shows control characters in caret form, so that printing them cannot drive the terminal: 0x1B
// becomes ^[ and 0x7F becomes ^?. The second control range, U+0080 to U+009F, is two bytes in
// UTF-8, so C2 9B becomes M-^[. Line feeds and tabs are changed too.
std::string VisibleText(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(utf8[i]);
    if (b < 0x20 || b == 0x7F) {
      out += '^';
      out += static_cast<char>(b ^ 0x40);
    } else if (b == 0xC2 && i + 1 < utf8.size() && static_cast<uint8_t>(utf8[i + 1]) >= 0x80 &&
               static_cast<uint8_t>(utf8[i + 1]) <= 0x9F) {
      out += "M-^";
      out += static_cast<char>((static_cast<uint8_t>(utf8[i + 1]) - 0x80) ^ 0x40);
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace xchg
