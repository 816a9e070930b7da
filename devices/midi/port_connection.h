// MIDI cables through the system's MIDI services (ALSA sequencer, JACK).
//
// Input arrives on the service's own thread (for JACK its real-time process
// thread); it is only copied into a pipe there and handed to the input
// handler by the connection's own thread, so a slow handler never stalls
// the service. Output is cut into whole messages first, because the
// services carry messages while the interface sends a byte at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/midi/connection.h"
#include "devices/midi/message_assembler.h"
#include "devices/midi/stream_connection.h"

class RtMidiIn;
class RtMidiOut;

namespace dev {

enum class MidiSystem { kAny, kAlsa, kJack };

// What one MIDI service offers.
struct MidiPortList {
  bool available = false;
  std::string why;                   // when not available
  std::vector<std::string> inputs;   // ports we can read (an instrument's MIDI OUT)
  std::vector<std::string> outputs;  // ports we can write (an instrument's MIDI IN)
};
MidiPortList ListSystemPorts(MidiSystem system);
const char* MidiSystemName(MidiSystem system);  // "ALSA", "JACK"

// Whether a port name looks like a hardware port: an ALSA kernel client or a
// JACK system/bridge port, never a "Through" port and never one of ours.
bool IsHardwarePortName(MidiSystem system, const std::string& name);
// Whether the port belongs to a client made by this program (see
// SetMidiClientName).
bool IsOwnPortName(const std::string& name);

struct JackWatch;

class PortConnection : public MidiConnection {
 public:
  enum class Mode {
    kConnect,  // to existing ports whose names contain the patterns
    kExact,    // to the existing ports with exactly these names
    kVirtual,  // our own ports, named by the input pattern
  };
  PortConnection(Mode mode, MidiSystem system, std::string input_name, std::string output_name);
  ~PortConnection() override;

  bool Open(std::string* error) override;
  void Send(const uint8_t* bytes, size_t count) override;
  void Close() override;
  std::string Describe() const override;

  // A port we connected to can vanish (a USB interface unplugged, the peer
  // program ended); the services do not say so, so its presence is looked
  // up now and then in the service's port list, with the clients we have.
  // It is reopened by name once it is listed again. Our own ports (the
  // virtual modes) vanish only with a JACK server that ends; after a server
  // restart everything is made again on the new one.
  bool Lost() const override { return lost_.load(); }
  std::chrono::milliseconds PresenceCheckInterval() const override;
  void CheckPresence() override;
  bool Reconnect(std::string* why) override;
  static constexpr auto kPresenceCheck = std::chrono::milliseconds(1000);

 private:
  // The index of the port in `names` that the mode and `wanted` choose, or -1.
  int Pick(const std::vector<std::string>& names, const std::string& wanted) const;
  enum class Outcome { kOpened, kNoSystem, kNoPort, kFailed };
  // kNoSystem and kFailed explain themselves in *why; kNoPort lists in
  // *listed what the service offers instead.
  Outcome OpenOn(MidiSystem system, std::string* why, MidiPortList* listed);
  static void OnInput(double stamp, std::vector<unsigned char>* message, void* self);
  bool ServerGone() const;
  bool Rejoin(std::string* why);
  void TakeClients(std::unique_ptr<RtMidiIn>* in, std::unique_ptr<RtMidiOut>* out,
                   std::unique_ptr<JackWatch>* watch);

  Mode mode_;
  MidiSystem system_;
  std::string input_name_, output_name_;
  std::string opened_in_, opened_out_;  // the ports we connected to
  MidiSystem opened_system_ = MidiSystem::kAny;

  std::mutex mutex_;  // in_, out_, assembler_ against Send/Close
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<RtMidiOut> out_;
  // On JACK, a client of our own without ports that the server tells when
  // it shuts down: the RtMidi clients go on listing the old ports after
  // their server has gone, so only this tells that new ones are needed.
  std::unique_ptr<JackWatch> watch_;
  bool rejoin_ = false;  // the reconnecting thread's only
  MidiMessageAssembler assembler_;
  std::atomic<bool> lost_{false};
  int pipe_[2] = {-1, -1};
  InputPump pump_;
};

}  // namespace dev
