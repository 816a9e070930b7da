// polykeep send-bank: a guided restore of tones into the Juno-106's memories.
//
// The instrument is reached exactly as the interactive program reaches it:
// the same machine (the interface model on the virtual PC, plugged into
// POLYKEEP_MIDI) and the same driver and patch messages. The screen is an
// ordinary terminal, line by line; keys come from a small keyboard of this
// command's own that reads standard input without waiting for Enter.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/machine.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "isam/isam.h"
#include "midi/juno.h"
#include "midi/mpu.h"
#include "midi/session_state.h"
#include "pc/console.h"
#include "pc/signals.h"
#include "pc/wake.h"
#include "store/library.h"

namespace xchg {
namespace {

constexpr uint16_t kMpuBasePort = 0x330;
constexpr int16_t kSearchForIrq = -1;
constexpr size_t kMaxSyx = 64u << 20;

struct BankTone {
  Tone tone{};
  uint8_t memory = 0;
  std::string name;
};

// Standard input as the keyboard: each byte typed is a key at once, without
// echo (a terminal is set so and put back at every exit); a pipe gives its
// bytes as keys until it ends.
termios g_savedTerminal;
bool g_terminalChanged = false;

void RestoreTerminal() {
  if (g_terminalChanged) tcsetattr(0, TCSANOW, &g_savedTerminal);
  g_terminalChanged = false;
}

// Waiting for the instrument ends when it has said nothing for this long
// after a tone was sent (a person holding WRITE and pressing a button needs
// seconds, not minutes), or at once when its connection is lost. The test
// setting POLYKEEP_SEND_BANK_WAIT_S shortens it.
constexpr int kDefaultAnswerWaitS = 120;

int AnswerWaitSeconds() {
  const char* text = std::getenv("POLYKEEP_SEND_BANK_WAIT_S");
  if (text == nullptr || *text == 0) return kDefaultAnswerWaitS;
  char* end = nullptr;
  long s = std::strtol(text, &end, 10);
  return *end == 0 && s > 0 && s <= 3600 ? static_cast<int>(s) : kDefaultAnswerWaitS;
}

// The code the keyboard gives when waiting has ended without a key: a tty
// in this mode never sends it as a byte (Ctrl-\ raises SIGQUIT instead).
constexpr int kWaitEnded = 0x1C;

class LineKeyboard final : public pc::ConsoleBackend {
 public:
  LineKeyboard() {
    if (isatty(0) && tcgetattr(0, &g_savedTerminal) == 0) {
      termios raw = g_savedTerminal;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      if (tcsetattr(0, TCSANOW, &raw) == 0) {
        g_terminalChanged = true;
        pc::AddExitHook(RestoreTerminal);
      }
    }
  }
  ~LineKeyboard() override { RestoreTerminal(); }
  // Waiting for the instrument starts again (a tone sent, a message come).
  void WaitForAnswer(int seconds) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    waiting_ = true;
    waitEnded_.clear();
  }
  // Why the last wait ended without an answer, "" when it did not.
  const std::string& waitEnded() const { return waitEnded_; }

  void PollInput(pc::InputQueue& keys) override {
    // Called on every pass of the wait for the instrument, at least once a
    // second: the only place where a wait can end without a key or a byte.
    std::string what;
    if (waiting_ && !app::InstrumentConnected(&what))
      waitEnded_ = "the connection to the instrument (" + what + ") is lost";
    else if (waiting_ && std::chrono::steady_clock::now() >= deadline_)
      waitEnded_ = "no answer from the instrument";
    if (waiting_ && !waitEnded_.empty()) {
      waiting_ = false;  // said once
      keys.push_back(kWaitEnded);
    }
    while (!ended_) {
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
      uint8_t buffer[64];
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;  // no more keys will come; the waits stop watching
        pc::SetWaitInputFd(-1);
        return;
      }
      keys.insert(keys.end(), buffer, buffer + n);
    }
  }
  int InputFd() const override { return ended_ ? -1 : 0; }

 private:
  bool ended_ = false;
  std::chrono::steady_clock::time_point deadline_;
  bool waiting_ = false;  // for the instrument, since WaitForAnswer
  std::string waitEnded_;
};

std::string Text(const char* field, size_t size) {
  return Cp437ToUtf8(std::string_view(field, strnlen(field, size)));
}

bool TonesFromSyx(const std::string& given, std::vector<BankTone>* tones) {
  Bytes data;
  std::string error;
  if (!ReadWholeFile(store::CallerPath(given), kMaxSyx, &data, &error)) {
    Complain(error);
    return false;
  }
  SyxScan scan = ParseSyx(data.data(), data.size());
  std::vector<CatalogueEntry> catalogue;
  std::string cataloguePath;
  if (!ReadCatalogueBeside(store::CallerPath(given), &catalogue, &cataloguePath, &error)) {
    Complain(error);
    return false;
  }
  std::vector<Tone> found;
  for (const ToneMessage& t : scan.tones) found.push_back(t.tone);
  std::vector<const CatalogueEntry*> entries =
      EntriesBeside("send-bank", given, cataloguePath, catalogue, found);
  for (size_t i = 0; i < scan.tones.size(); ++i) {
    const ToneMessage& t = scan.tones[i];
    // A patch dump names the memory it came from; the manual settings go to
    // the next memory in order.
    uint8_t memory = t.type == 0x30 ? t.patch : static_cast<uint8_t>(i % 128);
    const CatalogueEntry* e = entries[i];
    std::string name = e && !e->description.empty() ? e->description
                                                     : PatchName(memory) + " of " + given;
    tones->push_back({t.tone, memory, name});
  }
  if (!scan.malformed.empty())
    Complain(given + ": " + std::to_string(scan.malformed.size()) +
             " malformed messages left out (polykeep import shows where)");
  return true;
}

bool TonesFromLibrary(const std::string& instrument, std::vector<BankTone>* tones) {
  std::string error;
  int fd = OpenLibrary(false, &error);
  if (fd < 0) {
    Complain(error);
    return false;
  }
  std::vector<store::PatchRecord> records;
  bool good = ReadPatches(fd, {Utf8ToCp437(instrument), ""}, &records, &error);
  CloseWithoutWaiting(fd);  // nothing of its own to finish
  if (!good) {
    Complain(error);
    return false;
  }
  for (size_t i = 0; i < records.size(); ++i)
    tones->push_back({ToneOf(records[i]), static_cast<uint8_t>(i % 128),
                      Text(records[i].description, sizeof records[i].description)});
  return true;
}

enum class Outcome { kConfirmed, kSkipped, kQuit, kNoAnswer };

// Sends one tone and waits until the instrument shows it in its memory, or
// the user skips or quits, or the instrument does not answer. A memory that
// the instrument shows holding the tone instead is added to *overwritten.
Outcome Guide(const BankTone& t, size_t number, size_t total, uint8_t* buffer,
              LineKeyboard* keyboard, int waitSeconds, std::vector<std::string>* overwritten) {
  std::string target = PatchName(t.memory);
  std::string name = VisibleText(t.name);
  auto send = [&] {
    keyboard->WaitForAnswer(waitSeconds);
    midi::SendPatch(t.tone.data());
    std::printf("Tone %zu/%zu '%s' sent: hold WRITE and press %s\n", number, total,
                name.c_str(), target.c_str());
    std::printf("  then press %s once more to check it (s skip, r send again, q quit)\n",
                target.c_str());
    std::fflush(stdout);
  };
  send();
  for (;;) {
    if (midi::ReceiveSysEx(buffer)) {
      // Only the instrument's patch dumps say what a memory holds.
      if (buffer[1] != 0x41 || buffer[2] != 0x30) continue;
      if (buffer[3] != midi::sessionState.channel) continue;
      keyboard->WaitForAnswer(waitSeconds);  // the instrument is there
      uint8_t memory = buffer[4];
      bool sameTone = std::memcmp(buffer + 5, t.tone.data(), t.tone.size()) == 0;
      if (memory != t.memory && sameTone) {
        // WRITE was held on the wrong button: that memory's tone is gone.
        std::string other = PatchName(memory);
        if (std::find(overwritten->begin(), overwritten->end(), other) == overwritten->end())
          overwritten->push_back(other);
        std::printf("  the tone was written into %s, not %s: %s's tone was overwritten;"
                    " press r to send the tone again and write it into %s\n",
                    other.c_str(), target.c_str(), other.c_str(), target.c_str());
        std::fflush(stdout);
        continue;
      }
      if (memory != t.memory) {
        std::printf("  %s was selected, not %s: the Juno now plays that memory's tone;"
                    " press r to send the tone again\n",
                    PatchName(memory).c_str(), target.c_str());
        std::fflush(stdout);
        continue;
      }
      if (sameTone) {
        std::printf("  %s %s\n", target.c_str(), Coloured(stdout, "32", "confirmed").c_str());
        std::fflush(stdout);
        return Outcome::kConfirmed;
      }
      std::printf("  %s holds another tone: not written; press r to send it again\n",
                  target.c_str());
      std::fflush(stdout);
      continue;
    }
    int key = pc::ReadKey();
    if (key == kWaitEnded && !keyboard->waitEnded().empty()) {
      Complain("send-bank: " + keyboard->waitEnded() + ": " + target + " was not confirmed" +
               (keyboard->waitEnded()[0] == 'n'
                    ? " in " + std::to_string(waitSeconds) +
                          " s (is the Juno-106 connected, on the channel given, its MIDI function "
                          "switch at III? Another program may hold its connection)"
                    : ""));
      return Outcome::kNoAnswer;
    }
    if (key == 's' || key == 'S') {
      std::printf("  skipped\n");
      return Outcome::kSkipped;
    }
    if (key == 'r' || key == 'R') send();
    if (key == 'q' || key == 'Q' || key == 27) return Outcome::kQuit;
  }
}

}  // namespace

int RunSendBank(const std::vector<std::string>& args) {
  Arguments a(args, {"--instrument", "--channel"}, {});
  if (!a.ok()) return UsageError("send-bank", a.error());
  bool fromLibrary = a.Has("--instrument");
  if (fromLibrary == (a.positional().size() == 1) || a.positional().size() > 1)
    return UsageError("send-bank", "give one FILE.syx or --instrument NAME");
  uint8_t channel = 0;
  if (a.Has("--channel") && !ParseChannel(a.Value("--channel"), &channel))
    return UsageError("send-bank", "--channel is 1 to 16");

  std::vector<BankTone> tones;
  if (!(fromLibrary ? TonesFromLibrary(a.Value("--instrument"), &tones)
                    : TonesFromSyx(a.positional()[0], &tones)))
    return kExitFailed;
  if (tones.empty()) {
    Complain("send-bank: no tones to send");
    return kExitFailed;
  }
  if (tones.size() > 128) {
    std::printf("%zu tones: the Juno has 128 memories, so only the first 128 are sent\n",
                tones.size());
    tones.resize(128);
  }

  std::string error;
  if (!app::BootInterface(&error)) {
    Complain(error);
    return kExitFailed;
  }
  auto owned = std::make_unique<LineKeyboard>();
  LineKeyboard* keyboard = owned.get();
  pc::InstallConsoleBackend(std::move(owned));
  int code = midi::MpuInit(kMpuBasePort, kSearchForIrq);
  if (code != 0) {
    midi::MpuShutdown(code);
    return kExitFailed;
  }
  // Nothing is sent to a connection that reaches nothing: the guide would
  // only wait for dumps that cannot come.
  std::string connection;
  if (!app::InstrumentConnected(&connection)) {
    Complain("send-bank: the instrument cannot be reached (" +
             (connection.rfind("none", 0) == 0 ? std::string("no instrument found; set POLYKEEP_MIDI")
                                   : "the connection " + connection + " is lost") +
             "); nothing sent");
    midi::MpuShutdown(0);
    RestoreTerminal();
    return kExitFailed;
  }
  midi::sessionState.channel = channel;
  midi::MpuSetReceiveMode(0);
  std::printf("Set the Juno's MIDI function switch to III and its channel to %d.\n",
              channel + 1);
  static uint8_t buffer[midi::kReceiveBufferSize];
  size_t confirmed = 0, skipped = 0, done = 0;
  bool answered = true;
  std::vector<std::string> overwritten;
  int waitSeconds = AnswerWaitSeconds();
  // The instrument's dumps come when the user presses its buttons, also
  // while a line is being printed about the one before (a wrong memory
  // pressed, then the right one at once): with the passing held they wait
  // in the driver's queue instead of being dropped.
  midi::HoldExclusiveToHost(true);
  for (const BankTone& t : tones) {
    Outcome o = Guide(t, done + 1, tones.size(), buffer, keyboard, waitSeconds, &overwritten);
    if (o == Outcome::kQuit) break;
    if (o == Outcome::kNoAnswer) {
      answered = false;
      break;
    }
    ++done;
    if (o == Outcome::kConfirmed) ++confirmed;
    if (o == Outcome::kSkipped) ++skipped;
  }
  midi::HoldExclusiveToHost(false);
  size_t left = tones.size() - done;
  std::string others;
  for (size_t i = 0; i < overwritten.size(); ++i) others += (i ? ", " : "") + overwritten[i];
  std::printf("confirmed %zu of %zu, skipped %zu%s%s\n", confirmed, tones.size(), skipped,
              left ? (", not sent " + std::to_string(left)).c_str() : "",
              others.empty() ? "" : (", overwritten by mistake " + others).c_str());
  std::fflush(stdout);
  midi::MpuShutdown(0);
  RestoreTerminal();
  // A tone skipped on purpose is no failure; one the instrument never
  // confirmed, a quit before the end, or a memory written by mistake is.
  return answered && left == 0 && overwritten.empty() ? kExitOk : kExitFailed;
}

}  // namespace xchg
