// A one-shot signal: closed once by the stop, never sent on. Readers test it
// without waiting; the reseeding task waits on it between rounds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fm {

class DoneSignal {
 public:
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Waits until the signal is closed or the deadline passes; true if closed.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Counts the running capture tasks; the stop waits until it reaches zero.
class TaskCounter {
 public:
  explicit TaskCounter(int running) : running_(running) {}
  void finished() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
    }
    cv_.notify_all();
  }
  void waitForZero() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return running_ <= 0; });
  }
  // Waits until zero or the deadline; true if zero.
  bool waitForZeroUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return running_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_;
};

// Counts a task as finished on every way out of its body.
class FinishedOnExit {
 public:
  explicit FinishedOnExit(TaskCounter& counter) : counter_(counter) {}
  ~FinishedOnExit() { counter_.finished(); }
  FinishedOnExit(const FinishedOnExit&) = delete;
  FinishedOnExit& operator=(const FinishedOnExit&) = delete;

 private:
  TaskCounter& counter_;
};

}  // namespace fm
