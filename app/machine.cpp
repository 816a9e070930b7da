#include "app/machine.h"

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "devices/midi/connection.h"
#include "devices/midi/reconnecting_connection.h"
#include "devices/mpu401/mpu401.h"
#include "midi/juno.h"
#include "pc/interrupts.h"
#include "pc/signals.h"
#include "pc/terminal_console.h"
#include "pc/wake.h"

namespace app {

namespace {

constexpr auto kFlushLimit = std::chrono::milliseconds(500);
constexpr long kMaxSysExGapMs = 1000;
constexpr const char* kNoInstrument = "No instrument: set POLYKEEP_MIDI, see --help";
// Nothing was chosen on purpose: telling the user to set what is set would
// be wrong.
constexpr const char* kNoInstrumentChosen = "No instrument: POLYKEEP_MIDI=none";

const char* NoInstrumentNote() {
  const char* setting = std::getenv("POLYKEEP_MIDI");
  return setting && std::string_view(setting) == "none" ? kNoInstrumentChosen : kNoInstrument;
}

// The interface stays on the bus until the process ends: its threads must be
// able to finish whatever they are doing while the program exits.
dev::Mpu401* installedInterface = nullptr;

// What the connection's thread leaves for the message line, which only the
// program thread draws: the latest note, shown once.
std::mutex noteMutex;
std::string pendingNote;
std::atomic<bool> notePending{false};

void LeaveNote(std::string text) {
  {
    std::lock_guard<std::mutex> lock(noteMutex);
    pendingNote = std::move(text);
  }
  notePending.store(true);
  pc::Wake();
}

// On the program thread, while the main loop (or bulk save) waits for the
// instrument; the panel's message line is on the screen then.
void ShowPendingNote() {
  if (!notePending.exchange(false)) return;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(noteMutex);
    text.swap(pendingNote);
  }
  if (!text.empty()) midi::JunoShowMessage(text.c_str());
}

// The last exit hook to run (it is registered first): a playback still
// running is stopped, and what it and the audition note left sounding is
// switched off, and everything written for MIDI OUT is
// passed on before the connection closes, so that the instrument is left
// silent whichever way the run ends (a key, a signal, the terminal closing,
// a fatal error).
void FinishWithInstrument() {
  midi::StopSoundingNotes();
  if (!installedInterface) return;
  installedInterface->FlushMidiOut(kFlushLimit);
  // A MIDI service passes on what it still holds when its port closes.
  installedInterface->connection()->Close();
}

// POLYKEEP_SYSEX_GAP_MS: a pause after every System Exclusive message, for
// instruments that cannot take them back to back.
bool ReadSysExGap(std::string* error) {
  const char* setting = std::getenv("POLYKEEP_SYSEX_GAP_MS");
  if (setting == nullptr || *setting == '\0') return true;
  char* end = nullptr;
  errno = 0;
  long ms = std::strtol(setting, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 0 || ms > kMaxSysExGapMs) {
    *error = std::string("POLYKEEP_SYSEX_GAP_MS: '") + setting + "' is not a number of milliseconds from 0 to " +
             std::to_string(kMaxSysExGapMs);
    return false;
  }
  midi::SetSysExGap(static_cast<int>(ms));
  return true;
}

}  // namespace

void ShowConnectionNote() { ShowPendingNote(); }

bool BootMachine(std::string* error) {
  if (!BootInterface(error)) return false;
  // Connection notes go to the panel's message line, which only the
  // interactive program has.
  midi::SetReceivePassHook(ShowPendingNote);
  return pc::InstallTerminalConsole(error);
}

bool InstrumentConnected(std::string* what) {
  if (!installedInterface) {
    *what = "no MIDI interface";
    return false;
  }
  dev::MidiConnection* connection = installedInterface->connection();
  *what = connection->Describe();
  return !connection->PlugsIntoNothing() && !connection->Lost();
}

bool BootInterface(std::string* error) {
  pc::BecomeProgramThread();
  pc::AddExitHook(FinishWithInstrument);
  pc::ResetInterruptController(true);

  if (!ReadSysExGap(error)) return false;
  dev::Mpu401Options options = dev::FromEnvironment(std::getenv("POLYKEEP_MPU"));
  if (!options.ok()) {
    *error = "POLYKEEP_MPU: " + options.error;
    return false;
  }
  if (options.present) {
    std::unique_ptr<dev::MidiConnection> connection =
        dev::OpenMidiConnection(std::getenv("POLYKEEP_MIDI"), error);
    if (!connection) return false;
    std::string what = connection->Describe();
    // The connection is made already; the interface only starts watching
    // it, and it comes back by itself when the instrument does. The notes
    // name it as it was chosen, without the ports it found (the start-up
    // note showed them), except what an automatic choice that found
    // nothing at the start finds later: that is named in full, as at the
    // start.
    bool searching = connection->PlugsIntoNothing() && connection->Lost();
    dev::MidiConnection* inner = connection.get();
    auto kept = std::make_unique<dev::ReconnectingConnection>(
        std::move(connection), [searching, inner](bool connected) mutable {
          std::string now = inner->Describe();
          if (connected && searching) {
            searching = false;
            LeaveNote("Connected to " + now);
            return;
          }
          LeaveNote((connected ? "MIDI connection back: " : "MIDI connection lost: ") +
                    now.substr(0, now.find(" (")));
        });
    LeaveNote(kept->PlugsIntoNothing() ? NoInstrumentNote() : "Connected to " + what);
    std::unique_ptr<dev::Mpu401> mpu = dev::InstallMpu401(options, std::move(kept), error);
    if (!mpu) return false;
    installedInterface = mpu.release();
  }
  return true;
}

void ListMachineMidiPorts(std::FILE* out) {
  dev::ListMidiPorts(out);
  if (const char* setting = std::getenv("POLYKEEP_MIDI"); setting && *setting)
    std::fprintf(out, "POLYKEEP_MIDI=%s is set and is used instead.\n", setting);
}

}  // namespace app
