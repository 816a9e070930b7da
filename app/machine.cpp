#include "app/machine.h"

#include <cstdlib>
#include <memory>

#include "devices/midi/connection.h"
#include "devices/mpu401/mpu401.h"
#include "pc/interrupts.h"
#include "pc/terminal_console.h"
#include "pc/wake.h"

namespace {

// The interface stays on the bus until the process ends: its threads must be
// able to finish whatever they are doing while the program exits.
dev::Mpu401* installedInterface = nullptr;

}  // namespace

bool BootMachine(std::string* error) {
  pc::BecomeProgramThread();
  pc::ResetInterruptController(true);

  dev::Mpu401Options options = dev::FromEnvironment(std::getenv("POLYKEEP_MPU"));
  if (!options.ok()) {
    *error = "POLYKEEP_MPU: " + options.error;
    return false;
  }
  if (options.present) {
    std::unique_ptr<dev::MidiConnection> connection =
        dev::OpenMidiConnection(std::getenv("POLYKEEP_MIDI"), error);
    if (!connection) return false;
    // The factory proved the connection can be made; the interface opens it
    // again itself once its input handler is in place.
    connection->Close();
    std::unique_ptr<dev::Mpu401> mpu = dev::InstallMpu401(options, std::move(connection), error);
    if (!mpu) return false;
    installedInterface = mpu.release();
  }
  if (!pc::InstallTerminalConsole(error)) return false;
  return true;
}

void ListMachineMidiPorts(std::FILE* out) { dev::ListMidiPorts(out); }
