/*
 * Decides when each recently started process gets its next look, and how long a thread that
 * overspent its processor time must pause. A process enters through started, which makes it due at
 * once; take then hands out the due ones, schedules their next looks and drops those that have
 * aged. The other calls bring a look forward or lengthen the dense first phase. Each change of
 * schedule keeps nextDue_ no later than the earliest look, so a caller can sleep until then.
 */
#include "platform/linux/young_processes.h"

#include <algorithm>

namespace fm {

// The refill is capped before the use is subtracted, so idle time saves up no more than the
// reserve, while a long use can leave left_ negative, as a debt.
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
  // With a share of 0.25, a debt of 10 ms is paid back 40 ms after the last refill.
  return refilled_ + std::chrono::duration_cast<Duration>(-left_ / share_);
}

YoungProcesses::Duration YoungProcesses::interval(Duration age, Pace pace) {
  Duration least = pace == Pace::Quiet ? Duration(kQuietFirst) : Duration(kFirst);
  if (age < kEarly) return least;
  // At an age of 50 ms this gives 3.125 ms; from 1.6 s on, kLongest holds.
  return std::min<Duration>(std::max<Duration>(age / kSlowing, least), kLongest);
}

uint32_t YoungProcesses::started(uint32_t pid, Time now, Pace pace) {
  soonest(now);
  auto it = young_.find(pid);
  if (it != young_.end()) {
    it->second = Young{now, now, now, now + kEarly, pace};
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
  young_.emplace(pid, Young{now, now, now, now + kEarly, pace});
  return madeRoom;
}

void YoungProcesses::take(Time now, std::vector<uint32_t>& due, std::vector<uint32_t>& aged) {
  candidates_.clear();
  // Rebuilt from nothing, so each process that stays young must pass its time to soonest, in this
  // loop or the one below.
  nextDue_.reset();
  for (auto it = young_.begin(); it != young_.end();) {
    const Young& y = it->second;
    if (now - y.since >= kYoungFor) {
      aged.push_back(it->first);
      it = young_.erase(it);
      continue;
    }
    if (y.earliest <= now) {
      candidates_.emplace_back(y.since, it->first);
    } else {
      // A process is dropped once no longer young, which is a look's time too.
      soonest(std::min(y.next, y.since + kYoungFor));
    }
    ++it;
  }
  // The youngest are the likeliest to end soon; an older one waits a round
  // (or, while the thread is over its share, longer).
  size_t count = std::min(candidates_.size(), kMostPerRound);
  std::partial_sort(candidates_.begin(), candidates_.begin() + count, candidates_.end(),
                    [](const auto& a, const auto& b) {
                      return a.first != b.first ? a.first > b.first : a.second < b.second;
                    });
  for (size_t i = 0; i < candidates_.size(); ++i) {
    Young& y = young_[candidates_[i].second];
    if (i < count) {
      Duration every = now < y.earlyEnds ? interval(Duration::zero(), y.pace)
                                         : interval(now - y.since, y.pace);
      y.next = now + every;
      y.earliest = y.next - every / kEarlierBy;
      due.push_back(candidates_[i].second);
    }
    // A candidate beyond the round's limit keeps its old times, so it stays due for the next
    // round.
    soonest(std::min(y.next, y.since + kYoungFor));
  }
}

void YoungProcesses::quicken(uint32_t pid, Time now) {
  auto it = young_.find(pid);
  // One already at the full pace keeps its times, so repeated calls do not force extra looks.
  if (it == young_.end() || it->second.pace == Pace::Full) return;
  it->second.pace = Pace::Full;
  it->second.next = it->second.earliest = now;
  soonest(now);
}

bool YoungProcesses::early(uint32_t pid, Time now) const {
  auto it = young_.find(pid);
  return it != young_.end() && now < it->second.earlyEnds;
}

bool YoungProcesses::stretchEarly(uint32_t pid, Duration waited, Time now) {
  auto it = young_.find(pid);
  if (it == young_.end() || it->second.pace != Pace::Full) return false;
  Young& y = it->second;
  const Duration most = (kMostStretch - 1) * Duration(kEarly);
  // A wait of 30 ms moves the end to 80 ms after the start; longer waits move it to 200 ms at
  // most.
  Time until = y.since + kEarly + std::min(waited, most);
  if (until <= y.earlyEnds || until <= now) return false;
  y.earlyEnds = until;
  Time soon = now + kFirst;
  if (soon < y.next) y.next = y.earliest = soon;
  soonest(y.next);
  return true;
}

void YoungProcesses::postpone(uint32_t pid, Time now) {
  auto it = young_.find(pid);
  if (it == young_.end()) return;
  it->second.next = it->second.earliest = now;
  soonest(now);
}

std::optional<YoungProcesses::Time> YoungProcesses::nextDue() const {
  // Erasing a process leaves nextDue_ as it was, so with none left it may hold a stale time.
  if (young_.empty()) return std::nullopt;
  return nextDue_;
}

}  // namespace fm
