// The scoped lock's waits lend the mutex to the condition variable: free
// while blocked, held again on return (also on a timeout), and released once,
// by the scope, at its end.
#include "core/annotated_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fm {
namespace {

struct Box {
  Mutex mu;
  std::condition_variable cv;
  bool ready GUARDED_BY(mu) = false;
};

// Whether another thread can take the mutex right now.
bool freeElsewhere(Mutex& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.try_lock()) {
      got = true;
      mu.unlock();
    }
  }).join();
  return got;
}

TEST(MutexLock, WaitLetsOthersInAndHoldsAgainOnReturn) {
  Box box;
  std::thread setter;
  {
    MutexLock lock(box.mu);
    // The setter can take the mutex only while the wait has let go of it.
    setter = std::thread([&box] {
      {
        MutexLock inner(box.mu);
        box.ready = true;
      }
      box.cv.notify_all();
    });
    while (!box.ready) lock.wait(box.cv);
    EXPECT_FALSE(freeElsewhere(box.mu));
  }
  setter.join();
  EXPECT_TRUE(freeElsewhere(box.mu));
}

TEST(MutexLock, WaitUntilReturnsTrueWhenWokenBeforeTheDeadline) {
  Box box;
  std::thread setter;
  bool woken = true;
  {
    MutexLock lock(box.mu);
    setter = std::thread([&box] {
      {
        MutexLock inner(box.mu);
        box.ready = true;
      }
      box.cv.notify_all();
    });
    // A bound far beyond any run: only the notification ends this wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    while (!box.ready && woken) woken = lock.waitUntil(box.cv, deadline);
    EXPECT_TRUE(box.ready);
    EXPECT_FALSE(freeElsewhere(box.mu));
  }
  setter.join();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(freeElsewhere(box.mu));
}

// A deadline already passed times out at once, on either clock, and the
// scope still holds the mutex afterwards.
template <class Clock>
void expectPassedDeadlineTimesOut() {
  Box box;
  {
    MutexLock lock(box.mu);
    EXPECT_FALSE(lock.waitUntil(box.cv, Clock::now() - std::chrono::seconds(1)));
    EXPECT_FALSE(box.ready);
    EXPECT_FALSE(freeElsewhere(box.mu));
  }
  EXPECT_TRUE(freeElsewhere(box.mu));
}

TEST(MutexLock, WaitUntilAPassedDeadlineTimesOutStillHolding) {
  expectPassedDeadlineTimesOut<std::chrono::steady_clock>();
  expectPassedDeadlineTimesOut<std::chrono::system_clock>();
}

TEST(Mutex, TryLockFailsWhileHeldAndSucceedsAfter) {
  Mutex mu;
  if (mu.try_lock()) {
    EXPECT_FALSE(freeElsewhere(mu));
    mu.unlock();
  } else {
    ADD_FAILURE() << "a free mutex refused try_lock";
  }
  EXPECT_TRUE(freeElsewhere(mu));
}

}  // namespace
}  // namespace fm
