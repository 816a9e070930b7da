/*
 * Hands the arguments to RunCommandLine, whose result becomes the exit status.
 */
#include "cli/commands.h"

int main(int argc, char** argv) { return xchg::RunCommandLine(argc, argv); }
