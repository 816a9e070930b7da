// Recording what is played into the interface to a sequence file, and playing
// it back as track 1.
#pragma once

namespace midi {

int RecordSequence(const char* fileName);
int PlaySequence(const char* fileName);

}  // namespace midi
