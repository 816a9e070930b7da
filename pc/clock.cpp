#include "pc/clock.h"

#include <atomic>
#include <chrono>
#include <cmath>

namespace pc {
namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();
std::atomic<bool> g_fixed{false};
std::atomic<std::time_t> g_fixed_time{0};

double SecondsSinceStart() {
  return std::chrono::duration<double>(Clock::now() - g_start).count();
}

}  // namespace

uint32_t BiosTicks() { return static_cast<uint32_t>(SecondsSinceStart() * kTicksPerSecond); }

int MillisecondsToNextTick() {
  double t = SecondsSinceStart() * kTicksPerSecond;
  double next = std::floor(t) + 1.0;
  int ms = static_cast<int>(std::ceil((next - t) / kTicksPerSecond * 1000.0));
  return ms < 1 ? 1 : ms;
}

std::time_t CalendarSeconds() {
  if (g_fixed.load()) return g_fixed_time.load();
  return std::time(nullptr);
}

std::tm LocalDateTime() {
  std::time_t now = CalendarSeconds();
  std::tm out{};
  localtime_r(&now, &out);
  return out;
}

void SetCalendarForTest(std::optional<std::time_t> when) {
  if (when) g_fixed_time.store(*when);
  g_fixed.store(when.has_value());
}

}  // namespace pc
