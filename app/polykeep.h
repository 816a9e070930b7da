// The program: start-up, the main loop and shutdown.
#pragma once

#include "store/patch_record.h"

namespace app {

// Runs until a command ends the run; returns what ended it.
int RunMainLoop(int fd, store::PatchRecord* record);

// The whole program, from the command line to the exit status.
int RunPolykeep(int argc, char** argv);

}  // namespace app
