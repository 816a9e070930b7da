#include "pc/console.h"

#include <atomic>
#include <mutex>

#include "pc/signals.h"
#include "pc/wake.h"

namespace pc {
namespace {

ScreenState g_screen;
std::unique_ptr<ConsoleBackend> g_backend = std::make_unique<HeadlessConsole>();

// Keys fed from other threads wait here until the program thread takes them.
std::mutex g_fed_mutex;
InputQueue g_fed;
// Program thread only: what has arrived, and the one key taken from it that
// the program will read next. A key is taken only when the program looks
// for one, so the paste use in force then decides about it.
InputQueue g_input;
struct TakenKey {
  uint8_t code;
  bool scan;  // the second code of a two-code key
};
std::deque<TakenKey> g_keys;
bool g_prefix_taken = false;  // the last key taken outside a paste was a prefix
bool g_last_read_scan = false;
PasteUse g_paste_use = PasteUse::kIgnore;
bool g_in_paste = false;
bool g_paste_line_ended = false;
// Set with the mutex held whenever g_fed gains keys, so the polling loops can
// skip the lock while nobody feeds.
std::atomic<bool> g_fed_pending{false};

void ClampPosition() {
  if (g_screen.row < 1) g_screen.row = 1;
  if (g_screen.row > kScreenRows) g_screen.row = kScreenRows;
  if (g_screen.column < 1) g_screen.column = 1;
  if (g_screen.column > kScreenColumns + 1) g_screen.column = kScreenColumns + 1;
}

void FillScreen() {
  Cell blank{' ', g_screen.colour, g_screen.background};
  for (auto& row : g_screen.cells)
    for (auto& cell : row) cell = blank;
  g_screen.row = 1;
  g_screen.column = 1;
}

void TakeFedKeys() {
  if (!g_fed_pending.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_fed_mutex);
  g_input.insert(g_input.end(), g_fed.begin(), g_fed.end());
  g_fed.clear();
  g_fed_pending.store(false, std::memory_order_relaxed);
}

void PumpInputOnly() {
  if (g_backend) g_backend->PollInput(g_input);
  TakeFedKeys();
}

// What a pasted code becomes under kTypeFirstLine: the key typed, or -1 to
// drop it. Control codes would act as editing keys (Backspace, Escape, a
// prefix), and 224 is a prefix too, so neither is typed.
int PastedKey(InputCode code) {
  if (code == '\t') return ' ';
  if (code < 0x20 || code == 0x7F || code == 224) return -1;
  return code;
}

// Moves the next key the program is to read from the input onto g_keys,
// dropping or translating pasted text as the paste use says.
void TakeNextKey() {
  while (g_keys.empty() && !g_input.empty()) {
    InputCode code = g_input.front();
    g_input.pop_front();
    if (code == kPasteBegins) {
      g_in_paste = true;
      g_paste_line_ended = false;
    } else if (code == kPasteEnds) {
      g_in_paste = false;
    } else if (!g_in_paste) {
      g_keys.push_back({static_cast<uint8_t>(code), g_prefix_taken});
      g_prefix_taken = !g_prefix_taken && (code == 0 || code == 224);
    } else if (g_paste_use == PasteUse::kTypeFirstLine && !g_paste_line_ended) {
      if (code == '\r' || code == '\n') {
        g_paste_line_ended = true;
        g_keys.push_back({'\r', false});
      } else if (int key = PastedKey(code); key >= 0) {
        g_keys.push_back({static_cast<uint8_t>(key), false});
      }
    }
  }
}

}  // namespace

void InstallConsoleBackend(std::unique_ptr<ConsoleBackend> backend) {
  SetInputPump(PumpInputOnly);
  g_backend = std::move(backend);
  SetWaitInputFd(g_backend ? g_backend->InputFd() : -1);
}

ConsoleBackend* CurrentConsoleBackend() { return g_backend.get(); }

PasteUse SetPasteUse(PasteUse use) {
  PasteUse previous = g_paste_use;
  g_paste_use = use;
  return previous;
}

void SetTextMode() {
  if (!g_screen.text_mode && g_backend) g_backend->EnterTextMode();
  g_screen.text_mode = true;
  g_screen.colour = 7;
  g_screen.background = 0;
  FillScreen();
}

void RestoreTextMode() {
  g_screen.colour = 7;
  g_screen.background = 0;
  FillScreen();
  g_screen.cursor_visible = true;
  if (g_screen.text_mode && g_backend) g_backend->RestoreMode();
  g_screen.text_mode = false;
}

void SetCursorVisible(bool visible) { g_screen.cursor_visible = visible; }

void ClearScreen() { FillScreen(); }

void SetTextPosition(int row, int column) {
  g_screen.row = row;
  g_screen.column = column;
  ClampPosition();
}

void SetTextColour(int colour) { g_screen.colour = static_cast<uint8_t>(colour & 0x0F); }

void SetBackgroundColour(int background) {
  g_screen.background = static_cast<uint8_t>(background & 0x07);
}

void WriteChar(uint8_t c) {
  if (c == '\n') {
    if (g_screen.row < kScreenRows) ++g_screen.row;
    return;
  }
  if (c == '\r') {
    g_screen.column = 1;
    return;
  }
  if (g_screen.column > kScreenColumns) {
    // The previous character filled the row: go on at the start of the next.
    if (g_screen.row >= kScreenRows) return;
    ++g_screen.row;
    g_screen.column = 1;
  }
  g_screen.cells[g_screen.row - 1][g_screen.column - 1] = {c, g_screen.colour, g_screen.background};
  ++g_screen.column;
}

void WriteText(std::string_view text) {
  for (char c : text) WriteChar(static_cast<uint8_t>(c));
}

int TextRow() { return g_screen.row; }
int TextColumn() { return g_screen.column; }

void PumpConsole() {
  if (g_backend) {
    g_backend->Present(g_screen);
    g_backend->PollInput(g_input);
  }
  TakeFedKeys();
  ServicePendingSignals();
  TakeNextKey();
}

void ShowScreen() {
  if (g_backend) g_backend->Present(g_screen);
}

bool KeyWaiting() {
  PumpConsole();
  return !g_keys.empty();
}

bool KeyArrived() {
  if (g_backend) g_backend->PollInput(g_input);
  TakeFedKeys();
  ServicePendingSignals();
  TakeNextKey();
  return !g_keys.empty();
}

int ReadArrivedKey() {
  if (!KeyArrived()) return ReadKey();
  TakenKey key = g_keys.front();
  g_keys.pop_front();
  g_last_read_scan = key.scan;
  return key.code;
}

int ReadKey() {
  for (;;) {
    uint64_t ticket = WakeTicket();
    PumpConsole();
    if (!g_keys.empty()) {
      TakenKey key = g_keys.front();
      g_keys.pop_front();
      g_last_read_scan = key.scan;
      return key.code;
    }
    WaitForWake(ticket, 1000);
  }
}

bool LastKeyWasScanCode() { return g_last_read_scan; }

bool IsAltKeyScanCode(uint8_t scan) {
  return scan == 0x01 || scan == 0x0E || (scan >= 0x10 && scan <= 0x1C) ||
         (scan >= 0x1E && scan <= 0x29) || (scan >= 0x2B && scan <= 0x35) ||
         (scan >= 0x78 && scan <= 0x83) || scan == 0xA5;
}

const ScreenState& Screen() { return g_screen; }

Cell ScreenCell(int row, int column) { return g_screen.cells[row - 1][column - 1]; }

std::string ScreenRowBytes(int row) {
  std::string out;
  for (int c = 0; c < kScreenColumns; ++c) out.push_back(static_cast<char>(g_screen.cells[row - 1][c].character));
  return out;
}

std::string ScreenDump() {
  std::string out;
  for (int r = 1; r <= kScreenRows; ++r) {
    for (char ch : ScreenRowBytes(r)) {
      auto u = static_cast<uint8_t>(ch);
      out.push_back(u >= 32 && u < 127 ? ch : '?');
    }
    if (r < kScreenRows) out.push_back('\n');
  }
  return out;
}

void ResetConsoleForTest() {
  g_screen = ScreenState{};
  g_keys.clear();
  g_prefix_taken = false;
  g_last_read_scan = false;
  g_input.clear();
  g_paste_use = PasteUse::kIgnore;
  g_in_paste = false;
  {
    std::lock_guard<std::mutex> lock(g_fed_mutex);
    g_fed.clear();
    g_fed_pending.store(false, std::memory_order_relaxed);
  }
  InstallConsoleBackend(std::make_unique<HeadlessConsole>());
  BecomeProgramThread();
}

void HeadlessConsole::PollInput(InputQueue&) {}

void FeedKeys(const std::vector<uint8_t>& codes) {
  {
    std::lock_guard<std::mutex> lock(g_fed_mutex);
    g_fed.insert(g_fed.end(), codes.begin(), codes.end());
    g_fed_pending.store(true, std::memory_order_release);
  }
  Wake();
}

void FeedKeys(std::string_view ascii) {
  std::vector<uint8_t> codes(ascii.begin(), ascii.end());
  FeedKeys(codes);
}

void FeedPaste(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(g_fed_mutex);
    g_fed.push_back(kPasteBegins);
    for (char c : text) g_fed.push_back(static_cast<uint8_t>(c));
    g_fed.push_back(kPasteEnds);
    g_fed_pending.store(true, std::memory_order_release);
  }
  Wake();
}

}  // namespace pc
