#include "pc/bus.h"

#include <array>
#include <atomic>
#include <mutex>

namespace pc {
namespace {

// One slot per port; claims are rare, accesses frequent, so the table is read
// without a lock.
std::array<std::atomic<PortDevice*>, 65536>& Ports() {
  static std::array<std::atomic<PortDevice*>, 65536> ports{};
  return ports;
}
std::mutex g_claim_mutex;

}  // namespace

PortClaim::PortClaim(uint16_t first, uint16_t count, PortDevice* device)
    : first_(first), count_(count), held_(true) {
  std::lock_guard<std::mutex> lock(g_claim_mutex);
  for (uint32_t p = first; p < uint32_t(first) + count && p < 65536; ++p) Ports()[p].store(device);
}

PortClaim::PortClaim(PortClaim&& other) noexcept
    : first_(other.first_), count_(other.count_), held_(other.held_) {
  other.held_ = false;
}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
  if (this != &other) {
    Release();
    first_ = other.first_;
    count_ = other.count_;
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

PortClaim::~PortClaim() { Release(); }

void PortClaim::Release() {
  if (!held_) return;
  std::lock_guard<std::mutex> lock(g_claim_mutex);
  for (uint32_t p = first_; p < uint32_t(first_) + count_ && p < 65536; ++p) Ports()[p].store(nullptr);
  held_ = false;
}

uint8_t InPort(uint16_t port) {
  PortDevice* device = Ports()[port].load(std::memory_order_acquire);
  return device ? device->ReadPort(port) : 0xFF;
}

void OutPort(uint16_t port, uint8_t value) {
  PortDevice* device = Ports()[port].load(std::memory_order_acquire);
  if (device) device->WritePort(port, value);
}

}  // namespace pc
