// Reading the receive queue back as records, for the driver's tests.
#pragma once

#include <cstdint>
#include <vector>

namespace midi {

namespace mpu_test {

inline int DataBytesOf(uint8_t status) { return (status >= 0xC0 && status <= 0xDF) ? 1 : 2; }

// Splits what the driver stored in intelligent mode, with fill count p, into
// records: timed events and marks, timing overflows, System Exclusive
// messages. Bytes may be fed in any pieces; an incomplete record waits.
class RecordReader {
 public:
  explicit RecordReader(int p) : p_(p) {}

  void Feed(const std::vector<uint8_t>& bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    for (;;) {
      size_t length = Length(at);
      if (length == 0 || at + length > pending_.size()) break;
      std::vector<uint8_t> r(pending_.begin() + long(at), pending_.begin() + long(at + length));
      Classify(r);
      records_.push_back(r);
      at += length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(at));
  }

  const std::vector<std::vector<uint8_t>>& Records() const { return records_; }
  // Timed channel-message records, as stored.
  const std::vector<std::vector<uint8_t>>& EventRecords() const { return events_; }
  // The channel messages of those records, status written out, unfilled.
  const std::vector<std::vector<uint8_t>>& Messages() const { return messages_; }
  const std::vector<std::vector<uint8_t>>& Exclusive() const { return exclusive_; }
  int Overflows() const { return overflows_; }
  // Data end marks (the interface's last record after a stop).
  int DataEnds() const { return dataEnds_; }
  uint32_t Clocks() const { return clocks_; }
  size_t Pending() const { return pending_.size(); }

 private:
  // Length of the record at `at`; 0 when it cannot be told yet.
  size_t Length(size_t at) {
    if (at >= pending_.size()) return 0;
    uint8_t b = pending_[at];
    if (b == 0xF0) {
      for (size_t i = at + 1; i < pending_.size(); ++i) {
        if (pending_[i] == 0xF7) return i - at + 1;
      }
      return 0;
    }
    if (b == 0xF8) return p_ ? size_t(p_ + 2) : 1;
    if (b >= 0xF0) return p_ ? size_t(p_ + 1) : 1;  // real-time records
    if (p_) return size_t(p_ + 2);
    if (at + 1 >= pending_.size()) return 0;
    uint8_t c = pending_[at + 1];
    if (c >= 0xF0) return 2;
    if (c >= 0x80) {
      parseRunning_ = c;
      return size_t(2 + DataBytesOf(c));
    }
    return size_t(1 + DataBytesOf(parseRunning_));
  }

  void Classify(const std::vector<uint8_t>& r) {
    uint8_t b = r[0];
    if (b == 0xF0) {
      exclusive_.push_back(r);
      return;
    }
    if (b == 0xF8) {
      ++overflows_;
      clocks_ += 240;
      return;
    }
    if (b >= 0xF0) return;
    clocks_ += b;
    uint8_t c = r[1];
    if (c >= 0xF0) {  // a mark
      if (c == 0xFC) ++dataEnds_;
      return;
    }
    std::vector<uint8_t> m;
    if (c >= 0x80) {
      running_ = c;
      m.assign(r.begin() + 1, r.begin() + 2 + DataBytesOf(c));
    } else {
      m.push_back(running_);
      m.insert(m.end(), r.begin() + 1, r.end());
    }
    events_.push_back(r);
    messages_.push_back(m);
  }

  int p_;
  std::vector<uint8_t> pending_;
  uint8_t parseRunning_ = 0;
  uint8_t running_ = 0;
  std::vector<std::vector<uint8_t>> records_;
  std::vector<std::vector<uint8_t>> events_;
  std::vector<std::vector<uint8_t>> messages_;
  std::vector<std::vector<uint8_t>> exclusive_;
  int overflows_ = 0;
  int dataEnds_ = 0;
  uint32_t clocks_ = 0;
};

// The channel messages in a MIDI byte stream, running status written out;
// real-time and system bytes are left out.
inline std::vector<std::vector<uint8_t>> ChannelMessages(const std::vector<uint8_t>& wire) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> current;
  uint8_t running = 0;
  int need = 0;
  for (uint8_t b : wire) {
    if (b >= 0xF8) continue;
    if (b >= 0xF0) {
      running = 0;
      need = 0;
      continue;
    }
    if (b >= 0x80) {
      running = b;
      current.assign(1, b);
      need = DataBytesOf(b);
      continue;
    }
    if (running == 0) continue;
    if (need == 0) {
      current.assign(1, running);
      need = DataBytesOf(running);
    }
    current.push_back(b);
    if (--need == 0) out.push_back(current);
  }
  return out;
}

}  // namespace mpu_test

}  // namespace midi
