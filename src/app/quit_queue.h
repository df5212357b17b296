// The one-slot queue of stop requests: senders never wait, a request that
// finds the slot taken is dropped, and only the tick loop takes from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fm {

class QuitQueue {
 public:
  // Puts a stop request unless one is already waiting.
  void put() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      full_ = true;
    }
    cv_.notify_all();
  }

  // Waits until a request is waiting or the deadline passes; takes the
  // request and returns true if there was one.
  bool takeUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return full_; });
    bool taken = full_;
    full_ = false;
    return taken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

}  // namespace fm
