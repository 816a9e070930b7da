// The commands that drive the stand-in instrument, one per line, from a
// test script or a person.
#pragma once

#include <functional>
#include <string>

#include "tools/virtual-juno/instrument.h"

namespace vj {

enum class LineResult { kDone, kQuit, kError };

// Runs one line ("select A11", "param 5 64", "wait 100" ...). Blank lines
// and lines starting with '#' do nothing. On kError *error says why.
// `wait` sleeps through `sleep_ms`, so that a caller can make it
// interruptible.
LineResult RunLine(Instrument& instrument, const std::string& line, std::string* error,
                   const std::function<void(int)>& sleep_ms);
// The same, with `say` taking what a line reports (`tone` prints the
// panel's tone: "tone 40 00 ... 10", the 18 bytes in hexadecimal).
LineResult RunLine(Instrument& instrument, const std::string& line, std::string* error,
                   const std::function<void(int)>& sleep_ms,
                   const std::function<void(const std::string&)>& say);

// The command summary for --help.
const char* ScriptHelp();

}  // namespace vj
