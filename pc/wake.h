// Waking the program thread without busy polling.
//
// On the original machine the program spins on the keyboard and the MIDI
// queue. Here every producer of progress (a key arriving, the interrupt
// handler storing a byte or setting a flag, a device changing its status, a
// signal) calls Wake(), and every wait takes a ticket first and sleeps in
// WaitForWake() until something happened after that ticket:
//
//     for (;;) {
//       uint64_t ticket = pc::WakeTicket();
//       if (condition()) break;
//       pc::WaitForWake(ticket, 100);
//     }
//
// Thread safety: Wake() may be called from any thread; WakeFromSignal() from
// a signal handler. WaitForWake() may be called from any thread; on the
// program thread it also watches the terminal's input (SetWaitInputFd) and
// runs pending signal traps.
#pragma once

#include <cstdint>

namespace pc {

uint64_t WakeTicket();
void Wake();
void WakeFromSignal();  // async-signal-safe

// Sleeps until Wake() has been called after `ticket` was taken, input is
// readable on the registered input descriptor, or timeout_ms passes
// (negative: no limit).
void WaitForWake(uint64_t ticket, int timeout_ms);

// The terminal backend registers its input descriptor so that the program
// thread's waits also end when a key arrives. -1 removes it.
void SetWaitInputFd(int fd);

// The console registers how to take pending input onto its key queue; the
// program thread's waits call it before they sleep.
void SetInputPump(void (*pump)());

// Marks the calling thread as the program thread (the one that reads keys and
// runs signal traps). The first thread that calls this owns the role.
void BecomeProgramThread();
bool IsProgramThread();

}  // namespace pc
