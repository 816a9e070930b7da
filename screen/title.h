// The title box shown at start-up and the command help screen.
#pragma once

namespace screen {

void ShowTitle();
void ShowHelp();

}  // namespace screen
