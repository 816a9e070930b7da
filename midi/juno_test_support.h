// What the Juno tests share: a panel that records what it is asked to draw,
// and the tone messages the instrument sends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "midi/juno.h"

namespace midi {

namespace juno_test {

// Records what the panel hooks were asked to draw.
struct PanelCalls {
  struct Tone {
    uint8_t type, channel, patchNumber;
    std::vector<uint8_t> data;
  };
  std::vector<Tone> tones;
  std::vector<std::pair<int, uint8_t>> parameters;
  std::vector<std::pair<int, int>> fields;
  std::vector<std::string> messages;
};
inline PanelCalls g_panel;

inline JunoDisplay RecordingDisplay() {
  JunoDisplay d;
  d.showTone = [](uint8_t type, uint8_t channel, uint8_t number, const uint8_t* data) {
    g_panel.tones.push_back({type, channel, number, std::vector<uint8_t>(data, data + 18)});
  };
  d.showParameter = [](int parameter, uint8_t value) {
    g_panel.parameters.emplace_back(parameter, value);
  };
  d.showField = [](int entry, int value) { g_panel.fields.emplace_back(entry, value); };
  d.showMessage = [](const char* text) { g_panel.messages.emplace_back(text); };
  return d;
}

inline std::vector<uint8_t> ToneBytes() {
  std::vector<uint8_t> tone(18);
  for (int i = 0; i < 18; ++i) tone[i] = static_cast<uint8_t>(0x10 + i * 5);
  tone[16] = 0x29;
  tone[17] = 0x13;
  return tone;
}

inline std::vector<uint8_t> Dump(uint8_t type, uint8_t channel, uint8_t number) {
  std::vector<uint8_t> m = {0xF0, 0x41, type, channel, number};
  auto tone = ToneBytes();
  m.insert(m.end(), tone.begin(), tone.end());
  m.push_back(0xF7);
  return m;
}

// The receive buffer as the main loop holds it: 512 bytes, message first,
// the rest left over from earlier messages.
inline std::vector<uint8_t> InBuffer(const std::vector<uint8_t>& message, uint8_t rest = 0x00) {
  std::vector<uint8_t> buffer(kReceiveBufferSize, rest);
  std::copy(message.begin(), message.end(), buffer.begin());
  return buffer;
}

}  // namespace juno_test

}  // namespace midi
