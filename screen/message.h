// The small screen services every screen uses: the message line on row 23,
// the instrument and description fields, the in-place field editor, the
// return to the start-up video mode, and timed pauses in clock ticks.
#pragma once

#include <cstdint>

void ClearMessageLine();
void ShowMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowTextFields(const char* description, int descriptionWidth, const char* instrument,
                    int instrumentWidth);
// Edits text (a buffer of size bytes) in place at the value position of
// FieldTable[field]. 1 when ended with Enter, 0 with Escape.
int EditField(int field, char* text, int size);
void RestoreVideoMode();
// Pauses ticks + 1 clock ticks, or until a key when keyEnds; returns the key
// read at the end of the pause, or 0.
int WaitTicks(uint32_t ticks, bool keyEnds);
