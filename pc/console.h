// The virtual PC's 80x25 colour text console and keyboard.
//
// The screen is a buffer of cells, each a code page 437 character, a text
// colour 0-15 and a background colour 0-7, exactly what the PC's text mode
// holds. The services below are the ones the program's screens are written
// against (set mode, cursor, clear, position, colours, write). A backend shows
// the buffer somewhere: the terminal backend draws it with ncurses, the
// headless backend keeps it for tests to read back.
//
// Keys come in as DOS key codes: ASCII for ordinary keys; for cursor and
// function keys a prefix (0 or 224) followed by the PC scan code, delivered
// as two codes one after the other.
//
// Text pasted into the terminal is not typing. A backend that can tell
// (bracketed paste) encloses it in two marks outside the DOS codes, and the
// key reader decides what becomes of it when the program looks for its next
// key, by the paste use the screen in charge has set: dropped (a paste never
// becomes command keys), or typed into a field up to its first line end.
//
// Thread safety: the display and keyboard services belong to the program
// thread. FeedKeys of the headless backend may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;

struct Cell {
  uint8_t character = ' ';
  uint8_t colour = 7;      // text colour 0-15
  uint8_t background = 0;  // 0-7
  bool operator==(const Cell&) const = default;
};

struct ScreenState {
  Cell cells[kScreenRows][kScreenColumns];
  int row = 1;     // text position, 1-based
  int column = 1;  // 1-based
  uint8_t colour = 7;
  uint8_t background = 0;
  bool cursor_visible = true;
  bool text_mode = false;  // set by SetTextMode, cleared by RestoreTextMode
};

// Input as a backend delivers it: DOS key codes 0-255 and the paste marks.
using InputCode = uint16_t;
using InputQueue = std::deque<InputCode>;
constexpr InputCode kPasteBegins = 0x100;
constexpr InputCode kPasteEnds = 0x101;

// What the key reader makes of pasted text.
enum class PasteUse {
  kIgnore,         // dropped whole (the default)
  kTypeFirstLine,  // printable characters as typed keys (a tab as a blank) up to the
                   // first line end, which arrives as Enter (13); the rest is dropped
};
// Sets the use for the keys read from now on; returns the previous one.
PasteUse SetPasteUse(PasteUse use);

// What a backend does with the buffer and the keys.
class ConsoleBackend {
 public:
  virtual ~ConsoleBackend() = default;
  // Switches to the 80x25 colour text mode (the terminal takes over the screen).
  virtual void EnterTextMode() {}
  // Puts the display back exactly as it was found.
  virtual void RestoreMode() {}
  // Shows the buffer; called before every keyboard test, key read and wait,
  // so drawing looks immediate. Should draw only what changed.
  virtual void Present(const ScreenState& /*screen*/) {}
  // Moves any keys that have arrived, as DOS key codes and paste marks, onto
  // the queue. Never blocks.
  virtual void PollInput(InputQueue& /*input*/) {}
  // A descriptor that becomes readable when input arrives, or -1.
  virtual int InputFd() const { return -1; }
};

// Installs the backend; the previous one is dropped (without restoring).
void InstallConsoleBackend(std::unique_ptr<ConsoleBackend> backend);
ConsoleBackend* CurrentConsoleBackend();

// Text display services.
void SetTextMode();      // 80x25 colour text, screen cleared, cursor at 1,1
void RestoreTextMode();  // back to the mode found at start (screen cleared)
void SetCursorVisible(bool visible);
void ClearScreen();  // spaces in the current colours, position 1,1
void SetTextPosition(int row, int column);
void SetTextColour(int colour);
void SetBackgroundColour(int background);
// Writes characters at the text position, advancing one column per
// character and going on at the start of the next row after column 80.
// Line feed (10) moves down one row and carriage return (13) to column 1;
// every other byte is a character cell. Nothing is written past row 25
// column 80 and the screen never scrolls.
void WriteText(std::string_view text);
void WriteChar(uint8_t character);
// The text position; the terminal's cursor stands there while it is visible.
int TextRow();
int TextColumn();

// Keyboard services.
bool KeyWaiting();  // test for a waiting key without taking it
int ReadKey();      // read one key code, waiting for it; no echo
// Whether the code ReadKey returned last was the second of a two-code key,
// the scan code after a prefix 0 or 224 (whoever read the prefix).
bool LastKeyWasScanCode();
// Whether a scan code after prefix 0 is one the PC gives for Alt with a
// typewriter key (a letter, digit or symbol, Escape, Backspace, Tab, Enter).
bool IsAltKeyScanCode(uint8_t scan);
// The same test as KeyWaiting without showing the screen first: for a screen
// that takes every key already typed and then draws once.
bool KeyArrived();
// Takes a key that has arrived without showing the screen; with none there,
// waits for one as ReadKey does.
int ReadArrivedKey();
// Shows the screen and takes any pending input (used by waits).
void PumpConsole();
// Shows the screen now, without looking for keys: for what is drawn before
// a slower step, so that it is not held back until the next key test.
void ShowScreen();

// Read-back, for tests and the renderer.
const ScreenState& Screen();
Cell ScreenCell(int row, int column);  // 1-based
// One row's characters as CP437 bytes (80 of them).
std::string ScreenRowBytes(int row);
// The whole screen as text, CP437 bytes above 126 shown as '?', rows joined by '\n'.
std::string ScreenDump();

// Clears the screen state and the key queue and installs a fresh headless
// backend; a test starts with this.
void ResetConsoleForTest();

// The headless backend: keeps nothing but what tests feed it.
class HeadlessConsole : public ConsoleBackend {
 public:
  void PollInput(InputQueue& input) override;
  int presents() const { return presents_; }
  void Present(const ScreenState&) override { ++presents_; }
  bool entered() const { return entered_; }
  bool restored() const { return restored_; }
  void EnterTextMode() override { entered_ = true; }
  void RestoreMode() override { restored_ = true; }

 private:
  int presents_ = 0;
  bool entered_ = false;
  bool restored_ = false;
};

// Feeds key codes to the console's queue (any thread); wakes the program thread.
void FeedKeys(const std::vector<uint8_t>& codes);
void FeedKeys(std::string_view ascii);
// Feeds text as a terminal delivers a paste: its bytes between the two marks.
void FeedPaste(std::string_view text);

}  // namespace pc
