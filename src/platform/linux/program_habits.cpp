/*
 * Remembers programs in a list ordered by last use, with a map from each program to its list node.
 * use() moves a program to the front or adds it there, dropping the last one when full.
 */
#include "platform/linux/program_habits.h"

namespace fm {

ProgramHabits::Habit& ProgramHabits::use(const ProgramId& program) {
  auto found = byId_.find(program);
  if (found != byId_.end()) {
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }
  if (byId_.size() >= kMostPrograms) {
    byId_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(program, Habit());
  byId_.emplace(program, order_.begin());
  return order_.front().second;
}

bool ProgramHabits::quietRun(const ProgramId& program) {
  auto found = byId_.find(program);
  if (!program.known() || found == byId_.end()) return false;
  Habit& h = use(program);
  if (h.quietRuns < kQuietAfter) return false;
  // With quietRuns at 8, runs 1 to 15 give true and the 16th gives false, as 16 % 16 is 0.
  return ++h.runs % kCheckEvery != 0;
}

void ProgramHabits::usedSockets(const ProgramId& program) {
  if (!program.known()) return;
  Habit& h = use(program);
  h.quietRuns = 0;
  h.runs = 0;
}

void ProgramHabits::ran(const ProgramId& program, bool openedSockets) {
  if (!program.known()) return;
  if (openedSockets) {
    usedSockets(program);
    return;
  }
  Habit& h = use(program);
  if (h.quietRuns < kQuietAfter) ++h.quietRuns;
}

}  // namespace fm
