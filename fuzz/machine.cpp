/*
 * Resets the process-wide console, interrupt and MIDI state, then installs the interface and
 * starts the driver on it; teardown runs the other way, driver first.
 */
#include "fuzz/machine.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "midi/juno.h"
#include "midi/mpu.h"
#include "midi/session_state.h"
#include "pc/bus.h"
#include "pc/console.h"
#include "pc/interrupts.h"

namespace fuzz_support {

Machine::Machine(int speed) {
  pc::ResetConsoleForTest();
  pc::ResetInterruptController(true);
  midi::sessionState = midi::SessionState{};
  midi::SetJunoDisplay(midi::JunoDisplay{});
  auto cable = std::make_unique<dev::MemoryConnection>();
  // Taken before std::move gives the connection away; this pointer does not own it.
  cable_ = cable.get();
  dev::Mpu401Options options;
  options.speed = speed;
  std::string error;
  mpu_ = dev::InstallMpu401(options, std::move(cable), &error);
  // A failed install short-circuits, so the driver is not started without an interface.
  if (!mpu_ || midi::MpuInit(0x330, -1) != 0) {
    std::fprintf(stderr, "the machine does not start: %s\n", error.c_str());
    std::abort();
  }
}

Machine::~Machine() {
  midi::MpuShutdown(0);
  mpu_->Stop();
  mpu_.reset();
  midi::SetJunoDisplay(midi::JunoDisplay{});
}

bool Machine::InterfaceEmpty() const { return (pc::InPort(0x331) & 0x80) != 0; }

}  // namespace fuzz_support
