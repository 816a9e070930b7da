// console-probe: draws a known screen through the terminal backend and reports
// every key code it reads, for the end-to-end tests of the terminal console.
//
//   console-probe [KEYLOG]
//
// Each key code read is appended to KEYLOG as a decimal line and counted on
// row 24. Keys (not as the second code of an extended key): q quits, h toggles
// the cursor, x draws a yellow-on-red X at row 22, column 1, u changes a few
// runs of cells at random (the same sequence every run), r restores the
// terminal, prints "Back in the shell" and takes the text mode again. Ctrl-C
// and SIGTERM end the probe through a signal trap with status 3 (logging
// "SIGINT" or "SIGTERM"), as the program's traps end it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pc/console.h"
#include "pc/signals.h"
#include "pc/terminal_console.h"
#include "pc/wake.h"

namespace {

int g_log = -1;

void Log(const char* line) {
  if (g_log < 0) return;
  [[maybe_unused]] ssize_t n = write(g_log, line, std::strlen(line));
}

void OnSignal(int sig) {
  Log(sig == SIGINT ? "SIGINT\n" : "SIGTERM\n");
  std::exit(3);
}

void At(int row, int column, int colour, int background) {
  pc::SetTextPosition(row, column);
  pc::SetTextColour(colour);
  pc::SetBackgroundColour(background);
}

void DrawProbeScreen() {
  At(1, 1, 15, 1);
  char title[81];
  std::snprintf(title, sizeof title, "%-80s", "Console probe");
  pc::WriteText(title);

  // Every text colour, then every background.
  for (int colour = 0; colour < 16; ++colour) {
    At(3, 1 + colour, colour, 0);
    pc::WriteChar(static_cast<uint8_t>('A' + colour));
  }
  for (int background = 0; background < 8; ++background) {
    At(4, 1 + background, 15, background);
    pc::WriteChar(static_cast<uint8_t>('0' + background));
  }

  // A double-line box, single-line pieces and shades.
  At(6, 1, 14, 1);
  pc::WriteText("\xC9\xCD\xCD\xBB");
  At(7, 1, 14, 1);
  pc::WriteText("\xBAxy\xBA");
  At(8, 1, 14, 1);
  pc::WriteText("\xC8\xCD\xCD\xBC");
  At(6, 10, 7, 0);
  pc::WriteText("\xDA\xC4\xBF\xB3\xC0\xD9\xC5\xB0\xB1\xB2\xDB");

  // Arrows, faces, the house, NUL, accented letters, sharp s, NBSP.
  At(10, 1, 7, 0);
  const uint8_t specials[] = {0x18, 0x19, 0x1A, 0x1B, 0x01, 0x02, 0x7F, 0x00, 0x82, 0xE1, 0xFF};
  for (uint8_t c : specials) pc::WriteChar(c);

  // The whole code page, 64 codes a row (line feed and carriage return move
  // the text position, so blanks stand in for them).
  for (int code = 0; code < 256; ++code) {
    At(12 + code / 64, 1 + code % 64, 7, 0);
    pc::WriteChar(code == '\n' || code == '\r' ? ' ' : static_cast<uint8_t>(code));
  }

  At(20, 1, 10, 0);
  pc::WriteText("Cursor here>");
}

void ShowCount(int count, int code) {
  At(24, 1, 11, 0);
  char line[40];
  std::snprintf(line, sizeof line, "Keys read: %-5d last: %-3d", count, code);
  pc::WriteText(line);
  pc::SetTextPosition(20, 13);
}

// A few runs of cells changed at random (the same ones every run of the
// probe): a test sends many of these and compares the screen the updates
// left with the one a full redraw gives.
void DrawRandomChange() {
  static uint32_t state = 12345;
  auto next = [](uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  // Blanks (whose text colour shows nowhere), letters, lines and a block.
  const uint8_t characters[] = {' ', ' ', ' ', 'a', 'Z', '_', '5', 0xC4, 0xB3, 0xDB, 0xC5};
  int runs = 1 + static_cast<int>(next(6));
  for (int i = 0; i < runs; ++i) {
    int row = 2 + static_cast<int>(next(21));  // clear of the count on row 24
    int column = 1 + static_cast<int>(next(80));
    int length = 1 + static_cast<int>(next(std::min(6, 81 - column)));
    At(row, column, static_cast<int>(next(16)), static_cast<int>(next(8)));
    for (int k = 0; k < length; ++k) pc::WriteChar(characters[next(sizeof characters)]);
  }
  pc::SetTextPosition(20, 13);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: console-probe [KEYLOG]\n");
    return 2;
  }
  if (argc == 2) {
    g_log = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (g_log < 0) {
      std::perror(argv[1]);
      return 2;
    }
  }
  std::string error;
  if (!pc::InstallTerminalConsole(&error)) {
    std::fprintf(stderr, "console-probe: %s\n", error.c_str());
    return 2;
  }
  pc::BecomeProgramThread();
  if (!pc::InstallSignalTrap(SIGINT, OnSignal) || !pc::InstallSignalTrap(SIGTERM, OnSignal)) {
    std::fprintf(stderr, "console-probe: cannot trap SIGINT and SIGTERM\n");
    return 2;
  }

  pc::SetTextMode();
  pc::SetCursorVisible(true);
  DrawProbeScreen();
  ShowCount(0, 0);

  bool cursor = true;
  bool extended = false;  // the previous code was a prefix 0 or 224
  for (int count = 1;; ++count) {
    int code = pc::ReadKey();
    char line[16];
    std::snprintf(line, sizeof line, "%d\n", code);
    Log(line);
    ShowCount(count, code);
    bool scan_code = extended;
    extended = !scan_code && (code == 0 || code == 224);
    if (scan_code) continue;
    if (code == 'q') break;
    if (code == 'h') {
      cursor = !cursor;
      pc::SetCursorVisible(cursor);
    } else if (code == 'r') {
      pc::RestoreTextMode();
      std::printf("Back in the shell\n");
      std::fflush(stdout);
      pc::SetTextMode();
      pc::SetCursorVisible(cursor);
      DrawProbeScreen();
      ShowCount(count, code);
    } else if (code == 'u') {
      DrawRandomChange();
    } else if (code == 'x') {
      At(22, 1, 14, 4);
      pc::WriteChar('X');
      pc::SetTextPosition(20, 13);
    }
  }
  pc::RestoreTextMode();
  if (g_log >= 0) close(g_log);
  return 0;
}
