// The patch list window: twenty stored patches at a time, moved through with
// the cursor and page keys; every highlighted patch is sent to the
// instrument so the user hears it.
//
// The table is an array of 90-byte patch records. What happens on the
// instrument (sending a tone, the audition note) is passed in, since the
// screen layer does not talk to the interface itself.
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

void DrawListWindow(const char* title);
void DrawListRow(bool highlight, int row, int number, const char* description,
                 int descriptionWidth, const char* instrument);
void DrawListPage(const uint8_t* table, int count, int rows, int first, int cursorRow,
                  int topNumber, const ListActions& actions);
void MoveListCursor(const uint8_t* table, int count, int delta, int& first, int& row,
                    int& number, const ListActions& actions);
// The chosen record (a pointer into table), or nullptr after Escape.
const uint8_t* BrowseList(const uint8_t* table, int count, const ListActions& actions);

}  // namespace screen
