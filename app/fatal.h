// The run's one fatal-error exit for patch-file failures.
#pragma once

namespace app {

// Restores the start-up video mode, reports the failed operation on the
// standard error stream, closes the file, releases the MIDI interface and
// ends the run with status 1.
[[noreturn]] void FatalFileError(const char* operation, const char* fileName, int fd);
// A line said after the report of the next FatalFileError (what the user
// can do about it); nullptr for none.
void SetFatalHint(const char* hint);

// The open patch file, closed by every way out of the run. -1 when none.
extern int patchFileDescriptor;

}  // namespace app
