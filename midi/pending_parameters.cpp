/*
 * Values are stored by parameter number, apart from the queue of numbers that Take empties.
 */
#include "midi/pending_parameters.h"

namespace midi {

void PendingParameters::Set(int parameter, uint8_t value) {
  if (parameter < 0 || parameter >= kPatchDataSize) return;
  values_[parameter] = value;
  for (int i = 0; i < count_; ++i) {
    if (order_[i] == parameter) return;
  }
  // Always fits: queued numbers are distinct and below kPatchDataSize.
  order_[count_++] = parameter;
}

bool PendingParameters::Take(int* parameter, uint8_t* value) {
  if (count_ == 0) return false;
  *parameter = order_[0];
  *value = values_[order_[0]];
  // Shifting keeps the oldest at index 0.
  for (int i = 1; i < count_; ++i) order_[i - 1] = order_[i];
  --count_;
  return true;
}

}  // namespace midi
