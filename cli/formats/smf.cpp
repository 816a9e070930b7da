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

bool ParseStandardMidiFile(const uint8_t* data, size_t size, SmfNotes* result,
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
  int track_count = (data[10] << 8) | data[11];
  int division = (data[12] << 8) | data[13];
  if (format == 2) {
    *error = "a type 2 file (independent songs) cannot become one sequence";
    return false;
  }
  if (format > 2) {
    *error = "unknown standard MIDI file type " + std::to_string(format);
    return false;
  }
  if (division & 0x8000) {
    *error = "SMPTE time division is not supported; only beats";
    return false;
  }
  if (division == 0) {
    *error = "the time division is 0";
    return false;
  }

  struct RawEvent {
    uint64_t tick;
    int track;
    Bytes message;
  };
  std::vector<RawEvent> notes;
  std::map<uint64_t, uint32_t> tempos;  // tick -> microseconds per beat
  uint64_t end_tick = 0;
  size_t skipped = 0;

  size_t pos = 8 + header_length;
  for (int t = 0; t < track_count; ++t) {
    if (pos + 8 > size) {
      *error = "the file ends before track " + std::to_string(t + 1);
      return false;
    }
    uint32_t length = Get32(data + pos + 4);
    if (std::string_view(reinterpret_cast<const char*>(data + pos), 4) != "MTrk") {
      // Unknown chunks are skipped, as the format asks; they do not count as tracks.
      if (length > size - pos - 8) {
        *error = "a chunk runs past the end of the file";
        return false;
      }
      pos += 8 + length;
      --t;
      continue;
    }
    if (length > size - pos - 8) {
      *error = "track " + std::to_string(t + 1) + " runs past the end of the file";
      return false;
    }
    const uint8_t* p = data + pos + 8;
    const uint8_t* end = p + length;
    pos += 8 + length;
    uint64_t tick = 0;
    uint8_t running = 0;
    auto fail = [&](const std::string& why) {
      *error = "track " + std::to_string(t + 1) + ": " + why;
      return false;
    };
    auto varlen = [&](uint64_t* value) {
      uint64_t v = 0;
      for (int k = 0; k < 4; ++k) {
        if (p >= end) return false;
        uint8_t b = *p++;
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80)) {
          *value = v;
          return true;
        }
      }
      return false;
    };
    bool ended = false;
    while (p < end && !ended) {
      uint64_t delta;
      if (!varlen(&delta)) return fail("a delta time is cut short");
      tick += delta;
      if (p >= end) return fail("an event is missing after its delta time");
      uint8_t status = *p;
      if (status == 0xFF) {
        if (end - p < 2) return fail("a meta event is cut short");
        uint8_t type = p[1];
        p += 2;
        uint64_t len;
        if (!varlen(&len) || len > static_cast<uint64_t>(end - p))
          return fail("a meta event is cut short");
        if (type == 0x51 && len == 3) tempos[tick] = (uint32_t(p[0]) << 16) | (p[1] << 8) | p[2];
        if (type == 0x2F) ended = true;
        p += len;
        running = 0;
        continue;
      }
      if (status == 0xF0 || status == 0xF7) {
        ++p;
        uint64_t len;
        if (!varlen(&len) || len > static_cast<uint64_t>(end - p))
          return fail("a System Exclusive event is cut short");
        p += len;
        ++skipped;
        running = 0;
        continue;
      }
      if (status >= 0xF0) return fail("a system message cannot stand in a track");
      if (status & 0x80) {
        running = status;
        ++p;
      } else if (running == 0) {
        return fail("a data byte without a status byte before it");
      }
      int need = DataBytes(running);
      if (end - p < need) return fail("a message is cut short");
      Bytes message{running};
      for (int k = 0; k < need; ++k) {
        if (p[k] & 0x80) return fail("a status byte where a data byte belongs");
        message.push_back(p[k]);
      }
      p += need;
      uint8_t kind = running & 0xF0;
      if (kind == 0x80 || kind == 0x90) {
        notes.push_back({tick, t, std::move(message)});
      } else {
        ++skipped;
      }
    }
    end_tick = std::max(end_tick, tick);
  }

  // Ticks to the interface's clocks through the tempo map: microseconds from
  // the start, at 200 clocks a second. Each tempo change is given the time
  // at which it starts once, so a conversion is one search.
  struct TempoPoint {
    uint64_t tick;
    double micros;
    double tempo;
  };
  std::vector<TempoPoint> map{{0, 0.0, 500000.0}};  // the file format's default tempo
  for (const auto& [tick, value] : tempos) {
    const TempoPoint& last = map.back();
    double micros = last.micros + double(tick - last.tick) * last.tempo / division;
    if (tick == last.tick)
      map.back().tempo = value;
    else
      map.push_back({tick, micros, double(value)});
  }
  auto to_clock = [&](uint64_t target) {
    auto it = std::upper_bound(map.begin(), map.end(), target,
                               [](uint64_t t, const TempoPoint& p) { return t < p.tick; });
    const TempoPoint& p = *(it - 1);
    double micros = p.micros + double(target - p.tick) * p.tempo / division;
    return static_cast<uint64_t>(micros * kSequenceClocksPerBeat / kSequenceMicrosPerBeat + 0.5);
  };
  if (to_clock(end_tick) > kMaxSequenceClocks) {
    *error = "the song is longer than 24 hours";
    return false;
  }
  std::stable_sort(notes.begin(), notes.end(),
                   [](const RawEvent& a, const RawEvent& b) { return a.tick < b.tick; });
  result->notes.clear();
  for (RawEvent& e : notes) result->notes.push_back({to_clock(e.tick), std::move(e.message)});
  result->endClock = to_clock(end_tick);
  result->skippedEvents = skipped;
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
