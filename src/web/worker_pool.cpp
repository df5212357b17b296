#include "web/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "core/annotated_mutex.h"

namespace fm {

// Owned jointly by the pool and its threads: a thread stuck in its work
// outlives the pool and still finds its queue when the work returns.
struct WorkerPool::Shared {
  Mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
};

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(size_t threads) {
  auto shared = std::make_shared<Shared>();
  std::unique_ptr<WorkerPool> pool(new WorkerPool(shared));
  for (size_t i = 0; i < threads; ++i) {
    try {
      // Detached: nothing waits for a thread, which may be stuck in a read
      // that never returns.
      std::thread([shared] { run(shared); }).detach();
    } catch (const std::system_error& e) {
      return Error{std::string("start worker thread: ") + e.what()};  // pool stops the others
    }
  }
  return pool;
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::function<void()> work) {
  bool queued = false;
  {
    MutexLock lock(shared_->mu);
    if (!shared_->stopped) {
      shared_->queue.push_back(std::move(work));
      queued = true;
    }
  }
  // Work not queued goes with this frame, outside the lock: what it holds
  // may take locks of its own as it is destroyed.
  if (queued) shared_->cv.notify_one();
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(shared_->mu);
    shared_->stopped = true;
    dropped.swap(shared_->queue);
  }
  shared_->cv.notify_all();
}

void WorkerPool::run(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::function<void()> work;
    {
      MutexLock lock(shared->mu);
      while (!shared->stopped && shared->queue.empty()) lock.wait(shared->cv);
      if (shared->stopped) return;
      work = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    try {
      work();
    } catch (...) {
      // The work answers its own failures; anything that still escapes
      // would end the process from this thread, so it ends only this piece.
    }
  }
}

}  // namespace fm
