// Cuts a MIDI byte stream into whole messages.
//
// The system's MIDI services carry messages, not bytes, while the interface
// hands us its output a byte at a time. This gathers the bytes into complete
// messages: running status is written out in full, real-time bytes (0xF8 and
// up) come out at once as messages of their own even in the middle of
// another message, and a System Exclusive message is gathered up to its
// 0xF7. Data bytes without a status, a stray 0xF7, undefined status bytes
// and a System Exclusive message cut short by another status byte are
// dropped, as a receiving instrument would ignore them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dev {

class MidiMessageAssembler {
 public:
  using Sink = std::function<void(const uint8_t* bytes, size_t count)>;
  // Longest System Exclusive message kept; a longer one is dropped whole.
  static constexpr size_t kMaxSysEx = 65536;

  void Feed(const uint8_t* bytes, size_t count, const Sink& sink);
  void Reset();

 private:
  std::vector<uint8_t> message_;
  uint8_t running_ = 0;  // channel status for running status, 0 when none
  size_t needed_ = 0;    // data bytes still missing from message_
  bool sysex_ = false;
  bool overflow_ = false;  // the current System Exclusive message is too long
};

}  // namespace dev
