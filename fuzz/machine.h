// A fresh virtual PC for the MIDI fuzz targets: the headless console, the
// interrupt controllers, the interface model on the bus with an in-memory
// cable where the fuzzer plays the instrument, and the driver started on it.
// One machine per input, so that nothing an input leaves behind (a mode, a
// half-read message) changes what the next one does.
#pragma once

#include <memory>

#include "devices/midi/connection.h"
#include "devices/mpu401/mpu401.h"

namespace fuzz_support {

class Machine {
 public:
  // speed: how many times faster than real time the interface runs.
  explicit Machine(int speed);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  dev::MemoryConnection& cable() { return *cable_; }
  // True when the interface has nothing more for the host (status bit 7).
  bool InterfaceEmpty() const;

 private:
  dev::MemoryConnection* cable_ = nullptr;
  std::unique_ptr<dev::Mpu401> mpu_;
};

}  // namespace fuzz_support
