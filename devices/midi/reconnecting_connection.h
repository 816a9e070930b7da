// A connection that comes back. It wraps a connection that is already made
// and, once that is lost (the peer went away, the port vanished), makes it
// again when its peer or port is there again: a socket is connected again
// with growing pauses between the tries, a system MIDI port is reopened by
// name once it is listed again.
//
// All of it happens on a thread of its own, which sleeps between tries and,
// while connected, until the inner connection reports a loss (or, for a
// connection that notices a loss only by looking, until its next look): no
// busy waiting, and the caller's thread never waits for a peer. What is sent
// while the connection is lost is dropped, as on a pulled cable.
//
// The status handler is called on that thread, once when the connection is
// lost and once when it is back; it must not call back into the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devices/midi/connection.h"

namespace dev {

class ReconnectingConnection : public MidiConnection {
 public:
  using StatusHandler = std::function<void(bool connected)>;
  static constexpr auto kFirstRetry = std::chrono::milliseconds(100);
  static constexpr auto kLongestRetry = std::chrono::milliseconds(2000);

  // `inner` has been opened by whoever made it.
  ReconnectingConnection(std::unique_ptr<MidiConnection> inner, StatusHandler status);
  ~ReconnectingConnection() override { Close(); }

  // Starts watching; the inner connection is open already, so the peer sees
  // one connection, not a second one.
  bool Open(std::string* error) override;
  void Send(const uint8_t* bytes, size_t count) override { inner_->Send(bytes, count); }
  // Stops watching and closes the inner connection. Idempotent.
  void Close() override;
  std::string Describe() const override { return inner_->Describe(); }
  bool PlugsIntoNothing() const override { return inner_->PlugsIntoNothing(); }
  bool Lost() const override { return inner_->Lost(); }

 private:
  void Run();
  void Report(bool connected);

  std::unique_ptr<MidiConnection> inner_;
  StatusHandler status_;
  std::mutex mutex_;  // the flags below
  std::condition_variable cv_;
  bool stopping_ = false;
  bool begins_searching_ = false;  // an automatic choice that found nothing yet
  bool loss_noted_ = false;
  std::thread thread_;
};

}  // namespace dev
