// The terminal backend of the console: shows the 80x25 text screen in the
// terminal the program runs in (ncurses) and reads its keyboard.
//
// The program calls InstallTerminalConsole() once at start-up, before it sets
// the text mode. Nothing changes on the terminal until SetTextMode(); from
// then on the terminal shows the screen (in its alternate screen, keys
// without echo, Ctrl-C still raising SIGINT, pastes marked) until
// RestoreTextMode() or the process exits, which put the terminal back
// exactly as it was found.
//
// The screen is drawn at the top left, in the locale's character set: CP437
// as Unicode in a UTF-8 locale, otherwise lines and blocks from the
// terminal's line-drawing set and ASCII for the rest. A terminal smaller
// than 80x25 shows a notice asking for a larger one instead, and drops the
// keys typed meanwhile; the screen comes back as soon as the terminal is
// large enough.
#pragma once

#include <string>

namespace pc {

// Installs the terminal backend. Returns false, with the reason in *error
// (when given) and the console left as it was, when standard input or output
// is not a terminal, or the terminal type is unknown or cannot move the
// cursor.
bool InstallTerminalConsole(std::string* error = nullptr);

}  // namespace pc
