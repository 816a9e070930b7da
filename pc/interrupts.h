// Interrupt vectors, the two 8259 interrupt controllers and interrupt delivery.
//
// The controllers appear on the bus as the program sees them: the mask
// registers at 0x21 (first controller) and 0xA1 (second, when present), and
// the end-of-interrupt command 0x20 written to port 0x20. A device raises and
// lowers its bus IRQ line (level-triggered). Bus IRQ n (0-7) reaches vector
// 8 + n through the first controller; with a second controller present, bus
// IRQ 2 is wired to its input 1 (IRQ 9), whose mask bit is 0x02 at 0xA1, and
// the BIOS passes it on to vector 10 as before.
//
// Delivery: when a raised line is unmasked, interrupts are enabled and no
// handler is in service, the line's vector routine runs on the interrupt
// thread, concurrently with the program. It stays in service until it writes
// the end-of-interrupt command; a line still raised after that is delivered
// again. Only one routine runs at a time.
//
// DisableInterrupts() on the program thread works as CLI does on a
// single-processor PC: no routine starts afterwards, and it returns only once
// any routine that was running has finished, so the program never runs while
// a handler is half-way. Called from the interrupt thread, the two are no-ops
// (the handler's own CLI/STI concern only itself).
//
// Every vector starts with a default routine that, like the BIOS's, masks the
// unexpected line and ends the interrupt.
#pragma once

#include <cstdint>

namespace pc {

using InterruptRoutine = void (*)();

InterruptRoutine GetVector(int vector);
void SetVector(int vector, InterruptRoutine routine);
InterruptRoutine DefaultInterruptRoutine();

void DisableInterrupts();
void EnableInterrupts();

// For devices: raise (true) or lower (false) bus IRQ line 0-15.
void SetIrqLine(int irq, bool raised);

// Machine set-up: whether a second controller answers at 0xA0/0xA1. Also puts
// back the start-up state: default vectors, start-up masks, lines low,
// interrupts enabled. Tests call it to get a fresh machine.
void ResetInterruptController(bool second_controller_present);

// True while a vector routine is running on the interrupt thread.
bool InInterrupt();

}  // namespace pc
