#include "devices/mpu401/mpu401.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pc/interrupts.h"
#include "pc/wake.h"

namespace dev {
namespace {

// Data bytes that follow a channel status byte.
int DataBytesOf(uint8_t status) { return (status >= 0xC0 && status <= 0xDF) ? 1 : 2; }

// The interface's timebase commands 0xC2-0xC8 select 48 to 192 clocks per beat.
int TimebaseOf(uint8_t command) { return 48 + (command - 0xC2) * 24; }

constexpr uint32_t kOverflowClocks = 240;
constexpr int kEventsPerClock = 16;  // per track
constexpr auto kStopDrainLimit = std::chrono::milliseconds(500);

bool ParseIrq(std::string_view text, int* irq) {
  if (text == "none") {
    *irq = -1;
    return true;
  }
  if (text.size() == 1 && text[0] >= '2' && text[0] <= '7') {
    *irq = text[0] - '0';
    return true;
  }
  return false;
}

}  // namespace

Mpu401Options FromEnvironment(const char* value) {
  Mpu401Options options;
  if (value == nullptr) return options;
  std::string_view rest(value);
  if (rest.empty()) return options;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (item == "absent") {
      options.present = false;
    } else if (item == "noack") {
      options.acknowledges = false;
    } else if (item.substr(0, 4) == "irq=" && ParseIrq(item.substr(4), &options.irq)) {
    } else {
      options.error = "POLYKEEP_MPU=\"" + std::string(value) + "\": \"" + std::string(item) +
                      "\" is not understood (use absent, noack, irq=2 to irq=7 or irq=none)";
      return options;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return options;
}

Mpu401::Mpu401(const Mpu401Options& options, std::unique_ptr<MidiConnection> connection)
    : options_(options), connection_(connection ? std::move(connection) : std::make_unique<NoConnection>()) {}

Mpu401::~Mpu401() { Stop(); }

bool Mpu401::Start(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return true;
  }
  connection_->SetInputHandler([this](const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    for (size_t i = 0; i < count; ++i) {
      if (uart_) {
        ToHost(bytes[i]);
      } else {
        HandleMidiIn(bytes[i]);
      }
    }
  });
  std::string reason;
  if (!connection_->Open(&reason)) {
    if (error) *error = "MIDI connection " + connection_->Describe() + ": " + reason;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    stopping_ = false;
  }
  sender_ = std::thread([this] { SenderLoop(); });
  clock_ = std::thread([this] { ClockLoop(); });
  claim_ = pc::PortClaim(options_.base, 2, this);
  pc::Wake();
  return true;
}

void Mpu401::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    stop_deadline_ = std::chrono::steady_clock::now() + kStopDrainLimit;
  }
  // Off the bus first, so that nothing new arrives from the host.
  claim_.Release();
  sender_cv_.notify_all();
  clock_cv_.notify_all();
  if (sender_.joinable()) sender_.join();
  if (clock_.joinable()) clock_.join();
  // Not under the lock: closing may wait for the input thread, which may be
  // waiting for the lock in the input handler.
  connection_->Close();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    to_host_.clear();
    held_.clear();
    out_.clear();
    if (options_.irq >= 0) pc::SetIrqLine(options_.irq, false);
    started_ = false;
  }
  flushed_cv_.notify_all();
  pc::Wake();
}

bool Mpu401::FlushMidiOut(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return flushed_cv_.wait_for(lock, limit, [&] { return !started_ || (out_.empty() && !sending_); });
}

// ---- Ports -------------------------------------------------------------

uint8_t Mpu401::StatusByte() const {
  uint8_t status = 0;
  if (OutFull()) status |= 0x40;
  if (to_host_.empty()) status |= 0x80;
  return status;
}

uint8_t Mpu401::ReadPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (port != options_.base) return StatusByte();
  // Reading with nothing there gives the last byte again, as the data latch does.
  if (to_host_.empty()) return last_read_;
  last_read_ = to_host_.front();
  to_host_.pop_front();
  if (to_host_.empty()) {
    if (options_.irq >= 0) pc::SetIrqLine(options_.irq, false);
    pc::Wake();
  }
  return last_read_;
}

void Mpu401::WritePort(uint16_t port, uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  if (port == options_.base) {
    HandleData(value);
  } else {
    HandleCommand(value);
  }
}

// ---- Bytes to the host and to MIDI OUT ------------------------------------

void Mpu401::ToHost(uint8_t byte) {
  // The host ends a System Exclusive message at its first byte of 0x80 or
  // more, so nothing may come between the bytes of one being passed: an
  // acknowledge there would end the message, and the command waiting for it
  // would never see it. What comes meanwhile follows the message's end.
  if (in_exclusive_passed_) {
    held_.push_back(byte);
    return;
  }
  PutToHost(byte);
}

void Mpu401::PutToHost(uint8_t byte) {
  if (to_host_.size() >= kHostBufferSize) return;  // overrun: the host is not reading
  bool was_empty = to_host_.empty();
  to_host_.push_back(byte);
  if (was_empty && options_.irq >= 0) pc::SetIrqLine(options_.irq, true);
  pc::Wake();
}

void Mpu401::ToHost(std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) ToHost(b);
}

void Mpu401::EndExclusiveToHost() {
  PutToHost(0xF7);
  in_exclusive_ = false;
  in_exclusive_passed_ = false;
  for (uint8_t b : held_) PutToHost(b);
  held_.clear();
}

void Mpu401::ToMidiOut(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  bool was_full = OutFull();
  // Bytes are kept even beyond the buffer's size (a host that ignores the
  // busy bit, or playback catching up): better late on the wire than lost.
  out_.insert(out_.end(), bytes, bytes + count);
  if (!was_full && OutFull()) pc::Wake();
  sender_cv_.notify_one();
}

void Mpu401::Acknowledge() {
  if (options_.acknowledges) ToHost(0xFE);
}

// ---- Commands ------------------------------------------------------------

void Mpu401::HandleCommand(uint8_t command) {
  if (uart_) {
    // Only the reset is understood in UART mode, and it is not acknowledged.
    if (command == 0xFF) {
      uart_ = false;
      Reset();
    }
    return;
  }
  if (command == 0xFF) {
    Reset();
    Acknowledge();
    return;
  }
  // A new command ends whatever data the host was still sending for the last.
  data_state_ = DataState::kIdle;

  if (command <= 0x2F) {
    HandleStartStop(command);
    return;
  }
  switch (command) {
    case 0x3F:
      Acknowledge();
      recording_ = false;
      if (playing_) StopPlaying();
      uart_ = true;
      return;
    case 0x88: thru_ = false; break;
    case 0x89: thru_ = true; break;
    case 0x96: exclusive_to_host_ = false; break;
    case 0x97: exclusive_to_host_ = true; break;
    case 0xAB:
    case 0xAC:
    case 0xAD:
    case 0xAF: {
      uint8_t answer = 0;
      if (command == 0xAB) {
        answer = uint8_t(std::min<uint32_t>(record_counter_, 0xEF));
        record_counter_ = 0;
      } else if (command == 0xAC) {
        answer = kVersion;
      } else if (command == 0xAD) {
        answer = kRevision;
      } else {
        answer = uint8_t(tempo_);
      }
      if (options_.acknowledges) ToHost({0xFE, answer});
      return;
    }
    case 0xB8:
      play_clock_ = 0;
      for (Track& t : tracks_) {
        t.base = 0;
        t.due = 0;
      }
      break;
    default:
      if (command >= 0xC2 && command <= 0xC8) {
        timebase_ = TimebaseOf(command);
      } else if (command >= 0xD0 && command <= 0xD7) {
        Acknowledge();
        data_state_ = DataState::kChannelMessage;
        data_command_ = command & 7;
        data_message_.clear();
        return;
      } else if (command == 0xDF) {
        Acknowledge();
        data_state_ = DataState::kSystemMessage;
        return;
      } else if (command >= 0xE0 && command <= 0xEF) {
        Acknowledge();
        data_state_ = command == 0xEC ? DataState::kTrackMask : DataState::kCommandParameter;
        data_command_ = command;
        return;
      }
      break;
  }
  Acknowledge();
}

void Mpu401::HandleStartStop(uint8_t command) {
  int midi = command & 3;
  int play = (command >> 2) & 3;
  int record = (command >> 4) & 3;
  Acknowledge();
  if (record == 1) StopRecording();
  if (play == 1) StopPlaying();
  if (midi == 1) ToMidiOut({0xFC});
  if (midi == 2) ToMidiOut({0xFA});
  if (midi == 3) ToMidiOut({0xFB});
  bool clock_was_running = ClockNeeded();
  // Recording without a MIDI start or continue is a standby that waits for
  // an outside start; this model has no outside clock, so it stays idle.
  if (record == 2 && (midi == 2 || midi == 3) && !recording_) {
    recording_ = true;
    record_counter_ = 0;
    measure_counter_ = 0;
    record_running_status_ = 0;
  }
  if (play == 2 || play == 3) StartPlaying();
  if (!clock_was_running && ClockNeeded()) {
    ++clock_generation_;
    clock_cv_.notify_all();
  }
}

void Mpu401::Reset() {
  recording_ = false;
  if (playing_) StopPlaying();
  bool had_bytes = !to_host_.empty();
  to_host_.clear();
  if (had_bytes) {
    if (options_.irq >= 0) pc::SetIrqLine(options_.irq, false);
    pc::Wake();
  }
  thru_ = true;
  exclusive_to_host_ = false;
  data_state_ = DataState::kIdle;
  data_message_.clear();
  std::memset(send_running_status_, 0, sizeof send_running_status_);
  in_exclusive_passed_ = false;
  held_.clear();
  tempo_ = 100;
  timebase_ = 120;
  beats_per_measure_ = 8;
  active_tracks_ = 0;
  play_clock_ = 0;
  answering_track_ = -1;
  request_queue_.clear();
  for (Track& t : tracks_) t = Track{};
}

// ---- Data bytes from the host --------------------------------------------

void Mpu401::HandleData(uint8_t value) {
  if (uart_) {
    ToMidiOut(&value, 1);
    return;
  }
  // While a track's request is open, its answer comes first.
  if (answering_track_ >= 0) {
    HandleTrackAnswer(value);
    return;
  }
  switch (data_state_) {
    case DataState::kIdle:
      return;  // a data byte nobody asked for
    case DataState::kTrackMask:
      active_tracks_ = value;
      data_state_ = DataState::kIdle;
      return;
    case DataState::kCommandParameter:
      if (data_command_ == 0xE0) tempo_ = std::clamp<int>(value, 8, 250);
      if (data_command_ == 0xE6) beats_per_measure_ = value == 0 ? 256 : value;
      data_state_ = DataState::kIdle;
      return;
    case DataState::kSystemMessage:
      // Streamed as written, so a long message needs no room of its own.
      ToMidiOut(&value, 1);
      if (value == 0xF7) data_state_ = DataState::kIdle;
      return;
    case DataState::kChannelMessage: {
      uint8_t& running = send_running_status_[data_command_];
      if (value >= 0xF0) {
        data_state_ = DataState::kIdle;  // not a channel message: dropped
        return;
      }
      if (value >= 0x80) {
        running = value;
        data_message_.assign(1, value);
        data_need_ = DataBytesOf(value);
        return;
      }
      if (data_message_.empty()) {
        if (running == 0) {
          data_state_ = DataState::kIdle;  // nothing to continue
          return;
        }
        data_message_.assign(1, running);
        data_need_ = DataBytesOf(running);
      }
      data_message_.push_back(value);
      if (--data_need_ == 0) {
        ToMidiOut(data_message_.data(), data_message_.size());
        data_message_.clear();
        data_state_ = DataState::kIdle;
      }
      return;
    }
  }
}

// ---- MIDI IN ---------------------------------------------------------------

void Mpu401::HandleMidiIn(uint8_t byte) {
  last_in_time_ = std::chrono::steady_clock::now();
  if (byte >= 0xF8) return;  // real-time messages are not passed on here
  if (in_exclusive_) {
    if (byte < 0x80) {
      if (in_exclusive_passed_) PutToHost(byte);
      return;
    }
    // 0xF7, or any status byte cutting the message short, ends it.
    if (in_exclusive_passed_) EndExclusiveToHost();
    in_exclusive_ = false;
    if (byte == 0xF7) return;
  }
  if (byte == 0xF0) {
    in_exclusive_ = true;
    in_exclusive_passed_ = exclusive_to_host_;
    in_status_ = 0;
    in_message_.clear();
    if (in_exclusive_passed_) {
      PutToHost(0xFF);
      PutToHost(0xF0);
      sender_cv_.notify_all();  // the sender thread watches for a stalled message
    }
    return;
  }
  if (byte >= 0xF0) {
    // System common: skip its data bytes; it cancels running status.
    in_status_ = 0;
    in_message_.clear();
    in_common_need_ = (byte == 0xF2) ? 2 : (byte == 0xF1 || byte == 0xF3) ? 1 : 0;
    return;
  }
  if (byte >= 0x80) {
    in_common_need_ = 0;
    in_status_ = byte;
    in_message_.assign(1, byte);
    in_need_ = DataBytesOf(byte);
    return;
  }
  if (in_common_need_ > 0) {
    --in_common_need_;
    return;
  }
  if (in_status_ == 0) return;  // a stray data byte
  if (in_message_.empty()) {
    in_message_.assign(1, in_status_);
    in_need_ = DataBytesOf(in_status_);
  }
  in_message_.push_back(byte);
  if (--in_need_ == 0) {
    HandleChannelMessage();
    in_message_.clear();
  }
}

void Mpu401::HandleChannelMessage() {
  if (thru_) ToMidiOut(in_message_.data(), in_message_.size());
  if (!recording_) return;
  ToHost(uint8_t(record_counter_));
  size_t first = 0;
  // The interface leaves out a status byte equal to the previous event's.
  if (in_message_[0] == record_running_status_) {
    first = 1;
  } else {
    record_running_status_ = in_message_[0];
  }
  for (size_t i = first; i < in_message_.size(); ++i) ToHost(in_message_[i]);
  record_counter_ = 0;
}

// ---- Recording -------------------------------------------------------------

void Mpu401::StopRecording() {
  if (!recording_) return;
  recording_ = false;
  // The data end: clocks since the last event, then the mark.
  ToHost({uint8_t(record_counter_), 0xFC});
}

// ---- Playback --------------------------------------------------------------

void Mpu401::StartPlaying() {
  playing_ = true;
  all_end_sent_ = false;
  answering_track_ = -1;
  request_queue_.clear();
  for (int k = 0; k < 8; ++k) {
    Track& t = tracks_[k];
    uint32_t base = t.base;
    t = Track{};
    t.base = base;
    if (active_tracks_ & (1 << k)) RequestTrack(k);
  }
  CheckAllEnd();
}

void Mpu401::StopPlaying() {
  playing_ = false;
  answering_track_ = -1;
  request_queue_.clear();
  for (Track& t : tracks_) {
    t.state = TrackState::kIdle;
    t.event.clear();
    t.need = 0;
  }
  // Notes that playback left sounding are switched off.
  for (int channel = 0; channel < 16; ++channel) {
    for (int note = 0; note < 128; ++note) {
      if (!sounding_[channel][note]) continue;
      sounding_[channel][note] = false;
      ToMidiOut({uint8_t(0x80 | channel), uint8_t(note), 0x40});
    }
  }
}

void Mpu401::RequestTrack(int track) {
  tracks_[track].state = TrackState::kWaiting;
  request_queue_.push_back(track);
  IssueNextRequest();
}

void Mpu401::IssueNextRequest() {
  // One request at a time, so every answer byte is known to belong to it.
  if (answering_track_ >= 0 || request_queue_.empty()) return;
  int k = request_queue_.front();
  request_queue_.pop_front();
  answering_track_ = k;
  Track& t = tracks_[k];
  t.state = TrackState::kAnswering;
  t.need = -1;
  t.event.clear();
  t.endMark = false;
  t.dropping = false;
  ToHost(uint8_t(0xF0 + k));
}

void Mpu401::HandleTrackAnswer(uint8_t value) {
  Track& t = tracks_[answering_track_];
  if (t.need == -1) {  // the timing byte
    if (value == 0xF8) {
      t.due = t.base + kOverflowClocks;  // 240 clocks with nothing to play
      FinishAnswer();
    } else if (value == 0xFC) {
      t.due = t.base;  // a bare data end: the track is over
      t.endMark = true;
      FinishAnswer();
    } else if (value > 0xEF) {
      // Not a timing byte: dropped, the answer is still awaited.
    } else {
      t.due = t.base + value;
      t.need = -2;
    }
    return;
  }
  if (t.need == -2) {  // the message's first byte, or a mark
    if (value == 0xF2 || value == 0xF3) {
      // System common messages have no place in track data; their data
      // bytes still follow and are dropped with them.
      t.event.clear();
      t.dropping = true;
      t.need = value == 0xF2 ? 2 : 1;
    } else if (value >= 0xF0) {
      // 0xF8 no operation, 0xF9 measure end, 0xFC data end; any other
      // system byte is taken as no operation.
      t.endMark = value == 0xFC;
      FinishAnswer();
    } else if (value >= 0x80) {
      t.runningStatus = value;
      t.event.assign(1, value);
      t.need = DataBytesOf(value);
    } else if (t.runningStatus == 0) {
      // A data byte with no status to continue: the host sends one more
      // byte with it, as for a note; both are dropped.
      t.event.clear();
      t.dropping = true;
      t.need = 1;
    } else {
      t.event.assign(1, t.runningStatus);
      t.event.push_back(value);
      t.need = DataBytesOf(t.runningStatus) - 1;
      if (t.need == 0) FinishAnswer();
    }
    return;
  }
  if (!t.dropping) t.event.push_back(value);
  if (--t.need == 0) FinishAnswer();
}

void Mpu401::FinishAnswer() {
  Track& t = tracks_[answering_track_];
  if (t.dropping) t.event.clear();
  t.dropping = false;
  t.need = 0;
  t.state = TrackState::kHolding;
  answering_track_ = -1;
  PlayDueEvents();
  IssueNextRequest();
}

void Mpu401::PlayDueEvents() {
  if (!playing_) return;
  for (int k = 0; k < 8; ++k) {
    Track& t = tracks_[k];
    if (t.state != TrackState::kHolding || t.due > play_clock_) continue;
    if (!t.event.empty()) {
      uint8_t status = t.event[0];
      int channel = status & 0x0F;
      if (t.event.size() == 3 && (status & 0xF0) == 0x90) {
        sounding_[channel][t.event[1] & 0x7F] = t.event[2] != 0;
      } else if (t.event.size() == 3 && (status & 0xF0) == 0x80) {
        sounding_[channel][t.event[1] & 0x7F] = false;
      } else if (t.event.size() == 3 && (status & 0xF0) == 0xB0 && t.event[1] == 0x7B) {
        std::memset(sounding_[channel], 0, sizeof sounding_[channel]);
      }
      ToMidiOut(t.event.data(), t.event.size());
      t.event.clear();
    }
    ++t.burst;
    t.base = t.due;
    if (t.endMark) {
      t.state = TrackState::kEnded;
    } else if (t.burst >= kEventsPerClock) {
      // The interface's processor takes only so many events in one clock;
      // the rest wait for the next, so a track of nothing but zero timings
      // cannot keep both sides busy without pause.
      t.state = TrackState::kDeferred;
    } else {
      RequestTrack(k);
    }
  }
  CheckAllEnd();
}

void Mpu401::CheckAllEnd() {
  if (!playing_ || all_end_sent_) return;
  for (int k = 0; k < 8; ++k) {
    if ((active_tracks_ & (1 << k)) && tracks_[k].state != TrackState::kEnded) return;
  }
  all_end_sent_ = true;
  ToHost(0xFC);
}

// ---- Threads ---------------------------------------------------------------

std::chrono::nanoseconds Mpu401::ClockPeriod() const {
  // tempo beats per minute, timebase clocks per beat
  return std::chrono::nanoseconds(60'000'000'000LL / (int64_t(tempo_) * timebase_ * Speed()));
}

void Mpu401::ClockTick() {
  if (recording_) {
    ++record_counter_;
    ++measure_counter_;
    if (record_counter_ >= kOverflowClocks) {
      ToHost(0xF8);
      record_counter_ = 0;
    }
    if (measure_counter_ >= uint32_t(timebase_) * uint32_t(beats_per_measure_)) {
      ToHost({uint8_t(record_counter_), 0xF9});
      record_counter_ = 0;
      measure_counter_ = 0;
    }
  }
  if (playing_) {
    ++play_clock_;
    for (int k = 0; k < 8; ++k) {
      Track& t = tracks_[k];
      t.burst = 0;
      if (t.state == TrackState::kDeferred) RequestTrack(k);
    }
    PlayDueEvents();
  }
}

void Mpu401::ClockLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!ClockNeeded()) {
      clock_cv_.wait(lock, [&] { return stopping_ || ClockNeeded(); });
      continue;
    }
    uint64_t generation = clock_generation_;
    auto interrupted = [&] { return stopping_ || !ClockNeeded() || generation != clock_generation_; };
    auto next = std::chrono::steady_clock::now() + ClockPeriod();
    while (!interrupted()) {
      if (std::chrono::steady_clock::now() < next) {
        if (clock_cv_.wait_until(lock, next, interrupted)) break;
      } else {
        // Behind time (a late wake-up, or a fast run): the tick comes at
        // once, without a wait that would only time out, but the others
        // get the lock in between.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        if (interrupted()) break;
      }
      ClockTick();
      // Ticks are counted from the start, so a late wake-up catches up
      // instead of stretching the time.
      next += ClockPeriod();
    }
  }
}

void Mpu401::SenderLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (stopping_ && (out_.empty() || std::chrono::steady_clock::now() >= stop_deadline_)) break;
    // A System Exclusive message whose bytes stop coming (the cable was
    // pulled, the peer went away) would keep the host's handler waiting for
    // its end forever: after a long silence it is ended as if cut short.
    if (in_exclusive_passed_) {
      auto deadline = last_in_time_ + kStalledExclusive;
      if (std::chrono::steady_clock::now() >= deadline) {
        EndExclusiveToHost();
        continue;
      }
      if (out_.empty()) {
        sender_cv_.wait_until(lock, deadline);
        continue;
      }
    }
    if (out_.empty()) {
      sender_cv_.wait(lock, [&] { return stopping_ || !out_.empty() || in_exclusive_passed_; });
      continue;
    }
    if (std::chrono::steady_clock::now() < next) {
      // The previous byte is still on the wire.
      sender_cv_.wait_until(lock, next);
      continue;
    }
    size_t before = out_.size();
    uint8_t byte = out_.front();
    out_.pop_front();
    if (before >= kOutBufferSize && out_.size() < kOutBufferSize) pc::Wake();  // ready again
    sending_ = true;
    lock.unlock();
    connection_->Send(&byte, 1);
    auto sent = std::chrono::steady_clock::now();
    lock.lock();
    sending_ = false;
    if (out_.empty()) flushed_cv_.notify_all();
    next = sent + kByteTime / Speed();
  }
}

// ---- Installation ----------------------------------------------------------

std::unique_ptr<Mpu401> InstallMpu401(const Mpu401Options& options,
                                      std::unique_ptr<MidiConnection> connection, std::string* error) {
  if (!options.ok()) {
    if (error) *error = options.error;
    return nullptr;
  }
  if (!options.present) return nullptr;
  if (options.irq < -1 || options.irq > 15) {
    if (error) *error = "MPU-401 interrupt line " + std::to_string(options.irq) + " does not exist";
    return nullptr;
  }
  auto mpu = std::make_unique<Mpu401>(options, std::move(connection));
  if (!mpu->Start(error)) return nullptr;
  return mpu;
}

}  // namespace dev
