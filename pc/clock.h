// The BIOS tick clock and the calendar.
//
// BiosTicks() counts PC timer ticks (1193182 / 65536 = about 18.2 per second)
// from a monotonic clock, so it never jumps back at midnight or when the wall
// clock is set. The calendar functions give the wall-clock time; tests may fix
// it with SetCalendarForTest.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace pc {

constexpr double kTicksPerSecond = 1193182.0 / 65536.0;

uint32_t BiosTicks();
// Milliseconds until the tick count next advances (for sleeping waits).
int MillisecondsToNextTick();

std::time_t CalendarSeconds();
std::tm LocalDateTime();

// Fixes the calendar at `when` (seconds since the epoch) or releases it.
void SetCalendarForTest(std::optional<std::time_t> when);

}  // namespace pc
