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
