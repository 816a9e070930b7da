#include "pc/interrupts.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pc/bus.h"
#include "pc/wake.h"

namespace pc {
namespace {

constexpr uint8_t kMasterStartMaskAt = 0xB8;  // timer, keyboard, cascade and IRQ 6 open
constexpr uint8_t kMasterStartMaskXt = 0xBC;  // no cascade: IRQ 2 closed as well
constexpr uint8_t kSlaveStartMask = 0xFF;

void DefaultRoutine();

struct Controller;
thread_local bool t_on_interrupt_thread = false;

// Lives for the whole process (never destroyed), so the interrupt thread can
// outlive static destruction at exit safely.
struct Controller : PortDevice {
  std::mutex mutex;
  std::condition_variable cv;
  std::array<std::atomic<InterruptRoutine>, 256> vectors{};
  uint8_t master_mask = kMasterStartMaskAt;
  uint8_t slave_mask = kSlaveStartMask;
  bool slave_present = true;
  uint16_t lines = 0;     // raised bus IRQ lines
  int in_service = -1;    // bus IRQ whose routine has not ended the interrupt
  bool interrupts_enabled = true;
  bool routine_running = false;
  bool thread_started = false;
  PortClaim master_claim;
  PortClaim slave_claim;

  Controller() {
    for (auto& v : vectors) v.store(DefaultRoutine);
    master_claim = PortClaim(0x20, 2, this);
    slave_claim = PortClaim(0xA0, 2, this);
  }

  bool Masked(int irq) const {
    if (irq >= 8) return (slave_mask >> (irq - 8)) & 1;
    if (irq == 2 && slave_present) {
      // Bus IRQ 2 arrives as IRQ 9 of the second controller, through the cascade.
      return ((slave_mask >> 1) & 1) || ((master_mask >> 2) & 1);
    }
    return (master_mask >> irq) & 1;
  }

  static int VectorOf(int irq) { return irq < 8 ? 8 + irq : 0x70 + (irq - 8); }

  int Deliverable() const {
    if (!interrupts_enabled || in_service >= 0) return -1;
    for (int irq = 0; irq < 16; ++irq) {
      if (((lines >> irq) & 1) && !Masked(irq) && vectors[VectorOf(irq)].load()) return irq;
    }
    return -1;
  }

  void Run() {
    t_on_interrupt_thread = true;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      int irq;
      cv.wait(lock, [&] { return (irq = Deliverable()) >= 0; });
      in_service = irq;
      routine_running = true;
      InterruptRoutine routine = vectors[VectorOf(irq)].load();
      lock.unlock();
      routine();
      lock.lock();
      routine_running = false;
      cv.notify_all();
      lock.unlock();
      Wake();
      lock.lock();
    }
  }

  void StartThread() {  // mutex held
    if (thread_started) return;
    thread_started = true;
    std::thread([this] { Run(); }).detach();
  }

  uint8_t ReadPort(uint16_t port) override {
    std::lock_guard<std::mutex> lock(mutex);
    switch (port) {
      case 0x21: return master_mask;
      case 0xA1: return slave_present ? slave_mask : 0xFF;
      default: return slave_present || port < 0xA0 ? 0x00 : 0xFF;
    }
  }

  void WritePort(uint16_t port, uint8_t value) override {
    std::lock_guard<std::mutex> lock(mutex);
    switch (port) {
      case 0x20:
        // Non-specific end of interrupt: the routine in service is done.
        if ((value & 0xE0) == 0x20) in_service = -1;
        break;
      case 0x21: master_mask = value; break;
      case 0xA1:
        if (slave_present) slave_mask = value;
        break;
      default: break;
    }
    cv.notify_all();
  }
};

Controller& Pic() {
  static Controller* pic = new Controller();
  return *pic;
}

void DefaultRoutine() {
  // The BIOS closes a line that nobody handles, so it cannot fire forever.
  Controller& pic = Pic();
  {
    std::lock_guard<std::mutex> lock(pic.mutex);
    int irq = pic.in_service;
    if (irq >= 8) {
      pic.slave_mask |= uint8_t(1 << (irq - 8));
    } else if (irq == 2 && pic.slave_present) {
      pic.slave_mask |= 0x02;
    } else if (irq >= 0) {
      pic.master_mask |= uint8_t(1 << irq);
    }
  }
  OutPort(0x20, 0x20);
}

}  // namespace

InterruptRoutine GetVector(int vector) { return Pic().vectors[vector & 0xFF].load(); }

void SetVector(int vector, InterruptRoutine routine) {
  Controller& pic = Pic();
  pic.vectors[vector & 0xFF].store(routine);
  std::lock_guard<std::mutex> lock(pic.mutex);
  pic.cv.notify_all();
}

InterruptRoutine DefaultInterruptRoutine() { return DefaultRoutine; }

void DisableInterrupts() {
  if (t_on_interrupt_thread) return;
  Controller& pic = Pic();
  std::unique_lock<std::mutex> lock(pic.mutex);
  pic.interrupts_enabled = false;
  pic.cv.wait(lock, [&] { return !pic.routine_running; });
}

void EnableInterrupts() {
  if (t_on_interrupt_thread) return;
  Controller& pic = Pic();
  std::lock_guard<std::mutex> lock(pic.mutex);
  pic.interrupts_enabled = true;
  pic.cv.notify_all();
}

void SetIrqLine(int irq, bool raised) {
  if (irq < 0 || irq > 15) return;
  Controller& pic = Pic();
  std::lock_guard<std::mutex> lock(pic.mutex);
  uint16_t bit = uint16_t(1u << irq);
  pic.lines = raised ? (pic.lines | bit) : (pic.lines & ~bit);
  pic.StartThread();
  pic.cv.notify_all();
}

void ResetInterruptController(bool second_controller_present) {
  Controller& pic = Pic();
  std::unique_lock<std::mutex> lock(pic.mutex);
  pic.cv.wait(lock, [&] { return !pic.routine_running; });
  for (auto& v : pic.vectors) v.store(DefaultRoutine);
  pic.slave_present = second_controller_present;
  pic.master_mask = second_controller_present ? kMasterStartMaskAt : kMasterStartMaskXt;
  pic.slave_mask = kSlaveStartMask;
  pic.lines = 0;
  pic.in_service = -1;
  pic.interrupts_enabled = true;
  pic.StartThread();
}

bool InInterrupt() { return t_on_interrupt_thread; }

}  // namespace pc
