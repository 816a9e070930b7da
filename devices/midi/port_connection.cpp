#include "devices/midi/port_connection.h"

#include <RtMidi.h>
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <iostream>
#include <sstream>

namespace dev {
namespace {

std::mutex g_name_mutex;
std::string g_client_base = "polykeep";
std::atomic<int> g_client_serial{0};

// The MIDI libraries write their complaints straight to the standard error
// stream, which is the program's screen. Everything they say is caught here
// instead and becomes part of our own one-line messages.
std::mutex g_library_mutex;  // around every construction of an RtMidi object
std::mutex g_jack_text_mutex;
std::string g_jack_text;

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

void KeepJackText(const char* text) {
  std::lock_guard<std::mutex> lock(g_jack_text_mutex);
  g_jack_text = text ? text : "";
}
void DropJackText(const char*) {}

void SilenceLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(QuietAlsa);
    jack_set_error_function(KeepJackText);
    jack_set_info_function(DropJackText);
  });
}

std::string TakeJackText() {
  std::lock_guard<std::mutex> lock(g_jack_text_mutex);
  std::string text;
  text.swap(g_jack_text);
  return text;
}

// Redirects std::cerr for the lifetime of the object (RtMidi's warnings
// before an error callback can be installed).
class CaptureCerr {
 public:
  CaptureCerr() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CaptureCerr() { std::cerr.rdbuf(old_); }
  std::string Text() const {
    std::string t = text_.str();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
    return t;
  }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

std::string ClientName(const char* role) {
  std::lock_guard<std::mutex> lock(g_name_mutex);
  return g_client_base + "-" + std::to_string(getpid()) + "-" + std::to_string(++g_client_serial) +
         "-" + role;
}

RtMidi::Api ApiOf(MidiSystem system) {
  return system == MidiSystem::kAlsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return Lower(haystack).find(Lower(needle)) != std::string::npos;
}

// Collects RtMidi's reports after the callback is installed.
struct ErrorSink {
  std::string text;
  bool failed = false;
};
void OnRtMidiError(RtMidiError::Type type, const std::string& text, void* user) {
  auto* sink = static_cast<ErrorSink*>(user);
  if (!sink) return;
  if (type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING) sink->failed = true;
  if (type != RtMidiError::DEBUG_WARNING) sink->text = text;
}

// RtMidi's texts start with the function that complained
// ("MidiInAlsa::initialize: error creating ..."); users want the rest.
std::string Plain(const std::string& text) {
  std::string t = text;
  size_t colon = t.find(": ");
  if (colon != std::string::npos && t.substr(0, colon).find("::") != std::string::npos)
    t = t.substr(colon + 2);
  if (t.empty()) t = "unknown error";
  return t;
}

// One RtMidi object of either direction, made with its complaints caught.
// *why explains a failure; for JACK a missing server counts as one.
template <typename T>
std::unique_ptr<T> MakeRtMidi(MidiSystem system, const char* role, std::string* why) {
  SilenceLibraries();
  std::lock_guard<std::mutex> lock(g_library_mutex);
  CaptureCerr capture;
  TakeJackText();
  std::unique_ptr<T> object;
  try {
    object = std::make_unique<T>(ApiOf(system), ClientName(role));
  } catch (const RtMidiError& e) {
    *why = Plain(e.getMessage());
    return nullptr;
  } catch (const std::exception& e) {
    *why = e.what();
    return nullptr;
  }
  std::string warned = capture.Text();
  std::string jack = TakeJackText();
  if (system == MidiSystem::kJack && !warned.empty()) {
    *why = "JACK server not running";
    if (const char* server = std::getenv("JACK_DEFAULT_SERVER"); server && *server)
      *why += std::string(" (server \"") + server + "\")";
    (void)jack;
    return nullptr;
  }
  return object;
}

// What a user can do about a MIDI service that cannot be used: the ALSA
// sequencer is a kernel module, often simply not loaded.
std::string MissingSystemText(MidiSystem system, const std::string& why) {
  if (system != MidiSystem::kAlsa) return why;
  if (access("/dev/snd/seq", F_OK) != 0) return "ALSA sequencer not present (is snd-seq loaded?)";
  return "ALSA sequencer cannot be opened (" + why + ")";
}

std::string Joined(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

template <typename T>
std::vector<std::string> PortNames(T& rt) {
  std::vector<std::string> names;
  unsigned n = rt.getPortCount();
  for (unsigned i = 0; i < n; ++i) names.push_back(rt.getPortName(i));
  return names;
}

// The ALSA client number at the end of an RtMidi ALSA port name
// ("UM-ONE:UM-ONE MIDI 1 20:0"), or -1.
int AlsaClientNumber(const std::string& name) {
  size_t space = name.rfind(' ');
  if (space == std::string::npos) return -1;
  std::string tail = name.substr(space + 1);
  size_t colon = tail.find(':');
  if (colon == std::string::npos || colon == 0) return -1;
  int value = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(tail[i]))) return -1;
    value = value * 10 + (tail[i] - '0');
    if (value > 100000) return -1;
  }
  return value;
}

}  // namespace

void SetMidiClientName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_name_mutex);
  if (!name.empty()) g_client_base = name;
}

const char* MidiSystemName(MidiSystem system) {
  switch (system) {
    case MidiSystem::kAlsa:
      return "ALSA";
    case MidiSystem::kJack:
      return "JACK";
    default:
      return "MIDI";
  }
}

bool IsOwnPortName(const std::string& name) {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(g_name_mutex);
    base = g_client_base + "-";
  }
  return name.compare(0, base.size(), base) == 0;
}

bool IsHardwarePortName(MidiSystem system, const std::string& name) {
  if (IsOwnPortName(name) || Contains(name, "through")) return false;
  if (system == MidiSystem::kAlsa) {
    // Kernel clients (sound cards) are numbered 16 to 127; 0 is the system
    // timer and announcements, 14 the through port, 128 and up programs.
    int client = AlsaClientNumber(name);
    return client >= 16 && client < 128;
  }
  // JACK: its own hardware ports, and those of the ALSA bridges.
  return name.rfind("system:", 0) == 0 || name.rfind("system_midi:", 0) == 0 ||
         name.rfind("a2j:", 0) == 0;
}

MidiPortList ListSystemPorts(MidiSystem system) {
  MidiPortList list;
  std::string why;
  auto in = MakeRtMidi<RtMidiIn>(system, "list-in", &why);
  auto out = in ? MakeRtMidi<RtMidiOut>(system, "list-out", &why) : nullptr;
  if (!in || !out) {
    list.why = MissingSystemText(system, why);
    std::lock_guard<std::mutex> lock(g_library_mutex);
    in.reset();
    return list;
  }
  ErrorSink sink;
  in->setErrorCallback(OnRtMidiError, &sink);
  out->setErrorCallback(OnRtMidiError, &sink);
  list.available = true;
  for (auto& n : PortNames(*in))
    if (!IsOwnPortName(n)) list.inputs.push_back(n);
  for (auto& n : PortNames(*out))
    if (!IsOwnPortName(n)) list.outputs.push_back(n);
  std::lock_guard<std::mutex> lock(g_library_mutex);
  in.reset();
  out.reset();
  return list;
}

// An ALSA port name without its client and port numbers, which a device
// plugged in again may not get back ("UM-ONE:UM-ONE MIDI 1 20:0").
std::string WithoutAlsaAddress(const std::string& name) {
  if (AlsaClientNumber(name) < 0) return name;
  return name.substr(0, name.rfind(' '));
}

// --- PortConnection -----------------------------------------------------

int PortConnection::Pick(const std::vector<std::string>& names, const std::string& wanted) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (IsOwnPortName(names[i])) continue;
    bool chosen = mode_ == Mode::kExact
                      ? WithoutAlsaAddress(names[i]) == WithoutAlsaAddress(wanted)
                      : Contains(names[i], wanted);
    if (chosen) return static_cast<int>(i);
  }
  return -1;
}

struct JackWatch {
  jack_client_t* client = nullptr;
  std::atomic<bool> gone{false};
  static void OnShutdown(void* self) { static_cast<JackWatch*>(self)->gone = true; }
  ~JackWatch() {
    if (client) jack_client_close(client);
  }
};

namespace {

// Called with the library lock held. nullptr when no client can be made
// (the server went again): the connection then simply has no watch.
std::unique_ptr<JackWatch> MakeJackWatch() {
  auto watch = std::make_unique<JackWatch>();
  jack_status_t status;
  watch->client = jack_client_open(ClientName("watch").c_str(), JackNoStartServer, &status);
  if (!watch->client) return nullptr;
  jack_on_shutdown(watch->client, &JackWatch::OnShutdown, watch.get());
  return watch;
}

}  // namespace

bool PortConnection::ServerGone() const { return watch_ && watch_->gone.load(); }

std::chrono::milliseconds PortConnection::PresenceCheckInterval() const {
  if (mode_ == Mode::kVirtual && !watch_) return std::chrono::milliseconds(0);
  return kPresenceCheck;
}

void PortConnection::CheckPresence() {
  bool gone = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!in_ || !out_ || lost_) return;
    gone = ServerGone();
    if (!gone && mode_ != Mode::kVirtual) {
      std::lock_guard<std::mutex> library(g_library_mutex);
      auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
      };
      gone = !listed(PortNames(*in_), opened_in_) || !listed(PortNames(*out_), opened_out_);
    }
    if (gone) lost_ = true;
  }
  if (gone) NoteLost();
}

// Clients whose JACK server has gone cannot be closed: libjack crashes
// unregistering their ports (seen in RtMidi's destructor). They are left
// as they are, a few hundred bytes each time a server ends.
static void Abandon(std::unique_ptr<RtMidiIn> in, std::unique_ptr<RtMidiOut> out,
                    std::unique_ptr<JackWatch> watch) {
  // Kept in a list never freed, so that leak checkers see them as held.
  static auto* kept = new std::vector<void*>;
  std::lock_guard<std::mutex> library(g_library_mutex);
  kept->push_back(in.release());
  kept->push_back(out.release());
  kept->push_back(watch.release());
}

// Takes the clients away from Send, which then sends nothing.
void PortConnection::TakeClients(std::unique_ptr<RtMidiIn>* in, std::unique_ptr<RtMidiOut>* out,
                                 std::unique_ptr<JackWatch>* watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  *in = std::move(in_);
  *out = std::move(out_);
  *watch = std::move(watch_);
  assembler_.Reset();
}

// The clients died with their JACK server: new ones on the server there is
// now, opened as at the start.
bool PortConnection::Rejoin(std::string* why) {
  std::unique_ptr<RtMidiIn> in;
  std::unique_ptr<RtMidiOut> out;
  std::unique_ptr<JackWatch> watch;
  TakeClients(&in, &out, &watch);
  Abandon(std::move(in), std::move(out), std::move(watch));
  std::string text;
  MidiPortList listed;
  if (OpenOn(MidiSystem::kJack, &text, &listed) == Outcome::kOpened) {
    std::lock_guard<std::mutex> lock(mutex_);
    assembler_.Reset();
    lost_ = false;
    return true;
  }
  if (why) *why = text.empty() ? "not listed yet" : text;
  return false;
}

bool PortConnection::Reconnect(std::string* why) {
  // Once the server has gone, every try makes new clients until one works.
  if (ServerGone()) rejoin_ = true;
  if (rejoin_) {
    rejoin_ = !Rejoin(why);
    return !rejoin_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!in_ || !out_) {
    if (why) *why = "closed";
    return false;
  }
  std::lock_guard<std::mutex> library(g_library_mutex);
  // The clients we have look the ports up and connect again; no new client
  // is made while the port is missing.
  std::vector<std::string> inputs = PortNames(*in_), outputs = PortNames(*out_);
  int i = Pick(inputs, mode_ == Mode::kExact ? opened_in_ : input_name_);
  int o = Pick(outputs, mode_ == Mode::kExact ? opened_out_ : output_name_);
  if (i < 0 || o < 0) {
    if (why) *why = "not listed yet";
    return false;
  }
  ErrorSink sink;
  in_->setErrorCallback(OnRtMidiError, &sink);
  out_->setErrorCallback(OnRtMidiError, &sink);
  in_->closePort();
  out_->closePort();
  in_->openPort(static_cast<unsigned>(i), "in");
  out_->openPort(static_cast<unsigned>(o), "out");
  bool open = !sink.failed && in_->isPortOpen() && out_->isPortOpen();
  in_->setErrorCallback(OnRtMidiError, nullptr);
  out_->setErrorCallback(OnRtMidiError, nullptr);
  if (!open) {
    if (why) *why = "cannot open the ports again (" + Plain(sink.text) + ")";
    return false;
  }
  opened_in_ = inputs[static_cast<size_t>(i)];
  opened_out_ = outputs[static_cast<size_t>(o)];
  assembler_.Reset();
  lost_ = false;
  return true;
}

PortConnection::PortConnection(Mode mode, MidiSystem system, std::string input_name,
                               std::string output_name)
    : mode_(mode),
      system_(system),
      input_name_(std::move(input_name)),
      output_name_(std::move(output_name)) {}

PortConnection::~PortConnection() { Close(); }

std::string PortConnection::Describe() const {
  std::string prefix;
  switch (system_) {
    case MidiSystem::kAlsa:
      prefix = "alsa";
      break;
    case MidiSystem::kJack:
      prefix = "jack";
      break;
    default:
      prefix = mode_ == Mode::kVirtual ? "" : "port";
  }
  if (mode_ == Mode::kVirtual) prefix += prefix.empty() ? "virtual" : "-virtual";
  std::string text = prefix + ":" + input_name_;
  if (mode_ == Mode::kExact) text = prefix + ":" + input_name_ + " / " + output_name_;
  if (!opened_in_.empty() && mode_ == Mode::kConnect)
    text += std::string(" (") + MidiSystemName(opened_system_) + " \"" + opened_in_ + "\" / \"" +
            opened_out_ + "\")";
  return text;
}

void PortConnection::OnInput(double, std::vector<unsigned char>* message, void* self) {
  auto* me = static_cast<PortConnection*>(self);
  if (!message || message->empty()) return;
  // On the service's thread: no locks, no allocation, just the pipe. A full
  // pipe (the program not reading for a long while) drops the message.
  ssize_t n = write(me->pipe_[1], message->data(), message->size());
  (void)n;
}

PortConnection::Outcome PortConnection::OpenOn(MidiSystem system, std::string* why,
                                               MidiPortList* listed) {
  auto in = MakeRtMidi<RtMidiIn>(system, "in", why);
  auto out = in ? MakeRtMidi<RtMidiOut>(system, "out", why) : nullptr;
  if (!in || !out) {
    *why = MissingSystemText(system, *why);
    std::lock_guard<std::mutex> lock(g_library_mutex);
    in.reset();
    return Outcome::kNoSystem;
  }
  ErrorSink sink;
  in->setErrorCallback(OnRtMidiError, &sink);
  out->setErrorCallback(OnRtMidiError, &sink);

  auto give_up = [&](const std::string& text, Outcome outcome = Outcome::kFailed) {
    *why = text;
    std::lock_guard<std::mutex> lock(g_library_mutex);
    in.reset();
    out.reset();
    return outcome;
  };

  // Everything the instrument sends, System Exclusive and timing included.
  in->ignoreTypes(false, false, false);
  in->setCallback(&PortConnection::OnInput, this);
  std::string in_name, out_name;
  if (mode_ == Mode::kVirtual) {
    in->openVirtualPort(input_name_);
    if (sink.failed) return give_up("cannot create input port (" + Plain(sink.text) + ")");
    out->openVirtualPort(input_name_);
    if (sink.failed) return give_up("cannot create output port (" + Plain(sink.text) + ")");
  } else {
    std::vector<std::string> inputs = PortNames(*in), outputs = PortNames(*out);
    for (const auto& n : inputs)
      if (!IsOwnPortName(n)) listed->inputs.push_back(n);
    for (const auto& n : outputs)
      if (!IsOwnPortName(n)) listed->outputs.push_back(n);
    int i = Pick(inputs, input_name_);
    int o = Pick(outputs, output_name_);
    if (i < 0 || o < 0) return give_up("", Outcome::kNoPort);
    in_name = inputs[static_cast<size_t>(i)];
    out_name = outputs[static_cast<size_t>(o)];
    in->openPort(static_cast<unsigned>(i), "in");
    if (sink.failed || !in->isPortOpen())
      return give_up("cannot open input \"" + in_name + "\" (" + Plain(sink.text) + ")");
    out->openPort(static_cast<unsigned>(o), "out");
    if (sink.failed || !out->isPortOpen())
      return give_up("cannot open output \"" + out_name + "\" (" + Plain(sink.text) + ")");
  }
  // From here on errors (a device unplugged) are only noted: the cable is
  // pulled, the run goes on.
  in->setErrorCallback(OnRtMidiError, nullptr);
  out->setErrorCallback(OnRtMidiError, nullptr);
  std::unique_ptr<JackWatch> watch;
  if (system == MidiSystem::kJack) {
    std::lock_guard<std::mutex> library(g_library_mutex);
    watch = MakeJackWatch();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  in_ = std::move(in);
  out_ = std::move(out);
  watch_ = std::move(watch);
  opened_in_ = in_name;
  opened_out_ = out_name;
  opened_system_ = system;
  return Outcome::kOpened;
}

bool PortConnection::Open(std::string* error) {
  Close();
  lost_ = false;
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = Describe() + ": cannot create a pipe";
    return false;
  }
  fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);  // room for bursts; the default is fine too
  std::string pump_error;
  if (!pump_.Start(
          pipe_[0], [this](const uint8_t* b, size_t n) { Deliver(b, n); }, nullptr, &pump_error)) {
    Close();
    if (error) *error = Describe() + ": " + pump_error;
    return false;
  }
  std::vector<MidiSystem> systems;
  if (system_ == MidiSystem::kAny)
    systems = {MidiSystem::kAlsa, MidiSystem::kJack};
  else
    systems = {system_};
  // Says what was looked for and what there is: the services that are
  // missing, the ports that the others offer.
  std::vector<std::string> missing, failures, inputs, outputs;
  bool input_found = true;
  for (MidiSystem s : systems) {
    std::string why;
    MidiPortList listed;
    switch (OpenOn(s, &why, &listed)) {
      case Outcome::kOpened:
        return true;
      case Outcome::kNoSystem:
        missing.push_back(why);
        break;
      case Outcome::kNoPort: {
        inputs.insert(inputs.end(), listed.inputs.begin(), listed.inputs.end());
        outputs.insert(outputs.end(), listed.outputs.begin(), listed.outputs.end());
        bool matched = false;
        matched = Pick(listed.inputs, input_name_) >= 0;
        input_found = input_found && matched;
        break;
      }
      case Outcome::kFailed:
        failures.push_back(std::string(MidiSystemName(s)) + ": " + why);
        break;
    }
  }
  Close();
  std::string text;
  if (!failures.empty()) {
    text = Joined(failures);
  } else if (missing.size() == systems.size()) {
    text = "no MIDI system available: " + Joined(missing);
  } else {
    if (input_found)
      text = "no MIDI output port named '" + output_name_ + "'; available outputs: " + Joined(outputs);
    else
      text = "no MIDI port named '" + input_name_ + "'; available: " + Joined(inputs);
    if (!missing.empty()) text += " (" + Joined(missing) + ")";
  }
  if (error) *error = Describe() + ": " + text;
  return false;
}

void PortConnection::Send(const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!out_) return;
  assembler_.Feed(bytes, count, [this](const uint8_t* m, size_t n) { out_->sendMessage(m, n); });
}

void PortConnection::Close() {
  std::unique_ptr<RtMidiIn> in;
  std::unique_ptr<RtMidiOut> out;
  std::unique_ptr<JackWatch> watch;
  TakeClients(&in, &out, &watch);
  if (watch && watch->gone) {
    Abandon(std::move(in), std::move(out), std::move(watch));
  } else if (in || out || watch) {
    // Closing the ports first stops the service calling OnInput.
    std::lock_guard<std::mutex> lock(g_library_mutex);
    if (in) in->closePort();
    if (out) out->closePort();
    in.reset();
    out.reset();
    watch.reset();
  }
  pump_.Stop();
  for (int& fd : pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace dev
