// virtual-juno: a stand-in for the instrument, for trying and testing the
// librarian without one. See --help.
#include <ncurses.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devices/midi/connection.h"
#include "devices/midi/message_assembler.h"
#include "devices/midi/stream_connection.h"
#include "tools/virtual-juno/instrument.h"
#include "tools/virtual-juno/script.h"

namespace {

using vj::Bytes;
using vj::Function;

// The text holds two %s, filled in order by the default socket path and the command summary. A new
// one has to keep the arguments at the end in step.
void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: virtual-juno [--listen PATH | --connect CONNECTION] [--load FILE.syx]\n"
               "                    [--script FILE|-] [--channel N] [--switch I|II|III]\n"
               "       virtual-juno --help | --version\n"
               "\n"
               "A stand-in Juno-106 for Polykeep. It listens on a Unix socket (by default\n"
               "%s, where Polykeep looks when\n"
               "POLYKEEP_MIDI is unset), one peer at a time, or uses a MIDI connection\n"
               "(--connect unix:PATH, raw:PATH, port:NAME, alsa:NAME, jack:NAME, or\n"
               "jack-virtual:NAME / alsa-virtual:NAME for ports of its own).\n"
               "\n"
               "  --load FILE   fill the patch memories from the patch dumps in FILE\n"
               "  --script FILE run commands from FILE (- for standard input, read as it\n"
               "                arrives) and end at its end; every message received is\n"
               "                logged on standard output, one line each:\n"
               "                  MS recv HEX | decoded\n"
               "                Without --script the panel is interactive when standard\n"
               "                input is a terminal, else commands come from standard input.\n"
               "  --channel N   MIDI channel 1-16 (default 1)\n"
               "  --switch X    MIDI function switch I, II or III (default III; only III\n"
               "                sends and accepts the System Exclusive tone messages)\n"
               "\n"
               "Commands:\n%s",
               dev::DefaultVirtualJunoSocket().c_str(), vj::ScriptHelp());
}

// --- Log ----------------------------------------------------------------

class Log {
 public:
  // Output to stdout is turned off while the panel runs, since it would write over the ncurses
  // screen; the lines are then seen only through Lines().
  explicit Log(bool to_stdout) : to_stdout_(to_stdout), start_(std::chrono::steady_clock::now()) {}

  void Line(const std::string& text) {
    // Milliseconds since the log was made, from a clock that does not jump when the system time is
    // set.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
                    .count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.1f ", ms);
    // Lines can come from the output callback, the input handler, the peer handler and the script
    // loop, so one mutex guards both the printing and the stored lines.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = stamp + text;
    if (to_stdout_) {
      std::fprintf(stdout, "%s\n", line.c_str());
      // Flushed line by line, so that a program reading through a pipe sees each message at once
      // and not when a buffer fills.
      std::fflush(stdout);
    }
    // Only the latest 200 lines are kept, which bounds the memory of a long run.
    lines_.push_back(line);
    while (lines_.size() > 200) lines_.pop_front();
  }
  std::deque<std::string> Lines() {
    // Returns a copy, so the caller can draw from it without holding the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  bool to_stdout_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

// --- Signals --------------------------------------------------------------

char g_socket_path[512];

void OnSignal(int) {
  // Only unlink and _exit are used because both may be called inside a signal handler; exit would
  // run destructors and flush streams that the interrupted code may be using. The path is empty
  // when there is no socket to remove, as with --connect.
  if (g_socket_path[0]) unlink(g_socket_path);
  _exit(0);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// --- Interactive panel ----------------------------------------------------

const char* kLabels[16] = {"RAT", "DLY", "LFO", "PWM", "NSE", "FRQ", "RES", "ENV",
                           "LFO", "KB",  "LVL", "A",   "D",   "S",   "R",   "SUB"};
// Indexed by slider number like the labels. An empty entry belongs to the section named to its
// left; slider 15 names DCO again because it stands apart from sliders 2 to 4.
const char* kSections[16] = {"LFO", "", "DCO", "",    "", "VCF", "", "",
                             "",    "", "VCA", "ENV", "", "",    "", "DCO"};

// Decodes the two switch bytes for display. For 0x31 and 0x1D it gives Range 16', Pulse off, Saw
// on, Chorus off, PWM MAN, Env +, VCA GATE and HPF 0.
std::string SwitchText(const vj::Tone& t) {
  std::string s;
  s += (t[16] & 0x01) ? "Range 16'" : (t[16] & 0x04) ? "Range 4'" : "Range 8'";
  s += (t[16] & 0x08) ? "  Pulse on" : "  Pulse off";
  s += (t[16] & 0x10) ? "  Saw on" : "  Saw off";
  s += (t[16] & 0x20) ? "  Chorus off" : (t[16] & 0x40) ? "  Chorus I" : "  Chorus II";
  s += (t[17] & 0x01) ? "  PWM MAN" : "  PWM LFO";
  s += (t[17] & 0x02) ? "  Env -" : "  Env +";
  s += (t[17] & 0x04) ? "  VCA GATE" : "  VCA ENV";
  // The two filter bits count the other way round: 3 is shown as HPF 0, and 0 as HPF 3.
  s += "  HPF " + std::to_string(3 - ((t[17] >> 3) & 3));
  return s;
}

// What the panel's keys have set that the instrument does not hold.
struct PanelState {
  int selected = 0;      // slider under the cursor
  int group = 0;         // 0 A, 1 B
  int bank = 0;          // a bank button pressed and waiting for a number, 0 none
  bool writing = false;  // WRITE held: the next patch button stores the panel's tone
  // Remembers that the test note sounds, so that the space key, or leaving the panel, releases it.
  bool noteOn = false;
};

void DrawHeading(const vj::Instrument::Panel& p, const PanelState& s, const std::string& where,
                 dev::UnixListenConnection* listener) {
  // listener is null for a --connect link, and the heading then says nothing about a peer.
  std::string peer =
      listener ? (listener->HasPeer() ? "peer connected" : "waiting for a peer") : "";
  mvprintw(0, 0, "VIRTUAL JUNO-106   %s   %s", where.c_str(), peer.c_str());
  // The joined text at the end is a temporary that lives until the call returns, so its c_str()
  // stays valid for the print. With bank 3 pressed it shows "Bank 3 -" until the number follows.
  mvprintw(1, 0, "Patch %s%s   MIDI function %s   Channel %d   Group %c%s",
           vj::PatchName(p.patch).c_str(), p.manual ? " (Manual)" : "",
           vj::FunctionName(p.function), p.channel + 1, s.group ? 'B' : 'A',
           (std::string(s.writing ? "  WRITE" : "") +
            (s.bank ? std::string("  Bank ") + char('0' + s.bank) + " -" : ""))
               .c_str());
}

// The 16 sliders with their sections, labels and values, then the switches.
void DrawControls(const vj::Tone& tone, int selected) {
  for (int i = 0; i < 16; ++i) {
    int x = i * 5;
    mvprintw(3, x, "%s", kSections[i]);
    // Scales 0 to 127 down to 0 to 7. The bar is drawn up to and including that row, so 0 still
    // shows one mark, 64 gives 4 and shows five, and 127 gives 7 and fills all eight.
    int height = tone[static_cast<size_t>(i)] * 8 / 128;
    for (int r = 0; r < 8; ++r) mvaddch(12 - r, x + 1, r <= height ? '#' : '|');
    if (i == selected) attron(A_REVERSE);
    mvprintw(13, x, "%-3s", kLabels[i]);
    attroff(A_REVERSE);
    mvprintw(14, x, "%02X", tone[static_cast<size_t>(i)]);
  }
  mvprintw(15, 0, "%s", SwitchText(tone).c_str());
}

void DrawKeyHelp() {
  mvprintw(16, 0, "a/b group, 1-8 bank then 1-8 number, m Manual, Left/Right slider, Up/Down move");
  mvprintw(17, 0,
           "r range p pulse w saw c chorus o PWM e env g VCA h HPF, f function, +/- channel,");
  mvprintw(18, 0, "W then bank and number: write the tone there, space note 60 on/off, q quit");
}

// The latest log lines that fit below the help.
void DrawLog(Log& log) {
  auto lines = log.Lines();
  // The log starts at row 19. With 24 screen lines this gives 4 rows, and with 200 stored lines
  // they show entries 196 to 199, the newest at the bottom. On a screen of 20 lines or fewer the
  // loop does not run. Each line is cut to COLS - 1 characters so that it does not wrap.
  int rows = LINES - 20;
  for (int i = 0; i < rows && i < static_cast<int>(lines.size()); ++i)
    mvprintw(19 + i, 0, "%.*s", COLS - 1,
             lines[lines.size() -
                   static_cast<size_t>(std::min<int>(rows, static_cast<int>(lines.size()))) +
                   static_cast<size_t>(i)]
                 .c_str());
}

// The key handlers below return whether the key was theirs.

// Left/Right (or Tab) choose a slider, Up/Down move it by 1, Page Up/Down by 8.
bool SliderKey(int key, const vj::Instrument::Panel& p, PanelState& s, vj::Instrument& juno) {
  switch (key) {
    case KEY_LEFT:
      // Adding 15 is a step back modulo 16 that avoids a negative remainder: 0 goes to 15.
      s.selected = (s.selected + 15) % 16;
      return true;
    case KEY_RIGHT:
    case '\t':
      s.selected = (s.selected + 1) % 16;
      return true;
    case KEY_UP:
    case KEY_DOWN:
    case KEY_PPAGE:
    case KEY_NPAGE: {
      int step = key == KEY_UP ? 1 : key == KEY_DOWN ? -1 : key == KEY_PPAGE ? 8 : -8;
      // Clamping lets a big step reach the end of the range: 125 plus 8 becomes 127, where
      // MoveControl would refuse 133.
      int v = std::max(0, std::min(127, p.tone[static_cast<size_t>(s.selected)] + step));
      juno.MoveControl(s.selected, v);
      return true;
    }
    default:
      return false;
  }
}

// The switches, in the tone's last two bytes.
bool SwitchKey(int key, const vj::Instrument::Panel& p, vj::Instrument& juno) {
  // MoveControl sets a switch byte whole, so each key below starts from the current byte and
  // changes only its own bits.
  uint8_t s16 = p.tone[16], s17 = p.tone[17];
  switch (key) {
    case 'r': {
      int range = s16 & 0x07;
      // Steps the single range bit 1, 2, 4 and back to 1; any other pattern also goes to 1, which
      // restores exactly one bit. 0x31 becomes 0x32.
      int next = range == 1 ? 2 : range == 2 ? 4 : 1;
      juno.MoveControl(16, (s16 & ~0x07) | next);
      return true;
    }
    case 'p':
      juno.MoveControl(16, s16 ^ 0x08);
      return true;
    case 'w':
      juno.MoveControl(16, s16 ^ 0x10);
      return true;
    case 'c': {
      // off -> I -> II -> off
      int chorus = s16 & 0x60;
      int next = (chorus & 0x20) ? 0x40 : (chorus & 0x40) ? 0x00 : 0x20;
      juno.MoveControl(16, (s16 & ~0x60) | next);
      return true;
    }
    case 'o':
      juno.MoveControl(17, s17 ^ 0x01);
      return true;
    case 'e':
      juno.MoveControl(17, s17 ^ 0x02);
      return true;
    case 'g':
      juno.MoveControl(17, s17 ^ 0x04);
      return true;
    case 'h':
      // Adds one to the two filter bits and wraps within them, keeping the three switches below:
      // 0x1D becomes 0x05, which moves the display from HPF 0 to HPF 3.
      juno.MoveControl(17, (s17 & 0x07) | ((((s17 >> 3) + 1) & 3) << 3));
      return true;
    default:
      return false;
  }
}

// The group, bank and number buttons, Manual and WRITE.
bool PatchKey(int key, PanelState& s, vj::Instrument& juno) {
  switch (key) {
    case 'a':
    case 'A':
      s.group = 0;
      // A new group drops a bank that was waiting for its number, but leaves WRITE held.
      s.bank = 0;
      return true;
    case 'b':
    case 'B':
      s.group = 1;
      s.bank = 0;
      return true;
    case 'm':
    case 'M':
      juno.Manual();
      return true;
    case 'W':
      // A second W lets go of WRITE without storing. Lower-case w is the saw switch, so case
      // matters here, unlike for a, b and m.
      s.writing = !s.writing;
      s.bank = 0;
      return true;
    default:
      break;
  }
  // Beyond this point a key is one of the eight buttons, which serve first as bank and then as
  // number.
  if (key < '1' || key > '8') return false;
  if (s.bank == 0) {
    s.bank = key - '0';
    return true;
  }
  // Groups hold 64 patches and banks 8: b, 1, 2 gives 64 + 0 + 1 = 65, which is B12.
  int patch = s.group * 64 + (s.bank - 1) * 8 + (key - '1');
  if (s.writing)
    juno.Write(patch);
  else
    juno.Select(patch);
  // WRITE holds for one patch only; the next bank and number select again.
  s.writing = false;
  s.bank = 0;
  return true;
}

// The MIDI function switch, the channel and the test note.
bool MidiKey(int key, const vj::Instrument::Panel& p, PanelState& s, vj::Instrument& juno) {
  switch (key) {
    case 'f':
      juno.SetFunction(p.function == Function::kI    ? Function::kII
                       : p.function == Function::kII ? Function::kIII
                                                     : Function::kI);
      return true;
    case '+':
      juno.SetChannel((p.channel + 1) % 16);
      return true;
    case '-':
      // Adding 15 modulo 16 steps down without going negative: channel 1 (0) wraps to 16 (15).
      juno.SetChannel((p.channel + 15) % 16);
      return true;
    case ' ':
      if (s.noteOn)
        juno.NoteOff(60);
      else
        juno.NoteOn(60, 100);
      // Flipped after the message, so that the next press sends the opposite one.
      s.noteOn = !s.noteOn;
      return true;
    default:
      return false;
  }
}

// False for a key the panel does not use (it does nothing).
bool HandleKey(int key, const vj::Instrument::Panel& p, PanelState& s, vj::Instrument& juno) {
  // The chain stops at the first handler that claims the key, so one key press has one effect. A
  // key added to two handlers would reach only the earlier one.
  return SliderKey(key, p, s, juno) || SwitchKey(key, p, juno) || PatchKey(key, s, juno) ||
         MidiKey(key, p, s, juno);
}

void RunPanel(vj::Instrument& juno, Log& log, const std::string& where,
              dev::UnixListenConnection* listener) {
  // ncurses takes its character handling from the locale, so this has to come before initscr.
  std::setlocale(LC_ALL, "");
  initscr();
  cbreak();
  noecho();
  // Makes getch return single codes such as KEY_LEFT for the arrow and page keys, which SliderKey
  // compares with.
  keypad(stdscr, TRUE);
  curs_set(0);
  // getch gives up after 100 ms, so the screen is redrawn about ten times a second and shows
  // received messages and peer changes without a key press.
  timeout(100);
  PanelState state;
  for (;;) {
    // One snapshot serves both the drawing and the key handlers, so a key steps from the value
    // shown on the screen.
    vj::Instrument::Panel p = juno.Show();
    erase();
    DrawHeading(p, state, where, listener);
    DrawControls(p.tone, state.selected);
    DrawKeyHelp();
    DrawLog(log);
    refresh();

    int key = getch();
    if (key == ERR) continue;
    if (key == 'q' || key == 'Q') break;
    HandleKey(key, p, state, juno);
  }
  // Without this a test note still held on quitting would go on sounding at the receiver.
  if (state.noteOn) juno.NoteOff(60);
  endwin();
}

// --- Start-up ------------------------------------------------------------

// What the command line asks for.
struct Options {
  std::string listenPath, connectSpec, loadFile, script;
  bool haveListen = false, haveConnect = false, haveScript = false;
  int channel = 0;
  Function function = Function::kIII;
};

// The exit status when the command line ends the run here (help, or a bad
// argument), else nothing.
std::optional<int> ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option.
    // Whatever follows is taken, even if it starts with dashes; with nothing left the program ends
    // here with status 2.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "virtual-juno: %s needs a value (see --help)\n", a.c_str());
        std::exit(2);
      }
      *out = argv[++i];
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("virtual-juno 1.1\n");
      return 0;
    } else if (a == "--listen") {
      value(&o->listenPath);
      o->haveListen = true;
    } else if (a == "--connect") {
      value(&o->connectSpec);
      o->haveConnect = true;
    } else if (a == "--load") {
      value(&o->loadFile);
    } else if (a == "--script") {
      value(&o->script);
      o->haveScript = true;
    } else if (a == "--channel") {
      value(&v);
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // The range check also catches an empty value, which strtol reads as 0 with nothing left
      // over; *end catches trailing text such as "5x".
      if (*end || n < 1 || n > 16) {
        std::fprintf(stderr, "virtual-juno: --channel takes 1 to 16\n");
        return 2;
      }
      o->channel = static_cast<int>(n) - 1;
    } else if (a == "--switch") {
      value(&v);
      if (v == "I")
        o->function = Function::kI;
      else if (v == "II")
        o->function = Function::kII;
      else if (v == "III")
        o->function = Function::kIII;
      else {
        std::fprintf(stderr, "virtual-juno: --switch takes I, II or III\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "virtual-juno: unknown argument \"%s\" (see --help)\n", a.c_str());
      return 2;
    }
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (o->haveListen && o->haveConnect) {
    std::fprintf(stderr, "virtual-juno: --listen and --connect exclude each other\n");
    return 2;
  }
  return std::nullopt;
}

// The memories at start-up, from --load when given; false once it has said
// why they could not be loaded.
bool LoadMemories(const std::string& file, vj::Memories* memories) {
  // Without --load the startup tones already in *memories stay.
  if (file.empty()) return true;
  std::string error;
  // Only the memories named by dumps in the file change; the others keep their startup tones.
  int n = vj::LoadSyx(file, memories, &error);
  if (n < 0) {
    std::fprintf(stderr, "virtual-juno: %s\n", error.c_str());
    return false;
  }
  std::fprintf(stderr, "virtual-juno: %d patch dumps loaded from %s\n", n, file.c_str());
  return true;
}

// The MIDI connection the instrument speaks through.
struct Link {
  std::unique_ptr<dev::MidiConnection> connection;
  dev::UnixListenConnection* listener = nullptr;  // the same, when listening on a socket
  std::string where;                              // what the panel's heading says of it
};

bool Connect(const std::string& address, Link* link) {
  dev::SetMidiClientName("virtual-juno");
  std::string error;
  // The connection says which kind it is through the prefix of the address, such as unix: or
  // port:; a null result means failure, with the reason in error.
  link->connection = dev::OpenMidiConnection(address.c_str(), &error);
  if (!link->connection) {
    std::fprintf(stderr, "virtual-juno: %s\n", error.c_str());
    return false;
  }
  link->where = link->connection->Describe();
  return true;
}

// The per-user folder under /tmp of the default socket, made if it does not
// exist yet.
bool MakeSocketFolder(const std::string& socket_path) {
  // Everything before the last slash; a socket directly under the root leaves nothing to make.
  std::string folder = socket_path.substr(0, socket_path.rfind('/'));
  if (folder.empty()) return true;
  // The result is not looked at, since the folder normally exists from an earlier run; the check
  // below decides. Mode 0700 keeps other users out of a folder made here.
  mkdir(folder.c_str(), 0700);
  // A folder under /tmp that someone else made is not ours to use.
  struct stat st;
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test even if it points to a folder of this user's.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    std::fprintf(stderr, "virtual-juno: %s is not a folder of this user's; use --listen PATH\n",
                 folder.c_str());
    return false;
  }
  return true;
}

// Listens on the socket of --listen, or else on the default one; the socket
// is removed by a signal from then on.
bool Listen(const Options& options, Log& log, Link* link) {
  std::string path = options.listenPath;
  if (!options.haveListen) {
    path = dev::DefaultVirtualJunoSocket();
    // Only the default path gets its folder made and checked; for --listen the folder is the
    // user's own matter.
    if (!MakeSocketFolder(path)) return false;
  }
  auto l = std::make_unique<dev::UnixListenConnection>(path);
  // Set before Open, so that the first peer is logged too.
  l->SetPeerHandler(
      [&log](bool connected) { log.Line(connected ? "peer connected" : "peer left"); });
  std::string error;
  if (!l->Open(&error)) {
    std::fprintf(stderr, "virtual-juno: %s\n", error.c_str());
    return false;
  }
  // Filled only once Open has succeeded, so a signal does not remove a socket that this run failed
  // to take over.
  std::snprintf(g_socket_path, sizeof g_socket_path, "%s", path.c_str());
  // The plain pointer has to be taken before the move below, which leaves l empty. Link keeps
  // both: one to own the connection, one to ask it for its peer.
  link->listener = l.get();
  link->connection = std::move(l);
  link->where = "listening on " + path;
  return true;
}

// Script lines from `script` (- for standard input) until their end or a
// quit; false when the file cannot be read.
bool RunScript(vj::Instrument& juno, const std::string& script, Log& log) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (script != "-") {
    file.open(script);
    if (!file) {
      std::fprintf(stderr, "virtual-juno: cannot read script %s\n", script.c_str());
      return false;
    }
    in = &file;
  }
  std::string line;
  // Counts blank and comment lines as well, so the number in an error matches the line in the
  // file.
  for (int number = 1; std::getline(*in, line); ++number) {
    std::string error;
    vj::LineResult r =
        vj::RunLine(juno, line, &error, SleepMs, [&log](const std::string& text) { log.Line(text); });
    if (r == vj::LineResult::kQuit) break;
    // A bad line is reported and passed over; the run goes on and still counts as a success.
    if (r == vj::LineResult::kError)
      std::fprintf(stderr, "virtual-juno: %s line %d: %s (skipped)\n",
                   script == "-" ? "input" : script.c_str(), number, error.c_str());
  }
  return true;
}

}  // namespace

// Reads the options, fills the memories, opens the connection, and only then builds the instrument
// and joins the two: its output goes to the connection, and the connection's input goes through
// the assembler to Receive. After that the panel or the script runs until its end. The exit status
// is 2 for a bad command line, 1 when the memories, the connection or the script cannot be had,
// and 0 otherwise.
int main(int argc, char** argv) {
  Options options;
  if (std::optional<int> status = ParseOptions(argc, argv, &options)) return *status;
  vj::Memories memories = vj::StartupMemories();
  if (!LoadMemories(options.loadFile, &memories)) return 1;

  // Both ends must be terminals, since the panel reads keys from one and draws on the other.
  // Otherwise, without --script, commands are read from standard input.
  bool interactive = !options.haveScript && isatty(0) && isatty(1);
  std::string script = options.haveScript ? options.script : "-";
  // Writing to a peer that has gone then fails with an error instead of ending the program.
  signal(SIGPIPE, SIG_IGN);
  // Declared before the link and the instrument, so it outlives them: locals are destroyed in
  // reverse order, and the handlers of both write to it.
  Log log(!interactive);

  Link link;
  bool linked =
      options.haveConnect ? Connect(options.connectSpec, &link) : Listen(options, log, &link);
  if (!linked) return 1;
  // Installed after the link is up, when the path that OnSignal removes is already set.
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  if (!interactive) std::fprintf(stderr, "virtual-juno: %s\n", link.where.c_str());

  dev::MidiConnection* out = link.connection.get();
  vj::Instrument juno(
      [out, &log](const Bytes& b) {
        // Runs with the instrument's lock held, so it must not call back into juno, whose mutex
        // one thread cannot take twice.
        out->Send(b.data(), b.size());
        log.Line("sent " + vj::Hex(b));
      },
      memories);
  // Set before the input handler, so that the first message received already meets the channel and
  // switch position asked for.
  juno.SetChannel(options.channel);
  juno.SetFunction(options.function);

  // Shared because the handler keeps it by copy: one assembler then serves all calls, and a
  // message split over two of them can be put together.
  auto assembler = std::make_shared<dev::MidiMessageAssembler>();
  link.connection->SetInputHandler([assembler, &juno, &log](const uint8_t* bytes, size_t count) {
    assembler->Feed(bytes, count, [&](const uint8_t* m, size_t n) {
      // Acts on the message first, since the log line includes what it did.
      std::string what = juno.Receive(m, n);
      log.Line("recv " + vj::Hex(m, n) + " | " + what);
    });
  });

  if (interactive) {
    RunPanel(juno, log, link.where, link.listener);
  } else if (!RunScript(juno, script, log)) {
    link.connection->Close();
    return 1;
  }
  // Closed by hand while juno still exists: juno is declared after link and so destroyed before
  // it, yet the input handler refers to it.
  link.connection->Close();
  // From here a signal has no socket left to remove.
  g_socket_path[0] = '\0';
  return 0;
}
