// Parameter changes waiting for the wire: at most one per parameter, the
// newest value winning, sent oldest first. A held key changes a slider far
// faster than 0x32 messages can leave (each takes 2.24 ms on the wire), and
// the instrument wants only where the slider is now, not where it has been.
#pragma once

#include <cstdint>

#include "tone/tone.h"

namespace midi {

class PendingParameters {
 public:
  // A new value for parameter 0-17 (others are ignored): it replaces a value
  // still waiting, which keeps its place in the order.
  void Set(int parameter, uint8_t value);
  // The parameter waiting longest and its newest value, taken off; false
  // when none waits.
  bool Take(int* parameter, uint8_t* value);
  int Count() const { return count_; }
  void Clear() { count_ = 0; }

 private:
  int order_[kPatchDataSize] = {};
  uint8_t values_[kPatchDataSize] = {};
  int count_ = 0;
};

}  // namespace midi
