// Opening the patch file at start-up.
#pragma once

namespace app {

// Opens the pair in the current folder, or creates it when it is not there
// (after the notice under the title). Does not return when the pair is
// there but cannot be opened: a pair another program holds ends the run
// with a sentence saying so, any other refusal with the fatal report of the
// failed isopen. Such a pair is never touched. A pair that can only be read
// (a read-only folder or mount) is opened for reading, and LibraryReadOnly()
// says so from then on.
int OpenOrCreatePatchFile();

// Ends the run because another program holds the patch file: the start-up
// video mode back, the sentence on the standard error stream, the interface
// released, status 1.
[[noreturn]] void ExitPatchFileInUse();

}  // namespace app
