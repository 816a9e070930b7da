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
// Close() must not be called from the input handler (it joins that thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

  // Where bytes arriving at MIDI IN go. May be set or replaced at any time,
  // also after Open(): bytes that arrived while no handler was set are kept
  // (up to kPendingLimit) and handed to the new handler first, on the calling
  // thread. The handler must not call SetInputHandler() or Close().
  void SetInputHandler(InputHandler handler) {
    std::lock_guard<std::mutex> lock(input_mutex_);
    input_ = std::move(handler);
    if (input_ && !pending_.empty()) {
      std::vector<uint8_t> pending;
      pending.swap(pending_);
      input_(pending.data(), pending.size());
    }
  }
  static constexpr size_t kPendingLimit = 65536;
  // Makes the connection and starts delivering input. False with a one-line
  // reason in *error when it cannot be made.
  virtual bool Open(std::string* error) = 0;
  // Bytes out of MIDI OUT.
  virtual void Send(const uint8_t* bytes, size_t count) = 0;
  // Stops input delivery and lets go of the connection. Idempotent.
  virtual void Close() = 0;
  // What the connection is, for messages ("unix:/tmp/juno.sock").
  virtual std::string Describe() const = 0;
  // True for a connection to nothing at all (see NoConnection).
  virtual bool PlugsIntoNothing() const { return false; }

  // Coming back after a loss, for ReconnectingConnection. Whether the
  // connection has been lost since it was made:
  virtual bool Lost() const { return false; }
  // Tries once, without waiting for the peer, to make a lost connection
  // again; false (with the reason) while its peer or port is still missing.
  // Input goes to the same handler as before.
  virtual bool Reconnect(std::string* why) {
    if (why) *why = "cannot be made again";
    return false;
  }
  // A connection that notices a loss only by looking (a system MIDI port
  // that has vanished) says how often to look, and looks in CheckPresence;
  // zero: it notices a loss by itself.
  virtual std::chrono::milliseconds PresenceCheckInterval() const { return {}; }
  virtual void CheckPresence() {}
  // Called, on whatever thread notices it, when the connection is lost.
  // Set before the loss can happen; the handler must not call back into the
  // connection.
  void SetLossHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(loss_mutex_);
    loss_ = std::move(handler);
  }

 protected:
  void NoteLost() {
    std::lock_guard<std::mutex> lock(loss_mutex_);
    if (loss_) loss_();
  }

  void Deliver(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(input_mutex_);
    if (input_)
      input_(bytes, count);
    else if (pending_.size() + count <= kPendingLimit)
      pending_.insert(pending_.end(), bytes, bytes + count);
  }

 private:
  std::mutex input_mutex_;  // input_ and pending_; held while the handler runs
  InputHandler input_;
  std::vector<uint8_t> pending_;
  std::mutex loss_mutex_;  // loss_; held while it runs
  std::function<void()> loss_;
};

// Nothing plugged in: what is sent is lost, nothing arrives.
class NoConnection : public MidiConnection {
 public:
  bool Open(std::string*) override { return true; }
  void Send(const uint8_t*, size_t) override {}
  void Close() override {}
  std::string Describe() const override { return "none"; }
  bool PlugsIntoNothing() const override { return true; }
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

// The connection named by `setting`, the value of POLYKEEP_MIDI (nullptr when
// the variable is unset), already opened:
//   unix:PATH   a Unix-domain stream socket where a peer listens
//   raw:PATH    a raw MIDI device node, serial adapter, FIFO or other stream
//   port:NAME   the system's MIDI input and output ports whose names contain
//               NAME (any case), ALSA tried before JACK; alsa:NAME and
//               jack:NAME use only that system
//   alsa-virtual:NAME, jack-virtual:NAME, virtual:NAME
//               our own ports named NAME, for other programs to connect to
//   none        nothing plugged in
//   unset/empty the first hardware port pair, else the virtual Juno-106 at
//               DefaultVirtualJunoSocket() when one listens there, else none
// Returns nullptr with one line in *error (naming what was tried) when the
// connection cannot be made or the setting is not understood.
std::unique_ptr<MidiConnection> OpenMidiConnection(const char* setting, std::string* error);

// Where the virtual Juno-106 listens by default: in $XDG_RUNTIME_DIR when
// set, else in a per-user folder under /tmp.
std::string DefaultVirtualJunoSocket();

// Lists the system's MIDI ports (and what the automatic choice would take)
// for `polykeep --list-midi`.
void ListMidiPorts(std::FILE* out);

// What the automatic choice (POLYKEEP_MIDI unset) would plug in now, without
// plugging it in: "ALSA port "X" / "Y"", "unix:PATH (virtual Juno-106)", or
// "none (" + the reasons + ")".
std::string DescribeAutomaticChoice();

// The base of the client names we give the system's MIDI services
// ("polykeep" unless set). Ports whose client starts with it are ours and
// never chosen automatically. Call before opening connections.
void SetMidiClientName(const std::string& name);

}  // namespace dev
