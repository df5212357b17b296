// What the range routes keep of stored days between requests. A stored day
// no longer changes once it is not today, so its file is decoded once and
// read again only when its stamp (size, modification time, identity)
// changes. Per day only the programs' totals are kept; the remote addresses
// of single programs, asked for one program at a time, are kept apart and
// within a bound of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/annotated_mutex.h"
#include "core/file_stamp.h"
#include "core/programs.h"
#include "core/records.h"
#include "core/state.h"

namespace fm {

// How one program is named on one day; shared by every day held that names
// it the same way, so that a year of days holds each name once.
struct ProgramLabel {
  std::string group;
  std::string Name;
  std::string Path;
  bool byPath = false;
};
using Label = std::shared_ptr<const ProgramLabel>;

struct ProgramTotals {
  Label label;
  Bytes bytes;
};

// One day as a range sees it.
struct DayTotals {
  // Its figures were read: a stored file, or today's live figures.
  bool recorded = false;
  // Why its file could not be used; the day then counts as 0.
  std::string unreadable;
  double seconds = 0;
  Bytes total;
  std::vector<ProgramTotals> programs;  // the day's records grouped
};

// One program on one day.
struct ProgramDay {
  bool recorded = false;
  std::string unreadable;
  Label label;  // null when the program was not seen that day
  Bytes bytes;
  std::vector<std::pair<std::string, Bytes>> peers;  // merged over its runs
};

class RangeCache {
 public:
  struct Limits {
    // Program totals over all days held (32 bytes each, the names apart).
    size_t programEntries = size_t(1) << 20;
    // Remote addresses over all program days held (48 to 100 bytes each).
    size_t peerEntries = size_t(1) << 17;
  };

  RangeCache() : RangeCache(Limits{}) {}
  explicit RangeCache(Limits limits) : limits_(limits) {}
  RangeCache(const RangeCache&) = delete;
  RangeCache& operator=(const RangeCache&) = delete;

  // The totals of a stored day (folder, day text). A missing file is a day
  // without figures; one that cannot be read or decoded is unreadable.
  std::shared_ptr<const DayTotals> storedDay(const std::string& folder, const std::string& day)
      EXCLUDES(mu_);
  // One program (by its group) on a stored day, with its remote addresses.
  std::shared_ptr<const ProgramDay> storedProgramDay(const std::string& folder,
                                                     const std::string& day,
                                                     const std::string& group) EXCLUDES(mu_);

  // The same for live figures, which change all the time: nothing is kept.
  DayTotals totalsOf(const State& state) EXCLUDES(mu_);
  ProgramDay programDayOf(const State& state, const std::string& group) EXCLUDES(mu_);

  // What is held now.
  size_t daysHeld() const EXCLUDES(mu_);
  size_t programEntriesHeld() const EXCLUDES(mu_);
  size_t peerEntriesHeld() const EXCLUDES(mu_);

 private:
  struct DayEntry {
    FileStamp stamp;
    std::shared_ptr<const DayTotals> totals;
    uint64_t used = 0;
  };
  struct ProgramDayEntry {
    FileStamp stamp;
    std::shared_ptr<const ProgramDay> day;
    uint64_t used = 0;
  };

  Label labelLocked(const Program& program) REQUIRES(mu_);
  DayTotals totalsLocked(const std::vector<Program>& programs, const State& state) REQUIRES(mu_);
  void keepDayLocked(const std::string& path, const FileStamp& stamp,
                     std::shared_ptr<const DayTotals> totals) REQUIRES(mu_);
  void keepProgramDayLocked(std::string key, const FileStamp& stamp,
                            std::shared_ptr<const ProgramDay> day) REQUIRES(mu_);
  // A day whose file cannot be used, kept under the stamp it had.
  std::shared_ptr<const DayTotals> unreadableDay(const std::string& path, const FileStamp* stamp,
                                                 std::string why) EXCLUDES(mu_);

  const Limits limits_;
  mutable Mutex mu_;
  std::unordered_map<std::string, DayEntry> days_ GUARDED_BY(mu_);  // by the file's path
  // By the file's path, a line feed and the program's group.
  std::unordered_map<std::string, ProgramDayEntry> programDays_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::weak_ptr<const ProgramLabel>> labels_ GUARDED_BY(mu_);
  size_t labelsAfterSweep_ GUARDED_BY(mu_) = 0;
  size_t programEntries_ GUARDED_BY(mu_) = 0;
  size_t peerEntries_ GUARDED_BY(mu_) = 0;
  uint64_t uses_ GUARDED_BY(mu_) = 0;  // stamps the entries' last use
};

}  // namespace fm
