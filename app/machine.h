// Setting up the virtual PC the program runs on.
#pragma once

#include <cstdio>
#include <string>

namespace app {

// Puts the terminal console, the interrupt controllers and the MIDI
// interface (with whatever POLYKEEP_MIDI plugs into it, and POLYKEEP_MPU's
// behaviour) in place. False with a one-line reason when the MIDI connection
// cannot be made.
bool BootMachine(std::string* error);
// Shows the connection's latest note on the panel's message line now, rather
// than at the next wait for the instrument (so that a notice shown after it
// stays).
void ShowConnectionNote();

// The same without the terminal console, for commands that talk to the
// instrument from an ordinary line-by-line terminal and bring their own
// keyboard (pc::InstallConsoleBackend).
bool BootInterface(std::string* error);

// Whether the interface's MIDI connection reaches something now: made and
// not lost, and not the automatic choice that found nothing. *what names
// the connection as it was chosen.
bool InstrumentConnected(std::string* what);

// Lists the MIDI ports this machine offers (for --list-midi).
void ListMachineMidiPorts(std::FILE* out);

}  // namespace app
