/*
 * Tests the memory of which programs usually open no sockets. The tests report finished runs with
 * ran(), sockets opened during a run with usedSockets(), and ask quietRun() before the next run;
 * its answer depends on the latest runs, on a regular full check and on whether the program is
 * still remembered. The limits come from the class's constants, so most cases follow when those
 * change.
 */
#include "platform/linux/program_habits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

using H = ProgramHabits;

// The two differ in their second number alone, so a lookup that ignored it would fail the checks
// for another program.
const ProgramId kCompiler{2049, 1001};
const ProgramId kFetcher{2049, 1002};

// Each case: the runs a program had (true: it opened sockets), then
// whether its next run is quiet.
TEST(ProgramHabits, QuietOnlyAfterItsLastSeveralRunsOpenedNoSocket) {
  const std::vector<bool> quietRuns(H::kQuietAfter, false);
  // Joins two histories, the older first; the last element is the latest run.
  auto with = [](std::vector<bool> runs, std::vector<bool> more) {
    runs.insert(runs.end(), more.begin(), more.end());
    return runs;
  };
  const struct {
    std::string what;
    std::vector<bool> runs;
    bool quiet;
  } cases[] = {
      {"never seen", {}, false},
      {"one short of quiet", std::vector<bool>(H::kQuietAfter - 1, false), false},
      {"quiet", quietRuns, true},
      {"quiet long since", with(quietRuns, quietRuns), true},
      {"opened one at the last run", with(quietRuns, {true}), false},
      {"one socket among many", with(with(quietRuns, {true}), std::vector<bool>(3, false)), false},
      {"quiet again after a socket", with({true}, quietRuns), true},
      {"always opens them", std::vector<bool>(20, true), false},
  };
  for (const auto& c : cases) {
    H habits;
    for (bool opened : c.runs) habits.ran(kCompiler, opened);
    EXPECT_EQ(habits.quietRun(kCompiler), c.quiet) << c.what;
    EXPECT_FALSE(habits.quietRun(kFetcher)) << c.what << ": another program";
  }
}

TEST(ProgramHabits, ASocketInARunMakesItNotQuietAtOnce) {
  H habits;
  for (uint32_t i = 0; i < H::kQuietAfter; ++i) habits.ran(kCompiler, false);
  ASSERT_TRUE(habits.quietRun(kCompiler));
  habits.usedSockets(kCompiler);  // the run goes on
  EXPECT_FALSE(habits.quietRun(kCompiler));
  habits.ran(kCompiler, true);  // and ends
  EXPECT_FALSE(habits.quietRun(kCompiler));
}

TEST(ProgramHabits, EveryFewRunsOfAQuietProgramGetAllTheLooks) {
  H habits;
  for (uint32_t i = 0; i < H::kQuietAfter; ++i) habits.ran(kCompiler, false);
  std::vector<uint32_t> full;
  for (uint32_t run = 1; run <= 3 * H::kCheckEvery; ++run) {
    // Asked before each run is recorded, as for a real start. A full look that finds no socket
    // does not start the count anew: the run right after it is quiet again.
    if (!habits.quietRun(kCompiler)) full.push_back(run);
    habits.ran(kCompiler, false);
  }
  EXPECT_EQ(full, (std::vector<uint32_t>{H::kCheckEvery, 2 * H::kCheckEvery, 3 * H::kCheckEvery}));
}

TEST(ProgramHabits, AnUnreadProgramIsNeitherQuietNorRemembered) {
  H habits;
  // A default ProgramId stands for a program that could not be read. Even twice the runs needed
  // must leave no entry, or unrelated programs would share one history.
  for (uint32_t i = 0; i < 2 * H::kQuietAfter; ++i) habits.ran(ProgramId{}, false);
  EXPECT_FALSE(habits.quietRun(ProgramId{}));
  EXPECT_EQ(habits.size(), 0u);
}

TEST(ProgramHabits, RemembersTheProgramsUsedLastUpToItsBound) {
  H habits;
  auto program = [](uint64_t n) { return ProgramId{2049, 5000 + n}; };
  auto learnQuiet = [&](const ProgramId& p) {
    for (uint32_t i = 0; i < H::kQuietAfter; ++i) habits.ran(p, false);
  };
  // Fills the memory exactly to its bound, program 0 being the oldest.
  for (uint64_t n = 0; n < H::kMostPrograms; ++n) learnQuiet(program(n));
  EXPECT_EQ(habits.size(), H::kMostPrograms);
  // Program 0 runs again, so program 1 is now the one used longest ago.
  EXPECT_TRUE(habits.quietRun(program(0)));
  // One program too many: the size stays at the bound and program 1 is dropped. Asking about
  // program 0 above counted as a use, which is what saved it.
  learnQuiet(program(H::kMostPrograms));
  EXPECT_EQ(habits.size(), H::kMostPrograms);
  EXPECT_TRUE(habits.remembers(program(0)));
  EXPECT_FALSE(habits.remembers(program(1)));
  EXPECT_TRUE(habits.remembers(program(2)));
  // Forgotten, it is looked at as an unknown program is: fully.
  EXPECT_FALSE(habits.quietRun(program(1)));
  // Still quiet after the question about program 1, so asking about a forgotten program did not
  // cost this one its place.
  EXPECT_TRUE(habits.quietRun(program(2)));
  EXPECT_TRUE(habits.quietRun(program(H::kMostPrograms)));
}

}  // namespace
}  // namespace fm
