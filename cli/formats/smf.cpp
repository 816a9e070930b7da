#include <algorithm>
#include <map>

#include "cli/formats/formats.h"

namespace xchg {
namespace {

// Data bytes after a channel status byte.
int DataBytes(uint8_t status) {
  uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

void PutVarLen(Bytes& out, uint64_t value) {
  uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && n < 10);
  for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(groups[k] | (k ? 0x80 : 0)));
}

void Put32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

SequenceScan ParseSequence(const uint8_t* data, size_t size) {
  SequenceScan scan;
  uint64_t clock = 0;
  uint8_t running = 0;
  size_t i = 0;
  auto fail = [&](size_t at, std::string why) {
    scan.error = std::move(why);
    scan.errorOffset = at;
  };
  while (i < size) {
    uint8_t timing = data[i];
    if (timing == 0xF8) {  // 240 clocks without an event
      clock += 240;
      ++i;
      continue;
    }
    if (timing > 0xEF) {
      fail(i, "a timing byte was expected");
      break;
    }
    if (i + 1 >= size) {
      fail(i, "the sequence ends after a timing byte");
      break;
    }
    clock += timing;
    size_t at = i + 1;
    uint8_t b = data[at];
    if (b == 0xF9) {  // measure end: only its time counts
      i = at + 1;
      continue;
    }
    if (b == 0xFC) {
      scan.complete = true;
      i = at + 1;
      break;
    }
    TimedEvent event;
    event.clock = clock;
    size_t first_data = at;
    if (b >= 0x80) {
      if (b >= 0xF0) {
        fail(at, "a system message cannot stand in a recording");
        break;
      }
      running = b;
      first_data = at + 1;
    } else if (running == 0) {
      fail(at, "a data byte without a status byte before it");
      break;
    }
    int need = DataBytes(running);
    if (first_data + static_cast<size_t>(need) > size) {
      fail(at, "the sequence ends inside a message");
      break;
    }
    event.message.push_back(running);
    bool good = true;
    for (int k = 0; k < need; ++k) {
      uint8_t d = data[first_data + static_cast<size_t>(k)];
      if (d >= 0x80) {
        fail(first_data + static_cast<size_t>(k), "a status byte where a data byte belongs");
        good = false;
        break;
      }
      event.message.push_back(d);
    }
    if (!good) break;
    scan.events.push_back(std::move(event));
    i = first_data + static_cast<size_t>(need);
  }
  scan.endClock = clock;
  return scan;
}

Bytes WriteStandardMidiFile(const SequenceScan& sequence) {
  Bytes track;
  // Tempo at the start, so that a reader plays it at the recorded speed.
  PutVarLen(track, 0);
  track.insert(track.end(), {0xFF, 0x51, 0x03});
  track.push_back(static_cast<uint8_t>(kSequenceMicrosPerBeat >> 16));
  track.push_back(static_cast<uint8_t>(kSequenceMicrosPerBeat >> 8));
  track.push_back(static_cast<uint8_t>(kSequenceMicrosPerBeat));
  uint64_t last = 0;
  for (const TimedEvent& e : sequence.events) {
    PutVarLen(track, e.clock - last);
    last = e.clock;
    // Every message with its status byte: simpler for readers, and the file
    // is small either way.
    track.insert(track.end(), e.message.begin(), e.message.end());
  }
  PutVarLen(track, sequence.endClock > last ? sequence.endClock - last : 0);
  track.insert(track.end(), {0xFF, 0x2F, 0x00});

  Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
  out.push_back(static_cast<uint8_t>(kSequenceClocksPerBeat >> 8));
  out.push_back(static_cast<uint8_t>(kSequenceClocksPerBeat));
  out.insert(out.end(), {'M', 'T', 'r', 'k'});
  Put32(out, static_cast<uint32_t>(track.size()));
  out.insert(out.end(), track.begin(), track.end());
  return out;
}

namespace {

// What the header chunk says that reading the tracks needs.
struct SmfHeader {
  size_t firstChunk = 0;  // where the chunk after the header starts
  int trackCount = 0;
  int division = 0;  // ticks a beat
};

// Checks the MThd chunk: for a sequence, a type 0 or 1 file timed in beats;
// for its System Exclusive events alone, any type and timing.
bool ReadHeader(const uint8_t* data, size_t size, bool forSequence, SmfHeader* header,
                std::string* error) {
  if (size < 14 || std::string_view(reinterpret_cast<const char*>(data), 4) != "MThd") {
    *error = "not a standard MIDI file (no MThd header)";
    return false;
  }
  uint32_t header_length = Get32(data + 4);
  if (header_length < 6 || header_length > size - 8) {
    *error = "the MThd header has a bad length";
    return false;
  }
  int format = (data[8] << 8) | data[9];
  int division = (data[12] << 8) | data[13];
  if (format == 2 && forSequence) {
    *error = "a type 2 file (independent songs) cannot become one sequence";
    return false;
  }
  if (format > 2) {
    *error = "unknown standard MIDI file type " + std::to_string(format);
    return false;
  }
  if ((division & 0x8000) && forSequence) {
    *error = "SMPTE time division is not supported; only beats";
    return false;
  }
  if (division == 0) {
    *error = "the time division is 0";
    return false;
  }
  header->firstChunk = 8 + header_length;
  header->trackCount = (data[10] << 8) | data[11];
  header->division = division;
  return true;
}

// A note message at its time in the file's ticks.
struct RawEvent {
  uint64_t tick;
  Bytes message;
};

// What the tracks hold that a sequence is made of, all tracks together.
struct TrackContents {
  std::vector<RawEvent> notes;          // in the order of the tracks, each in time
  std::map<uint64_t, uint32_t> tempos;  // tick -> microseconds per beat
  uint64_t endTick = 0;                 // the latest end of a track
  size_t skipped = 0;                   // other channel messages and System Exclusive
  SmfSysEx* sysex = nullptr;            // where System Exclusive events are kept, if wanted
  const uint8_t* file = nullptr;        // the file's first byte, for their offsets
};

// Where reading one track's events stands.
struct TrackCursor {
  const uint8_t* p;
  const uint8_t* end;
  uint64_t tick = 0;
  uint8_t running = 0;  // the status byte a message without one repeats, 0 none
  bool ended = false;   // the end of track event was read
};

// A variable-length quantity of at most four bytes.
bool ReadVarLen(TrackCursor& c, uint64_t* value) {
  uint64_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (c.p >= c.end) return false;
    uint8_t b = *c.p++;
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      *value = v;
      return true;
    }
  }
  return false;
}

// The event readers below return nullptr when the event was read, or why it
// could not be.

// FF type length data: only the tempo and the end of the track matter.
const char* ReadMetaEvent(TrackCursor& c, TrackContents* contents) {
  if (c.end - c.p < 2) return "a meta event is cut short";
  uint8_t type = c.p[1];
  c.p += 2;
  uint64_t len;
  if (!ReadVarLen(c, &len) || len > static_cast<uint64_t>(c.end - c.p))
    return "a meta event is cut short";
  if (type == 0x51 && len == 3)
    contents->tempos[c.tick] = (uint32_t(c.p[0]) << 16) | (c.p[1] << 8) | c.p[2];
  if (type == 0x2F) c.ended = true;
  c.p += len;
  c.running = 0;
  return nullptr;
}

// F0 or F7, length, data: counted as skipped, and kept as the bytes it
// stands for on the wire when they are wanted.
const char* SkipSystemExclusive(TrackCursor& c, TrackContents* contents) {
  const uint8_t* status = c.p++;
  uint64_t len;
  if (!ReadVarLen(c, &len) || len > static_cast<uint64_t>(c.end - c.p))
    return "a System Exclusive event is cut short";
  if (SmfSysEx* out = contents->sysex) {
    ++out->events;
    // An F0 event carries the bytes after its 0xF0; an F7 event (the rest
    // of a message sent in packets, or bytes sent as they are) its bytes alone.
    if (*status == 0xF0) {
      out->bytes.push_back(0xF0);
      out->fileOffsets.push_back(static_cast<size_t>(status - contents->file));
    }
    for (uint64_t k = 0; k < len; ++k) {
      out->bytes.push_back(c.p[k]);
      out->fileOffsets.push_back(static_cast<size_t>(c.p + k - contents->file));
    }
  }
  c.p += len;
  ++contents->skipped;
  c.running = 0;
  return nullptr;
}

// A channel message with its status byte or in running status; notes are
// kept, other messages counted as skipped.
const char* ReadChannelMessage(TrackCursor& c, TrackContents* contents) {
  uint8_t status = *c.p;
  if (status >= 0xF0) return "a system message cannot stand in a track";
  if (status & 0x80) {
    c.running = status;
    ++c.p;
  } else if (c.running == 0) {
    return "a data byte without a status byte before it";
  }
  int need = DataBytes(c.running);
  if (c.end - c.p < need) return "a message is cut short";
  Bytes message{c.running};
  for (int k = 0; k < need; ++k) {
    if (c.p[k] & 0x80) return "a status byte where a data byte belongs";
    message.push_back(c.p[k]);
  }
  c.p += need;
  uint8_t kind = c.running & 0xF0;
  if (kind == 0x80 || kind == 0x90) {
    contents->notes.push_back({c.tick, std::move(message)});
  } else {
    ++contents->skipped;
  }
  return nullptr;
}

// One event: its delta time, then a meta event, System Exclusive or a channel
// message.
const char* ReadEvent(TrackCursor& c, TrackContents* contents) {
  uint64_t delta;
  if (!ReadVarLen(c, &delta)) return "a delta time is cut short";
  c.tick += delta;
  if (c.p >= c.end) return "an event is missing after its delta time";
  uint8_t status = *c.p;
  if (status == 0xFF) return ReadMetaEvent(c, contents);
  if (status == 0xF0 || status == 0xF7) return SkipSystemExclusive(c, contents);
  return ReadChannelMessage(c, contents);
}

// The events of track `number` (from 1), up to its end of track event or the
// end of its chunk.
bool ReadTrack(const uint8_t* body, size_t length, int number, TrackContents* contents,
               std::string* error) {
  TrackCursor c{body, body + length};
  while (c.p < c.end && !c.ended) {
    if (const char* why = ReadEvent(c, contents)) {
      *error = "track " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  contents->endTick = std::max(contents->endTick, c.tick);
  return true;
}

// Finds the chunk of track `number` (from 1) at *pos and moves *pos past it.
// Unknown chunks before it are skipped, as the format asks; they do not
// count as tracks.
bool NextTrackChunk(const uint8_t* data, size_t size, size_t* pos, int number, const uint8_t** body,
                    size_t* length, std::string* error) {
  for (;;) {
    if (*pos + 8 > size) {
      *error = "the file ends before track " + std::to_string(number);
      return false;
    }
    uint32_t chunk_length = Get32(data + *pos + 4);
    bool is_track = std::string_view(reinterpret_cast<const char*>(data + *pos), 4) == "MTrk";
    if (chunk_length > size - *pos - 8) {
      *error = is_track ? "track " + std::to_string(number) + " runs past the end of the file"
                        : "a chunk runs past the end of the file";
      return false;
    }
    const uint8_t* chunk = data + *pos + 8;
    *pos += 8 + chunk_length;
    if (is_track) {
      *body = chunk;
      *length = chunk_length;
      return true;
    }
  }
}

bool ReadTracks(const uint8_t* data, size_t size, const SmfHeader& header, TrackContents* contents,
                std::string* error) {
  size_t pos = header.firstChunk;
  for (int number = 1; number <= header.trackCount; ++number) {
    const uint8_t* body;
    size_t length;
    if (!NextTrackChunk(data, size, &pos, number, &body, &length, error)) return false;
    if (!ReadTrack(body, length, number, contents, error)) return false;
  }
  return true;
}

// Ticks to the interface's clocks through the tempo map: microseconds from
// the start, at 200 clocks a second. Each tempo change is given the time at
// which it starts once, so a conversion is one search.
struct TempoPoint {
  uint64_t tick;
  double micros;
  double tempo;
};

struct TempoMap {
  std::vector<TempoPoint> points;
  int division;
};

TempoMap MakeTempoMap(const std::map<uint64_t, uint32_t>& tempos, int division) {
  TempoMap map{{{0, 0.0, 500000.0}}, division};  // the file format's default tempo
  for (const auto& [tick, value] : tempos) {
    const TempoPoint& last = map.points.back();
    double micros = last.micros + double(tick - last.tick) * last.tempo / division;
    if (tick == last.tick)
      map.points.back().tempo = value;
    else
      map.points.push_back({tick, micros, double(value)});
  }
  return map;
}

uint64_t ClockAt(const TempoMap& map, uint64_t tick) {
  auto it = std::upper_bound(map.points.begin(), map.points.end(), tick,
                             [](uint64_t t, const TempoPoint& p) { return t < p.tick; });
  const TempoPoint& p = *(it - 1);
  double micros = p.micros + double(tick - p.tick) * p.tempo / map.division;
  return static_cast<uint64_t>(micros * kSequenceClocksPerBeat / kSequenceMicrosPerBeat + 0.5);
}

// The notes of all tracks in one line in time, in clocks; at the same tick
// the earlier track's come first (the sort keeps the order they were read in).
void MergeInTime(std::vector<RawEvent>& notes, const TempoMap& map, SmfNotes* result) {
  std::stable_sort(notes.begin(), notes.end(),
                   [](const RawEvent& a, const RawEvent& b) { return a.tick < b.tick; });
  result->notes.clear();
  for (RawEvent& e : notes) result->notes.push_back({ClockAt(map, e.tick), std::move(e.message)});
}

}  // namespace

bool ParseStandardMidiFile(const uint8_t* data, size_t size, SmfNotes* result, std::string* error) {
  SmfHeader header;
  if (!ReadHeader(data, size, true, &header, error)) return false;
  TrackContents contents;
  if (!ReadTracks(data, size, header, &contents, error)) return false;
  TempoMap map = MakeTempoMap(contents.tempos, header.division);
  uint64_t end_clock = ClockAt(map, contents.endTick);
  if (end_clock > kMaxSequenceClocks) {
    *error = "the song is longer than 24 hours";
    return false;
  }
  MergeInTime(contents.notes, map, result);
  result->endClock = end_clock;
  result->skippedEvents = contents.skipped;
  return true;
}

bool ReadStandardMidiSysEx(const uint8_t* data, size_t size, SmfSysEx* sysex, std::string* error) {
  SmfHeader header;
  if (!ReadHeader(data, size, false, &header, error)) return false;
  SmfSysEx found;
  TrackContents contents;
  contents.sysex = &found;
  contents.file = data;
  if (!ReadTracks(data, size, header, &contents, error)) return false;
  *sysex = std::move(found);
  return true;
}

Bytes WriteSequence(const SmfNotes& notes, uint8_t channel) {
  Bytes out;
  uint64_t last = 0;
  auto advance = [&](uint64_t to) {
    uint64_t delta = to > last ? to - last : 0;
    while (delta >= 240) {
      out.push_back(0xF8);
      delta -= 240;
    }
    last = to;
    return static_cast<uint8_t>(delta);
  };
  for (const TimedEvent& e : notes.notes) {
    out.push_back(advance(e.clock));
    uint8_t kind = e.message[0] & 0xF0;
    out.push_back(static_cast<uint8_t>(kind | (channel & 0x0F)));
    out.insert(out.end(), e.message.begin() + 1, e.message.end());
  }
  out.push_back(advance(std::max(notes.endClock, last)));
  out.push_back(0xFC);
  return out;
}

}  // namespace xchg
