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
std::deque<uint8_t> g_fed;
std::deque<uint8_t> g_keys;  // program thread only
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
  g_keys.insert(g_keys.end(), g_fed.begin(), g_fed.end());
  g_fed.clear();
  g_fed_pending.store(false, std::memory_order_relaxed);
}

void PumpInputOnly() {
  if (g_backend) g_backend->PollInput(g_keys);
  TakeFedKeys();
}

}  // namespace

void InstallConsoleBackend(std::unique_ptr<ConsoleBackend> backend) {
  SetInputPump(PumpInputOnly);
  g_backend = std::move(backend);
  SetWaitInputFd(g_backend ? g_backend->InputFd() : -1);
}

ConsoleBackend* CurrentConsoleBackend() { return g_backend.get(); }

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
    g_backend->PollInput(g_keys);
  }
  TakeFedKeys();
  ServicePendingSignals();
}

bool KeyWaiting() {
  PumpConsole();
  return !g_keys.empty();
}

int ReadKey() {
  for (;;) {
    uint64_t ticket = WakeTicket();
    PumpConsole();
    if (!g_keys.empty()) {
      uint8_t c = g_keys.front();
      g_keys.pop_front();
      return c;
    }
    WaitForWake(ticket, 1000);
  }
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
  {
    std::lock_guard<std::mutex> lock(g_fed_mutex);
    g_fed.clear();
    g_fed_pending.store(false, std::memory_order_relaxed);
  }
  InstallConsoleBackend(std::make_unique<HeadlessConsole>());
  BecomeProgramThread();
}

void HeadlessConsole::PollInput(std::deque<uint8_t>&) {}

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

}  // namespace pc
