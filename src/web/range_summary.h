// The figures of a range of days: every day, the total, the programs, and
// one program's days and remote addresses. Today comes from the live
// Monitor, the other days from their files through the range cache.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/monitor.h"
#include "web/day_range.h"
#include "web/range_cache.h"

namespace fm {

struct RangeDay {
  std::string day;
  Bytes bytes;
  double seconds = 0;
  bool recorded = false;  // a file was read, or it is today
};

struct UnreadableDay {
  std::string day;
  std::string error;
};

struct RangeProgram {
  Label label;  // as named on the latest day of the range that saw it
  Bytes bytes;
  uint32_t days = 0;  // days on which it was seen
};

struct RangeSummary {
  std::string from, to, today;
  std::vector<RangeDay> days;  // every day of the range, in order
  Bytes total;
  double seconds = 0;
  // By upload, largest first; equal uploads by download, then name.
  std::vector<RangeProgram> programs;
  std::vector<UnreadableDay> unreadable;
};

RangeSummary summarizeRange(Monitor& monitor, RangeCache& cache, const std::string& folder,
                            const DayRange& range);

// The most remote addresses listed one by one for a program over a range;
// the rest are summed under the overflow key.
inline constexpr size_t kMaxRangePeers = 100;

struct ProgramRangeSummary {
  std::string from, to;
  // As on the latest day that saw it; as asked when no day did.
  std::string Name, Path;
  bool byPath = false;
  std::vector<RangeDay> days;  // its own figures per day (seconds stay 0)
  Bytes total;
  uint32_t seen = 0;
  // By upload, largest first, at most kMaxRangePeers of them, then the
  // overflow entry when there is anything beyond them.
  std::vector<std::pair<std::string, Bytes>> peers;
  std::vector<UnreadableDay> unreadable;
};

// The program of that group; name and path say what was asked for.
ProgramRangeSummary summarizeProgram(Monitor& monitor, RangeCache& cache,
                                     const std::string& folder, const DayRange& range,
                                     const std::string& group, bool byPath,
                                     const std::string& asked);

// Sums merged peers into the listed form above.
std::vector<std::pair<std::string, Bytes>> rankedPeers(const PeerTable& merged);

// Compact JSON, strings escaped as in the day files.
std::string rangeJson(const RangeSummary& summary);
std::string programRangeJson(const ProgramRangeSummary& summary);

}  // namespace fm
