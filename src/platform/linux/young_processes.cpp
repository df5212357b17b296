#include "platform/linux/young_processes.h"

#include <algorithm>

namespace fm {

void ProcessorShare::used(Duration time, Time now) {
  if (now > refilled_) {
    auto refill = std::chrono::duration_cast<Duration>((now - refilled_) * share_);
    left_ = std::min(reserve_, left_ + refill);
    refilled_ = now;
  }
  left_ -= time;
}

ProcessorShare::Time ProcessorShare::resumeAt() const {
  if (left_ >= Duration::zero()) return refilled_;
  return refilled_ + std::chrono::duration_cast<Duration>(-left_ / share_);
}

YoungProcesses::Duration YoungProcesses::interval(Duration age) {
  if (age < kEarly) return kFirst;
  return std::min<Duration>(std::max<Duration>(age / kSlowing, kFirst), kLongest);
}

uint32_t YoungProcesses::started(uint32_t pid, Time now) {
  auto it = young_.find(pid);
  if (it != young_.end()) {
    it->second = Young{now, now};
    return 0;
  }
  uint32_t madeRoom = 0;
  if (young_.size() >= kMostYoung) {
    // The oldest has had its first moments looked at.
    auto oldest = std::min_element(young_.begin(), young_.end(), [](const auto& a, const auto& b) {
      return a.second.since < b.second.since;
    });
    madeRoom = oldest->first;
    young_.erase(oldest);
  }
  young_.emplace(pid, Young{now, now});
  return madeRoom;
}

void YoungProcesses::take(Time now, std::vector<uint32_t>& due, std::vector<uint32_t>& aged) {
  candidates_.clear();
  for (auto it = young_.begin(); it != young_.end();) {
    if (now - it->second.since >= kYoungFor) {
      aged.push_back(it->first);
      it = young_.erase(it);
      continue;
    }
    if (it->second.next <= now) candidates_.emplace_back(it->second.since, it->first);
    ++it;
  }
  // The youngest are the likeliest to end soon; an older one waits a round
  // (or, while the thread is over its share, longer).
  size_t count = std::min(candidates_.size(), kMostPerRound);
  std::partial_sort(candidates_.begin(), candidates_.begin() + count, candidates_.end(),
                    [](const auto& a, const auto& b) {
                      return a.first != b.first ? a.first > b.first : a.second < b.second;
                    });
  for (size_t i = 0; i < count; ++i) {
    uint32_t pid = candidates_[i].second;
    Young& y = young_[pid];
    y.next = now + interval(now - y.since);
    due.push_back(pid);
  }
}

YoungProcesses::Duration YoungProcesses::ageOf(uint32_t pid, Time now) const {
  auto it = young_.find(pid);
  return it == young_.end() ? Duration(kYoungFor) : now - it->second.since;
}

void YoungProcesses::postpone(uint32_t pid, Time now) {
  auto it = young_.find(pid);
  if (it != young_.end()) it->second.next = now;
}

std::optional<YoungProcesses::Time> YoungProcesses::nextDue() const {
  std::optional<Time> next;
  for (const auto& [pid, y] : young_) {
    // A process is dropped once no longer young, which is a look's time too.
    Time t = std::min(y.next, y.since + kYoungFor);
    if (!next || t < *next) next = t;
  }
  return next;
}

}  // namespace fm
