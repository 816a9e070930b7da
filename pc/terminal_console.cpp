#include "pc/terminal_console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// SIGWINCH only records the change; the resize is handled on the program
// thread at the next Present or PollInput.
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
bool TerminfoKnows(int fd);  // at the end of the file: term.h's macros spoil every name after it

class TerminalConsole : public ConsoleBackend {
 public:
  TerminalConsole(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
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
      LearnModifiedKeys();
    } else {
      set_term(screen_);
      reset_prog_mode();
    }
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
    endwin();  // leaves the alternate screen, shows the cursor
    if (have_saved_termios_) tcsetattr(in_fd_, TCSADRAIN, &saved_termios_);
    if (winch_installed_) sigaction(SIGWINCH, &saved_winch_, nullptr);
    winch_installed_ = false;
  }

  void Present(const ScreenState& screen) override {
    if (!active_) return;
    if (g_resized.exchange(false)) TakeNewSize();
    if (too_small_) return;

    bool cells_same = shadow_valid_ && std::memcmp(shadow_, screen.cells, sizeof shadow_) == 0;
    int row = std::clamp(screen.row, 1, kScreenRows) - 1;
    int column = std::clamp(screen.column, 1, kScreenColumns) - 1;
    int visible = screen.cursor_visible ? 1 : 0;
    if (cells_same && visible == cursor_shown_ && (!visible || (row == cursor_row_ && column == cursor_column_))) {
      return;
    }

    if (!cells_same) {
      cchar_t line[kScreenColumns];
      for (int r = 0; r < kScreenRows; ++r) {
        int first = 0;
        int last = kScreenColumns - 1;
        if (shadow_valid_) {
          while (first < kScreenColumns && shadow_[r][first] == screen.cells[r][first]) ++first;
          if (first == kScreenColumns) continue;
          while (shadow_[r][last] == screen.cells[r][last]) --last;
        }
        for (int c = first; c <= last; ++c) RenderCell(screen.cells[r][c], &line[c - first]);
        // Does not move the cursor or wrap, so the bottom-right cell is safe.
        mvwadd_wchnstr(stdscr, r, first, line, last - first + 1);
        std::memcpy(shadow_[r], screen.cells[r], sizeof shadow_[r]);
      }
      shadow_valid_ = true;
    }

    if (visible != cursor_shown_) {
      curs_set(visible);
      cursor_shown_ = visible;
    }
    wmove(stdscr, row, column);
    cursor_row_ = row;
    cursor_column_ = column;
    wrefresh(stdscr);
  }

  void PollInput(std::deque<uint8_t>& keys) override {
    if (!active_) return;
    if (g_resized.exchange(false)) TakeNewSize();
    for (;;) {
      wint_t ch = 0;
      int kind = wget_wch(stdscr, &ch);
      if (kind == ERR) {
        CheckHangUp();
        return;
      }
      if (kind == KEY_CODE_YES) {
        Push(KeyFor(static_cast<int>(ch)), keys);
      } else {
        Push(DosKeyForCharacter(static_cast<char32_t>(ch)), keys);
      }
    }
  }

  // Only while the terminal is in the program's mode: before that, typed
  // lines would sit unread and keep every wait awake.
  int InputFd() const override { return active_ ? in_fd_ : -1; }

 private:
  void SetUpColours() {
    colours_ = 0;
    if (!has_colors() || start_color() == ERR) return;
    colours_ = COLORS >= 16 ? 16 : 8;
    max_pair_ = COLOR_PAIRS - 1;
  }

  // Pairs are made as colour combinations first appear: a terminal with 64
  // pairs cannot hold all 128 PC combinations, but a screen uses few.
  short PairFor(int fg, int bg) {
    short& pair = pairs_[fg][bg];
    if (pair) return pair;
    short cfg = fg < 8 ? kCursesColour[fg] : static_cast<short>(kCursesColour[fg - 8] + 8);
    if (next_pair_ <= max_pair_ && init_pair(static_cast<short>(next_pair_), cfg, kCursesColour[bg]) == OK) {
      pair = static_cast<short>(next_pair_++);
      return pair;
    }
    // Out of pairs: keep the background right, which shapes the picture.
    for (auto& row : pairs_) {
      if (row[bg]) return row[bg];
    }
    return 0;
  }

  void RenderCell(const Cell& cell, cchar_t* out) {
    int fg = cell.colour & 0x0F;
    int bg = cell.background & 0x07;
    wchar_t text[2] = {static_cast<wchar_t>(Cp437ToUnicode(cell.character)), 0};
    attr_t attr = A_NORMAL;
    short pair = 0;
    if (colours_ == 16) {
      pair = PairFor(fg, bg);
    } else if (colours_ == 8) {
      // Eight-colour terminals show the bright colours as bold.
      if (fg >= 8) attr |= A_BOLD;
      pair = PairFor(fg & 7, bg);
    } else {
      if (fg >= 8) attr |= A_BOLD;
      if (bg != 0) attr |= A_REVERSE;
    }
    setcchar(out, text, attr, pair, nullptr);
  }

  void TakeNewSize() {
    struct winsize size {};
    if (ioctl(out_fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      resize_term(size.ws_row, size.ws_col);
    }
    too_small_ = LINES < kScreenRows || COLS < kScreenColumns;
    werase(stdscr);
    clearok(curscr, TRUE);  // the terminal may have garbled what it showed
    shadow_valid_ = false;
    cursor_shown_ = -1;
    if (too_small_) ShowTooSmallNotice();
  }

  void ShowTooSmallNotice() {
    char line1[] = "Please enlarge the terminal";
    char line2[64];
    std::snprintf(line2, sizeof line2, "to at least %dx%d (now %dx%d)", kScreenColumns, kScreenRows, COLS,
                  LINES);
    const char* lines[] = {line1, line2};
    int top = LINES / 2 - 1;
    if (top < 0) top = 0;
    for (int i = 0; i < 2 && top + i < LINES; ++i) {
      int length = static_cast<int>(std::strlen(lines[i]));
      if (length > COLS) length = COLS;
      mvwaddnstr(stdscr, top + i, (COLS - length) / 2, lines[i], length);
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

  static void Push(const DosKey& key, std::deque<uint8_t>& keys) {
    for (int i = 0; i < key.length; ++i) keys.push_back(key.codes[i]);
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
  int max_pair_ = 0;
  int next_pair_ = 1;
  short pairs_[16][8] = {};

  bool too_small_ = false;
  Cell shadow_[kScreenRows][kScreenColumns];
  bool shadow_valid_ = false;
  int cursor_shown_ = -1;  // -1: unknown
  int cursor_row_ = -1;
  int cursor_column_ = -1;

  std::vector<std::pair<int, DosKey>> modified_keys_;
};

void RestoreAtExit() {
  if (g_active) g_active->RestoreMode();
}

// The screen is drawn as Unicode; a locale that cannot encode it (the plain
// C locale of many service environments) is replaced by C.UTF-8 for the
// character type only.
void UseUtf8Locale() {
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset && std::strcmp(codeset, "UTF-8") == 0) return;
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "en_US.UTF-8");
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
  if (!TerminfoKnows(STDOUT_FILENO)) {
    return fail(std::string("terminal type '") + term + "' is unknown to terminfo");
  }
  UseUtf8Locale();
  InstallConsoleBackend(std::make_unique<TerminalConsole>(STDIN_FILENO, STDOUT_FILENO));
  return true;
}

}  // namespace pc

#include <term.h>

namespace pc {
namespace {

bool TerminfoKnows(int fd) {
  int status = 0;
  if (setupterm(nullptr, fd, &status) != OK) return false;
  del_curterm(cur_term);
  return true;
}

}  // namespace
}  // namespace pc
