// A MIDI cable pair: what the interface's MIDI OUT sends and what arrives at
// its MIDI IN.
//
// The bytes are the raw bytes on the wire, in order, nothing added. A
// connection may be a socket to a peer, a raw MIDI device, an operating
// system MIDI port, an in-memory pair for tests, or nothing at all.
//
// Errors: Open() reports a connection that cannot be made through its error
// text. A connection lost later behaves as a pulled cable: Send() drops the
// bytes, nothing more arrives, and no call blocks or throws.
//
// Thread safety: Send() may be called from any thread. The input handler is
// called on the connection's own thread, one call at a time, in wire order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dev {

class MidiConnection {
 public:
  using InputHandler = std::function<void(const uint8_t* bytes, size_t count)>;
  virtual ~MidiConnection() = default;

  // Where bytes arriving at MIDI IN go. Set before Open().
  void SetInputHandler(InputHandler handler) { input_ = std::move(handler); }
  // Makes the connection and starts delivering input. False with a one-line
  // reason in *error when it cannot be made.
  virtual bool Open(std::string* error) = 0;
  // Bytes out of MIDI OUT.
  virtual void Send(const uint8_t* bytes, size_t count) = 0;
  // Stops input delivery and lets go of the connection. Idempotent.
  virtual void Close() = 0;
  // What the connection is, for messages ("unix:/tmp/juno.sock").
  virtual std::string Describe() const = 0;

 protected:
  void Deliver(const uint8_t* bytes, size_t count) {
    if (input_) input_(bytes, count);
  }

 private:
  InputHandler input_;
};

// Nothing plugged in: what is sent is lost, nothing arrives.
class NoConnection : public MidiConnection {
 public:
  bool Open(std::string*) override { return true; }
  void Send(const uint8_t*, size_t) override {}
  void Close() override {}
  std::string Describe() const override { return "none"; }
};

// An in-memory cable for tests. The test plays the instrument: Inject() puts
// bytes on MIDI IN (delivered on the calling thread), and everything sent on
// MIDI OUT is recorded for Sent().
class MemoryConnection : public MidiConnection {
 public:
  bool Open(std::string*) override { return true; }
  void Send(const uint8_t* bytes, size_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.insert(sent_.end(), bytes, bytes + count);
  }
  void Close() override {}
  std::string Describe() const override { return "memory"; }

  void Inject(const std::vector<uint8_t>& bytes) { Deliver(bytes.data(), bytes.size()); }
  std::vector<uint8_t> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint8_t> sent_;
};

}  // namespace dev
