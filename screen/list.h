// The patch list window: twenty stored patches at a time, moved through with
// the cursor and page keys; every highlighted patch is sent to the
// instrument so the user hears it.
//
// The table is an array of 90-byte patch records. A list may have more
// entries than the table holds: the table is then a window onto the list,
// and the list's owner reads another window when the cursor leaves it
// (ListWindow). What happens on the instrument (sending a tone, the audition
// note) and in the patch file is passed in, since the screen layer neither
// talks to the interface nor reads files itself.
#pragma once

#include <cstdint>

namespace screen {

constexpr int kListRecordSize = 90;
constexpr int kListPageRows = 20;
constexpr int kListCapacity = 512;

struct ListActions {
  void (*sendPatch)(const uint8_t* tone) = nullptr;
  void (*toggleNote)() = nullptr;
  // B: the highlighted record (90 bytes) is the tone to compare with. Null:
  // the key does nothing.
  void (*markCompare)(const uint8_t* record) = nullptr;
};

// The list's entries as the browser reaches them: `count` entries, of which
// the table holds `filled` from entry `base` on (slot 0 is entry base).
struct ListWindow {
  const uint8_t* table = nullptr;
  int count = 0;
  int base = 0;
  int filled = 0;
  int numberWidth = 3;  // as the browser draws it (ListNumberWidth of the count)
  // Makes the table hold `entry` (another window read from the file);
  // false when it cannot, count then saying how many entries there are now.
  // None: the table is the whole list.
  bool (*reach)(ListWindow* window, int entry) = nullptr;
};

// The search as you type ('/'): the list's owner narrows the window to the
// entries that hold the text ("": the whole list again) and writes the
// title. With interruptible, it may give up when a key is waiting (false):
// the next key changes the text anyway.
struct ListSearch {
  bool (*narrow)(ListWindow* window, const char* text, bool interruptible, char* title,
                 int titleSize) = nullptr;
};
constexpr int kListSearchLength = 20;  // what a title has room for

// The entry numbers' width for a list of count entries: 3 as the window
// was drawn for 512 patches, wider for longer lists, taken from the
// description (CP437 209 and 207 above and below the split follow it).
int ListNumberWidth(int count);

// The frame, title and instruction line, the column split placed for
// entry numbers of numberWidth digits (ListNumberWidth of the list).
void DrawListWindow(const char* title, int numberWidth = 3);
void DrawListRow(bool highlight, int row, int number, const char* description,
                 int descriptionWidth, const char* instrument);
void DrawListPage(const uint8_t* table, int count, int rows, int first, int cursorRow,
                  int topNumber, const ListActions& actions);
void MoveListCursor(const uint8_t* table, int count, int delta, int& first, int& row,
                    int& number, const ListActions& actions);
// The chosen record (a pointer into table), or nullptr after Escape.
const uint8_t* BrowseList(const uint8_t* table, int count, const ListActions& actions);
// The same over a window; with a search, '/' narrows the list as typed.
// The chosen record is a pointer into the window's table.
const uint8_t* BrowseList(ListWindow& window, const ListActions& actions,
                          const ListSearch* search = nullptr);

}  // namespace screen
