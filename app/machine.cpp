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

// The connection factory hands over a connection it has already made; the
// interface opens whatever it is plugged into. Opening this wrapper does
// nothing, so the instrument sees one connection, not a second one.
class AlreadyOpen final : public dev::MidiConnection {
 public:
  explicit AlreadyOpen(std::unique_ptr<dev::MidiConnection> inner) : inner_(std::move(inner)) {
    inner_->SetInputHandler([this](const uint8_t* bytes, size_t count) { Deliver(bytes, count); });
  }
  ~AlreadyOpen() override { inner_->Close(); }
  bool Open(std::string*) override { return true; }
  void Send(const uint8_t* bytes, size_t count) override { inner_->Send(bytes, count); }
  void Close() override { inner_->Close(); }
  std::string Describe() const override { return inner_->Describe(); }

 private:
  std::unique_ptr<dev::MidiConnection> inner_;
};

}  // namespace

bool BootMachine(std::string* error) {
  return BootInterface(error) && pc::InstallTerminalConsole(error);
}

bool BootInterface(std::string* error) {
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
    std::unique_ptr<dev::Mpu401> mpu = dev::InstallMpu401(
        options, std::make_unique<AlreadyOpen>(std::move(connection)), error);
    if (!mpu) return false;
    installedInterface = mpu.release();
  }
  return true;
}

void ListMachineMidiPorts(std::FILE* out) { dev::ListMidiPorts(out); }
