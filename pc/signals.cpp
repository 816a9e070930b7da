#include "pc/signals.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "pc/wake.h"

namespace pc {
namespace {

constexpr int kMaxSignal = 65;
std::atomic<SignalTrap> g_traps[kMaxSignal];
std::atomic<bool> g_pending[kMaxSignal];
std::atomic<bool> g_any_pending{false};
std::atomic<bool> g_refuse{false};

void OnSignal(int sig) {
  if (sig > 0 && sig < kMaxSignal) {
    g_pending[sig].store(true);
    g_any_pending.store(true);
  }
  WakeFromSignal();
}

std::mutex g_hooks_mutex;
std::vector<ExitHook>& Hooks() {
  static std::vector<ExitHook> hooks;
  return hooks;
}
bool g_atexit_registered = false;

}  // namespace

bool InstallSignalTrap(int sig, SignalTrap trap) {
  if (g_refuse.load() || sig <= 0 || sig >= kMaxSignal) return false;
  g_traps[sig].store(trap);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(sig, &sa, nullptr) != 0) {
    g_traps[sig].store(nullptr);
    return false;
  }
  return true;
}

void RestoreSignalDefault(int sig) {
  if (sig <= 0 || sig >= kMaxSignal) return;
  signal(sig, SIG_DFL);
  g_traps[sig].store(nullptr);
  g_pending[sig].store(false);
}

void ServicePendingSignals() {
  if (!g_any_pending.exchange(false)) return;
  for (int sig = 1; sig < kMaxSignal; ++sig) {
    if (!g_pending[sig].exchange(false)) continue;
    SignalTrap trap = g_traps[sig].load();
    if (trap) {
      trap(sig);
    } else {
      // The trap was removed after the signal arrived: act as the default would.
      signal(sig, SIG_DFL);
      raise(sig);
    }
  }
}

void RefuseSignalTrapsForTest(bool refuse) { g_refuse.store(refuse); }

void AddExitHook(ExitHook hook) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  // The list must exist before RunExitHooks is registered, so that it is
  // destroyed after the hooks have run, not before.
  Hooks();
  if (!g_atexit_registered) {
    std::atexit(RunExitHooks);
    g_atexit_registered = true;
  }
  Hooks().push_back(hook);
}

void RemoveExitHook(ExitHook hook) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  auto& hooks = Hooks();
  for (auto it = hooks.begin(); it != hooks.end(); ++it) {
    if (*it == hook) {
      hooks.erase(it);
      return;
    }
  }
}

void RunExitHooks() {
  std::vector<ExitHook> hooks;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    hooks.swap(Hooks());
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

}  // namespace pc
