#include "pc/bus.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>

namespace pc {
namespace {

// One slot per port; claims are rare, accesses frequent, so the table is read
// without a lock.
std::array<std::atomic<PortDevice*>, 65536>& Ports() {
  static std::array<std::atomic<PortDevice*>, 65536> ports{};
  return ports;
}

// Accesses in progress on each port. A device may go away while an
// interrupt routine on another thread is inside one of its port methods;
// releasing a claim waits for those, so the device outlives every access
// that reached it. The count sits outside the device: it must stay valid
// after the device is gone.
std::array<std::atomic<uint32_t>, 65536>& Users() {
  static std::array<std::atomic<uint32_t>, 65536> users{};
  return users;
}

std::mutex g_claim_mutex;

// Counts an access in before the slot is read, so that a release which
// empties the slot afterwards sees it (all sequentially consistent).
class Access {
 public:
  explicit Access(uint16_t port) : port_(port) { Users()[port].fetch_add(1); }
  ~Access() { Users()[port_].fetch_sub(1); }
  PortDevice* Device() const { return Ports()[port_].load(); }

 private:
  uint16_t port_;
};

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
  const uint32_t end = std::min<uint32_t>(uint32_t(first_) + count_, 65536);
  for (uint32_t p = first_; p < end; ++p) Ports()[p].store(nullptr);
  // Accesses that started after this find the slot empty; wait for those
  // that found the device. They are a few instructions of port logic.
  for (uint32_t p = first_; p < end; ++p) {
    while (Users()[p].load() != 0) std::this_thread::yield();
  }
  held_ = false;
}

uint8_t InPort(uint16_t port) {
  Access access(port);
  PortDevice* device = access.Device();
  return device ? device->ReadPort(port) : 0xFF;
}

void OutPort(uint16_t port, uint8_t value) {
  Access access(port);
  if (PortDevice* device = access.Device()) device->WritePort(port, value);
}

}  // namespace pc
