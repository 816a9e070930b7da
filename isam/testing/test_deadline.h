// A deadline for tests that could only fail by waiting forever: a lock wait
// whose own limit is lost would hang the test until the runner's timeout,
// minutes later, and leave a child holding a lock behind. While a Deadline
// is alive a watchdog thread waits for it; past the limit it names the test,
// and ends the process at once (children made with ChildOfTheTest go with
// it). Test code only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace isam_test {

class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit)
      : watchdog_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
          std::fprintf(stderr, "\n%s.%s has not ended after %lld s: a wait that should give up does not\n",
                       t ? t->test_suite_name() : "?", t ? t->name() : "?",
                       static_cast<long long>(limit.count()));
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    watchdog_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;  // last: it starts once the members above are made
};

// Called first in a forked child of a test: the child is killed when the
// test's process ends, so a child waiting for a word from a test that the
// deadline ended cannot go on holding its locks (and the runner's output).
inline void ChildOfTheTest(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) std::_Exit(1);  // the test ended before the line above
}

}  // namespace isam_test
