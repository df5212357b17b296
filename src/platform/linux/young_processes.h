// Which of the processes that have just started (or just run a new program)
// to look at, and when: often in their first moments, when a program that
// lives a few milliseconds opens and closes its sockets, then less and less
// often, and not at all once they are no longer young. So the cost follows
// the rate of process starts, not the number of processes, and is bounded
// when they start in a burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace fm {

// A share of one processor, for a thread that measures its own time: the
// time it may use refills with the time that passes, up to a reserve, and
// the thread waits while it has used more.
class ProcessorShare {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  ProcessorShare(double share, Duration reserve, Time now)
      : share_(share), reserve_(reserve), left_(reserve), refilled_(now) {}

  // The thread has used this much processor time up to now.
  void used(Duration time, Time now);
  // When the thread may work again: now, or once it is back within its share.
  Time resumeAt() const;

 private:
  const double share_;
  const Duration reserve_;
  Duration left_;
  Time refilled_;
};

class YoungProcesses {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // How long a process counts as young.
  static constexpr std::chrono::seconds kYoungFor{2};
  // Looked at this often in its first kEarly (the socket of a short-lived
  // program may be open for a quarter of a millisecond, and a small
  // program opens it after some milliseconds, Python after some tens),
  // then every kSlowing-th of its age, at most kLongest apart.
  static constexpr std::chrono::microseconds kFirst{100};
  static constexpr std::chrono::milliseconds kEarly{50};
  static constexpr int kSlowing = 16;
  static constexpr std::chrono::milliseconds kLongest{100};
  // On a busy machine a process waits for a processor, and reaches its
  // sockets later by the clock: its first moments are stretched by the time
  // it waited, though not past kMostStretch times kEarly after its start.
  static constexpr int kMostStretch = 4;
  // At most this many are young at once (the oldest make room), and at most
  // this many are looked at in one round.
  static constexpr size_t kMostYoung = 256;
  static constexpr size_t kMostPerRound = 32;
  // A program known not to open sockets in its first moments is looked at
  // this often in them (and never more often later).
  static constexpr std::chrono::milliseconds kQuietFirst{2};
  // A process due within 1/kEarlierBy of its interval is looked at in the
  // round that is being made anyway: a waking costs more than a look, and
  // processes started at different times would each wake the thread.
  static constexpr int kEarlierBy = 8;

  enum class Pace : uint8_t { Full, Quiet };

  // The time between two looks at a process of this age.
  static Duration interval(Duration age, Pace pace = Pace::Full);

  // The process forked, or ran a new program, at now: it is young from
  // then on, and due at once. Returns the process that made room for it,
  // or 0.
  uint32_t started(uint32_t pid, Time now, Pace pace = Pace::Full);
  // The process is looked at at the full pace from now on, and at once.
  void quicken(uint32_t pid, Time now);
  void ended(uint32_t pid) { young_.erase(pid); }
  // Whether the process is in its first moments at now (its first kEarly,
  // or as stretched); false for one that is not young.
  bool early(uint32_t pid, Time now) const;
  // The process, past its first moments at now, has waited this long for a
  // processor since it started: true where they are stretched (it is at the
  // full pace, and they end later than before and after now), and it is
  // looked at soon.
  bool stretchEarly(uint32_t pid, Duration waited, Time now);
  // A process taken at now but not looked at: due again at once.
  void postpone(uint32_t pid, Time now);

  // The processes due for a look at now into due, the youngest first and
  // at most kMostPerRound; each is due again after its interval. Those no
  // longer young are dropped, into aged.
  void take(Time now, std::vector<uint32_t>& due, std::vector<uint32_t>& aged);

  // When the next look is due; nothing while no process is young.
  std::optional<Time> nextDue() const;
  size_t size() const { return young_.size(); }
  bool contains(uint32_t pid) const { return young_.count(pid) > 0; }

 private:
  struct Young {
    Time since;     // of the fork or exec
    Time next;      // the next look
    Time earliest;  // the look may come this early, in a round made anyway
    Time earlyEnds;  // of its first moments
    Pace pace = Pace::Full;
  };
  void soonest(Time t) {
    if (!nextDue_ || t < *nextDue_) nextDue_ = t;
  }
  std::unordered_map<uint32_t, Young> young_;
  // The earliest next look, or earlier where a process ended since (a
  // waking for nothing, after which it is right again); kept so that a
  // round need not go over all young processes twice.
  std::optional<Time> nextDue_;
  std::vector<std::pair<Time, uint32_t>> candidates_;  // since, pid; reused from round to round
};

}  // namespace fm
