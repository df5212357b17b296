/*
 * Answers process queries from a prepared map and logs each one. A handle is just the process id
 * in disguise, so later queries recover the id from it without a handle table. open and close keep
 * a running balance that openHandles exposes, letting a test detect leaked handles; one mutex
 * guards all of this.
 */
#include "fakes/fake_process_queries.h"

#include <cstdint>

namespace fm::test {

// Handles are the process id plus one, so that process id 0 would still be a
// non-null handle if anything asked for it.
uint32_t FakeProcessQueries::pidOf(Handle h) const {
  // Undoes the offset added in open: id 7 travels as handle 8.
  return uint32_t(reinterpret_cast<uintptr_t>(h) - 1);
}

void FakeProcessQueries::add(uint32_t pid, Process p) {
  std::lock_guard<std::mutex> lock(mu_);
  processes_[pid] = std::move(p);
}

ProcessQueries::Handle FakeProcessQueries::open(uint32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("open " + std::to_string(pid));
  // A failed open is logged but not counted, so it needs no close.
  if (processes_.count(pid) == 0) return nullptr;
  ++open_;
  return reinterpret_cast<Handle>(uintptr_t(pid) + 1);
}

std::optional<uint64_t> FakeProcessQueries::creationTime(Handle process) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t pid = pidOf(process);
  calls_.push_back("time " + std::to_string(pid));
  // at throws std::out_of_range for an id that was never added.
  return processes_.at(pid).created;
}

std::optional<std::string> FakeProcessQueries::imagePath(Handle process) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t pid = pidOf(process);
  calls_.push_back("path " + std::to_string(pid));
  return processes_.at(pid).path;
}

void FakeProcessQueries::close(Handle process) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("close " + std::to_string(pidOf(process)));
  --open_;
}

std::vector<std::string> FakeProcessQueries::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

int FakeProcessQueries::openHandles() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

}  // namespace fm::test
