#include "app/machine.h"

#include "pc/interrupts.h"
#include "pc/wake.h"

bool BootMachine(std::string* /*error*/) {
  pc::BecomeProgramThread();
  pc::ResetInterruptController(true);
  return true;
}

void ListMachineMidiPorts(std::FILE* out) { std::fputs("(no MIDI ports)\n", out); }
