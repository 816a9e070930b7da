#include "pc/interrupts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pc/bus.h"
#include "pc/wake.h"

namespace {

std::atomic<int> g_runs{0};
std::atomic<int> g_concurrent{0};
std::atomic<int> g_max_concurrent{0};
std::atomic<bool> g_end_interrupt{true};

void CountingRoutine() {
  int now = ++g_concurrent;
  int seen = g_max_concurrent.load();
  while (now > seen && !g_max_concurrent.compare_exchange_weak(seen, now)) {
  }
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  ++g_runs;
  --g_concurrent;
  if (g_end_interrupt) pc::OutPort(0x20, 0x20);
}

template <typename Pred>
bool WaitUntil(Pred pred, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    uint64_t t = pc::WakeTicket();
    if (pred()) break;
    pc::WaitForWake(t, 10);
  }
  return true;
}

class Interrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    g_runs = 0;
    g_concurrent = 0;
    g_max_concurrent = 0;
    g_end_interrupt = true;
  }
  void TearDown() override {
    pc::SetIrqLine(5, false);
    pc::SetIrqLine(2, false);
    pc::ResetInterruptController(true);
  }
};

TEST_F(Interrupts, MaskedLineIsNotDeliveredUntilUnmasked) {
  pc::ResetInterruptController(true);
  pc::SetVector(13, CountingRoutine);
  pc::SetIrqLine(5, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_runs, 0);  // IRQ 5 is masked at start
  pc::OutPort(0x21, pc::InPort(0x21) & ~0x20);
  EXPECT_TRUE(WaitUntil([] { return g_runs > 3; }));  // level-triggered: again and again
  pc::SetIrqLine(5, false);
  EXPECT_EQ(g_max_concurrent, 1);
}

TEST_F(Interrupts, RoutineStaysInServiceUntilEndOfInterrupt) {
  pc::ResetInterruptController(true);
  g_end_interrupt = false;
  pc::SetVector(13, CountingRoutine);
  pc::OutPort(0x21, pc::InPort(0x21) & ~0x20);
  pc::SetIrqLine(5, true);
  ASSERT_TRUE(WaitUntil([] { return g_runs == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_runs, 1);
  g_end_interrupt = true;
  pc::OutPort(0x20, 0x20);
  EXPECT_TRUE(WaitUntil([] { return g_runs >= 2; }));
}

TEST_F(Interrupts, IrqTwoGoesThroughTheSecondControllerWhenPresent) {
  for (bool second : {true, false}) {
    SetUp();
    pc::ResetInterruptController(second);
    EXPECT_EQ(pc::InPort(0xA1) == 0xFF, true);  // all closed, or nobody there
    pc::OutPort(0xA1, 0xAA);
    EXPECT_EQ(pc::InPort(0xA1) == 0xAA, second);
    pc::OutPort(0xA1, 0xFF);

    pc::SetVector(10, CountingRoutine);
    pc::SetIrqLine(2, true);
    if (second) {
      pc::OutPort(0xA1, pc::InPort(0xA1) & ~0x02);
    } else {
      pc::OutPort(0x21, pc::InPort(0x21) & ~0x04);
    }
    EXPECT_TRUE(WaitUntil([] { return g_runs > 0; })) << "second controller " << second;
    pc::SetIrqLine(2, false);
  }
}

TEST_F(Interrupts, DisabledInterruptsStartNoRoutineAndWaitForARunningOne) {
  pc::ResetInterruptController(true);
  pc::SetVector(13, CountingRoutine);
  pc::OutPort(0x21, pc::InPort(0x21) & ~0x20);
  pc::DisableInterrupts();
  pc::SetIrqLine(5, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_runs, 0);
  pc::EnableInterrupts();
  ASSERT_TRUE(WaitUntil([] { return g_runs > 0; }));
  pc::DisableInterrupts();
  EXPECT_EQ(g_concurrent, 0);  // no routine is half-way once CLI returns
  int runs = g_runs;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_runs, runs);
  pc::SetIrqLine(5, false);
  pc::EnableInterrupts();
}

TEST_F(Interrupts, UnhandledLineIsClosedByTheDefaultRoutine) {
  pc::ResetInterruptController(true);
  EXPECT_EQ(pc::GetVector(13), pc::DefaultInterruptRoutine());
  pc::OutPort(0x21, pc::InPort(0x21) & ~0x20);
  pc::SetIrqLine(5, true);
  EXPECT_TRUE(WaitUntil([] { return (pc::InPort(0x21) & 0x20) != 0; }));
}

TEST(Bus, UnclaimedPortsFloat) {
  EXPECT_EQ(pc::InPort(0x300), 0xFF);
  pc::OutPort(0x300, 1);  // lost, harmlessly
}

}  // namespace
