// Key codes from a terminal, through the field editor and the patch list.
//
// Input: a selector byte, a size byte, then
//   selector bit 7 clear: the field editor on field (selector % 16) with a
//     buffer of `size` bytes; the buffer is filled from the input up to its
//     first 0 byte (so it may start without a terminator, as a damaged
//     record's text would), and the rest are the keys;
//   selector bit 7 set: the patch list over 1 + 2 * size records made of the
//     input's bytes over and over (texts without terminators included, as a
//     damaged patch file gives them), and the rest are the keys;
//   selector 0x70 to 0x7F: the tone editor on the input's first 18 bytes
//     (any bytes, as a damaged record's tone), compared with the next 18
//     when the selector's bit 0 is set, the cursor starting on control
//     `size` (any number), and the rest are the keys. Every change it
//     reports must be a parameter 0-17 with the value the tone then holds,
//     and that value well formed (a slider 0-127; byte 16 with bit 7 clear
//     and one range bit; byte 17 below 32) unless it is the byte the tone
//     started with (undo and revert put those back).
// Keys may be anything, a 0 or 224 prefix cut short by the end of the input
// included; two Escapes after them end any editing or browsing. The editor
// must leave a terminated text in its buffer, the list must choose a whole
// record of its table or none, and neither may touch memory outside them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pc/console.h"
#include "screen/list.h"
#include "screen/message.h"
#include "screen/panel.h"
#include "screen/tone_editor.h"
#include "tone/controls.h"
#include "tone/tone.h"

namespace {

constexpr uint8_t kEscape = 27;

void FeedKeys(const uint8_t* keys, size_t count) {
  std::vector<uint8_t> codes(keys, keys + count);
  codes.push_back(kEscape);  // taken as the scan code of a prefix left open
  codes.push_back(kEscape);
  pc::FeedKeys(codes);
}

void Editor(int field, int size, const uint8_t* rest, size_t count) {
  std::vector<char> text(size_t(size) + (size == 0));  // a 0-byte buffer still has an address
  size_t filled = 0;
  while (filled < count && filled < size_t(size) && rest[filled] != 0) {
    text[filled] = char(rest[filled]);
    ++filled;
  }
  size_t keysAt = filled < count ? filled + 1 : filled;  // past the 0 that ended the text
  FeedKeys(rest + keysAt, count - keysAt);
  screen::EditField(field, size ? text.data() : nullptr, size);
  // Whatever was typed, a text the editor has handled is terminated.
  if (size >= 1 && screen::FieldTable[field].valueColumn >= 1 &&
      strnlen(text.data(), size_t(size < 80 ? size : 80)) >= size_t(size < 80 ? size : 80))
    fuzz_support::Fail("the edited text has no terminator inside its buffer");
}

int g_sent = 0;
void CountSent(const uint8_t*) { ++g_sent; }
void Toggle() {}

void List(int count, const uint8_t* rest, size_t restCount) {
  std::vector<uint8_t> table(size_t(count) * screen::kListRecordSize);
  for (size_t i = 0; i < table.size(); ++i) table[i] = restCount ? rest[i % restCount] : 0;
  // The keys are the bytes after the first record's worth.
  size_t keysAt = restCount > screen::kListRecordSize ? screen::kListRecordSize : restCount;
  FeedKeys(rest + keysAt, restCount - keysAt);
  screen::ListActions actions;
  actions.sendPatch = CountSent;
  actions.toggleNote = Toggle;
  const uint8_t* chosen = screen::BrowseList(table.data(), count, actions);
  if (chosen) {
    size_t at = size_t(chosen - table.data());
    if (chosen < table.data() || at >= table.size() || at % screen::kListRecordSize != 0)
      fuzz_support::Fail("the list chose something that is not a record of its table");
  }
}

uint8_t g_tone[tone::kPatchDataSize];
uint8_t g_start[tone::kPatchDataSize];
int g_pendingSends = 0;

bool WellFormedByte(int parameter, uint8_t value) {
  if (parameter < 16) return value <= 127;
  if (parameter == 17) return value < 32;
  return (value & 0x80) == 0 && (value & 1) + ((value >> 1) & 1) + ((value >> 2) & 1) == 1;
}

void Changed(int parameter, uint8_t value) {
  if (parameter < 0 || parameter >= tone::kPatchDataSize)
    fuzz_support::Fail("the editor reported a parameter outside the tone");
  if (g_tone[parameter] != value) fuzz_support::Fail("the editor reported a value the tone does not hold");
  if (value != g_start[parameter] && !WellFormedByte(parameter, value))
    fuzz_support::Fail("the editor made a byte that is not well formed");
  ++g_pendingSends;
}
int SendWaiting() {
  if (g_pendingSends == 0) return -1;
  --g_pendingSends;  // one leaves at a time
  return g_pendingSends ? 0 : -1;
}
void SendTone(const uint8_t*) { g_pendingSends = 0; }

void ToneEditor(bool compare, int start, const uint8_t* rest, size_t count) {
  uint8_t other[tone::kPatchDataSize] = {};
  for (int i = 0; i < tone::kPatchDataSize; ++i) {
    g_tone[i] = count ? rest[i % count] : 0;
    other[i] = count ? rest[(i + tone::kPatchDataSize) % count] : 0;
    g_start[i] = g_tone[i];
  }
  g_pendingSends = 0;
  size_t keysAt = count < 2 * tone::kPatchDataSize ? count : 2 * tone::kPatchDataSize;
  FeedKeys(rest + keysAt, count - keysAt);
  screen::ToneEditorActions actions;
  actions.changed = Changed;
  actions.sendWaiting = SendWaiting;
  actions.sendTone = SendTone;
  actions.toggleNote = Toggle;
  screen::ToneEditorPlace place;
  place.control = start;
  screen::EditTone(g_tone, compare ? other : nullptr, actions, &place);
  if (place.control < 0 || place.control >= tone::kControlCount)
    fuzz_support::Fail("the editor's cursor left the controls");
  if (g_pendingSends != 0) fuzz_support::Fail("the editor left with changes unsent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  pc::ResetConsoleForTest();
  if (data[0] & 0x80) {
    List(1 + 2 * data[1], data + 2, size - 2);
  } else if ((data[0] & 0xF0) == 0x70) {
    ToneEditor(data[0] & 1, data[1], data + 2, size - 2);
  } else {
    Editor(data[0] % screen::kFieldCount, data[1], data + 2, size - 2);
  }
  return 0;
}
