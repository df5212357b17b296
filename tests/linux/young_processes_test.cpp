#include "platform/linux/young_processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace fm {
namespace {

using namespace std::chrono_literals;
using Time = YoungProcesses::Time;
using Y = YoungProcesses;

const Time t0 = Time() + 1000s;

TEST(YoungProcesses, LooksOftenAtFirstThenLessAsTheProcessAges) {
  const struct {
    Y::Duration age;
    Y::Duration interval;
  } cases[] = {
      {0ms, Y::kFirst},
      {Y::kEarly - 1us, Y::kFirst},
      {Y::kEarly, Y::Duration(Y::kEarly) / Y::kSlowing},
      {400ms, Y::Duration(400ms) / Y::kSlowing},
      {Y::kLongest * Y::kSlowing, Y::kLongest},
      {Y::kYoungFor, Y::kLongest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Y::interval(c.age), c.interval)
        << std::chrono::duration_cast<std::chrono::microseconds>(c.age).count() << " us";
  }
  // It never looks more often than at first, and grows without a step back.
  Y::Duration last{};
  for (auto age = 0ms; age < Y::kYoungFor; age += 1ms) {
    Y::Duration i = Y::interval(age);
    EXPECT_GE(i, Y::kFirst);
    EXPECT_GE(i, last);
    last = i;
  }
}

// The looks one process gets over its young life, as the thread would take
// them: waking when the next is due.
TEST(YoungProcesses, ALookAtEachDueTimeUntilNoLongerYoung) {
  Y young;
  EXPECT_FALSE(young.nextDue());
  EXPECT_EQ(young.started(42, t0), 0u);
  ASSERT_TRUE(young.nextDue());
  EXPECT_EQ(*young.nextDue(), t0);  // at once
  std::vector<uint32_t> due, aged;
  std::vector<Time> looks;
  Time now = t0;
  while (young.nextDue()) {
    now = *young.nextDue();
    due.clear();
    young.take(now, due, aged);
    if (!due.empty()) looks.push_back(now);
  }
  EXPECT_EQ(aged, std::vector<uint32_t>{42});
  EXPECT_EQ(now, t0 + Y::kYoungFor);
  EXPECT_FALSE(young.contains(42));
  // Every kFirst in the first kEarly; the rest take a few dozen.
  size_t early =
      size_t(std::count_if(looks.begin(), looks.end(), [](Time t) { return t - t0 < Y::kEarly; }));
  EXPECT_EQ(early, size_t(Y::kEarly / Y::kFirst));
  EXPECT_LT(looks.size() - early, 100u);
  for (size_t i = 1; i < looks.size(); ++i) {
    EXPECT_EQ(looks[i] - looks[i - 1], Y::interval(looks[i - 1] - t0)) << i;
  }
}

// Past its first kEarly by the clock, a process that waited for a
// processor keeps the first pace for as long as it waited, up to
// kMostStretch times kEarly after its start; one at the quiet pace, or one
// that never waited (it slept, say), does not.
TEST(YoungProcesses, FirstMomentsStretchByTheWaitsForAProcessor) {
  Y young;
  young.started(1, t0);
  young.started(2, t0, Y::Pace::Quiet);
  std::vector<uint32_t> due, aged;
  Time now = t0 + Y::kEarly;
  EXPECT_TRUE(young.early(1, now - 1us));
  EXPECT_FALSE(young.early(1, now));
  EXPECT_FALSE(young.stretchEarly(2, 10ms, now));
  EXPECT_FALSE(young.stretchEarly(1, 0ms, now));
  EXPECT_FALSE(young.early(1, now));
  // Waited 30 ms: early for 30 ms more, and looked at soon.
  young.take(now, due, aged);
  ASSERT_TRUE(young.stretchEarly(1, 30ms, now));
  EXPECT_TRUE(young.early(1, now + 30ms - 1us));
  EXPECT_FALSE(young.early(1, now + 30ms));
  ASSERT_TRUE(young.nextDue());
  EXPECT_EQ(*young.nextDue(), now + Y::kFirst);
  // Its looks stay kFirst apart while it is early, then slow down.
  std::vector<Time> looks;
  for (Time t = now; t < now + 40ms;) {
    t = *young.nextDue();
    due.clear();
    young.take(t, due, aged);
    if (std::count(due.begin(), due.end(), 1u)) looks.push_back(t);
  }
  ASSERT_GT(looks.size(), size_t(30ms / Y::kFirst));
  for (size_t i = 1; i < looks.size(); ++i) {
    Y::Duration gap = looks[i] - looks[i - 1];
    EXPECT_EQ(gap, looks[i - 1] < now + 30ms ? Y::Duration(Y::kFirst)
                                             : Y::interval(looks[i - 1] - t0))
        << i;
  }
  // Never past kMostStretch times kEarly after the start, however long it waited.
  const Time last = t0 + Y::kMostStretch * Y::Duration(Y::kEarly);
  EXPECT_TRUE(young.stretchEarly(1, 10s, now + 30ms));
  EXPECT_TRUE(young.early(1, last - 1us));
  EXPECT_FALSE(young.early(1, last));
  EXPECT_FALSE(young.stretchEarly(1, 10s, last));
}

TEST(YoungProcesses, AnExecMakesItYoungAgainAndAnEndDropsIt) {
  Y young;
  young.started(7, t0);
  young.started(8, t0);
  std::vector<uint32_t> due, aged;
  young.take(t0 + 1500ms, due, aged);
  EXPECT_EQ(due.size(), 2u);
  EXPECT_EQ(young.started(7, t0 + 1500ms), 0u);  // a new program
  young.ended(8);
  due.clear();
  young.take(t0 + Y::kYoungFor + 1ms, due, aged);
  EXPECT_TRUE(aged.empty());
  EXPECT_EQ(due, std::vector<uint32_t>{7});
  EXPECT_EQ(young.size(), 1u);
  Time now = t0 + Y::kYoungFor + 1ms;
  EXPECT_EQ(young.nextDue(), now + Y::interval(now - (t0 + 1500ms)));
}

TEST(YoungProcesses, ABurstIsLookedAtInBoundedRoundsAndTheOldestMakeRoom) {
  Y young;
  for (uint32_t pid = 1; pid <= Y::kMostYoung; ++pid) {
    EXPECT_EQ(young.started(pid, t0 + std::chrono::microseconds(pid)), 0u);
  }
  EXPECT_EQ(young.size(), Y::kMostYoung);
  EXPECT_EQ(young.started(1000, t0 + 1ms), 1u);  // the oldest
  EXPECT_EQ(young.started(1001, t0 + 1ms), 2u);
  EXPECT_EQ(young.size(), Y::kMostYoung);
  EXPECT_FALSE(young.contains(1));
  // Rounds of at most kMostPerRound, the youngest first, until each has had
  // its look.
  std::vector<uint32_t> all, due, aged;
  Time now = t0 + 1ms;
  while (true) {
    due.clear();
    young.take(now, due, aged);
    if (due.empty()) break;
    EXPECT_LE(due.size(), Y::kMostPerRound);
    all.insert(all.end(), due.begin(), due.end());
  }
  ASSERT_EQ(all.size(), Y::kMostYoung);
  EXPECT_EQ(all[0], 1000u);
  EXPECT_EQ(all[1], 1001u);
  EXPECT_EQ(all[2], Y::kMostYoung);
  EXPECT_EQ(all.back(), 3u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

// The looks one process gets, waking when the next is due, up to age until.
std::vector<Time> looksOf(Y& young, uint32_t pid, Time until) {
  std::vector<Time> looks;
  std::vector<uint32_t> due, aged;
  while (young.nextDue() && *young.nextDue() < until) {
    Time now = *young.nextDue();
    due.clear();
    young.take(now, due, aged);
    if (std::find(due.begin(), due.end(), pid) != due.end()) looks.push_back(now);
  }
  return looks;
}

TEST(YoungProcesses, AQuietProgramGetsFarFewerEarlyLooksAndTheFullPaceOnceItUsesSockets) {
  const struct {
    Y::Pace pace;
    Y::Duration interval;  // in the first moments
  } cases[] = {{Y::Pace::Full, Y::kFirst}, {Y::Pace::Quiet, Y::kQuietFirst}};
  for (const auto& c : cases) {
    Y young;
    young.started(42, t0, c.pace);
    std::vector<Time> looks = looksOf(young, 42, t0 + Y::kEarly);
    EXPECT_EQ(looks.size(), size_t(Y::kEarly / c.interval));
    for (size_t i = 1; i < looks.size(); ++i) EXPECT_EQ(looks[i] - looks[i - 1], c.interval) << i;
  }
  EXPECT_GE(Y::kQuietFirst / Y::kFirst, 10);
  // Later the slowing takes over, the same for both.
  EXPECT_EQ(Y::interval(400ms, Y::Pace::Quiet), Y::interval(400ms, Y::Pace::Full));
  EXPECT_EQ(Y::interval(Y::kEarly, Y::Pace::Quiet), Y::interval(Y::kEarly, Y::Pace::Full));

  // A quiet one that opens a socket is looked at again at once, then at the full pace.
  Y young;
  young.started(42, t0, Y::Pace::Quiet);
  std::vector<uint32_t> due, aged;
  young.take(t0, due, aged);
  young.quicken(42, t0 + 300us);
  EXPECT_EQ(young.nextDue(), t0 + 300us);
  std::vector<Time> looks = looksOf(young, 42, t0 + 10ms);
  ASSERT_FALSE(looks.empty());
  EXPECT_EQ(looks[0], t0 + 300us);
  EXPECT_EQ(looks.size(), size_t((10ms - 300us) / Y::kFirst));  // 300 us, 400 us, ... 9.9 ms
}

// Processes started at different times would each wake the thread; one
// due within an eighth of its interval is taken in a round made anyway,
// and alone it is looked at on time.
TEST(YoungProcesses, ARoundTakesThoseAlmostDueWithIt) {
  const Y::Duration every = Y::interval(400ms);  // 25 ms
  const struct {
    Y::Duration before;  // the round, before the older one is due
    bool along;
  } cases[] = {
      {0us, true},
      {every / Y::kEarlierBy, true},
      {every / Y::kEarlierBy + 1us, false},
      {every / 2, false},
  };
  for (const auto& c : cases) {
    Y young;
    young.started(1, t0);
    std::vector<uint32_t> due, aged;
    young.take(t0 + 400ms, due, aged);
    const Time next = t0 + 400ms + every;
    EXPECT_EQ(young.nextDue(), next);
    // A new process makes a round before that.
    young.started(2, next - c.before);
    due.clear();
    young.take(next - c.before, due, aged);
    std::vector<uint32_t> expected = {2};
    if (c.along) expected.push_back(1);
    EXPECT_EQ(due, expected) << std::chrono::duration_cast<std::chrono::microseconds>(c.before).count()
                             << " us before";
  }
}

// A tenth of a processor with a reserve of 10 ms: the thread may work
// while it has time left, and waits, once over, until the time refilled
// makes up for it.
TEST(ProcessorShare, RefillsWithTimeUpToTheReserveAndWaitsWhileOver) {
  ProcessorShare share(0.1, 10ms, t0);
  EXPECT_EQ(share.resumeAt(), t0);
  share.used(4ms, t0 + 1ms);  // 10 left (full), 4 used: 6 left
  EXPECT_EQ(share.resumeAt(), t0 + 1ms);
  share.used(8ms, t0 + 11ms);  // 6 + 1 refilled - 8: 1 over
  EXPECT_EQ(share.resumeAt(), t0 + 21ms);
  share.used(0ms, t0 + 21ms);
  EXPECT_EQ(share.resumeAt(), t0 + 21ms);
  // A long rest refills no more than the reserve.
  share.used(15ms, t0 + 10s);
  EXPECT_EQ(share.resumeAt(), t0 + 10s + 50ms);
}

}  // namespace
}  // namespace fm
