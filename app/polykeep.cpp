#include "app/polykeep.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/commands.h"
#include "app/compare.h"
#include "app/fatal.h"
#include "app/history_commands.h"
#include "app/machine.h"
#include "app/near_tone.h"
#include "app/panel.h"
#include "app/patch_commands.h"
#include "app/patch_file.h"
#include "isam/isam.h"
#include "midi/juno.h"
#include "midi/mpu.h"
#include "midi/session_state.h"
#include "pc/clock.h"
#include "pc/console.h"
#include "pc/signals.h"
#include "screen/message.h"
#include "screen/title.h"
#include "store/patch_store.h"

namespace app {

namespace {

constexpr uint16_t kMpuBasePort = 0x330;
constexpr int16_t kSearchForIrq = -1;

// The run's current record and the main loop's receive buffer, zero at start.
store::PatchRecord currentRecord;
uint8_t mainReceiveBuffer[midi::kReceiveBufferSize];

void ClosePatchFile() {
  if (patchFileDescriptor >= 0) {
    int fd = patchFileDescriptor;
    patchFileDescriptor = -1;
    isclose(fd);
  }
}

// On every pass of the wait for the instrument (main loop and bulk save,
// the panel on the screen): the connection's notes, and the patch on the
// panel as the file holds it when another program changed it.
void ReceivePass() {
  ShowConnectionNote();
  if (patchFileDescriptor >= 0) WatchHistory(patchFileDescriptor, &currentRecord);
}

void PrintUsage(std::FILE* out) {
  std::fputs(
      "Usage: polykeep [--library DIR] [--list-midi | --help | --version]\n"
      "\n"
      "A patch librarian for the Roland Juno-106. Run it in a terminal of at least\n"
      "80x25. The library (the patch file DadoZado and the sequence DadoZado.seq)\n"
      "is in the current folder, or in DIR.\n"
      "\n"
      "  --library DIR  the folder that holds (or will hold) the library\n"
      "  --list-midi    list the MIDI ports this machine offers, and exit\n"
      "  --help         show this text, and exit\n"
      "  --version      show the version, and exit\n"
      "\n"
      "Environment:\n"
      "  POLYKEEP_MIDI     where the instrument is: unix:PATH, raw:PATH, port:NAME,\n"
      "                    alsa:NAME, jack:NAME or none (unset: the first hardware\n"
      "                    MIDI port, else a running virtual-juno, else nothing)\n"
      "  POLYKEEP_LIBRARY  the library folder when --library is not given\n"
      "  POLYKEEP_SYSEX_GAP_MS  a pause after each System Exclusive message sent\n"
      "                    to the instrument, in milliseconds (default 0)\n"
      "  POLYKEEP_HISTORY_STEPS  how many changes undo can take back (10000)\n"
      "  NO_COLOR          not empty: the panel and the commands without colours\n"
      "  ISAMBUFS          number of index buffers (default 8)\n"
      "  ISAMSYNC=off      no journal and no syncs: faster, but a power cut or\n"
      "                    a kill can damage the library (for tests only)\n",
      out);
}

}  // namespace

int RunMainLoop(int fd, store::PatchRecord* record) {
  midi::MpuSetReceiveMode(0);
  for (;;) {
    // Passing stays on from one message to the next, so that a dump right
    // after a parameter change reaches the panel (which S then saves); a
    // command runs with it off, as every command expects.
    midi::HoldExclusiveToHost(true);
    if (midi::ReceiveSysEx(mainReceiveBuffer)) {
      int type = midi::DecodeToneMessage(mainReceiveBuffer, record->tone);
      // The instrument's values go to the terminal before the file is asked
      // for the tone's texts: the sliders need nothing from it.
      pc::ShowScreen();
      midi::sessionState.patchValid = 1;
      midi::sessionState.instrumentSet = static_cast<int16_t>(LookupPatch(fd, record));
      RedrawCompare();  // the description the lookup found
      // A patch not on file may be a near copy of one that is.
      SayNearestOnFile(fd, record, type, midi::sessionState.instrumentSet != 0);
      continue;
    }
    midi::HoldExclusiveToHost(false);
    int key = pc::ReadKey();
    int result = InterpretKey(fd, key, record);
    if (result != 0) return result;
  }
}

int RunPolykeep(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("polykeep 1.1\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--list-midi") == 0) {
      ListMachineMidiPorts(stdout);
      return 0;
    }
    std::fprintf(stderr, "polykeep: unknown argument '%s' (try --help)\n", argv[i]);
    return 2;
  }

  // The machine the program runs on: console, interrupt controllers, the MIDI
  // interface and what is plugged into it. A connection that cannot be made
  // ends the run here, before the patch file is touched.
  std::string error;
  if (!BootMachine(&error)) {
    std::fprintf(stderr, "polykeep: %s\n", error.c_str());
    return 1;
  }
  ConnectPanelToMessages();
  // The driver installs the same trap when it starts; until then a signal
  // during the title would end the run with the terminal left raw and
  // hidden. The trap puts the terminal back whether or not the driver is in.
  for (int sig : {SIGINT, SIGABRT, SIGTERM, SIGHUP}) pc::InstallSignalTrap(sig, midi::MpuAbortTrap);

  screen::ShowTitle();
  midi::SeedRandom(static_cast<unsigned>(pc::CalendarSeconds() & 0xFFFF));

  int code = midi::MpuInit(kMpuBasePort, kSearchForIrq);
  if (code != 0) {
    screen::RestoreVideoMode();
    midi::MpuShutdown(code);
    std::exit(1);
  }

  // While the layer waits for a lock another program holds, Ctrl-C and the
  // other trapped signals still end the run.
  issetwaithook(pc::ServicePendingSignals);
  int fd = OpenOrCreatePatchFile();
  patchFileDescriptor = fd;
  pc::AddExitHook(ClosePatchFile);
  SettleHistoryAtStart(fd);
  KeepTakesInHistory();
  midi::SetReceivePassHook(ReceivePass);

  SetCompareRecord(&currentRecord);
  ShowPanel(&currentRecord);
  // The notice comes after the start-up note of the connection, which would
  // otherwise replace it at the first wait for the instrument.
  if (LibraryReadOnly()) {
    ShowConnectionNote();
    screen::ShowMessage("%s", kReadOnlyLibrary);
  }
  RunMainLoop(fd, &currentRecord);

  midi::StopSoundingNotes();
  screen::RestoreVideoMode();
  ClosePatchFile();
  midi::MpuShutdown(0);
  std::exit(0);
}

}  // namespace app
