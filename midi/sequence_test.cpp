// Recording what arrives at MIDI IN into a sequence file and playing files
// back out of MIDI OUT, through the driver and the emulated interface.
#include "midi/sequence.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "midi/test_machine.h"

namespace midi {

namespace {

using testing_machine::ChannelMessages;
using testing_machine::MachineTest;
using testing_machine::Watchdog;
using Messages = std::vector<std::vector<uint8_t>>;

std::vector<std::string> g_messages;
std::vector<uint8_t> g_playDuringRecording;  // put on MIDI IN once recording runs
dev::MemoryConnection* g_cable = nullptr;
void (*g_whilePlaying)() = nullptr;  // called once playback has started

void RecordMessage(const char* text) {
  g_messages.emplace_back(text);
  if (std::string(text) == "Playing Sequence" && g_whilePlaying) g_whilePlaying();
  if (std::string(text) == "Start recording") {
    if (!g_playDuringRecording.empty()) g_cable->Inject(g_playDuringRecording);
    pc::FeedKeys("r");  // and stop at once
  }
}

class SequenceTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    g_messages.clear();
    g_playDuringRecording.clear();
    g_whilePlaying = nullptr;
    g_cable = cable_;
    JunoDisplay display;
    display.showMessage = RecordMessage;
    SetJunoDisplay(display);
    char dir[] = "/tmp/polykeep_seq_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/DadoZado.seq";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
    MachineTest::TearDown();
  }

  void WriteFile(const std::vector<uint8_t>& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> ReadFile() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Plays the file; fails the test if it had to be stopped by a key.
  int PlayToItsEnd() {
    Watchdog watchdog;
    int result = PlaySequence(path_.c_str());
    EXPECT_FALSE(watchdog.Disarm()) << "playback did not end by itself";
    return result;
  }

  // Note messages that came out of MIDI OUT, once `count` of them are there.
  Messages NotesSent(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + testing_machine::kPatience;
    for (;;) {
      Messages notes;
      for (auto& m : ChannelMessages(cable_->Sent())) {
        if ((m[0] & 0xE0) == 0x80) notes.push_back(m);
      }
      if (notes.size() >= count || std::chrono::steady_clock::now() > deadline) return notes;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string dir_;
  std::string path_;
};

// A sequence of note pairs in the interface's recording format, closed by
// the data end event when `closed`.
std::vector<uint8_t> NoteFile(int pairs, bool closed, Messages* notes) {
  std::vector<uint8_t> file;
  for (int i = 0; i < pairs; ++i) {
    uint8_t note = static_cast<uint8_t>(36 + i % 60);
    file.insert(file.end(), {0x00, 0x90, note, 0x50, 0x01, 0x80, note, 0x40});
    notes->push_back({0x90, note, 0x50});
    notes->push_back({0x80, note, 0x40});
  }
  if (closed) file.insert(file.end(), {0x00, 0xFC});
  return file;
}

// The channel messages of a recorded file, with the marks it may hold.
Messages RecordedMessages(const std::vector<uint8_t>& file) {
  Messages out;
  uint8_t status = 0;
  size_t i = 0;
  while (i < file.size()) {
    uint8_t timing = file[i++];
    if (timing == 0xF8) continue;
    if (i >= file.size()) break;
    uint8_t b = file[i];
    if (b == 0xF9 || b == 0xFC) {
      ++i;
      continue;
    }
    std::vector<uint8_t> m;
    if (b & 0x80) {
      status = b;
      ++i;
    }
    m.push_back(status);
    size_t length = (status & 0xE0) == 0xC0 ? 1 : 2;
    for (size_t k = 0; k < length && i < file.size(); ++k) m.push_back(file[i++]);
    out.push_back(m);
  }
  return out;
}

TEST_F(SequenceTest, RecordingHoldsWhatWasPlayedAndEndsWithDataEnd) {
  g_playDuringRecording = {0x90, 0x3C, 0x64, 0x3E, 0x64, 0x80, 0x3C, 0x40, 0xC0, 0x05};
  Watchdog watchdog;
  EXPECT_EQ(RecordSequence(path_.c_str()), 1);
  EXPECT_FALSE(watchdog.Disarm());
  EXPECT_FALSE(pc::KeyWaiting());  // the stopping key was taken
  auto file = ReadFile();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), 0xFC);
  EXPECT_EQ(RecordedMessages(file),
            (Messages{{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}, {0x80, 0x3C, 0x40}, {0xC0, 0x05}}));
  EXPECT_EQ(g_messages, (std::vector<std::string>{"Start recording", "Recording stopped"}));
}

// A take is only the interface's clocks until something is played: such a
// take replaced a sequence of many notes with two bytes. It is dropped, and
// the sequence before it (or none) stays.
TEST_F(SequenceTest, ATakeWithoutEventsKeepsTheSequenceBefore) {
  struct Case {
    const char* what;
    bool sequenceBefore;
    std::vector<uint8_t> played;
  };
  const Case cases[] = {
      {"nothing played, a sequence before", true, {}},
      {"nothing played, no sequence before", false, {}},
      {"only clock, song position and active sensing", true, {0xF8, 0xF2, 0x01, 0x02, 0xFE, 0xF8}},
      {"a data byte without a status", true, {0x3C, 0x40}},
  };
  const std::vector<uint8_t> before = {0x00, 0x90, 0x3C, 0x64, 0x10, 0x80, 0x3C, 0x40, 0x00, 0xFC};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_messages.clear();
    std::remove(path_.c_str());
    if (c.sequenceBefore) WriteFile(before);
    g_playDuringRecording = c.played;
    EXPECT_EQ(RecordSequence(path_.c_str()), 0);
    if (c.sequenceBefore) {
      EXPECT_EQ(ReadFile(), before);
    } else {
      EXPECT_NE(access(path_.c_str(), F_OK), 0);
    }
    EXPECT_NE(access((path_ + ".new").c_str(), F_OK), 0);  // nothing is left of the take
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Start recording", "Nothing recorded; the sequence is kept"}));
    EXPECT_FALSE(pc::KeyWaiting());  // the stopping key was taken
  }
}

TEST_F(SequenceTest, RecordingReplacesTheOldFile) {
  WriteFile(std::vector<uint8_t>(2000, 0x42));
  g_playDuringRecording = {0xC0, 0x05};
  EXPECT_EQ(RecordSequence(path_.c_str()), 1);
  auto file = ReadFile();
  EXPECT_LT(file.size(), 2000u);
  EXPECT_EQ(file.back(), 0xFC);
  EXPECT_EQ(RecordedMessages(file), (Messages{{0xC0, 0x05}}));
}

// A recording that cannot be written (here the disk is full: the file it
// goes to is the full device) keeps the sequence recorded before.
TEST_F(SequenceTest, ARecordingThatCannotBeSavedKeepsTheOneBefore) {
  std::vector<uint8_t> before(2000, 0x42);
  WriteFile(before);
  std::string written = path_ + ".new";
  ASSERT_EQ(symlink("/dev/full", written.c_str()), 0);
  g_playDuringRecording = {0x90, 0x3C, 0x64};
  EXPECT_EQ(RecordSequence(path_.c_str()), 0);
  EXPECT_EQ(ReadFile(), before);
  EXPECT_EQ(g_messages.back(), "ERROR: the recording could not be saved; the sequence before it is kept");
  EXPECT_NE(access(written.c_str(), F_OK), 0);  // nothing is left of the take
  unlink(written.c_str());
}

TEST_F(SequenceTest, ARecordingPlaysBackTheSameNotes) {
  g_playDuringRecording = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x40, 0x90, 0x40, 0x64, 0x80, 0x40, 0x40};
  SetThru(0);  // MIDI OUT carries only what is played back
  ASSERT_EQ(RecordSequence(path_.c_str()), 1);
  EXPECT_TRUE(ChannelMessages(cable_->Sent()).empty());  // MIDI start and stop only
  PlayToItsEnd();
  EXPECT_EQ(NotesSent(4),
            (Messages{{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x40}, {0x90, 0x40, 0x64}, {0x80, 0x40, 0x40}}));
  EXPECT_EQ(g_messages.back(), "Sequence Stopped");
}

TEST_F(SequenceTest, PlaybackSendsTheFilesNotesInOrder) {
  struct Case {
    const char* what;
    int pairs;
  } cases[] = {{"fits the track buffer", 10}, {"fed through the refill", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cable_->ClearSent();
    g_messages.clear();
    Messages notes;
    WriteFile(NoteFile(c.pairs, true, &notes));
    EXPECT_EQ(PlayToItsEnd(), 1);
    EXPECT_EQ(NotesSent(notes.size()), notes);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Playing Sequence", "Sequence Stopped"}));
  }
}

TEST_F(SequenceTest, AKeyStopsPlayback) {
  // A long note held far beyond the test's patience: only the key ends it.
  std::vector<uint8_t> file = {0x00, 0x90, 0x3C, 0x40};
  for (int i = 0; i < 4000; ++i) file.push_back(0xF8);
  file.insert(file.end(), {0x00, 0x80, 0x3C, 0x40, 0x00, 0xFC});
  WriteFile(file);
  pc::FeedKeys("p");
  PlaySequence(path_.c_str());
  EXPECT_FALSE(pc::KeyWaiting());  // taken, not left for the commands
  EXPECT_EQ(g_messages.back(), "Sequence Stopped");
}

// What the exit hooks do when a signal ends the run during playback: the
// note playback left on is switched off, with playback still running.
bool g_offBeforeTheKey = false;

bool SentWithin(const std::vector<uint8_t>& message) {
  auto deadline = std::chrono::steady_clock::now() + testing_machine::kPatience;
  for (;;) {
    auto sent = ChannelMessages(g_cable->Sent());
    if (std::find(sent.begin(), sent.end(), message) != sent.end()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(SequenceTest, SilencingDuringPlaybackSendsTheHeldNotesNoteOff) {
  std::vector<uint8_t> file = {0x00, 0x92, 0x45, 0x50};
  for (int i = 0; i < 4000; ++i) file.push_back(0xF8);
  file.insert(file.end(), {0x00, 0x82, 0x45, 0x40, 0x00, 0xFC});
  WriteFile(file);
  SetThru(0);
  g_offBeforeTheKey = false;
  g_whilePlaying = [] {
    ASSERT_TRUE(SentWithin({0x92, 0x45, 0x50}));
    StopSoundingNotes();
    g_offBeforeTheKey = SentWithin({0x82, 0x45, 0x40});
    pc::FeedKeys("p");  // the exit would end the run here; the test ends playback
  };
  PlaySequence(path_.c_str());
  EXPECT_TRUE(g_offBeforeTheKey);
}

bool Silencing(const std::vector<uint8_t>& m) {
  return (m[0] & 0xF0) == 0x80 || ((m[0] & 0xF0) == 0x90 && m[2] == 0);
}

TEST_F(SequenceTest, FilesWithoutDataEndStopByThemselvesWithoutStaleBytes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    Messages played;
  } cases[] = {
      {"empty", {}, {}},
      {"complete events, no end",
       {0x00, 0x90, 0x10, 0x40, 0x02, 0x80, 0x10, 0x40},
       {{0x90, 0x10, 0x40}, {0x80, 0x10, 0x40}}},
      {"cut inside a message", {0x00, 0x90, 0x10}, {{0x90, 0x10, 0x00}}},
      {"cut after a timing byte", {0x00, 0x90, 0x10, 0x40, 0x05}, {{0x90, 0x10, 0x40}}},
      {"cut under running status",
       {0x00, 0x90, 0x10, 0x40, 0x01, 0x11},
       {{0x90, 0x10, 0x40}, {0x90, 0x11, 0x00}}},
  };
  SetThru(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What an earlier use left in the track buffer: notes that must never
    // be heard.
    uint8_t* track = MpuTrackBuffer(0);
    ASSERT_NE(track, nullptr);
    for (int i = 0; i < 512; i += 4) {
      const uint8_t stale[4] = {0x00, 0x90, 0x5A, 0x50};
      std::memcpy(track + i, stale, 4);
    }
    cable_->ClearSent();
    WriteFile(c.file);
    EXPECT_EQ(PlayToItsEnd(), 1);
    // Playback is over; everything it sent is out once a marker note is.
    sessionState.noteSounding = 1;
    ToggleNote();  // note-off 60 on channel 1
    const std::vector<uint8_t> marker = {0x80, 60, 0x40};
    Messages notes;
    auto deadline = std::chrono::steady_clock::now() + testing_machine::kPatience;
    for (;;) {
      notes.clear();
      for (auto& m : ChannelMessages(cable_->Sent())) {
        if ((m[0] & 0xE0) == 0x80) notes.push_back(m);
      }
      auto end = std::find(notes.begin(), notes.end(), marker);
      if (end != notes.end()) {
        notes.erase(end, notes.end());
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the marker never came out";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(notes.size(), c.played.size());
    EXPECT_EQ(Messages(notes.begin(), notes.begin() + c.played.size()), c.played);
    // Beyond that, at most the interface silencing what still sounds.
    Messages unexpected;
    for (size_t i = c.played.size(); i < notes.size(); ++i) {
      if (!Silencing(notes[i]) || notes[i][1] == 0x5A) unexpected.push_back(notes[i]);
    }
    EXPECT_EQ(unexpected, Messages{});
  }
}

TEST_F(SequenceTest, AByteAboveTheTimingRangeWhereATimingBelongsIsPlayedAsTimingZero) {
  // A damaged file: where the second event's timing byte belongs stands a
  // byte that is no timing. The interface skips such a byte, so handed on as
  // it is it would put the interface out of step with the driver and
  // playback would never end by itself.
  SetThru(0);
  for (uint8_t stray : {0xF9, 0xF0, 0xFD, 0xFF}) {
    SCOPED_TRACE(int(stray));
    cable_->ClearSent();
    WriteFile({0x00, 0x90, 0x3C, 0x64, stray, 0x3E, 0x64, 0x04, 0x80, 0x3C, 0x40, 0x00, 0x3E, 0x40,
               0x00, 0xFC});
    EXPECT_EQ(PlayToItsEnd(), 1);
    EXPECT_EQ(NotesSent(4),
              (Messages{{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}, {0x80, 0x3C, 0x40}, {0x80, 0x3E, 0x40}}));
  }
}

TEST_F(SequenceTest, APlaybackStartsWithoutTheRunningStatusOfTheOneBefore) {
  // The first file leaves a program change as the running status, after
  // which a data byte has no data bytes of its own; the second starts with a
  // data byte where an event's first byte belongs, which without a running
  // status comes with one more byte.
  SetThru(0);
  WriteFile({0x00, 0xC0, 0x05, 0x00, 0xFC});
  EXPECT_EQ(PlayToItsEnd(), 1);
  cable_->ClearSent();
  WriteFile({0x00, 0x3C, 0x64, 0x00, 0x90, 0x3C, 0x64, 0x10, 0x80, 0x3C, 0x40, 0x00, 0xFC});
  EXPECT_EQ(PlayToItsEnd(), 1);
  EXPECT_EQ(NotesSent(2), (Messages{{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x40}}));
}

TEST_F(SequenceTest, MissingOrUnwritableFileIsReported) {
  std::string missing = dir_ + "/none.seq";
  EXPECT_EQ(PlaySequence(missing.c_str()), 0);
  std::string unwritable = dir_ + "/no/such/dir.seq";
  EXPECT_EQ(RecordSequence(unwritable.c_str()), 0);
  EXPECT_EQ(g_messages, (std::vector<std::string>{"There is no sequence to play back",
                                                  "ERROR: the sequencer file can't be opened!"}));
  EXPECT_TRUE(ChannelMessages(cable_->Sent()).empty());  // MIDI start and stop only
}

}  // namespace

}  // namespace midi
