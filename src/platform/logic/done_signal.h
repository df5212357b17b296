// A one-shot signal: closed once by the stop, never sent on. Readers test it
// without waiting; the reseeding task waits on it between rounds.
#pragma once

#include <chrono>
#include <condition_variable>

#include "core/annotated_mutex.h"

namespace fm {

class DoneSignal {
 public:
  void close() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }
  // Waits until the signal is closed or the deadline passes; true if closed.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && lock.waitUntil(cv_, deadline)) {
    }
    return closed_;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Counts the running capture tasks; the stop waits until it reaches zero.
class TaskCounter {
 public:
  explicit TaskCounter(int running) : running_(running) {}
  void finished() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      --running_;
    }
    cv_.notify_all();
  }
  void waitForZero() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (running_ > 0) lock.wait(cv_);
  }
  // Waits until zero or the deadline; true if zero.
  bool waitForZeroUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (running_ > 0 && lock.waitUntil(cv_, deadline)) {
    }
    return running_ <= 0;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int running_ GUARDED_BY(mu_);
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
