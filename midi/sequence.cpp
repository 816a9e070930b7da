#include "midi/sequence.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "midi/juno.h"
#include "midi/mpu.h"
#include "pc/console.h"
#include "pc/files.h"
#include "pc/signals.h"
#include "pc/wake.h"

namespace midi {

namespace {

constexpr uint8_t kCmdMetronomeOff = 0x84;
constexpr uint8_t kCmdRealTimeAffectionOff = 0x90;
constexpr uint8_t kCmdStartRecording = 0x22;
constexpr uint8_t kCmdStopRecording = 0x15;
constexpr uint8_t kCmdActiveTracks = 0xEC;
constexpr uint8_t kCmdClearPlayCounters = 0xB8;
constexpr uint8_t kCmdStartPlaying = 0x0A;
constexpr uint8_t kCmdStopPlaying = 0x05;

constexpr uint8_t kLastTiming = 0xEF;  // timing bytes are 0 to 239 clocks
constexpr uint8_t kTimingOverflow = 0xF8;
constexpr uint8_t kDataEnd = 0xFC;

constexpr int kTrack = 0;
constexpr int kTrackBufferSize = 512;

// The driver wakes us when it stores a byte or sets a flag; the limit keeps
// the playback refill going even if taking track bytes wakes nobody, well
// before the interface could empty a whole 512-byte window.
constexpr int kSleepMs = 10;

// Takes a waiting key, if there is one, and reports whether there was.
bool TakeKey() {
  if (!pc::KeyWaiting()) return false;
  pc::ReadKey();
  return true;
}

// The bytes that playback hands to the interface: the file, and after its
// end, data end events for ever.
//
// The interface is told nothing about where the file ends: once the file's
// bytes are played it asks for more, and the driver answers from whatever
// the track buffer holds. A file without a data end event (empty, or a
// recording cut short) would so make the interface play stale bytes until a
// key. We therefore follow the events as the driver's handler will split
// them and, past the end of the file, complete any event the file cut off
// (0x00 data bytes; 0xFC when only the timing byte was there) and then go on
// with timing byte 0x00 and 0xFC. A complete recording stops at its own data
// end as before; anything else stops at ours.
class PlaybackStream {
 public:
  explicit PlaybackStream(FILE* file) : file_(file) {}

  // Accounts for bytes that were read from the file straight into the track
  // (and mends them there, as Next does).
  void Consumed(uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = Follow(bytes[i]);
  }
  void FileEnded() { atEnd_ = true; }

  uint8_t Next() {
    if (!atEnd_) {
      int c = std::fgetc(file_);
      if (c != EOF) return Follow(static_cast<uint8_t>(c));
      atEnd_ = true;
    }
    uint8_t filler = state_ == State::kMark ? kDataEnd : 0x00;
    return Follow(filler);
  }

 private:
  enum class State { kTiming, kMark, kData };

  // The track handler's view: a timing byte; unless it is a timing
  // overflow, a status byte, data byte or mark; then the data bytes that the
  // handler's event length asks for. Returns the byte to play.
  //
  // A byte above 0xEF where a timing byte belongs is no timing at all (a
  // damaged file, or not a sequence): the handler would send it with the
  // event after it, the interface would skip it and take the event's first
  // byte as its timing, and from there on the interface would wait for
  // bytes that the handler never sends: playback would hang until a key.
  // Such a byte is played as timing 0, so both sides stay in step.
  uint8_t Follow(uint8_t byte) {
    switch (state_) {
      case State::kTiming:
        if (byte > kLastTiming && byte != kTimingOverflow) byte = 0x00;
        if (byte != kTimingOverflow) state_ = State::kMark;
        break;
      case State::kMark: {
        int16_t count = 0;
        EventLength(byte, runningStatus_, count);
        remaining_ = count;
        state_ = remaining_ > 0 ? State::kData : State::kTiming;
        break;
      }
      case State::kData:
        if (--remaining_ <= 0) state_ = State::kTiming;
        break;
    }
    return byte;
  }

  FILE* file_;
  bool atEnd_ = false;
  State state_ = State::kTiming;
  int remaining_ = 0;
  std::atomic<uint8_t> runningStatus_{0};
};

// The file a take is written to, beside the sequence it will replace.
std::string TakeFileOf(const std::string& sequence) { return sequence + ".new"; }

bool (*g_takeKeeper)(const char* takeFile, const char* sequence) = nullptr;

// Makes a finished take the sequence: its bytes on the disk first, then
// renamed over the one before and the name synced. False when any of it
// failed; the take's file is then removed and the sequence before stays.
bool KeepRecording(FILE* file, const std::string& sequence) {
  std::string written = TakeFileOf(sequence);
  bool good = !std::ferror(file) && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  good = std::fclose(file) == 0 && good;
  if (good && g_takeKeeper) good = g_takeKeeper(written.c_str(), sequence.c_str());
  if (good && std::rename(written.c_str(), sequence.c_str()) == 0) {
    pc::SyncFolder(pc::FolderOf(sequence));
    return true;
  }
  std::remove(written.c_str());
  return false;
}

// Whether the bytes of a take hold an event, as the interface records
// them: a timing byte, then an event or a mark (0xF9 measure end, 0xFC data
// end); a timing overflow (0xF8) stands where a timing byte would. Without
// an event a take is only clocks, and keeping it would replace a sequence
// with nothing.
class EventWatch {
 public:
  void Follow(uint8_t byte) {
    if (seen_) return;
    if (afterTiming_) {
      seen_ = byte < 0xF0;
      afterTiming_ = false;
    } else if (byte <= kLastTiming) {
      afterTiming_ = true;
    }
  }
  bool Seen() const { return seen_; }

 private:
  bool afterTiming_ = false;
  bool seen_ = false;
};

// Drops a take with nothing in it: the sequence before it stays.
void DropTake(FILE* file, const std::string& sequence) {
  std::fclose(file);
  std::remove(TakeFileOf(sequence).c_str());
}

// The take being recorded and the sequence it is for, for the exit hook.
FILE* g_take = nullptr;
std::string g_takeSequence;
EventWatch g_takeEvents;

// A run ended during a take (Ctrl-C, the terminal closed, SIGTERM) keeps
// what was recorded so far as the sequence, as ending the take with a key
// would; playback ends such a take without its data end mark by itself.
void KeepTakeAtExit() {
  if (!g_take) return;
  FILE* file = g_take;
  g_take = nullptr;
  if (!g_takeEvents.Seen()) {
    DropTake(file, g_takeSequence);
    return;
  }
  KeepRecording(file, g_takeSequence);
}

}  // namespace

// The recording goes to a file beside the sequence and replaces it only when
// it is complete and on the disk: a full disk or a failed write never costs
// the sequence recorded before, and neither does a kill that no exit runs
// after (SIGKILL, a power cut): the cut take then stays in that file
// ("DadoZado.seq.new").
void SetTakeKeeper(bool (*keeper)(const char* takeFile, const char* sequence)) {
  g_takeKeeper = keeper;
}

int RecordSequence(const char* fileName) {
  FILE* file = std::fopen(TakeFileOf(fileName).c_str(), "wb");
  if (!file) {
    JunoShowMessage("ERROR: the sequencer file can't be opened!");
    return 0;
  }
  g_take = file;
  g_takeSequence = fileName;
  g_takeEvents = EventWatch{};
  pc::AddExitHook(KeepTakeAtExit);
  MpuSetReceiveMode(0);  // empty queue, timing bytes kept, nothing filled
  MpuSendCommand(kCmdMetronomeOff);
  MpuSendCommand(kCmdRealTimeAffectionOff);
  MpuSendCommand(kCmdStartRecording);
  JunoShowMessage("Start recording");

  // The interface ends every recording with its data end event after the
  // stop command; the file is complete once that 0xFC has been written.
  // Until then every key sends the stop command again.
  int last = -1;
  for (;;) {
    uint64_t ticket = pc::WakeTicket();
    bool progressed = false;
    while (MpuReceiveReady()) {
      uint8_t byte = MpuReceiveByte();
      std::fputc(byte, file);
      g_takeEvents.Follow(byte);
      last = byte;
      progressed = true;
    }
    if (TakeKey()) {
      MpuSendCommand(kCmdStopRecording);
      progressed = true;
    }
    if (last == kDataEnd) break;
    if (!progressed) pc::WaitForWake(ticket, kSleepMs);
  }
  pc::RemoveExitHook(KeepTakeAtExit);
  g_take = nullptr;
  if (!g_takeEvents.Seen()) {
    DropTake(file, fileName);
    JunoShowMessage("Nothing recorded; the sequence is kept");
    return 0;
  }
  if (!KeepRecording(file, fileName)) {
    JunoShowMessage("ERROR: the recording could not be saved; the sequence before it is kept");
    return 0;
  }
  JunoShowMessage("Recording stopped");
  return 1;
}

int PlaySequence(const char* fileName) {
  FILE* file = std::fopen(fileName, "rb");
  if (!file) {
    JunoShowMessage("There is no sequence to play back");
    return 0;
  }
  uint8_t* track = MpuTrackBuffer(kTrack);
  if (!track) {  // no driver installed: nothing to play through
    std::fclose(file);
    return 0;
  }
  MpuClearTracks();
  // Equal indexes: the driver plays the whole buffer from position 0.
  size_t got = std::fread(track, 1, kTrackBufferSize, file);
  PlaybackStream stream(file);
  stream.Consumed(track, got);
  if (got < static_cast<size_t>(kTrackBufferSize)) {
    stream.FileEnded();
    for (size_t i = got; i < static_cast<size_t>(kTrackBufferSize); ++i) track[i] = stream.Next();
  }

  MpuSendCommand(kCmdActiveTracks);
  MpuSendData(0x01);  // track 1 only
  MpuSendCommand(kCmdClearPlayCounters);
  MpuSendCommand(kCmdMetronomeOff);
  MpuSendCommand(kCmdStartPlaying);
  JunoShowMessage("Playing Sequence");

  // Every byte the interface takes is replaced at once by the next one, so
  // the buffer always holds the next 512 bytes to play.
  for (;;) {
    uint64_t ticket = pc::WakeTicket();
    while (MpuTrackHasRoom(kTrack)) MpuTrackPut(kTrack, stream.Next());
    if (pc::KeyWaiting() || MpuAllEnd()) break;
    pc::WaitForWake(ticket, kSleepMs);
  }
  TakeKey();  // a key that stopped playback is not a command
  MpuSendCommand(kCmdStopPlaying);
  // A key may stop playback between a note-on and its note-off, and a file
  // cut short may lack note-offs.
  MpuTrySilencePlayback();
  JunoShowMessage("Sequence Stopped");
  std::fclose(file);
  return 1;
}

}  // namespace midi
