#include "app/list_source.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/fatal.h"
#include "app/patch_list.h"
#include "isam/isam.h"
#include "pc/console.h"
#include "store/patch_store.h"
#include "store/search.h"

namespace app {

namespace {

// The window onto the list; taken statically so a listing never allocates
// for it.
store::PatchRecord ListTable[screen::kListCapacity];

char* AsBytes(store::PatchRecord* r) { return reinterpret_cast<char*>(r); }

using Tone = std::array<uint8_t, kPatchDataSize>;

// Where the window is read from. The list is the patch file in the order of
// the instrument index (from its first entry, or from an instrument's
// first), or, once narrowed, the tones of the entries that matched.
//
// The index has no way to start at the n-th entry, so the window moves by
// stepping: the layer's current record is a known entry of the list
// (`position`), and a new window is read forward or backward from the
// nearer end, ISNEXT or ISPREV, one call per entry. Moving with the keys
// never reaches farther than a page past the window, so a new window costs
// about one and a half windows of reads wherever the list is.
struct Source {
  int fd = -1;
  bool byInstrument = false;
  char instrument[11] = {};
  long whole = 0;            // the entries of the list not narrowed
  char wholeTitle[128] = {};
  bool narrowed = false;
  std::vector<Tone> matches;  // the narrowed list, in list order
  // The entry the current record is at: -1 just after a start (the next
  // ISNEXT reads entry 0), kUnknown when no entry is known to be current.
  long position = kUnknown;
  long reads = 0;
  static constexpr long kUnknown = -2;
};
Source g_source;
store::PatchRecord g_scratch;

keydesc InstrumentKey() {
  keydesc key;
  store::SetInstrumentKey(&key);
  return key;
}

// Back to the first entry of the list: true when there is one.
bool Start() {
  Source& s = g_source;
  keydesc key = InstrumentKey();
  store::PatchRecord at{};
  int mode = ISFIRST;
  if (s.byInstrument) {
    std::memcpy(at.instrument, s.instrument, sizeof at.instrument);
    mode = ISEQUAL;
  }
  s.position = Source::kUnknown;
  if (isstart(s.fd, &key, 0, AsBytes(&at), mode) < 0) return false;
  s.position = -1;
  return true;
}

// One entry on (ISNEXT) or back (ISPREV) into *record; false at the end of
// the list, which leaves no entry known to be current.
bool Step(int mode, store::PatchRecord* record) {
  Source& s = g_source;
  ++s.reads;
  if (isread(s.fd, AsBytes(record), mode) < 0) {
    if (iserrno != kIsamEndOfFile)
      FatalFileError(mode == ISNEXT ? "ReadPatches - isread ISNEXT" : "ReadPatches - isread ISPREV",
                     store::kPatchFileName, s.fd);
    s.position = Source::kUnknown;
    return false;
  }
  if (s.byInstrument && std::memcmp(record->instrument, s.instrument, 11) != 0) {
    // Past the instrument's last entry (or before its first): that record
    // is current, one beyond the list.
    s.position += mode == ISNEXT ? 1 : -1;
    return false;
  }
  s.position += mode == ISNEXT ? 1 : -1;
  return true;
}

// Makes `entry` current with its record in *record.
bool Seek(long entry, store::PatchRecord* record) {
  Source& s = g_source;
  long fromHere = s.position == Source::kUnknown ? -1 : std::labs(entry - s.position);
  if (fromHere < 0 || entry + 1 < fromHere) {
    if (!Start()) return false;
  }
  if (s.position == entry) {
    // Already current: read it again where it is.
    ++s.reads;
    if (isread(s.fd, AsBytes(record), ISCURR) < 0) return false;
    return true;
  }
  while (s.position < entry)
    if (!Step(ISNEXT, record)) return false;
  while (s.position > entry)
    if (!Step(ISPREV, record)) return false;
  return true;
}

// Reads entries base to base + n - 1 into the table, from whichever end is
// nearer the current record. False when the list ended before (the count
// then says where).
bool Fill(screen::ListWindow* w, long base, int n) {
  Source& s = g_source;
  auto cost = [&](long to) {
    return s.position == Source::kUnknown ? to + 1 : std::labs(to - s.position);
  };
  w->base = static_cast<int>(base);
  w->filled = 0;
  if (cost(base) <= cost(base + n - 1)) {
    if (!Seek(base, &ListTable[0])) {
      w->count = static_cast<int>(base);
      return false;
    }
    for (int i = 1; i < n; ++i) {
      if (!Step(ISNEXT, &ListTable[i])) {
        w->count = static_cast<int>(base) + i;
        w->filled = i;
        return false;
      }
    }
  } else {
    if (!Seek(base + n - 1, &ListTable[n - 1])) {
      s.position = Source::kUnknown;
      return false;
    }
    for (int i = n - 2; i >= 0; --i) {
      if (!Step(ISPREV, &ListTable[i])) {
        s.position = Source::kUnknown;
        return false;
      }
    }
  }
  w->filled = n;
  return true;
}

// The narrowed list's window: each entry read by its tone on the tone
// index, which is current while the list is narrowed.
bool FillMatches(screen::ListWindow* w, long base, int n) {
  Source& s = g_source;
  for (int i = 0; i < n; ++i) {
    store::PatchRecord& r = ListTable[i];
    r = store::PatchRecord{};
    std::memcpy(r.tone, s.matches[static_cast<size_t>(base) + i].data(), kPatchDataSize);
    ++s.reads;
    // A patch erased since it matched stays in the list, without its texts.
    if (isread(s.fd, AsBytes(&r), ISEQUAL) < 0 && iserrno != kIsamNoRecord)
      FatalFileError("ReadPatches - isread ISEQUAL", store::kPatchFileName, s.fd);
  }
  w->base = static_cast<int>(base);
  w->filled = n;
  return true;
}

bool Reach(screen::ListWindow* w, int entry) {
  // The window centred on the entry asked for, inside the list.
  long base = std::max(0, std::min(entry - screen::kListCapacity / 2,
                                   w->count - screen::kListCapacity));
  int n = std::min(screen::kListCapacity, w->count - static_cast<int>(base));
  if (n <= 0) return false;
  return g_source.narrowed ? FillMatches(w, base, n) : Fill(w, base, n);
}

// The search as you type: one pass over the whole list for each text,
// keeping the tones of the entries that match (the first window's records
// too). A key waiting ends the pass early when that is allowed.
bool NarrowImpl(screen::ListWindow* w, const char* text, bool interruptible, char* title,
            int titleSize) {
  Source& s = g_source;
  std::string folded = store::SearchFolded(text);
  s.matches.clear();
  w->base = 0;
  w->filled = 0;
  if (folded.empty()) {
    if (s.narrowed) s.position = Source::kUnknown;  // the tone index was current
    s.narrowed = false;
    w->count = static_cast<int>(s.whole);
    std::snprintf(title, static_cast<size_t>(titleSize), "%s", s.wholeTitle);
    return true;
  }
  keydesc key = InstrumentKey();
  if (s.narrowed) {
    // The tone index was current: back to the instrument index.
    s.narrowed = false;
    s.position = Source::kUnknown;
  }
  if (Start()) {
    for (long n = 0;; ++n) {
      if (interruptible && n % 256 == 255 && pc::KeyWaiting()) return false;
      if (!Step(ISNEXT, &g_scratch)) break;
      if (!store::RecordMatches(g_scratch, folded)) continue;
      if (s.matches.size() < static_cast<size_t>(screen::kListCapacity))
        ListTable[s.matches.size()] = g_scratch;
      Tone t;
      std::memcpy(t.data(), g_scratch.tone, kPatchDataSize);
      s.matches.push_back(t);
    }
  }
  // Every window of the narrowed list is read by tone.
  store::SetPrimaryKey(&key);
  if (isstart(s.fd, &key, 0, AsBytes(&g_scratch), ISFIRST) < 0 && iserrno != kIsamEndOfFile &&
      iserrno != kIsamNoRecord)
    FatalFileError("ListPatches - isstart", store::kPatchFileName, s.fd);
  s.narrowed = true;
  s.position = Source::kUnknown;
  w->count = static_cast<int>(s.matches.size());
  w->filled = std::min(w->count, screen::kListCapacity);
  std::snprintf(title, static_cast<size_t>(titleSize), "%d of %ld Patches match '%s'", w->count,
                s.whole, text);
  return true;
}

}  // namespace

store::PatchRecord* ListTableRecords() { return ListTable; }

long ListSourceReads() { return g_source.reads; }

bool NarrowListSource(screen::ListWindow* window, const char* text, bool interruptible,
                      char* title, int titleSize) {
  return NarrowImpl(window, text, interruptible, title, titleSize);
}

long OpenListSource(int fd, int mode, const char* instrument, screen::ListWindow* window,
                    char* title, int titleSize) {
  Source& s = g_source;
  s = Source{};
  s.fd = fd;
  s.byInstrument = mode != 0;
  if (s.byInstrument) std::memcpy(s.instrument, instrument, sizeof s.instrument);
  int n = 0;
  long count = 0;
  // A failed start and a start with nothing to read are the same to the user.
  if (mode == 0) {
    dictinfo info{};
    isindexinfo(fd, &info, 0);
    if (Start()) n = ReadPatches(fd, ListTable, screen::kListCapacity);
    // The whole table read: the rest is on file; fewer: that was all.
    count = n < screen::kListCapacity ? n : std::max<long>(info.nrecords, n);
    s.position = n < screen::kListCapacity ? Source::kUnknown : n - 1;
    std::snprintf(s.wholeTitle, sizeof s.wholeTitle, "%ld Patches on File", count);
  } else {
    if (Start()) n = ReadPatches(fd, ListTable, screen::kListCapacity, s.instrument);
    // The title counts them all: the rest of the instrument is counted on,
    // once, as the list opens.
    count = n;
    s.position = Source::kUnknown;  // whatever ended the table
    if (n == screen::kListCapacity) {
      s.position = n - 1;
      while (Step(ISNEXT, &g_scratch)) ++count;
    }
    std::snprintf(s.wholeTitle, sizeof s.wholeTitle, "%ld %.10s on File", count, s.instrument);
  }
  s.whole = count;
  s.reads = 0;
  *window = screen::ListWindow{};
  window->table = reinterpret_cast<const uint8_t*>(ListTable);
  window->count = static_cast<int>(count);
  window->filled = n;
  window->reach = Reach;
  std::snprintf(title, static_cast<size_t>(titleSize), "%s", s.wholeTitle);
  return count;
}

}  // namespace app
