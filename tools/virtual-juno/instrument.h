// The stand-in instrument: 128 patch memories, the panel's current tone,
// the MIDI function switch and channel, and the messages the instrument
// sends and understands.
//
// It keeps its own knowledge of the messages (nothing is shared with the
// program it talks to), so that tests through it check the program against
// an independent reading of the instrument's behaviour.
//
// Thread safety: every member may be called from any thread; the output
// callback is called with the instrument's lock held, so messages leave in
// the order of the actions that caused them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vj {

using Tone = std::array<uint8_t, 18>;
using Memories = std::array<Tone, 128>;
using Bytes = std::vector<uint8_t>;

// The MIDI function switch on the back panel. I: notes only; II: also
// program changes, bender, modulation and hold; III: also the System
// Exclusive tone messages.
enum class Function { kI = 1, kII = 2, kIII = 3 };
const char* FunctionName(Function f);  // "I", "II", "III"

// "A11" .. "B88" for 0 .. 127; ParsePatchName accepts any letter case.
std::string PatchName(int patch);
bool ParsePatchName(const std::string& text, int* patch);

// Bytes as "F0 41 30 ...".
std::string Hex(const uint8_t* bytes, size_t count);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// The varied, fixed set of tones the memories hold at start.
Memories StartupMemories();
// Whether the tone obeys the instrument's own rules: all bytes below 0x80,
// exactly one range bit in byte 16, byte 17 at most 31.
bool WellFormed(const Tone& tone);
// Reads patch dumps (F0 41 30 ch patch <18 bytes> F7) from a .syx file into
// the memories they name. Returns how many were read; -1 with *error when the
// file cannot be read, is larger than kMaxSyxSize or holds no patch dump.
constexpr size_t kMaxSyxSize = 1 << 20;
int LoadSyx(const std::string& path, Memories* memories, std::string* error);

class Instrument {
 public:
  using Output = std::function<void(const Bytes&)>;
  explicit Instrument(Output output, Memories memories = StartupMemories());

  // Panel actions. Each sends what the instrument sends for it.
  void Select(int patch);  // 0..127
  void Manual();
  // Holding WRITE and pressing a patch button: the panel's tone is stored
  // in that memory (0..127), which becomes the selected patch. Nothing is
  // sent; selecting the memory afterwards sends its dump as always.
  void Write(int patch);
  // Moves slider 0..15 to 0..127, or sets switch byte 16 or 17 whole.
  // False (nothing sent) for a parameter or value out of range.
  bool MoveControl(int parameter, int value);
  void SetFunction(Function f);
  void SetChannel(int channel);  // 0..15
  void NoteOn(int note, int velocity);
  void NoteOff(int note);
  // A sequencer's clock merged into the instrument's cable: every message
  // sent then carries a clock byte (0xF8) after its third byte and before
  // its last, where MIDI lets real-time bytes stand, inside a dump too.
  void SetClockMerged(bool merged);

  // One whole message arrived; acts on it and says what it was and what it
  // did, e.g. "dump type=30 ch=1 patch=A11 (tone replaced)".
  std::string Receive(const uint8_t* bytes, size_t count);

  // What the panel shows.
  struct Panel {
    Tone tone;
    int patch;  // the selected patch number
    bool manual;
    Function function;
    int channel;  // 0..15
  };
  Panel Show();

 private:
  void Send(const Bytes& bytes);
  Bytes ToneMessage(uint8_t type);

  std::mutex mutex_;
  Output output_;
  Memories memories_;
  Tone tone_;
  int patch_ = 0;
  bool manual_ = false;
  Function function_ = Function::kIII;
  int channel_ = 0;
  bool clockMerged_ = false;
};

}  // namespace vj
