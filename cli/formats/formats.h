// The file formats of the library's exchange commands, as plain functions
// over byte buffers: nothing here opens a file, reads the clock or touches
// the patch file, so that every reader can be driven from a test or a fuzzer
// with bytes alone. Nothing throws out of these functions; every reader takes
// any bytes (truncated, junk, huge) and answers with what it found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xchg {

using Bytes = std::vector<uint8_t>;
using Tone = std::array<uint8_t, 18>;

// ---- System Exclusive files (.syx) -------------------------------------

// One Juno-106 tone message found in a file: a patch dump (0x30) or the
// manual settings (0x31).
struct ToneMessage {
  size_t offset = 0;  // of its 0xF0 in the file
  uint8_t type = 0x30;
  uint8_t channel = 0;  // 0-15
  uint8_t patch = 0;    // 0-127, the memory it came from (0x31: as sent)
  Tone tone{};
};

struct Malformed {
  size_t offset = 0;  // of the byte where the message went wrong
  std::string reason;
};

struct SyxScan {
  std::vector<ToneMessage> tones;   // in file order
  size_t otherMessages = 0;         // complete messages that are not Juno-106 tones
  std::vector<Malformed> malformed; // broken messages, in file order
};

// Reads every System Exclusive message in the bytes. Bytes outside messages
// are passed over, and so are real-time bytes (0xF8-0xFF) inside one, which
// MIDI allows anywhere. A message is malformed when another byte of 0x80 or
// above than its closing 0xF7 comes inside it (a 0xF0 there starts the next
// message), when the bytes end before its 0xF7, or when it is a Juno-106
// tone message of the wrong length or with a channel above 15.
SyxScan ParseSyx(const uint8_t* data, size_t size);

// The 24-byte patch dump F0 41 30 channel patch <18 bytes> F7.
Bytes EncodePatchDump(uint8_t channel, uint8_t patch, const Tone& tone);

// ---- Catalogue (JSON written by export, read by import) ----------------

struct CatalogueEntry {
  long position = -1;   // index of the tone message in the .syx, -1 unknown
  std::string instrument;
  std::string description;
  bool hasTone = false;
  Tone tone{};
};

// Reads a catalogue: an object with a "patches" array (or the array alone)
// of objects with "position", "instrument", "description" and "tone" (36 hex
// digits). False with a one-line reason when the text is not such JSON.
bool ParseCatalogueJson(std::string_view text, std::vector<CatalogueEntry>* entries,
                        std::string* error);

// Reads the CSV that export writes (or a spreadsheet made of it): a first
// line naming the columns, of which "tone" must be there and "position",
// "instrument" and "description" are read when they are; other columns are
// passed over. False with a one-line reason (with its line number) when the
// text is not such CSV.
bool ParseCatalogueCsv(std::string_view text, std::vector<CatalogueEntry>* entries,
                       std::string* error);

// For each tone of a .syx (in file order), the catalogue entry that names
// it, or null: the entry at its position, when that entry gives no tone or
// the same one; else an entry without a position that gives the same tone
// (each such entry names one tone, the first of equal tones first).
std::vector<const CatalogueEntry*> MatchCatalogue(const std::vector<CatalogueEntry>& entries,
                                                  const std::vector<Tone>& tones);

// The entry at this position of the .syx that names its tone: the first in
// file order there that gives no tone or the same one. Null if none. A pass
// over the whole catalogue: for one tone, and as the rule the index keeps.
const CatalogueEntry* CatalogueEntryFor(const std::vector<CatalogueEntry>& entries,
                                        size_t position, const Tone& tone);
// The same for every tone of a file: the entries sorted once by position,
// so that each tone's look-up is a binary search, not a pass over the whole
// catalogue (an import of 100,000 tones made ten billion comparisons). The
// entries must outlive it.
class CatalogueIndex {
 public:
  explicit CatalogueIndex(const std::vector<CatalogueEntry>& entries);
  const CatalogueEntry* EntryFor(size_t position, const Tone& tone) const;

 private:
  const std::vector<CatalogueEntry>& entries_;
  std::vector<size_t> byPosition_;  // entry numbers, by position, in file order among equals
};

// One patch as a catalogue shows it.
struct CataloguePatch {
  long position = 0;
  uint8_t patch = 0;
  std::string instrument;
  std::string description;
  Tone tone{};
};
std::string WriteCatalogueJson(const std::vector<CataloguePatch>& patches,
                               const std::string& syxName);
std::string WriteCatalogueCsv(const std::vector<CataloguePatch>& patches);
// The same texts a piece at a time, so that an export of any size is
// written patch by patch: Begin, then each patch with its place in the list
// (0 first), then End with how many there were; the CSV's header, then a
// row per patch. Joined, the pieces are the whole texts above byte for byte.
std::string CatalogueJsonBegin();
std::string CatalogueJsonPatch(const CataloguePatch& patch, size_t index);
std::string CatalogueJsonEnd(size_t count, const std::string& syxName);
std::string CatalogueCsvHeader();
std::string CatalogueCsvRow(const CataloguePatch& patch);

// The tone's parameters under the names the front panel shows them with:
// "LFO RAT" .. "DCO SUB" for the sliders, then "range", "pulse", "saw",
// "chorus", "PWM", "VCF ENV polarity", "VCA", "HPF".
struct NamedValue {
  std::string name;
  bool isNumber = true;
  int number = 0;
  std::string text;
};
std::vector<NamedValue> DecodeTone(const Tone& tone);

// "A11" .. "B88" for 0 .. 127.
std::string PatchName(uint8_t patch);
// 36 hex digits, upper case; and back (false unless exactly 36 hex digits
// of bytes below 0x80).
std::string ToneHex(const Tone& tone);
bool ParseToneHex(std::string_view text, Tone* tone);

// The text with its control characters shown as a terminal's users know
// them, so that a text from a file never moves the cursor, clears the
// screen or sets a title: ESC as ^[, DEL as ^?, and the C1 controls of
// UTF-8 (U+0080-U+009F) as M-^[ and the like.
std::string VisibleText(std::string_view utf8);

// The library's texts are code page 437 bytes, as the program's screen and
// keyboard have them; catalogues and the shell speak UTF-8. ASCII stays as
// it is; a character that code page 437 lacks, or a broken UTF-8 sequence,
// becomes '?'.
std::string Cp437ToUtf8(std::string_view cp437);
std::string Utf8ToCp437(std::string_view utf8);

// ---- Sequences ---------------------------------------------------------

// The interface's timing after its reset, at which the program records and
// plays: 120 clocks per beat at 100 beats per minute.
constexpr int kSequenceClocksPerBeat = 120;
constexpr int kSequenceMicrosPerBeat = 600000;
// The longest song a sequence is made from: 24 hours of clocks (every 240
// clocks without a note cost a byte of the file).
constexpr uint64_t kMaxSequenceClocks = 24ull * 3600 * 200;

// One channel message at an absolute time in clocks.
struct TimedEvent {
  uint64_t clock = 0;
  Bytes message;  // status byte and data bytes
};

struct SequenceScan {
  std::vector<TimedEvent> events;
  uint64_t endClock = 0;  // time of the data end (or of the last byte read)
  bool complete = false;  // a data end event was found
  std::string error;      // empty, or why reading stopped early
  size_t errorOffset = 0;
};

// Reads the recorder's file: timing bytes, channel messages with running
// status, 0xF8 overflows, measure ends (0xF9) and the data end (0xFC).
SequenceScan ParseSequence(const uint8_t* data, size_t size);

// A type 0 standard MIDI file at the sequence's timebase and tempo holding
// the events (the measure ends and overflows become delta times).
Bytes WriteStandardMidiFile(const SequenceScan& sequence);

struct SmfNotes {
  std::vector<TimedEvent> notes;  // times in interface clocks, channel as found
  uint64_t endClock = 0;          // the end of track, in interface clocks
  size_t skippedEvents = 0;       // non-note channel messages and System Exclusive
};

// Reads a standard MIDI file (type 0, or type 1 with the notes of all its
// tracks merged in time, each track's own order kept at equal times) and
// converts its times to the interface's clocks through the file's tempo
// map. False with a one-line reason for what cannot be read or held in a
// sequence (type 2, SMPTE time, a broken chunk, longer than
// kMaxSequenceClocks).
bool ParseStandardMidiFile(const uint8_t* data, size_t size, SmfNotes* notes, std::string* error);

// The System Exclusive events of a standard MIDI file (of any type and
// timing), track after track and each track in its order, as the bytes they
// stand for on the wire: an F0 event is 0xF0 and its data, an F7 event (the
// rest of a message sent in packets, or bytes sent as they are) its data
// alone. Each byte's place in the file is kept beside it, so that what a
// scan of the bytes finds can be placed in the file.
struct SmfSysEx {
  Bytes bytes;
  std::vector<size_t> fileOffsets;  // one for each byte of `bytes`
  size_t events = 0;                // System Exclusive events read
};
// False with a one-line reason when the file's chunks or events cannot be
// read (as ParseStandardMidiFile).
bool ReadStandardMidiSysEx(const uint8_t* data, size_t size, SmfSysEx* sysex, std::string* error);

// The recorder's file for the notes, all on `channel` (0-15): a timing byte
// before each message, 0xF8 for every 240 clocks without one, and the data
// end at the end.
Bytes WriteSequence(const SmfNotes& notes, uint8_t channel);

}  // namespace xchg
