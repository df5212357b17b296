// A few threads for work that may block for a long time, such as reading a
// file on a slow disk, so that it never holds up the thread that serves.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/result.h"

namespace fm {

class WorkerPool {
 public:
  // Starts the threads; the error text is the system's when one cannot be.
  static Result<std::unique_ptr<WorkerPool>> start(size_t threads);

  // Drops the work still queued and returns at once. Work already running
  // is abandoned, not waited for: its thread ends when the work returns,
  // so the work must own (or share) everything it touches.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues work to run on the first free thread, in the order given. Once
  // stopped, the work is dropped unrun.
  void submit(std::function<void()> work);
  // Drops the queued work and lets the threads end; later work is dropped.
  void stop();

 private:
  struct Shared;
  explicit WorkerPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static void run(const std::shared_ptr<Shared>& shared);  // one thread's life
  std::shared_ptr<Shared> shared_;
};

}  // namespace fm
