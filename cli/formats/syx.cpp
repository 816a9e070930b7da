#include <cstdio>

#include "cli/formats/formats.h"

namespace xchg {
namespace {

constexpr uint8_t kRoland = 0x41;

std::string Hex2(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// Classifies one complete message data[begin..end] (0xF0 .. 0xF7).
void TakeMessage(const uint8_t* data, size_t begin, size_t end, SyxScan* scan) {
  size_t length = end - begin + 1;
  const uint8_t* m = data + begin;
  bool junoTone = length >= 3 && m[1] == kRoland && (m[2] == 0x30 || m[2] == 0x31);
  if (!junoTone) {
    ++scan->otherMessages;
    return;
  }
  if (length != 24) {
    scan->malformed.push_back(
        {begin, "Juno-106 tone message of " + std::to_string(length) + " bytes, not 24"});
    return;
  }
  if (m[3] > 15) {
    scan->malformed.push_back({begin + 3, "Juno-106 tone message on channel byte " +
                                              Hex2(m[3]) + " (above 15)"});
    return;
  }
  ToneMessage t;
  t.offset = begin;
  t.type = m[2];
  t.channel = m[3];
  t.patch = m[4];
  for (size_t k = 0; k < 18; ++k) t.tone[k] = m[5 + k];
  scan->tones.push_back(t);
}

}  // namespace

SyxScan ParseSyx(const uint8_t* data, size_t size) {
  SyxScan scan;
  size_t i = 0;
  while (i < size) {
    if (data[i] != 0xF0) {
      ++i;
      continue;
    }
    size_t begin = i;
    size_t j = i + 1;
    while (j < size && data[j] < 0x80) ++j;
    if (j == size) {
      scan.malformed.push_back({size, "file ends inside a message (no 0xF7)"});
      break;
    }
    if (data[j] == 0xF7) {
      TakeMessage(data, begin, j, &scan);
      i = j + 1;
      continue;
    }
    scan.malformed.push_back({j, "byte " + Hex2(data[j]) + " inside a message"});
    // A new message may start at that byte; anything else is passed over.
    i = data[j] == 0xF0 ? j : j + 1;
  }
  return scan;
}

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
  Tone t{};
  for (size_t k = 0; k < 18; ++k) {
    int hi = digit(text[2 * k]), lo = digit(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    int v = hi * 16 + lo;
    if (v > 0x7F) return false;
    t[k] = static_cast<uint8_t>(v);
  }
  *tone = t;
  return true;
}

}  // namespace xchg
