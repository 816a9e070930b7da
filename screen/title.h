// The title box shown at start-up and the command help screen.
#pragma once

void ShowTitle();
void ShowHelp();
