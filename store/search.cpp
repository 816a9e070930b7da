#include "store/search.h"

#include <cstring>

namespace store {

std::string SearchFolded(std::string text) {
  static const uint8_t kPairs[][2] = {{0x80, 0x87}, {0x8E, 0x84}, {0x8F, 0x86}, {0x90, 0x82},
                                      {0x92, 0x91}, {0x99, 0x94}, {0x9A, 0x81}, {0xA5, 0xA4}};
  for (char& c : text) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 0x20);
    for (const auto& pair : kPairs)
      if (b == pair[0]) b = pair[1];
    c = static_cast<char>(b);
  }
  return text;
}

namespace {

// A field up to its terminator, never past the field.
std::string Field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

bool RecordMatches(const PatchRecord& record, const std::string& folded) {
  if (folded.empty()) return true;
  // Apart, so that a text never matches across the two fields.
  return SearchFolded(Field(record.instrument, sizeof record.instrument)).find(folded) !=
             std::string::npos ||
         SearchFolded(Field(record.description, sizeof record.description)).find(folded) !=
             std::string::npos;
}

}  // namespace store
