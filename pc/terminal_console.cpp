#include "pc/terminal_console.h"

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <clocale>
#include <cwchar>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "pc/console.h"
#include "pc/cp437.h"
#include "pc/signals.h"
#include "pc/terminal_keys.h"
#include "pc/wake.h"

#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace pc {
namespace {

static_assert(sizeof(Cell) == 3, "the shadow is compared bytewise");

// Lone Escape must reach the program promptly; escape sequences of one key
// still arrive well within this on a local or ssh terminal.
constexpr int kEscapeDelayMs = 25;

// Up to this many runs of changed cells an update is ordered for the fewest
// bytes (a slider's step has four or five); more go in row order.
constexpr int kMaxOrderedRuns = 16;

// SIGWINCH only records the change; the resize is handled on the program
// thread at the next PollInput.
std::atomic<bool> g_resized{false};

void OnWindowChange(int) {
  g_resized.store(true);
  WakeFromSignal();
}

// The PC's colour order (black, blue, green, cyan, red, magenta, brown,
// light grey) in curses' numbering.
constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

class TerminalConsole;
TerminalConsole* g_active = nullptr;  // the installed instance, for the exit hook
void RestoreAtExit();
bool TerminfoKnows(int fd, bool* can_address);  // at the end: term.h's macros spoil every name after it
char AcsFor(uint8_t code);
bool IsLineOrBlock(uint8_t code);
char AcsLookAlike(char acs);

class TerminalConsole : public ConsoleBackend {
 public:
  TerminalConsole(int in_fd, int out_fd, bool unicode) : in_fd_(in_fd), out_fd_(out_fd), unicode_(unicode) {
    g_active = this;
    // Registered once and never removed: the hook list may already be gone
    // when an instance is destroyed during the process's static destruction.
    static bool hook_added = false;
    if (!hook_added) AddExitHook(RestoreAtExit);
    hook_added = true;
  }

  ~TerminalConsole() override {
    RestoreMode();
    if (g_active == this) g_active = nullptr;
    if (screen_) delscreen(screen_);
    if (in_file_) std::fclose(in_file_);
    if (out_file_) std::fclose(out_file_);
  }

  void EnterTextMode() override {
    if (active_) return;
    have_saved_termios_ = tcgetattr(in_fd_, &saved_termios_) == 0;
    // Installed before curses starts, so that curses leaves SIGWINCH to us.
    struct sigaction sa {};
    sa.sa_handler = OnWindowChange;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    winch_installed_ = sigaction(SIGWINCH, &sa, &saved_winch_) == 0;

    if (!screen_) {
      // Own streams on duplicates, so that nothing of ours closes the
      // program's stdin and stdout.
      int in_copy = fcntl(in_fd_, F_DUPFD_CLOEXEC, 0);
      int out_copy = fcntl(out_fd_, F_DUPFD_CLOEXEC, 0);
      in_file_ = in_copy >= 0 ? fdopen(in_copy, "r") : nullptr;
      out_file_ = out_copy >= 0 ? fdopen(out_copy, "w") : nullptr;
      if (in_file_ && out_file_) screen_ = newterm(nullptr, out_file_, in_file_);
      if (!screen_) {
        // Checked at installation, so only a terminal that vanished since
        // then gets here; without a screen the program cannot run.
        std::fprintf(stderr, "cannot start the terminal screen (TERM=%s)\n",
                     std::getenv("TERM") ? std::getenv("TERM") : "");
        std::exit(1);
      }
      set_term(screen_);
      cbreak();  // keys one at a time, Ctrl-C still raises SIGINT
      noecho();
      nonl();  // Enter arrives as 13
      intrflush(stdscr, FALSE);
      keypad(stdscr, TRUE);
      nodelay(stdscr, TRUE);
      scrollok(stdscr, FALSE);
      set_escdelay(kEscapeDelayMs);
      SetUpColours();
      LearnOutputStrings();
      LearnModifiedKeys();
      LearnPasteMarks();
    } else {
      set_term(screen_);
      reset_prog_mode();
    }
    // Pasted text comes marked, so that it cannot run as command keys. The
    // mode belongs to the terminal, not to a screen, so it goes straight out
    // (curses' putp would hold it in the standard output's buffer).
    if (paste_on_) WriteToTerminal(paste_on_);
    in_paste_ = false;
    active_ = true;
    g_resized.store(true);  // take the terminal's size as it is now
    shadow_valid_ = false;
    cursor_shown_ = -1;
    hung_up_ = false;
    SetWaitInputFd(in_fd_);
  }

  void RestoreMode() override {
    if (!active_) return;
    active_ = false;
    SetWaitInputFd(-1);
    set_term(screen_);
    // Curses takes the terminal back as it left it: plain attributes, the
    // cursor home.
    std::string out = sgr0_;
    if (cup_) out += tiparm(cup_, 0, 0);
    WriteOut(out);
    ForgetTerminalState();
    endwin();  // leaves the alternate screen, shows the cursor
    if (paste_off_) WriteToTerminal(paste_off_);
    if (have_saved_termios_) tcsetattr(in_fd_, TCSADRAIN, &saved_termios_);
    if (winch_installed_) sigaction(SIGWINCH, &saved_winch_, nullptr);
    winch_installed_ = false;
  }

  void Present(const ScreenState& screen) override {
    // A new size is taken by PollInput, after the keys typed before it.
    if (!active_ || too_small_ || g_resized.load()) return;

    bool cells_same = shadow_valid_ && std::memcmp(shadow_, screen.cells, sizeof shadow_) == 0;
    int row = std::clamp(screen.row, 1, kScreenRows) - 1;
    int column = std::clamp(screen.column, 1, kScreenColumns) - 1;
    int visible = screen.cursor_visible ? 1 : 0;
    if (cells_same && visible == cursor_shown_ && (!visible || (row == cursor_row_ && column == cursor_column_))) {
      return;
    }

    // The cells are written straight to the terminal, only those that look
    // different, with the least of movement and attributes between them and
    // nothing put back at the end: one slider step costs a few dozen bytes
    // where a full curses update (which moves the cursor home and resets
    // the attributes after every refresh) cost twice as many.
    std::string out;
    if (!cells_same) {
      DrawChanges(out, screen);
      shadow_valid_ = true;
    }
    if (visible) MoveTo(out, row, column);
    WriteOut(out);

    if (visible != cursor_shown_) {
      curs_set(visible);
      cursor_shown_ = visible;
    }
    cursor_row_ = row;
    cursor_column_ = column;
  }

  // Keys already typed are read before a change of size is taken: the
  // screen the user saw when typing them is the one before the change (the
  // notice, or the panel), so that decides whether they count.
  void PollInput(InputQueue& input) override {
    if (!active_) return;
    std::vector<DosKey> keys;
    bool waited = false;
    for (;;) {
      wint_t ch = 0;
      int kind = wget_wch(stdscr, &ch);
      if (kind == ERR) {
        // A sequence's bytes come together; one cut by the way (a slow
        // link) gets a moment for the rest before it is ended. Once only
        // without a byte between: a closed input stays readable.
        if (escapes_.InSequence() && !waited && InputWithin(kEscapeDelayMs)) {
          waited = true;
          continue;
        }
        escapes_.End(&keys);
        Deliver(keys, input);
        CheckHangUp();
        break;
      }
      waited = false;
      int code = static_cast<int>(ch);
      if (kind == KEY_CODE_YES && paste_begins_ > 0 && code == paste_begins_) {
        escapes_.End(&keys);
        Deliver(keys, input);
        in_paste_ = true;
        input.push_back(kPasteBegins);
      } else if (kind == KEY_CODE_YES && paste_ends_ > 0 && code == paste_ends_) {
        in_paste_ = false;
        input.push_back(kPasteEnds);
      } else if (in_paste_) {
        // Escape sequences inside pasted text are text, not keys.
        if (kind != KEY_CODE_YES && !too_small_) Push(DosKeyForCharacter(static_cast<char32_t>(ch)), input);
      } else {
        if (kind == KEY_CODE_YES) {
          escapes_.Key(KeyFor(code), &keys);
        } else {
          escapes_.Character(static_cast<char32_t>(ch), &keys);
        }
        Deliver(keys, input);
      }
    }
    if (g_resized.exchange(false)) {
      TakeNewSize();
      Wake();  // the screen is drawn at the program's next look, not after its sleep
    }
  }

  // Only while the terminal is in the program's mode: before that, typed
  // lines would sit unread and keep every wait awake.
  int InputFd() const override { return active_ ? in_fd_ : -1; }

 private:
  void SetUpColours() {
    colours_ = 0;
    // NO_COLOR (any value but empty) asks every program for no colours: the
    // screen is drawn as on a terminal without them, bright text bold and a
    // coloured background reversed, so that the layout stays readable.
    const char* noColour = std::getenv("NO_COLOR");
    if (noColour != nullptr && *noColour != 0) return;
    if (!has_colors() || start_color() == ERR) return;
    colours_ = COLORS >= 16 ? 16 : 8;
  }

  // The terminal's own strings for what Present writes.
  void LearnOutputStrings() {
    auto text = [](const char* name) {
      const char* value = TerminfoString(name);
      return std::string(value ? value : "");
    };
    sgr0_ = text("sgr0");
    bold_ = text("bold");
    reverse_ = text("rev");
    enter_acs_ = text("smacs");
    exit_acs_ = text("rmacs");
    cup_ = TerminfoString("cup");
    vpa_ = TerminfoString("vpa");
    hpa_ = TerminfoString("hpa");
    // The moves to every cell of the fixed 80x25 screen, worked out once:
    // an update is made of a few dozen of them.
    for (int r = 0; r < kScreenRows; ++r) {
      vpa_to_[r] = vpa_ ? std::string(tiparm(vpa_, r)) : std::string();
      for (int c = 0; c < kScreenColumns; ++c) cup_to_[r][c] = cup_ ? std::string(tiparm(cup_, r, c)) : std::string();
    }
    for (int c = 0; c < kScreenColumns; ++c) hpa_to_[c] = hpa_ ? std::string(tiparm(hpa_, c)) : std::string();
    // Relative moves by each distance: the counted form or the one-step
    // string repeated, whichever is shorter.
    auto by = [](const char* counted, const char* step, int n) {
      std::string once = step ? std::string(step) : std::string();
      std::string repeated;
      if (!once.empty()) {
        for (int i = 0; i < n; ++i) repeated += once;
      }
      std::string count = counted ? std::string(tiparm(counted, n)) : std::string();
      if (count.empty()) return repeated;
      if (repeated.empty()) return count;
      return repeated.size() <= count.size() ? repeated : count;
    };
    const char* cuu = TerminfoString("cuu");
    const char* cuu1 = TerminfoString("cuu1");
    const char* cud = TerminfoString("cud");
    const char* cuf = TerminfoString("cuf");
    const char* cuf1 = TerminfoString("cuf1");
    const char* cub = TerminfoString("cub");
    const char* cub1 = TerminfoString("cub1");
    for (int n = 1; n < kScreenRows; ++n) {
      up_by_[n] = by(cuu, cuu1, n);
      down_by_[n] = by(cud, nullptr, n);
    }
    for (int n = 1; n < kScreenColumns; ++n) {
      right_by_[n] = by(cuf, cuf1, n);
      left_by_[n] = by(cub, cub1, n);
    }
    const char* setaf = TerminfoString("setaf");
    const char* setab = TerminfoString("setab");
    for (int i = 0; i < 16; ++i) {
      foreground_[i] = setaf && i < COLORS ? std::string(tiparm(setaf, i)) : std::string();
      if (i < 8) background_[i] = setab ? std::string(tiparm(setab, i)) : std::string();
    }
    for (int f = 0; f < 16; ++f) {
      for (int b = 0; b < 8; ++b) both_colours_[f][b] = BothColours(foreground_[f], background_[b]);
    }
    // acsc pairs a line-drawing letter with the character the terminal
    // shows it by in its alternate set.
    std::memset(terminal_acs_, 0, sizeof terminal_acs_);
    if (const char* pairs = TerminfoString("acsc")) {
      for (; pairs[0] != '\0' && pairs[1] != '\0'; pairs += 2)
        terminal_acs_[static_cast<uint8_t>(pairs[0]) & 0x7F] = pairs[1];
    }
    // Writing the bottom-right cell scrolls a terminal that wraps at once.
    const bool wraps = tigetflag("am") > 0;
    const bool waits = tigetflag("xenl") > 0;
    last_cell_safe_ = !wraps || waits;
    sgr0_ends_acs_ = !exit_acs_.empty() && sgr0_.find(exit_acs_) != std::string::npos;
    LearnGlyphs();
  }

  // Two cells look alike when both are blanks on one background: a blank's
  // text colour shows nowhere, so it is neither compared nor set.
  bool LooksSame(const Cell& a, const Cell& b) const {
    if (a == b) return true;
    if (a.character != ' ' || b.character != ' ') return false;
    if (colours_ == 0) return (a.background != 0) == (b.background != 0);
    return (a.background & 7) == (b.background & 7);
  }

  // The cells that look different, as runs along a row. A small update (a
  // slider's step: "(Modified)", the knob's old and new rows, the value)
  // goes run by run in the order that costs the fewest bytes from where the
  // terminal's cursor and attributes are, each step chosen as the cheapest
  // next one: the colours a run needs are often those the last one left.
  // A large one (a dump, a new screen) goes in row order, which is near the
  // best there and costs no search.
  void DrawChanges(std::string& out, const ScreenState& screen) {
    struct Run {
      int row, column, length;
    };
    Run runs[kMaxOrderedRuns];
    int count = 0;
    bool ordered = true;
    for (int r = 0; r < kScreenRows; ++r) {
      // Most rows are as they were: one comparison passes each of them.
      if (shadow_valid_ && std::memcmp(shadow_[r], screen.cells[r], sizeof shadow_[r]) == 0) continue;
      for (int c = 0; c < kScreenColumns; ++c) {
        const Cell& cell = screen.cells[r][c];
        if (shadow_valid_ && LooksSame(shadow_[r][c], cell)) continue;
        shadow_[r][c] = cell;
        if (r == kScreenRows - 1 && c == kScreenColumns - 1 && !last_cell_safe_) continue;
        if (!ordered) {
          MoveTo(out, r, c);
          DrawCell(out, cell);
        } else if (count > 0 && runs[count - 1].row == r && runs[count - 1].column + runs[count - 1].length == c) {
          ++runs[count - 1].length;
        } else if (count < kMaxOrderedRuns) {
          runs[count++] = Run{r, c, 1};
        } else {
          // Too many to order: what was collected goes as it came, the rest
          // as it is found.
          for (int i = 0; i < count; ++i) DrawRun(out, screen, runs[i].row, runs[i].column, runs[i].length);
          ordered = false;
          MoveTo(out, r, c);
          DrawCell(out, cell);
        }
      }
    }
    if (!ordered) return;
    std::string scratch;
    while (count > 0) {
      int best = 0;
      size_t best_cost = SIZE_MAX;
      for (int i = 0; i < count; ++i) {
        // The run's first step written aside and taken back.
        const Attributes shown = shown_;
        const bool acs_known = acs_known_;
        const int at_row = at_row_, at_column = at_column_;
        scratch.clear();
        MoveTo(scratch, runs[i].row, runs[i].column);
        DrawCell(scratch, screen.cells[runs[i].row][runs[i].column]);
        shown_ = shown;
        acs_known_ = acs_known;
        at_row_ = at_row;
        at_column_ = at_column;
        if (scratch.size() < best_cost) {
          best_cost = scratch.size();
          best = i;
        }
      }
      DrawRun(out, screen, runs[best].row, runs[best].column, runs[best].length);
      runs[best] = runs[--count];
    }
  }

  void DrawRun(std::string& out, const ScreenState& screen, int r, int c, int length) {
    MoveTo(out, r, c);
    for (int i = 0; i < length; ++i) DrawCell(out, screen.cells[r][c + i]);
  }

  // The shortest way from where the cursor stands: an absolute move (cup,
  // or vpa and hpa for one coordinate) or a relative one (cuu/cud and
  // cuf/cub by a count, or cuu1 and cub1 repeated), each coordinate
  // separately. cud1 is left out: it is a line feed on most terminals,
  // which the terminal's driver may turn into a return as well.
  void MoveTo(std::string& out, int r, int c) {
    if (at_row_ == r && at_column_ == c) return;
    const bool known = at_row_ >= 0 && at_column_ >= 0;
    const std::string* vertical = nullptr;
    const std::string* horizontal = nullptr;
    size_t relative = SIZE_MAX;
    if (known) {
      const std::string none;
      vertical = r == at_row_ ? &none : Shorter(vpa_ ? &vpa_to_[r] : nullptr, r < at_row_ ? &up_by_[at_row_ - r] : &down_by_[r - at_row_]);
      horizontal = c == at_column_ ? &none : Shorter(hpa_ ? &hpa_to_[c] : nullptr, c < at_column_ ? &left_by_[at_column_ - c] : &right_by_[c - at_column_]);
      if (vertical && horizontal) relative = vertical->size() + horizontal->size();
      if (relative != SIZE_MAX && (!cup_ || relative <= cup_to_[r][c].size())) {
        out += *vertical;
        out += *horizontal;
        at_row_ = r;
        at_column_ = c;
        return;
      }
    }
    if (cup_) out += cup_to_[r][c];
    at_row_ = r;
    at_column_ = c;
  }

  // The shorter of two ways, an empty string standing for none.
  static const std::string* Shorter(const std::string* a, const std::string* b) {
    if (a && a->empty()) a = nullptr;
    if (b && b->empty()) b = nullptr;
    if (!a) return b;
    if (!b) return a;
    return b->size() < a->size() ? b : a;
  }

  // What each of the 256 CP437 codes is written as: the bytes in the
  // locale's character set or the terminal's line-drawing set, and which of
  // the two. Worked out once, when the terminal's strings are known.
  void LearnGlyphs() {
    for (int code = 0; code < 256; ++code) {
      Glyph& glyph = glyphs_[code];
      attr_t attr = A_NORMAL;
      wchar_t ch = NarrowOrWide(static_cast<uint8_t>(code), &attr);
      glyph.acs = (attr & A_ALTCHARSET) != 0;
      if (glyph.acs) {
        glyph.bytes = std::string(1, static_cast<char>(ch));
        continue;
      }
      char bytes[MB_LEN_MAX];
      std::mbstate_t state{};
      size_t n = std::wcrtomb(bytes, ch, &state);
      glyph.bytes = n == static_cast<size_t>(-1) ? std::string("?") : std::string(bytes, n);
    }
  }

  void DrawCell(std::string& out, const Cell& cell) {
    const Glyph& glyph = glyphs_[cell.character];
    const bool blank = cell.character == ' ';
    int fg = cell.colour & 0x0F;
    int bg = cell.background & 0x07;
    Attributes want;
    want.acs = glyph.acs;
    if (colours_ == 16) {
      want.fg = fg < 8 ? kCursesColour[fg] : kCursesColour[fg - 8] + 8;
      want.bg = kCursesColour[bg];
    } else if (colours_ == 8) {
      want.bold = fg >= 8;
      want.fg = kCursesColour[fg & 7];
      want.bg = kCursesColour[bg];
    } else {
      want.bold = fg >= 8;
      want.reverse = bg != 0;
    }
    if (blank && shown_.known) {
      // Any text colour and weight will do for a blank.
      want.fg = shown_.fg;
      want.bold = shown_.bold;
    }
    SetAttributes(out, want, blank);
    out += glyph.bytes;
    // After the last column the terminal's cursor waits to wrap: its place is unknown.
    ++at_column_;
    if (at_column_ >= kScreenColumns) at_row_ = at_column_ = -1;
  }

  struct Attributes {
    int fg = -1;
    int bg = -1;
    bool bold = false;
    bool reverse = false;
    bool acs = false;
    bool known = false;
  };

  void SetAttributes(std::string& out, Attributes want, bool blank) {
    if (!shown_.known || (shown_.bold && !want.bold) || (shown_.reverse && !want.reverse)) {
      out += sgr0_;
      shown_ = Attributes{};
      shown_.known = true;
      // An sgr0 that ends the line-drawing set (xterm's does) leaves it off.
      acs_known_ = sgr0_ends_acs_;
      // A blank needs no text colour or weight back after the reset.
      if (blank) {
        want.fg = -1;
        want.bold = false;
      }
    }
    // Weight, reverse and colours in one sequence where they are ANSI ones:
    // "(Modified)" on an eight-colour terminal took "\033[1m\033[33;41m".
    std::string set;
    if (want.bold && !shown_.bold) set = bold_;
    if (want.reverse && !shown_.reverse) set = JoinSgr(set, reverse_);
    const bool fg = want.fg >= 0 && want.fg != shown_.fg;
    const bool bg = want.bg >= 0 && want.bg != shown_.bg;
    if (fg && bg) {
      set = JoinSgr(set, both_colours_[want.fg][want.bg]);
    } else if (fg) {
      set = JoinSgr(set, foreground_[want.fg]);
    } else if (bg) {
      set = JoinSgr(set, background_[want.bg]);
    }
    out += set;
    if (!acs_known_ || want.acs != shown_.acs) out += want.acs ? enter_acs_ : exit_acs_;
    acs_known_ = true;
    shown_.fg = want.fg;
    shown_.bg = want.bg;
    shown_.bold = want.bold;
    shown_.reverse = want.reverse;
    shown_.acs = want.acs;
  }

  // Two ANSI colour settings ("\033[97m", "\033[42m") as one ("\033[97;42m");
  // any other kind of terminal string is left as it is.
  static std::string BothColours(const std::string& fg, const std::string& bg) {
    auto plain = [](const std::string& s) {
      if (s.size() < 4 || s.compare(0, 2, "\033[") != 0 || s.back() != 'm') return false;
      return s.find_first_not_of("0123456789;", 2) == s.size() - 1;
    };
    if (!plain(fg) || !plain(bg)) return fg + bg;
    return fg.substr(0, fg.size() - 1) + ";" + bg.substr(2);
  }

  static std::string JoinSgr(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    return BothColours(first, second);
  }

  // After curses has drawn (a cleared screen, the notice), nothing of the
  // terminal's state is known.
  void ForgetTerminalState() {
    shown_ = Attributes{};
    acs_known_ = false;
    at_row_ = at_column_ = -1;
  }

  void WriteOut(const std::string& out) const {
    if (out.empty()) return;
    std::fflush(out_file_);
    WriteToTerminal(out.c_str());
  }

  // The character that shows a CP437 byte, with A_ALTCHARSET in *attr when
  // it comes from the terminal's line-drawing set.
  wchar_t NarrowOrWide(uint8_t code, attr_t* attr) const {
    char32_t unicode = Cp437ToUnicode(code);
    if (unicode_) return static_cast<wchar_t>(unicode);
    // Lines and blocks from the terminal's own set (curses puts in ASCII
    // look-alikes where the terminal has none); then the locale's own
    // characters; then the line-drawing set's symbols; then '?'.
    char acs = AcsFor(code);
    bool drawing = acs != 0 && IsLineOrBlock(code);
    if (!drawing && unicode < 0x7F && unicode >= 0x20) return static_cast<wchar_t>(unicode);
    if (!drawing && unicode >= 0xA0 && LocaleHas(unicode)) return static_cast<wchar_t>(unicode);
    if (acs != 0) {
      // The terminal's own line-drawing character where its entry names
      // one, else the ASCII look-alike curses would put in.
      const char own = terminal_acs_[static_cast<uint8_t>(acs) & 0x7F];
      if (own != 0 && !enter_acs_.empty()) {
        *attr |= A_ALTCHARSET;
        return static_cast<wchar_t>(static_cast<uint8_t>(own));
      }
      return static_cast<wchar_t>(AcsLookAlike(acs));
    }
    return L'?';
  }

  static bool LocaleHas(char32_t unicode) {
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    return std::wcrtomb(bytes, static_cast<wchar_t>(unicode), &state) != static_cast<size_t>(-1);
  }

  void TakeNewSize() {
    struct winsize size {};
    if (ioctl(out_fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      resize_term(size.ws_row, size.ws_col);
    }
    too_small_ = LINES < kScreenRows || COLS < kScreenColumns;
    werase(stdscr);
    clearok(curscr, TRUE);  // the terminal may have garbled what it showed
    wrefresh(stdscr);       // cleared by curses; Present draws every cell again
    ForgetTerminalState();
    shadow_valid_ = false;
    cursor_shown_ = -1;
    if (too_small_) ShowTooSmallNotice();
  }

  void ShowTooSmallNotice() {
    char size_line[64];
    std::snprintf(size_line, sizeof size_line, "to at least %dx%d (now %dx%d)", kScreenColumns, kScreenRows,
                  COLS, LINES);
    // Most terminals open at 80x24, one row short; tmux's status line takes
    // another. The hints go as far as the terminal has room for them.
    const char* lines[] = {
        "Please enlarge the terminal",
        size_line,
        "Keys are ignored until then.",
        "",
        "Most terminals open with 24 rows. For 25:",
        "  resize -s 25 80   (xterm and most others)",
        "  or the terminal's geometry option",
        "  (xterm -geometry 80x25)",
        "  in tmux: tmux set status off",
        "  (its status line takes a row)",
    };
    const int count = static_cast<int>(std::size(lines));
    int shown = std::min(count, LINES);
    int width = 0;
    for (int i = 0; i < shown; ++i) width = std::max(width, static_cast<int>(std::strlen(lines[i])));
    int top = std::max(0, (LINES - shown) / 2);
    for (int i = 0; i < shown; ++i) {
      int length = std::min(static_cast<int>(std::strlen(lines[i])), COLS);
      // The first lines centred, the hints in one block under them.
      int column = i < 3 ? (COLS - length) / 2 : std::max(0, (COLS - width) / 2);
      mvwaddnstr(stdscr, top + i, column, lines[i], length);
    }
    curs_set(0);
    wrefresh(stdscr);
  }

  void LearnModifiedKeys() {
    modified_keys_.clear();
    for (const char* const* name = kModifiedKeyCapabilities; *name; ++name) {
      char* sequence = tigetstr(*name);
      if (!sequence || sequence == reinterpret_cast<char*>(-1)) continue;
      int code = key_defined(sequence);
      if (code > 0) modified_keys_.push_back({code, DosKeyForModifiedKey(*name)});
    }
  }

  DosKey KeyFor(int code) const {
    for (const auto& [known, key] : modified_keys_) {
      if (known == code) return key;
    }
    return DosKeyForCursesKey(code);
  }

  static void Push(const DosKey& key, InputQueue& input) {
    for (int i = 0; i < key.length; ++i) input.push_back(key.codes[i]);
  }

  // Nobody can see what a key would do while the notice covers the screen,
  // so keys are dropped then. Ctrl-C still interrupts: the terminal turns it
  // into SIGINT.
  void Deliver(std::vector<DosKey>& keys, InputQueue& input) const {
    if (!too_small_) {
      for (const DosKey& key : keys) Push(key, input);
    }
    keys.clear();
  }

  bool InputWithin(int milliseconds) const {
    struct pollfd p = {in_fd_, POLLIN, 0};
    return poll(&p, 1, milliseconds) > 0 && (p.revents & POLLIN);
  }

  // Bracketed paste: BE/BD switch it on and off, PS/PE are the marks the
  // terminal sends around a paste. Many terminfo entries (screen, rxvt)
  // leave them out although the terminal, or the tmux it runs in, has the
  // mode; a terminal that speaks ANSI control sequences ignores a private
  // mode it does not know, so those get xterm's sequences. Any other
  // terminal delivers a paste as typing, as before.
  void LearnPasteMarks() {
    paste_on_ = paste_off_ = nullptr;
    paste_begins_ = paste_ends_ = 0;
    const char* on = TerminfoString("BE");
    const char* off = TerminfoString("BD");
    const char* begins = TerminfoString("PS");
    const char* ends = TerminfoString("PE");
    if (!on || !off || !begins || !ends) {
      const char* address = TerminfoString("cup");
      if (!address || std::strncmp(address, "\033[", 2) != 0) return;
      on = "\033[?2004h";
      off = "\033[?2004l";
      begins = "\033[200~";
      ends = "\033[201~";
    }
    paste_begins_ = KeyCodeFor(begins);
    paste_ends_ = KeyCodeFor(ends);
    if (paste_begins_ > 0 && paste_ends_ > 0) {
      paste_on_ = on;
      paste_off_ = off;
    }
  }

  void WriteToTerminal(const char* text) const {
    size_t left = std::strlen(text);
    while (left > 0) {
      ssize_t n = write(out_fd_, text, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a terminal that has gone away
      text += n;
      left -= static_cast<size_t>(n);
    }
  }

  static char* TerminfoString(const char* name) {
    char* value = tigetstr(name);
    return value == reinterpret_cast<char*>(-1) ? nullptr : value;
  }

  // The curses key code a sequence is decoded to, defining one for it when
  // terminfo gave it none: the first code above the named keys that no
  // sequence is bound to.
  static int KeyCodeFor(const char* sequence) {
    int code = key_defined(sequence);
    if (code > 0) return code;
    for (code = KEY_MAX + 1; code < KEY_MAX + 1000; ++code) {
      if (char* bound = keybound(code, 0)) {
        std::free(bound);  // keybound hands over a copy
        continue;
      }
      if (define_key(sequence, code) == OK) return code;
      break;
    }
    return 0;
  }

  // A terminal that has gone away (its window closed) reports end of input
  // for ever; treat that as the hang-up it is, once, instead of waking the
  // program on it without end.
  void CheckHangUp() {
    if (hung_up_) return;
    pollfd fd{in_fd_, POLLIN, 0};
    if (poll(&fd, 1, 0) == 1 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      hung_up_ = true;
      SetWaitInputFd(-1);
      raise(SIGHUP);
    }
  }

  int in_fd_;
  int out_fd_;
  bool unicode_;  // the locale's character set is UTF-8
  FILE* in_file_ = nullptr;
  FILE* out_file_ = nullptr;
  SCREEN* screen_ = nullptr;
  bool active_ = false;
  bool hung_up_ = false;
  termios saved_termios_{};
  bool have_saved_termios_ = false;
  struct sigaction saved_winch_ {};
  bool winch_installed_ = false;

  int colours_ = 0;
  std::string sgr0_, bold_, reverse_, enter_acs_, exit_acs_;
  std::string foreground_[16];
  std::string background_[8];
  const char* cup_ = nullptr;
  const char* vpa_ = nullptr;
  const char* hpa_ = nullptr;
  std::string cup_to_[kScreenRows][kScreenColumns];
  std::string vpa_to_[kScreenRows];
  std::string hpa_to_[kScreenColumns];
  std::string up_by_[kScreenRows], down_by_[kScreenRows];
  std::string left_by_[kScreenColumns], right_by_[kScreenColumns];
  std::string both_colours_[16][8];
  bool sgr0_ends_acs_ = false;
  struct Glyph {
    std::string bytes;
    bool acs = false;
  };
  Glyph glyphs_[256];
  bool last_cell_safe_ = false;
  char terminal_acs_[128] = {};
  Attributes shown_;
  bool acs_known_ = false;
  int at_row_ = -1;  // where the terminal's cursor stands, -1: unknown
  int at_column_ = -1;

  bool too_small_ = false;
  Cell shadow_[kScreenRows][kScreenColumns];
  bool shadow_valid_ = false;
  int cursor_shown_ = -1;  // -1: unknown
  int cursor_row_ = -1;
  int cursor_column_ = -1;

  std::vector<std::pair<int, DosKey>> modified_keys_;

  const char* paste_on_ = nullptr;
  const char* paste_off_ = nullptr;
  int paste_begins_ = 0;  // curses key codes of the paste marks, 0: none
  int paste_ends_ = 0;
  bool in_paste_ = false;
  EscapeReader escapes_;
};

// CP437 lines, blocks and symbols as the letters of the VT100 line-drawing
// set that curses' ACS_ values are indexed by; double lines become single.
char AcsFor(uint8_t code) {
  switch (code) {
    case 0xB3: case 0xBA: return 'x';
    case 0xC4: case 0xCD: return 'q';
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return 'l';
    case 0xBF: case 0xBB: case 0xB8: case 0xB7: return 'k';
    case 0xC0: case 0xC8: case 0xD4: case 0xD3: return 'm';
    case 0xD9: case 0xBC: case 0xBE: case 0xBD: return 'j';
    case 0xC3: case 0xCC: case 0xC6: case 0xC7: return 't';
    case 0xB4: case 0xB9: case 0xB5: case 0xB6: return 'u';
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return 'w';
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return 'v';
    case 0xC5: case 0xCE: case 0xD7: case 0xD8: return 'n';
    case 0xB0: return 'h';
    case 0xB1: case 0xB2: return 'a';
    case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: case 0xFE: return '0';
    case 0x18: case 0x1E: return '-';
    case 0x19: case 0x1F: return '.';
    case 0x1A: case 0x10: return '+';
    case 0x1B: case 0x11: return ',';
    case 0x04: return '`';
    case 0x07: case 0xF9: case 0xFA: return '~';
    case 0xF8: return 'f';
    case 0xF1: return 'g';
    case 0xF3: return 'y';
    case 0xF2: return 'z';
    case 0xE3: return '{';
    case 0x9C: return '}';
    default: return 0;
  }
}

bool IsLineOrBlock(uint8_t code) { return (code >= 0xB0 && code <= 0xDF) || code == 0xFE; }

// The ASCII that stands for a line-drawing letter on a terminal without it
// (the same choices as curses' own).
char AcsLookAlike(char acs) {
  switch (acs) {
    case 'l': case 'm': case 'k': case 'j': case 'u': case 't': case 'v': case 'w': case 'n': case '`':
      return '+';
    case 'q': case 'p': case 'r': return '-';
    case 'x': return '|';
    case 'o': return '~';
    case 's': return '_';
    case 'a': return ':';
    case 'f': return '\'';
    case 'g': case 'h': case 'i': case '0': return '#';
    case '~': return 'o';
    case ',': case 'y': return '<';
    case '+': case 'z': return '>';
    case '.': return 'v';
    case '-': return '^';
    case '{': return '*';
    case '|': return '!';
    case '}': return 'f';
    default: return '?';
  }
}

void RestoreAtExit() {
  if (g_active) g_active->RestoreMode();
}

// The terminal shows the character set of the user's locale: UTF-8 bytes on
// a Latin-1 or plain ASCII terminal are garbage. Returns whether it is UTF-8.
bool FollowLocale() {
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  return codeset && std::strcmp(codeset, "UTF-8") == 0;
}

}  // namespace

bool InstallTerminalConsole(std::string* error) {
  auto fail = [&](std::string reason) {
    if (error) *error = std::move(reason);
    return false;
  };
  if (!isatty(STDOUT_FILENO)) {
    return fail("standard output is not a terminal; the 80x25 text screen needs one");
  }
  if (!isatty(STDIN_FILENO)) {
    return fail("standard input is not a terminal; the keyboard is read from it");
  }
  const char* term = std::getenv("TERM");
  if (!term || !*term) return fail("TERM is not set; the terminal type is unknown");
  bool can_address = false;
  if (!TerminfoKnows(STDOUT_FILENO, &can_address)) {
    return fail(std::string("terminal type '") + term + "' is unknown to terminfo");
  }
  if (!can_address) {
    return fail(std::string("terminal type '") + term +
                "' cannot move the cursor; the 80x25 text screen needs a terminal that can");
  }
  bool unicode = FollowLocale();
  InstallConsoleBackend(std::make_unique<TerminalConsole>(STDIN_FILENO, STDOUT_FILENO, unicode));
  return true;
}

}  // namespace pc

#include <term.h>

namespace pc {
namespace {

bool TerminfoKnows(int fd, bool* can_address) {
  int status = 0;
  if (setupterm(nullptr, fd, &status) != OK) return false;
  *can_address = cursor_address != nullptr && cursor_address != reinterpret_cast<char*>(-1) && !hard_copy;
  del_curterm(cur_term);
  return true;
}

}  // namespace
}  // namespace pc
