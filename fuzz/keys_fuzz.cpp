// Key codes from a terminal, through the field editor and the patch list.
//
// Input: a selector byte, a size byte, then
//   selector bit 7 clear: the field editor on field (selector % 16) with a
//     buffer of `size` bytes; the buffer is filled from the input up to its
//     first 0 byte (so it may start without a terminator, as a damaged
//     record's text would), and the rest are the keys;
//   selector bit 7 set: the patch list over 1 + 2 * size records made of the
//     input's bytes over and over (texts without terminators included, as a
//     damaged patch file gives them), and the rest are the keys.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  pc::ResetConsoleForTest();
  if (data[0] & 0x80) {
    List(1 + 2 * data[1], data + 2, size - 2);
  } else {
    Editor(data[0] % screen::kFieldCount, data[1], data + 2, size - 2);
  }
  return 0;
}
