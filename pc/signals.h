// Signal traps and exit hooks of the virtual PC.
//
// A trap is installed for a signal (SIGINT stands for Ctrl-C/Ctrl-Break,
// SIGABRT for the abort signal; SIGTERM and SIGHUP end terminal programs
// today). The real signal handler only records the signal and wakes the
// program thread; the trap itself runs later on the program thread, at its
// next keyboard test, key read or wait (ServicePendingSignals), where it may
// do anything, including exit. That matches the original machine, where the
// Ctrl-C check happens during keyboard reads.
//
// Exit hooks are what the program's exit must tidy (restore the terminal,
// close the patch file). They run once, in reverse order of registration, at
// std::exit or when RunExitHooks() is called first.
#pragma once

namespace pc {

using SignalTrap = void (*)(int signal);

// Returns false when the trap cannot be installed.
bool InstallSignalTrap(int signal, SignalTrap trap);
// Puts back the default action and forgets the trap.
void RestoreSignalDefault(int signal);
// Runs the traps of signals that arrived; program thread only.
void ServicePendingSignals();

// For tests of the failure path: every later InstallSignalTrap is refused.
void RefuseSignalTrapsForTest(bool refuse);

using ExitHook = void (*)();
void AddExitHook(ExitHook hook);
void RemoveExitHook(ExitHook hook);
void RunExitHooks();

}  // namespace pc
