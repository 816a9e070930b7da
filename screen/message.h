// The small screen services every screen uses: the message line on row 23,
// the instrument and description fields, the in-place field editor, the
// return to the start-up video mode, and timed pauses in clock ticks.
#pragma once

#include <cstdint>

namespace screen {

// Clears the message line, and the second line of a message that has one.
void ClearMessageLine();
void ShowMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A second line for the message just shown, centred in row 20 above the text
// fields (under the message line is the command bar), in the message's
// colours. It goes with the message: the next message or clearing of the
// line takes it away.
void ShowMessageDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowTextFields(const char* description, int descriptionWidth, const char* instrument,
                    int instrumentWidth);
// Edits text (a buffer of size bytes) in place at the value position of
// FieldTable[field]. 1 when ended with Enter, 0 with Escape (and at once for
// a field without a value position or a size below 1). A size above 80 is
// edited as 80: a field never holds more than 79 characters.
int EditField(int field, char* text, int size);
void RestoreVideoMode();
// Pauses until the clock tick count has advanced by ticks + 1, or until a
// key when keyEnds; sleeps between ticks. A key waiting at the end is read
// and returned whether or not it ended the pause; otherwise 0.
int WaitTicks(uint32_t ticks, bool keyEnds);

}  // namespace screen
