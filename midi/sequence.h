// Recording what is played into the interface to a sequence file, and playing
// it back as track 1.
#pragma once

namespace midi {

int RecordSequence(const char* fileName);
// Called with a finished take's file, on the disk, and the sequence it is
// about to replace, just before the rename; false keeps the sequence before
// it. The program keeps the take in the library's history there.
void SetTakeKeeper(bool (*keeper)(const char* takeFile, const char* sequence));
int PlaySequence(const char* fileName);

}  // namespace midi
