// A sequence file from anywhere, played back: PlaySequence reads it into the
// track buffer and refills it while the interface model asks for events and
// plays them out of MIDI OUT, its clock running far faster than real time.
//
// Input: the bytes of DadoZado.seq, played twice. Playback must end by
// itself (the player adds data end events after the file's last byte) with
// no sanitizer report.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "fuzz/machine.h"
#include "midi/sequence.h"

namespace {

// 200 clocks a second times this: the interface's clock runs as fast as it
// can tick (each tick still lets the other threads in), so a sequence plays
// in about the time its bytes take to pass.
constexpr int kSpeed = 100000;
// Far longer than any file of the fuzzer's sizes takes at that speed.
constexpr auto kPatience = std::chrono::seconds(20);

// Ends the run with a report if playback does not end by itself.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, kPatience, [this] { return done_; })) {
            fuzz_support::Fail("playback did not end by itself");
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::PrivateFolder() + "/DadoZado.seq";
  fuzz_support::WriteFile(path, data, size);
  fuzz_support::Machine machine(kSpeed);
  Watchdog watchdog;
  // Twice, as P pressed twice: the second playback starts with what the
  // first one left in the driver.
  for (int i = 0; i < 2; ++i) {
    if (midi::PlaySequence(path.c_str()) != 1) {
      fuzz_support::Fail("an existing sequence file was not played");
    }
  }
  return 0;
}
