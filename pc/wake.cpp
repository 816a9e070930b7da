#include "pc/wake.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pc/signals.h"

namespace pc {
namespace {

std::atomic<uint64_t> g_count{0};

// Never destroyed: device and interrupt threads may still wake the program
// while the process exits and runs its static destructors.
struct Sleepers {
  std::mutex mutex;
  std::condition_variable cv;
};
Sleepers& TheSleepers() {
  static Sleepers* sleepers = new Sleepers();
  return *sleepers;
}
[[maybe_unused]] Sleepers& g_sleepers_init = TheSleepers();
std::atomic<int> g_input_fd{-1};
std::atomic<std::thread::id> g_program_thread{};
std::atomic<void (*)()> g_input_pump{nullptr};

// Self-pipe: the only part of waking that a signal handler may touch.
struct WakePipe {
  int read_fd = -1;
  int write_fd = -1;
  WakePipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      for (int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      read_fd = fds[0];
      write_fd = fds[1];
    }
  }
};

WakePipe& Pipe() {
  static WakePipe p;
  return p;
}
// Created during static initialisation so that a signal handler never races its construction.
[[maybe_unused]] const WakePipe& g_pipe_init = Pipe();

void DrainPipe() {
  char buf[64];
  while (read(Pipe().read_fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

uint64_t WakeTicket() { return g_count.load(std::memory_order_acquire); }

void Wake() {
  Sleepers& sleepers = TheSleepers();
  {
    std::lock_guard<std::mutex> lock(sleepers.mutex);
    g_count.fetch_add(1, std::memory_order_acq_rel);
  }
  sleepers.cv.notify_all();
  if (Pipe().write_fd >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(Pipe().write_fd, &c, 1);
  }
}

void WakeFromSignal() {
  g_count.fetch_add(1, std::memory_order_acq_rel);
  if (Pipe().write_fd >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(Pipe().write_fd, &c, 1);
  }
}

void BecomeProgramThread() {
  std::thread::id none{};
  g_program_thread.compare_exchange_strong(none, std::this_thread::get_id());
}

bool IsProgramThread() { return g_program_thread.load() == std::this_thread::get_id(); }

void SetWaitInputFd(int fd) { g_input_fd.store(fd); }

void SetInputPump(void (*pump)()) { g_input_pump.store(pump); }

void WaitForWake(uint64_t ticket, int timeout_ms) {
  if (IsProgramThread()) {
    ServicePendingSignals();
    // Input that has arrived but is not taken would keep the descriptor
    // readable and turn this sleep into a spin: move it to the key queue.
    if (auto pump = g_input_pump.load()) pump();
    if (g_count.load(std::memory_order_acquire) != ticket) return;
    pollfd fds[2];
    int n = 0;
    fds[n++] = {Pipe().read_fd, POLLIN, 0};
    int input = g_input_fd.load();
    if (input >= 0) fds[n++] = {input, POLLIN, 0};
    poll(fds, n, timeout_ms);
    DrainPipe();
    ServicePendingSignals();
    return;
  }
  Sleepers& sleepers = TheSleepers();
  std::unique_lock<std::mutex> lock(sleepers.mutex);
  auto changed = [&] { return g_count.load(std::memory_order_acquire) != ticket; };
  if (timeout_ms < 0) {
    sleepers.cv.wait(lock, changed);
  } else {
    sleepers.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), changed);
  }
}

}  // namespace pc
