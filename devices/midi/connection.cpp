#include "devices/midi/connection.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "devices/midi/port_connection.h"
#include "devices/midi/stream_connection.h"

namespace dev {
namespace {

struct HardwarePair {
  MidiSystem system;
  std::string input, output;
};

// The part of a port name before the first ':' (the device or client).
std::string ClientPart(const std::string& name) { return name.substr(0, name.find(':')); }

// The first hardware input and an output of the same device (any hardware
// output when the device has none), on ALSA first, then JACK.
bool FindHardwarePair(HardwarePair* pair, std::string* tried) {
  for (MidiSystem s : {MidiSystem::kAlsa, MidiSystem::kJack}) {
    MidiPortList list = ListSystemPorts(s);
    if (!tried->empty()) *tried += ", ";
    if (!list.available) {
      *tried += list.why;
      continue;
    }
    *tried += std::string("no hardware ports on ") + MidiSystemName(s);
    for (const auto& in : list.inputs) {
      if (!IsHardwarePortName(s, in)) continue;
      std::string out;
      for (const auto& o : list.outputs)
        if (IsHardwarePortName(s, o) && ClientPart(o) == ClientPart(in)) {
          out = o;
          break;
        }
      if (out.empty())
        for (const auto& o : list.outputs)
          if (IsHardwarePortName(s, o)) {
            out = o;
            break;
          }
      if (out.empty()) continue;
      *pair = {s, in, out};
      return true;
    }
  }
  return false;
}

bool SomeoneListens(const std::string& path) { return ProbeUnixSocket(path) == 0; }

// The automatic choice: the first hardware port pair, else a virtual Juno
// listening on its socket; nullptr, with what was tried, when neither is
// there.
std::unique_ptr<MidiConnection> ChooseAutomatically(std::string* tried) {
  HardwarePair pair;
  if (FindHardwarePair(&pair, tried)) {
    auto c = std::make_unique<PortConnection>(PortConnection::Mode::kExact, pair.system, pair.input,
                                              pair.output);
    std::string why;
    if (c->Open(&why)) return c;
    *tried += ", " + why;
  }
  std::string socket = DefaultVirtualJunoSocket();
  if (SomeoneListens(socket)) {
    auto c = std::make_unique<StreamConnection>(StreamConnection::Kind::kUnixSocket, socket);
    std::string why;
    if (c->Open(&why)) return c;
    *tried += ", " + why;
  } else {
    *tried += ", no virtual Juno-106 at " + socket;
  }
  return nullptr;
}

// What the automatic choice gives when it found nothing at the start: a
// lost connection whose every try looks again, so that an instrument
// plugged in (or a virtual Juno started) after the program is taken up.
// Once found, it is that connection, lost and made again like any other.
class SearchingConnection : public MidiConnection {
 public:
  explicit SearchingConnection(std::string tried) : tried_(std::move(tried)) {}
  ~SearchingConnection() override { Close(); }
  bool Open(std::string*) override { return true; }
  void Send(const uint8_t* bytes, size_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (found_) found_->Send(bytes, count);
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (found_) found_->Close();
  }
  std::string Describe() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return found_ ? found_->Describe() : "none (" + tried_ + ")";
  }
  bool PlugsIntoNothing() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !found_;
  }
  bool Lost() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !found_ || found_->Lost();
  }
  std::chrono::milliseconds PresenceCheckInterval() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return found_ ? found_->PresenceCheckInterval() : std::chrono::milliseconds(0);
  }
  void CheckPresence() override {
    MidiConnection* found = Found();
    if (found) found->CheckPresence();
  }
  bool Reconnect(std::string* why) override {
    if (MidiConnection* found = Found()) return found->Reconnect(why);
    std::string tried;
    std::unique_ptr<MidiConnection> c = ChooseAutomatically(&tried);
    if (!c) {
      if (why) *why = tried;
      return false;
    }
    c->SetInputHandler([this](const uint8_t* bytes, size_t count) { Deliver(bytes, count); });
    c->SetLossHandler([this] { NoteLost(); });
    std::lock_guard<std::mutex> lock(mutex_);
    found_ = std::move(c);
    return true;
  }

 private:
  // Only the reconnecting thread sets found_, and only once, so the
  // connection it points to stays while that thread uses it unlocked.
  MidiConnection* Found() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return found_.get();
  }
  mutable std::mutex mutex_;
  std::string tried_;
  std::unique_ptr<MidiConnection> found_;
};

std::unique_ptr<MidiConnection> OpenAutomatic() {
  std::string tried;
  std::unique_ptr<MidiConnection> c = ChooseAutomatically(&tried);
  if (c) return c;
  return std::make_unique<SearchingConnection>(tried);
}

}  // namespace

std::string DefaultVirtualJunoSocket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/polykeep-juno.sock";
  return "/tmp/polykeep-" + std::to_string(getuid()) + "/polykeep-juno.sock";
}

std::unique_ptr<MidiConnection> OpenMidiConnection(const char* setting, std::string* error) {
  std::string discard;
  if (!error) error = &discard;
  // An empty value (POLYKEEP_MIDI= in a shell) counts as unset.
  if (setting == nullptr || *setting == '\0') return OpenAutomatic();
  std::string s = setting;
  if (s == "none") {
    auto c = std::make_unique<NoConnection>();
    c->Open(error);
    return c;
  }
  size_t colon = s.find(':');
  std::string kind = colon == std::string::npos ? s : s.substr(0, colon);
  std::string rest = colon == std::string::npos ? "" : s.substr(colon + 1);
  std::unique_ptr<MidiConnection> c;
  using Mode = PortConnection::Mode;
  if (kind == "unix") {
    c = std::make_unique<StreamConnection>(StreamConnection::Kind::kUnixSocket, rest);
  } else if (kind == "raw") {
    c = std::make_unique<StreamConnection>(StreamConnection::Kind::kRawStream, rest);
  } else if (kind == "port") {
    c = std::make_unique<PortConnection>(Mode::kConnect, MidiSystem::kAny, rest, rest);
  } else if (kind == "alsa") {
    c = std::make_unique<PortConnection>(Mode::kConnect, MidiSystem::kAlsa, rest, rest);
  } else if (kind == "jack") {
    c = std::make_unique<PortConnection>(Mode::kConnect, MidiSystem::kJack, rest, rest);
  } else if (kind == "virtual") {
    c = std::make_unique<PortConnection>(Mode::kVirtual, MidiSystem::kAny, rest, rest);
  } else if (kind == "alsa-virtual") {
    c = std::make_unique<PortConnection>(Mode::kVirtual, MidiSystem::kAlsa, rest, rest);
  } else if (kind == "jack-virtual") {
    c = std::make_unique<PortConnection>(Mode::kVirtual, MidiSystem::kJack, rest, rest);
  } else {
    *error = "MIDI connection \"" + s +
             "\" not understood (use unix:PATH, raw:PATH, port:NAME, alsa:NAME, jack:NAME or none)";
    return nullptr;
  }
  if (colon == std::string::npos || rest.empty()) {
    *error = "MIDI connection \"" + s + "\" names no " +
             (kind == "unix" || kind == "raw" ? "path" : "port") + " after \"" + kind + ":\"";
    return nullptr;
  }
  if (!c->Open(error)) return nullptr;
  return c;
}

std::string DescribeAutomaticChoice() {
  std::string tried;
  HardwarePair pair;
  if (FindHardwarePair(&pair, &tried))
    return std::string(MidiSystemName(pair.system)) + " port \"" + pair.input + "\" / \"" +
           pair.output + "\"";
  std::string socket = DefaultVirtualJunoSocket();
  if (SomeoneListens(socket)) return "unix:" + socket + " (virtual Juno-106)";
  return "none (" + tried + ", no virtual Juno-106 at " + socket + ")";
}

void ListMidiPorts(std::FILE* out) {
  for (MidiSystem s : {MidiSystem::kAlsa, MidiSystem::kJack}) {
    MidiPortList list = ListSystemPorts(s);
    const char* name = MidiSystemName(s);
    if (!list.available) {
      std::fprintf(out, "%s: %s\n", name, list.why.c_str());
      continue;
    }
    std::fprintf(out, "%s inputs (from the instrument's MIDI OUT):\n", name);
    if (list.inputs.empty()) std::fprintf(out, "  (none)\n");
    for (const auto& p : list.inputs)
      std::fprintf(out, "  %s%s\n", p.c_str(), IsHardwarePortName(s, p) ? "  [hardware]" : "");
    std::fprintf(out, "%s outputs (to the instrument's MIDI IN):\n", name);
    if (list.outputs.empty()) std::fprintf(out, "  (none)\n");
    for (const auto& p : list.outputs)
      std::fprintf(out, "  %s%s\n", p.c_str(), IsHardwarePortName(s, p) ? "  [hardware]" : "");
  }
  std::string socket = DefaultVirtualJunoSocket();
  std::fprintf(out, "Virtual Juno-106: %s (%s)\n", socket.c_str(),
               SomeoneListens(socket) ? "listening" : "not running");
  std::fprintf(out,
               "Choose with POLYKEEP_MIDI=port:NAME (alsa:NAME, jack:NAME), unix:PATH, raw:PATH "
               "or none;\nunset, the first hardware port pair is taken, else the virtual "
               "Juno-106, else none.\n");
  std::fprintf(out, "auto would use: %s\n", DescribeAutomaticChoice().c_str());
}

}  // namespace dev
