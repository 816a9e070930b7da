// Two tones side by side on the front panel: the one shown (the tone that
// sounds) as the panel draws it, and the other one's marks over it.
//
// While a second tone is set, each slider (and the high-pass filter) has
// the other tone's knob beside its own in the next column; the value row
// shows, where the two differ, the signed difference (the other's value
// less the shown one's, three characters centred on the slider) instead of
// the shown value; switch read-outs that differ stand on a highlight; row 3
// says which of the two sounds and names both. Nothing here is drawn while
// no second tone is set, so the panel is then exactly the panel.
#pragma once

#include <cstdint>

namespace screen {

struct CompareLabels {
  char shown = 'A';  // the letter of the tone that sounds
  const char* shownDescription = "";
  const char* otherDescription = "";
};

// Everything of the comparison over a panel whose tone is `shown`.
void DrawCompare(const uint8_t* shown, const uint8_t* other, const CompareLabels& labels);
// Only what one parameter's change (0-17) affects.
void DrawCompareParameter(int parameter, const uint8_t* shown, const uint8_t* other);

}  // namespace screen
