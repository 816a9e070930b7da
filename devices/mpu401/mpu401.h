// A model of the MIDI processing unit that the program drives: an
// intelligent MIDI interface on the virtual PC bus, with its MIDI IN and
// MIDI OUT reached through a dev::MidiConnection.
//
// Ports (base 0x330 unless told otherwise):
//   base      read: the next byte for the host; write: a data byte
//   base + 1  read: status; write: a command
// Status: bit 6 (0x40) set while the interface cannot take a byte (its MIDI
// OUT buffer is full), bit 7 (0x80) set while there is nothing to read. Bits
// 0 to 5 float on the real part; here they read 0.
//
// While bytes for the host are waiting, the interrupt line is raised (IRQ 2
// unless told otherwise); it is lowered once the host has read them all.
// Every change of status also calls pc::Wake(), so sleeping waits notice.
//
// Behaviour modelled, in intelligent mode after a reset:
//   0xFF reset (answered by 0xFE); every other command is acknowledged with
//   0xFE; requests 0xAB (record counter), 0xAC (version), 0xAD (revision) and
//   0xAF (tempo) are followed by one data byte; MIDI thru 0x88/0x89 (on
//   after reset); exclusive to host 0x96/0x97 (off after reset); want to send
//   data 0xD0-0xD7 and want to send system message 0xDF; start/stop commands
//   0x00-0x2F for recording, playing and MIDI start/stop; active tracks 0xEC;
//   clear play counters 0xB8; tempo 0xE0, timebase 0xC2-0xC8, beats per
//   measure 0xE6. Other commands are acknowledged and otherwise ignored (the
//   data byte of any 0xE0-0xEF command is consumed).
//   0x3F enters UART mode: raw MIDI both ways, only 0xFF understood, which
//   leaves the mode without an acknowledge.
//
// Recording (0x22 and friends): the clock runs at tempo x timebase / 60
// clocks per second (200 after a reset). Each channel message arriving at
// MIDI IN reaches the host as a timing byte (clocks since the previous event)
// and the message, its status byte left out when it repeats the previous
// event's; 0xF8 after 240 clocks without an event; a timing byte and 0xF9 at
// the end of every measure (8 beats of timebase clocks after a reset); after
// the stop, a timing byte and the data end 0xFC.
//
// Playback (0x0A and friends): each active track asks for its next event
// with 0xF0 + track, one request open at a time. The host answers with a
// timing byte (0xF8 alone: 240 clocks of nothing) and a channel message
// (running status allowed) or a mark 0xF8 (nothing), 0xF9 (measure end) or
// 0xFC (data end). Each message goes to MIDI OUT when its time comes, then
// the track asks again; once every active track has reached its data end the
// host gets 0xFC (all end). Stopping playback switches off the notes it left
// sounding.
//
// A System Exclusive message passed to the host is never interrupted: what
// else arises for the host meanwhile (the acknowledge of a command, a
// request, a recorded event) is held back and follows the message's 0xF7.
//
// MIDI OUT is paced as the wire is: one byte per 320 microseconds at most.
// Messages go out with their status byte every time.
//
// Threads: the connection's input thread, a MIDI OUT sender and a clock that
// runs while recording or playing. Port methods may be called from any
// thread. Stop() (or destruction) joins the threads, gives the ports back and
// lowers the interrupt line; destroy the model only once nobody is using its
// ports any more (after the driver has shut down).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/midi/connection.h"
#include "pc/bus.h"

namespace dev {

// How the interface is put on the bus; chosen by the POLYKEEP_MPU
// environment variable for trying the driver's failure paths.
struct Mpu401Options {
  bool present = true;       // false: nothing answers at the ports (reads 0xFF)
  bool acknowledges = true;  // false: ready, but never sends an acknowledge
  int irq = 2;               // bus interrupt line 2-7; -1: not connected
  uint16_t base = 0x330;
  // How many times faster than real time its clock and its MIDI OUT run
  // (1 for a real run); fuzzing plays sequences at 100 or more.
  int speed = 1;
  std::string error;         // set when the value could not be understood

  bool ok() const { return error.empty(); }
};

// Reads a POLYKEEP_MPU value: null or empty gives the defaults (present,
// IRQ 2). Understood, separated by commas: "absent", "noack", "irq=N" with N
// 2 to 7, "irq=none". Anything else leaves a one-line reason in `error`.
Mpu401Options FromEnvironment(const char* value);

class Mpu401 : public pc::PortDevice {
 public:
  static constexpr size_t kOutBufferSize = 32;       // MIDI OUT bytes it holds
  static constexpr size_t kHostBufferSize = 65536;   // bytes waiting for the host
  static constexpr auto kByteTime = std::chrono::microseconds(320);
  // Silence after which an unfinished System Exclusive message to the host
  // is ended (far longer than any gap inside a message on a live cable).
  static constexpr auto kStalledExclusive = std::chrono::milliseconds(1000);
  static constexpr uint8_t kVersion = 0x15;
  static constexpr uint8_t kRevision = 0x01;

  Mpu401(const Mpu401Options& options, std::unique_ptr<MidiConnection> connection);
  ~Mpu401() override;
  Mpu401(const Mpu401&) = delete;
  Mpu401& operator=(const Mpu401&) = delete;

  // Opens the connection, starts the threads and claims the ports. False with
  // a reason when the connection cannot be opened (nothing is claimed then).
  bool Start(std::string* error);
  // Idempotent; see the header comment.
  void Stop();
  // Waits until every byte written for MIDI OUT has been handed to the
  // connection, for at most `limit`; false when some are still waiting. For
  // the program's exit: what it sent last (a note-off) must not be lost.
  bool FlushMidiOut(std::chrono::milliseconds limit);

  uint8_t ReadPort(uint16_t port) override;
  void WritePort(uint16_t port, uint8_t value) override;

  MidiConnection* connection() const { return connection_.get(); }
  const Mpu401Options& options() const { return options_; }

 private:
  enum class DataState { kIdle, kTrackMask, kChannelMessage, kSystemMessage, kCommandParameter };
  // A track asks for its next event (kWaiting until the request goes out,
  // kAnswering while the host answers), holds it until its time, plays it,
  // and asks again, until its data end.
  // kDeferred: too many events in one clock; it asks again at the next.
  enum class TrackState { kIdle, kWaiting, kAnswering, kHolding, kDeferred, kEnded };

  struct Track {
    TrackState state = TrackState::kIdle;
    uint32_t base = 0;            // play clock of the track's previous event
    uint32_t due = 0;             // play clock of the held event
    uint8_t runningStatus = 0;
    std::vector<uint8_t> event;   // held message (empty: a mark or nothing)
    bool endMark = false;         // the held event is the data end
    int need = 0;                 // answer bytes still expected
    int burst = 0;                // events played in this clock
    bool dropping = false;        // the answer is being read but not kept
  };

  // All below with mutex_ held.
  void HandleCommand(uint8_t command);
  void HandleData(uint8_t value);
  void HandleTrackAnswer(uint8_t value);
  void HandleStartStop(uint8_t command);
  void HandleMidiIn(uint8_t byte);
  void HandleChannelMessage();
  void ToHost(uint8_t byte);
  void ToHost(std::initializer_list<uint8_t> bytes);
  void PutToHost(uint8_t byte);  // straight to the host, never held
  void EndExclusiveToHost();     // 0xF7, then what was held back meanwhile
  void ToMidiOut(const uint8_t* bytes, size_t count);
  void ToMidiOut(std::initializer_list<uint8_t> bytes) { ToMidiOut(bytes.begin(), bytes.size()); }
  void Acknowledge();
  void Reset();
  void StopRecording();
  void StopPlaying();
  void StartPlaying();
  void RequestTrack(int track);
  void IssueNextRequest();
  void FinishAnswer();
  void PlayDueEvents();
  void CheckAllEnd();
  void ClockTick();
  bool OutFull() const { return out_.size() >= kOutBufferSize; }
  int Speed() const { return options_.speed > 1 ? options_.speed : 1; }
  bool ClockNeeded() const { return recording_ || playing_; }
  std::chrono::nanoseconds ClockPeriod() const;
  uint8_t StatusByte() const;

  void SenderLoop();
  void ClockLoop();

  const Mpu401Options options_;
  std::unique_ptr<MidiConnection> connection_;
  pc::PortClaim claim_;

  mutable std::mutex mutex_;
  std::condition_variable sender_cv_;
  std::condition_variable clock_cv_;
  std::condition_variable flushed_cv_;  // MIDI OUT emptied (FlushMidiOut)
  bool sending_ = false;                // the sender is handing a byte over
  std::thread sender_;
  std::thread clock_;
  bool started_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_{};

  std::deque<uint8_t> to_host_;
  std::deque<uint8_t> held_;  // for the host, after the exclusive message it passes
  std::deque<uint8_t> out_;
  uint8_t last_read_ = 0xFF;

  bool uart_ = false;
  bool thru_ = true;
  bool exclusive_to_host_ = false;

  // Data bytes written by the host outside a track answer.
  DataState data_state_ = DataState::kIdle;
  uint8_t data_command_ = 0;
  std::vector<uint8_t> data_message_;
  int data_need_ = 0;
  uint8_t send_running_status_[8] = {};

  // MIDI IN parser.
  uint8_t in_status_ = 0;
  std::vector<uint8_t> in_message_;
  int in_need_ = 0;
  int in_common_need_ = 0;
  bool in_exclusive_ = false;
  bool in_exclusive_passed_ = false;
  std::chrono::steady_clock::time_point last_in_time_{};  // last byte at MIDI IN

  // Timing.
  int tempo_ = 100;
  int timebase_ = 120;
  int beats_per_measure_ = 8;
  uint64_t clock_generation_ = 0;  // changes when the clock is started anew

  // Recording.
  bool recording_ = false;
  uint32_t record_counter_ = 0;     // clocks since the last recorded event
  uint32_t measure_counter_ = 0;    // clocks into the current measure
  uint8_t record_running_status_ = 0;

  // Playback.
  bool playing_ = false;
  bool all_end_sent_ = false;
  uint8_t active_tracks_ = 0;
  uint32_t play_clock_ = 0;
  Track tracks_[8];
  int answering_track_ = -1;        // the track whose request is being answered
  std::deque<int> request_queue_;   // tracks waiting to ask for data
  bool sounding_[16][128] = {};
};

// Puts the interface on the bus as `options` says. Returns nullptr when the
// options say it is absent, or when it cannot be started (reason in *error).
std::unique_ptr<Mpu401> InstallMpu401(const Mpu401Options& options,
                                      std::unique_ptr<MidiConnection> connection,
                                      std::string* error = nullptr);

}  // namespace dev
