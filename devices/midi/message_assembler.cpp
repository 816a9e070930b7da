#include "devices/midi/message_assembler.h"

namespace dev {
namespace {

// Data bytes that follow a status byte; -1 for status bytes that start no
// message of their own (0xF0 and 0xF7 are handled apart).
int DataLength(uint8_t status) {
  if (status < 0xF0) {
    uint8_t kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
  }
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    case 0xF6:
      return 0;
    default:
      return -1;  // 0xF4, 0xF5 undefined
  }
}

}  // namespace

void MidiMessageAssembler::Reset() {
  message_.clear();
  running_ = 0;
  needed_ = 0;
  sysex_ = false;
  overflow_ = false;
}

void MidiMessageAssembler::Feed(const uint8_t* bytes, size_t count, const Sink& sink) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    if (b >= 0xF8) {
      if (b != 0xF9 && b != 0xFD) sink(&b, 1);
      continue;
    }
    if (b == 0xF7) {
      if (sysex_ && !overflow_) {
        message_.push_back(b);
        sink(message_.data(), message_.size());
      }
      sysex_ = false;
      overflow_ = false;
      message_.clear();
      needed_ = 0;
      continue;
    }
    if (b & 0x80) {
      sysex_ = false;
      overflow_ = false;
      message_.clear();
      needed_ = 0;
      if (b == 0xF0) {
        sysex_ = true;
        running_ = 0;
        message_.push_back(b);
        continue;
      }
      int length = DataLength(b);
      if (b >= 0xF0) running_ = 0;  // system common messages cancel running status
      if (length < 0) continue;
      if (b < 0xF0) running_ = b;
      if (length == 0) {
        sink(&b, 1);
        continue;
      }
      message_.push_back(b);
      needed_ = static_cast<size_t>(length);
      continue;
    }
    // A data byte.
    if (sysex_) {
      if (overflow_) continue;
      if (message_.size() >= kMaxSysEx) {
        overflow_ = true;
        message_.clear();
        continue;
      }
      message_.push_back(b);
      continue;
    }
    if (needed_ == 0) {
      if (running_ == 0) continue;  // no status to belong to
      message_.assign(1, running_);
      needed_ = static_cast<size_t>(DataLength(running_));
    }
    message_.push_back(b);
    if (--needed_ == 0) {
      sink(message_.data(), message_.size());
      message_.clear();
    }
  }
}

}  // namespace dev
