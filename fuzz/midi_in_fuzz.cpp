// Bytes at the interface's MIDI IN, through the interface model and the
// driver's interrupt handler into the receive queue, and out of it as the
// program takes them, in each receive mode.
//
// Input: a mode byte, a settings byte, then the MIDI IN bytes.
//   mode % 4 = 0  exclusive to host: ReceiveSysEx collects each message and
//                 DecodeToneMessage decodes it onto the panel, as the main
//                 loop does
//   mode % 4 = 1  recording with timing: RecordSequence into a file while
//                 the bytes arrive; 0xF4 (a system common message nobody
//                 sends) also lets the interface's clock run a little
//   mode % 4 = 2  UART mode, the driver filtering; the settings byte gives
//                 the receive flags (bits 0-3) and filter commands (4-7);
//                 collected as in mode 0
//   mode % 4 = 3  UART mode, raw; collected as in mode 0
// Every mode must end by itself (no wait for a byte that never comes) with
// no sanitizer report. An input that is one tone dump of the instrument,
// with real-time bytes (0xF8-0xFF) anywhere in it as MIDI allows, must give
// that tone in mode 0 and in the raw UART mode: those bytes belong to no
// message. (The filtering UART mode may store a real-time byte between
// messages with fill bytes after it, as the interface would.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/machine.h"
#include "midi/juno.h"
#include "midi/mpu.h"
#include "midi/sequence.h"
#include "pc/console.h"
#include "pc/wake.h"
#include "screen/panel.h"

namespace {

// The interface runs this many times faster than real time: a recording's
// clock ticks at 20 kHz and MIDI thru empties at once.
constexpr int kSpeed = 100;
constexpr uint8_t kClockMark = 0xF4;

// MIDI bytes put through each mode, for the figures at the end of a run.
std::atomic<uint64_t> g_bytes[4];

// Printed at exit, and appended to the file POLYKEEP_FUZZ_COUNTS names (a
// forked fuzzing run's workers print into logs that do not stay).
void PrintCounts() {
  char line[200];
  std::snprintf(
      line, sizeof line,
      "midi_in: MIDI IN bytes by mode: exclusive %llu, recording %llu, uart %llu, uart raw %llu\n",
      (unsigned long long)g_bytes[0], (unsigned long long)g_bytes[1],
      (unsigned long long)g_bytes[2], (unsigned long long)g_bytes[3]);
  std::fputs(line, stderr);
  if (const char* path = std::getenv("POLYKEEP_FUZZ_COUNTS")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fputs(line, f);
      std::fclose(f);
    }
  }
}

// ---- exclusive to host --------------------------------------------------

fuzz_support::Machine* g_machine = nullptr;
std::vector<uint8_t> g_toPlay;

// The keyboard test of ReceiveSysEx, called once per pass of its loop on the
// program thread. Its first call plays all the bytes at once, as fast as a
// cable would bring them (while collecting is on, so none are lost); once
// everything is taken, and one more pass has found it so, it reports a key,
// which ends the collecting. (A key reported on the pass that takes a
// message's last byte would win over that message: the input's last
// message was never decoded.)
//
// Playing them one per pass instead would stall: a byte played just after
// a message's 0xF7 was taken can open the next message, and the interface
// holds the acknowledge of the command that ends the collecting until that
// message ends, which would need the next byte from the waiting thread.
bool g_allTaken = false;

bool PlayAllBytes() {
  if (!g_toPlay.empty()) {
    g_machine->cable().Inject(g_toPlay);
    g_toPlay.clear();
    g_allTaken = false;
    pc::Wake();
    return false;
  }
  bool before = g_allTaken;
  g_allTaken = g_machine->InterfaceEmpty() && !midi::MpuReceiveReady();
  return before && g_allTaken;
}

// The tone message the bytes are, real-time bytes left out, if they are
// exactly one dump (0x30 or 0x31) of the instrument's; else nothing.
std::optional<std::vector<uint8_t>> OneToneDump(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> message;
  for (uint8_t b : bytes)
    if (b < 0xF8) message.push_back(b);
  constexpr size_t kDumpSize = 5 + 18 + 1;
  if (message.size() != kDumpSize || message[0] != 0xF0 || message[1] != 0x41 ||
      (message[2] != 0x30 && message[2] != 0x31) || message[3] > 15 || message.back() != 0xF7)
    return std::nullopt;
  for (size_t i = 4; i + 1 < message.size(); ++i)
    if (message[i] >= 0x80) return std::nullopt;
  return message;
}

// Plays the bytes and collects messages from the queue as the main loop
// does, until all is taken. With a tone dump expected, that tone must have
// been decoded.
void Collect(fuzz_support::Machine& m, std::vector<uint8_t> bytes, bool oracle) {
  static uint8_t buffer[midi::kReceiveBufferSize];
  static PatchData patch;
  std::memset(buffer, 0, sizeof buffer);
  std::memset(patch, 0, sizeof patch);
  std::optional<std::vector<uint8_t>> dump = oracle ? OneToneDump(bytes) : std::nullopt;
  bytes.push_back(0xF7);  // ends a message the input leaves open
  g_machine = &m;
  g_toPlay = std::move(bytes);
  midi::JunoDisplay display;
  display.showTone = screen::ShowTone;
  display.showParameter = screen::ShowParameter;
  display.showField = screen::ShowField;
  display.keyWaiting = PlayAllBytes;
  midi::SetJunoDisplay(display);
  bool decoded = false;
  while (midi::ReceiveSysEx(buffer)) {
    int type = midi::DecodeToneMessage(buffer, patch);
    if (dump && type == (*dump)[2] && std::equal(patch, patch + 18, dump->begin() + 5)) decoded = true;
  }
  midi::SetJunoDisplay(midi::JunoDisplay{});
  if (dump && !decoded) fuzz_support::Fail("a tone dump with real-time bytes in it did not give its tone");
}

// ---- recording -------------------------------------------------------------

std::vector<uint8_t> g_toRecord;
std::thread g_player;

void PlayWhileRecording(const char* text) {
  if (std::strcmp(text, "Start recording") != 0) return;
  dev::MemoryConnection* cable = &g_machine->cable();
  g_player = std::thread([cable] {
    for (uint8_t b : g_toRecord) {
      cable->Inject({b});
      if (b == kClockMark) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    pc::FeedKeys("r");  // stops the recording
  });
}

void Recording(fuzz_support::Machine& m, std::vector<uint8_t> bytes) {
  static const std::string path = fuzz_support::PrivateFolder() + "/DadoZado.seq";
  g_machine = &m;
  g_toRecord = std::move(bytes);
  midi::JunoDisplay display;
  display.showMessage = PlayWhileRecording;
  midi::SetJunoDisplay(display);
  midi::RecordSequence(path.c_str());
  if (g_player.joinable()) g_player.join();
  midi::SetJunoDisplay(midi::JunoDisplay{});
}

// ---- UART mode ------------------------------------------------------------

void Uart(fuzz_support::Machine& m, uint8_t settings, const std::vector<uint8_t>& bytes, bool raw) {
  static const uint8_t kFilters[] = {0x86, 0x87, 0x32, 0x39, 0x96, 0x97, 0x86, 0x87};
  midi::MpuSendCommand(0x3F);
  midi::MpuSetReceiveMode(uint16_t((settings & 0x0F) | (raw ? midi::ReceiveUartRaw : 0)));
  for (int bit = 4; bit < 8; ++bit)
    if (settings & (1 << bit)) midi::MpuSendCommand(kFilters[(bit - 4) * 2 + (settings & 1)]);
  // The program collects in UART mode as in intelligent mode: the
  // exclusive-to-host commands become the driver's filter.
  Collect(m, bytes, raw);
  midi::MpuSendCommand(0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    std::atexit(PrintCounts);
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  int mode = data[0] % 4;
  std::vector<uint8_t> bytes(data + 2, data + size);
  g_bytes[mode] += bytes.size();
  fuzz_support::Machine machine(kSpeed);
  switch (mode) {
    case 0:
      Collect(machine, std::move(bytes), true);
      break;
    case 1:
      Recording(machine, std::move(bytes));
      break;
    default:
      Uart(machine, data[1], bytes, mode == 3);
      break;
  }
  return 0;
}
