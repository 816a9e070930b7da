// The patch record and the patch file's keys.
#pragma once

#include <cstdint>

#include "isam/isam.h"
#include "tone/tone.h"

namespace store {

struct PatchRecord {
  PatchData tone;         // the Juno-106 tone data: the unique primary key
  char description[61];   // at most 60 characters, zero-terminated
  char instrument[11];    // at most 10 characters, zero-terminated, zero after it: the second key
};
static_assert(sizeof(PatchRecord) == 90, "the record is 90 bytes on file");

constexpr int kPatchRecordSize = 90;
constexpr int kDescriptionOffset = 18;
constexpr int kInstrumentOffset = 79;

}  // namespace store
