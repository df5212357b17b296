// The one-slot queue of stop requests: senders never wait, a request that
// finds the slot taken is dropped, and only the tick loop takes from it.
#pragma once

#include <chrono>
#include <condition_variable>

#include "annotated_mutex.h"

namespace fm {

class QuitQueue {
 public:
  // Puts a stop request unless one is already waiting.
  void put() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      full_ = true;
    }
    cv_.notify_all();
  }

  // Waits until a request is waiting or the deadline passes; takes the
  // request and returns true if there was one.
  bool takeUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!full_ && lock.waitUntil(cv_, deadline)) {
    }
    bool taken = full_;
    full_ = false;
    return taken;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool full_ GUARDED_BY(mu_) = false;
};

}  // namespace fm
