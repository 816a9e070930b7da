// MIDI cables over file descriptors: a Unix-domain socket to a listening
// peer, a raw byte stream (MIDI device node, serial adapter, FIFO, pty), and
// the listening end of a socket for a stand-in instrument.
//
// Input is read on the connection's own thread, which sleeps in poll() on
// the descriptor and a wake pipe so that Close() can stop it at once.
// Output is written with a bounded wait: a peer that stops reading makes
// Send() give up on the rest of the bytes after a while instead of blocking
// the caller for ever.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "devices/midi/connection.h"

namespace dev {

// A thread that reads a descriptor until it ends or Stop() is called.
class InputPump {
 public:
  using Reader = std::function<void(const uint8_t*, size_t)>;
  ~InputPump() { Stop(); }
  // Starts reading `fd` (not owned). `on_end` runs on the pump's thread when
  // the descriptor reports end of file or an error.
  bool Start(int fd, Reader reader, std::function<void()> on_end, std::string* error);
  // Stops and joins the thread. Idempotent; not to be called from the reader.
  void Stop();

 private:
  void Run(int fd);
  int wake_[2] = {-1, -1};
  std::thread thread_;
  Reader reader_;
  std::function<void()> on_end_;
};

// Tries to connect to a Unix stream socket at `path` without waiting: 0 when
// a listener took the connection, else the errno of the attempt (EAGAIN: a
// listener is there but its queue is full; EINVAL: not a usable path).
int ProbeUnixSocket(const std::string& path);

enum class WriteResult { kDone, kLost, kTimedOut };
// Writes all bytes to a non-blocking descriptor, waiting up to timeout_ms for
// room each time it is full. Never raises SIGPIPE.
WriteResult WriteAll(int fd, const uint8_t* bytes, size_t count, int timeout_ms);

// unix:PATH and raw:PATH.
class StreamConnection : public MidiConnection {
 public:
  enum class Kind { kUnixSocket, kRawStream };
  StreamConnection(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
  ~StreamConnection() override { Close(); }

  bool Open(std::string* error) override;
  void Send(const uint8_t* bytes, size_t count) override;
  void Close() override;
  std::string Describe() const override;
  // True once the peer or device went away.
  bool Lost() const override { return lost_.load(); }
  // Connects to the socket (opens the device) again: a peer that listens
  // there again, a device plugged in again.
  bool Reconnect(std::string* why) override;

 private:
  Kind kind_;
  std::string path_;
  std::mutex mutex_;  // fd_ against Send/Close
  int fd_ = -1;
  std::atomic<bool> lost_{false};
  InputPump pump_;
};

// The listening end: accepts one peer at a time on a Unix socket at PATH;
// when that peer leaves, the next one is accepted. What is sent while no peer
// is connected is lost. A stale socket file left by a dead listener is
// replaced; a live listener at PATH makes Open() fail.
class UnixListenConnection : public MidiConnection {
 public:
  explicit UnixListenConnection(std::string path) : path_(std::move(path)) {}
  ~UnixListenConnection() override { Close(); }

  // Called on the connection's thread when a peer connects (true) or leaves
  // (false). Set before Open().
  void SetPeerHandler(std::function<void(bool)> handler) { peer_handler_ = std::move(handler); }

  bool Open(std::string* error) override;
  void Send(const uint8_t* bytes, size_t count) override;
  void Close() override;  // also removes the socket file
  std::string Describe() const override { return "listen:" + path_; }
  bool HasPeer();

 private:
  void Run();
  void DropPeer();
  std::string path_;
  std::function<void(bool)> peer_handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;  // peer_fd_ against Send
  int peer_fd_ = -1;
  std::thread thread_;
};

}  // namespace dev
