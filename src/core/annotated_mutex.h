// A mutex the compiler can reason about. Built with clang and
// -Wthread-safety, every read or write of a GUARDED_BY field without its
// mutex held, and every call of a REQUIRES function without it, is a
// compile error (scripts/check-thread-safety); other compilers see plain
// std::mutex code. Condition-variable waits go through MutexLock::wait and
// waitUntil, with the condition tested in the caller's own loop, so the
// guarded state the wait depends on is read where the analysis sees the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FM_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) FM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) FM_THREAD_ANNOTATION(lock_returned(x))
#define ASSERT_CAPABILITY(x) FM_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS FM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace fm {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For a lambda run synchronously inside a scope that holds the mutex: the
  // analysis checks each lambda on its own and cannot see the caller's lock.
  // Nothing is checked at run time; use it nowhere else.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds the mutex for its scope. A wait lets go of it while blocked and holds
// it again on return, which is what the analysis assumes of the whole scope;
// wake-ups may be spurious, so callers wait in a loop on their condition:
//   MutexLock lock(mu_);
//   while (!ready_) lock.wait(cv_);
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void wait(std::condition_variable& cv) {
    Adopted held(mu_.m_);
    cv.wait(held.lock);
  }

  // False once the deadline has passed.
  template <class Clock, class Duration>
  bool waitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    Adopted held(mu_.m_);
    return cv.wait_until(held.lock, deadline) == std::cv_status::no_timeout;
  }

 private:
  // Lends the held std::mutex to a wait without unlocking it afterwards,
  // even if the wait throws: this scope still owns it.
  struct Adopted {
    explicit Adopted(std::mutex& m) : lock(m, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  Mutex& mu_;
};

}  // namespace fm
