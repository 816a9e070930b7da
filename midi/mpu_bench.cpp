// Figures for the driver on the interface model:
//  - latency from the last byte of a 24-byte System Exclusive message at
//    MIDI IN until MpuReceiveByte returns it (median, p99, max);
//  - processor time used while the program waits for input with nothing
//    arriving.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/midi/connection.h"
#include "devices/mpu401/mpu401.h"
#include "midi/mpu.h"
#include "pc/interrupts.h"
#include "pc/wake.h"

namespace midi {
namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int RunBench(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  pc::BecomeProgramThread();
  pc::ResetInterruptController(true);
  auto cable = std::make_unique<dev::MemoryConnection>();
  dev::MemoryConnection* wire = cable.get();
  dev::Mpu401Options options;  // IRQ 2
  std::string error;
  auto model = dev::InstallMpu401(options, std::move(cable), &error);
  if (!model) {
    std::fprintf(stderr, "interface model: %s\n", error.c_str());
    return 1;
  }
  int code = MpuInit(0x330, -1);
  if (code != 0) {
    MpuShutdown(code);
    return 1;
  }
  MpuSetReceiveMode(0);
  MpuSendCommand(0x97);

  std::vector<uint8_t> dump = {0xF0, 0x41, 0x30, 0x00, 0x05};
  while (dump.size() < 23) dump.push_back(uint8_t(dump.size() * 3 & 0x7F));
  const std::vector<uint8_t> head(dump.begin(), dump.end());
  const std::vector<uint8_t> last = {0xF7};

  std::atomic<int64_t> sentAt{0};
  std::atomic<bool> go{false};
  std::vector<double> latencies;
  latencies.reserve(size_t(rounds));
  std::thread player([&] {
    for (int i = 0; i < rounds; ++i) {
      while (!go.exchange(false)) std::this_thread::yield();
      wire->Inject(head);
      // Let the handler settle into waiting for the rest of the message.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      sentAt.store(Clock::now().time_since_epoch().count());
      wire->Inject(last);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    go.store(true);
    for (int b = 0; b < 24; ++b) {
      uint8_t byte = MpuReceiveByte();
      if (b == 23) {
        int64_t now = Clock::now().time_since_epoch().count();
        if (byte != 0xF7) std::fprintf(stderr, "round %d: byte 24 is %02X\n", i, byte);
        latencies.push_back(double(now - sentAt.load()) / 1000.0);
      }
    }
  }
  player.join();
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))]; };
  std::printf("24-byte System Exclusive, last byte at MIDI IN to MpuReceiveByte (%d rounds):\n", rounds);
  std::printf("  median %.1f us, p99 %.1f us, max %.1f us\n", at(0.5), at(0.99), latencies.back());

  // Idle: the program waits in MpuReceiveByte for a message that comes only
  // after a few seconds.
  const double idleSeconds = 3.0;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    wire->Inject({0xF0, 0x7D, 0xF7});
  });
  double cpu0 = CpuSeconds();
  auto wall0 = Clock::now();
  uint8_t first = MpuReceiveByte();
  MpuReceiveByte();
  MpuReceiveByte();
  double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  double cpu = CpuSeconds() - cpu0;
  late.join();
  std::printf("Idle wait in MpuReceiveByte: %.2f s wall, %.2f ms CPU (%.3f%% of one core)%s\n", wall,
              cpu * 1000.0, 100.0 * cpu / wall, first == 0xF0 ? "" : " [unexpected byte]");

  MpuShutdown(0);
  model.reset();
  return 0;
}

}  // namespace
}  // namespace midi

int main(int argc, char** argv) { return midi::RunBench(argc, argv); }
