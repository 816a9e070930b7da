// The virtual PC's I/O port bus.
//
// Devices claim a range of ports; the program reads and writes ports as the
// PC's IN and OUT instructions would. A read of a port nobody claims gives
// 0xFF (a floating bus), a write to one is lost.
//
// Thread safety: ports may be read and written from any thread (the program
// and the interrupt handler both talk to the MIDI interface). Claims are made
// while the device is being set up; a device's own port methods must be
// thread-safe. Releasing a claim waits for the accesses already inside the
// device, so the device may be destroyed as soon as Release returns; it must
// not be called from within the device's own port methods.
#pragma once

#include <cstdint>

namespace pc {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint8_t ReadPort(uint16_t port) = 0;
  virtual void WritePort(uint16_t port, uint8_t value) = 0;
};

// Holds a claimed port range and releases it when it goes away.
class PortClaim {
 public:
  PortClaim() = default;
  PortClaim(uint16_t first, uint16_t count, PortDevice* device);
  PortClaim(PortClaim&& other) noexcept;
  PortClaim& operator=(PortClaim&& other) noexcept;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim();
  void Release();

 private:
  uint16_t first_ = 0;
  uint16_t count_ = 0;
  bool held_ = false;
};

uint8_t InPort(uint16_t port);
void OutPort(uint16_t port, uint8_t value);

}  // namespace pc
