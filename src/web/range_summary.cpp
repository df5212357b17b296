/*
 * Adds up traffic figures day by day over a range and turns the sums into JSON. summarizeRange and
 * summarizeProgram take one Monitor snapshot, walk the days from first to last, and use the
 * snapshot for its own day and the RangeCache for the others. Because the walk is ascending, a
 * later day's label replaces an earlier one. rankedPeers then orders and cuts the merged peers.
 * rangeJson and programRangeJson only format a finished summary, so they touch neither the Monitor
 * nor the cache.
 */
#include "web/range_summary.h"

#include <algorithm>
#include <unordered_map>

#include "core/day_file.h"

namespace fm {

namespace {

struct ProgramSum {
  Label keyOwner;  // holds the text that the map's key views
  RangeProgram program;
};

void appendCount(std::string& out, uint64_t value) { out += std::to_string(value); }

void appendNumber(std::string& out, double value) {
  // Sums of finite figures from decoded files stay finite; 0 stands in
  // should one not.
  if (!appendJsonNumber(out, value)) out += '0';
}

void appendBytes(std::string& out, const Bytes& b) {
  out += "{\"up\":";
  appendCount(out, b.Up);
  out += ",\"down\":";
  appendCount(out, b.Down);
  out += '}';
}

void appendKey(std::string& out, const char* key) {
  appendJsonString(out, key);
  out += ':';
}

// Writes the member without a comma on either side, so the caller puts one before it and can close
// the object right after.
void appendUnreadable(std::string& out, const std::vector<UnreadableDay>& days) {
  out += "\"unreadable\":[";
  for (size_t i = 0; i < days.size(); ++i) {
    if (i) out += ',';
    out += "{\"day\":";
    appendJsonString(out, days[i].day);
    out += ",\"error\":";
    appendJsonString(out, days[i].error);
    out += '}';
  }
  out += ']';
}

// An empty text means that the day had no error, so the list holds just the days with one.
void noteUnreadable(std::vector<UnreadableDay>& list, const std::string& day,
                    const std::string& why) {
  if (!why.empty()) list.push_back(UnreadableDay{day, why});
}

}  // namespace

RangeSummary summarizeRange(Monitor& monitor, RangeCache& cache, const std::string& folder,
                            const DayRange& range) {
  RangeSummary out;
  out.from = dayTextOf(range.first);
  out.to = dayTextOf(range.last);
  // Taken once: the day compared in the loop and today's figures come from the same snapshot, even
  // if the Monitor moves to a new day while the files are read.
  const State live = monitor.snapshot();
  out.today = live.Day;

  std::unordered_map<std::string_view, ProgramSum> sums;
  DayTotals today;
  for (int64_t d = range.first; d <= range.last; ++d) {
    std::string day = dayTextOf(d);
    std::shared_ptr<const DayTotals> held;
    // Points either at today or into held, so it is good only until the end of this iteration.
    const DayTotals* totals = nullptr;
    if (day == live.Day) {
      today = cache.totalsOf(live);
      totals = &today;
    } else {
      held = cache.storedDay(folder, day);
      totals = held.get();
    }
    noteUnreadable(out.unreadable, day, totals->unreadable);
    out.total.Up += totals->total.Up;
    out.total.Down += totals->total.Down;
    out.seconds += totals->seconds;
    for (const ProgramTotals& p : totals->programs) {
      auto [at, fresh] = sums.try_emplace(p.label->group);
      ProgramSum& sum = at->second;
      // try_emplace keeps the key of the first insert, a view into this label's group.
      // program.label moves on to later days, so this first label is kept beside it or the key
      // could dangle.
      if (fresh) sum.keyOwner = p.label;
      // Days come in order: the latest day's name stays.
      sum.program.label = p.label;
      sum.program.bytes.Up += p.bytes.Up;
      sum.program.bytes.Down += p.bytes.Down;
      ++sum.program.days;
    }
    // Comes last because day is moved from here.
    out.days.push_back(RangeDay{std::move(day), totals->total, totals->seconds, totals->recorded});
  }

  out.programs.reserve(sums.size());
  for (auto& [group, sum] : sums) out.programs.push_back(std::move(sum.program));
  // The map has no useful order, so the comparison goes down to group, the map's key, which no two
  // entries share. With uploads 5 and 5 and downloads 1 and 3, the second program comes first.
  std::sort(out.programs.begin(), out.programs.end(),
            [](const RangeProgram& a, const RangeProgram& b) {
              if (a.bytes.Up != b.bytes.Up) return a.bytes.Up > b.bytes.Up;
              if (a.bytes.Down != b.bytes.Down) return a.bytes.Down > b.bytes.Down;
              if (a.label->Name != b.label->Name) return a.label->Name < b.label->Name;
              return a.label->group < b.label->group;
            });
  return out;
}

// The overflow entry is kept out of the sort, so it stays last however large it is. With 103 plain
// peers and no overflow entry, the three ranked lowest are summed into one, and the result has 101
// entries.
std::vector<std::pair<std::string, Bytes>> rankedPeers(const PeerTable& merged) {
  std::vector<std::pair<std::string, Bytes>> ranked;
  Bytes rest;
  bool overflow = false;
  for (const auto& [peer, bytes] : merged) {
    if (peer == kPeerOverflow) {
      rest = bytes;
      overflow = true;
    } else {
      ranked.emplace_back(peer, bytes);
    }
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second.Up != b.second.Up) return a.second.Up > b.second.Up;
    if (a.second.Down != b.second.Down) return a.second.Down > b.second.Down;
    return a.first < b.first;
  });
  // Folds the entries past the limit into rest, which may already hold the merged overflow; this
  // has to happen before resize drops them.
  for (size_t i = kMaxRangePeers; i < ranked.size(); ++i) {
    rest.Up += ranked[i].second.Up;
    rest.Down += ranked[i].second.Down;
    overflow = true;
  }
  if (ranked.size() > kMaxRangePeers) ranked.resize(kMaxRangePeers);
  if (overflow) ranked.emplace_back(kPeerOverflow, rest);
  return ranked;
}

ProgramRangeSummary summarizeProgram(Monitor& monitor, RangeCache& cache,
                                     const std::string& folder, const DayRange& range,
                                     const std::string& group, bool byPath,
                                     const std::string& asked) {
  ProgramRangeSummary out;
  out.from = dayTextOf(range.first);
  out.to = dayTextOf(range.last);
  // What was asked fills one of the two texts, and the other stays empty until a day with a label
  // replaces both.
  out.byPath = byPath;
  (byPath ? out.Path : out.Name) = asked;
  const State live = monitor.snapshot();

  PeerTable merged;
  ProgramDay today;
  for (int64_t d = range.first; d <= range.last; ++d) {
    std::string day = dayTextOf(d);
    std::shared_ptr<const ProgramDay> held;
    const ProgramDay* figures = nullptr;
    if (day == live.Day) {
      today = cache.programDayOf(live, group);
      figures = &today;
    } else {
      held = cache.storedProgramDay(folder, day, group);
      figures = held.get();
    }
    noteUnreadable(out.unreadable, day, figures->unreadable);
    // No label means the program was not seen on that day; the day still gets its row, and the
    // name found earlier stays.
    if (figures->label) {
      out.Name = figures->label->Name;
      out.Path = figures->label->Path;
      out.byPath = figures->label->byPath;
      ++out.seen;
    }
    out.total.Up += figures->bytes.Up;
    out.total.Down += figures->bytes.Down;
    // Peers are summed over all days before rankedPeers cuts the list. A peer with 60 on each of
    // two days comes to 120 and outranks one with 100 on a single day.
    for (const auto& [peer, bytes] : figures->peers) {
      Bytes& sum = merged[peer];
      sum.Up += bytes.Up;
      sum.Down += bytes.Down;
    }
    out.days.push_back(RangeDay{std::move(day), figures->bytes, 0, figures->recorded});
  }
  out.peers = rankedPeers(merged);
  return out;
}

std::string rangeJson(const RangeSummary& s) {
  std::string out;
  // An estimate to spare reallocations, not a limit: 7 days and 20 programs reserve 256 + 672 +
  // 3200 = 4128 bytes.
  out.reserve(256 + s.days.size() * 96 + s.programs.size() * 160);
  out += '{';
  appendKey(out, "from");
  appendJsonString(out, s.from);
  out += ',';
  appendKey(out, "to");
  appendJsonString(out, s.to);
  out += ',';
  appendKey(out, "today");
  appendJsonString(out, s.today);
  out += ",\"days\":[";
  for (size_t i = 0; i < s.days.size(); ++i) {
    const RangeDay& d = s.days[i];
    if (i) out += ',';
    out += "{\"day\":";
    appendJsonString(out, d.day);
    out += ",\"up\":";
    appendCount(out, d.bytes.Up);
    out += ",\"down\":";
    appendCount(out, d.bytes.Down);
    out += ",\"seconds\":";
    appendNumber(out, d.seconds);
    out += ",\"recorded\":";
    out += d.recorded ? "true" : "false";
    out += '}';
  }
  out += "],\"total\":";
  appendBytes(out, s.total);
  out += ",\"seconds\":";
  appendNumber(out, s.seconds);
  out += ",\"programs\":[";
  for (size_t i = 0; i < s.programs.size(); ++i) {
    const RangeProgram& p = s.programs[i];
    if (i) out += ',';
    out += "{\"Name\":";
    // Reads the label without a test, so each entry needs one; summarizeRange sets it for every
    // program it adds.
    appendJsonString(out, p.label->Name);
    out += ",\"Path\":";
    appendJsonString(out, p.label->Path);
    out += ",\"byPath\":";
    out += p.label->byPath ? "true" : "false";
    out += ",\"up\":";
    appendCount(out, p.bytes.Up);
    out += ",\"down\":";
    appendCount(out, p.bytes.Down);
    out += ",\"days\":";
    appendCount(out, p.days);
    out += '}';
  }
  out += "],";
  appendUnreadable(out, s.unreadable);
  out += '}';
  return out;
}

std::string programRangeJson(const ProgramRangeSummary& s) {
  std::string out;
  out.reserve(256 + s.days.size() * 64 + s.peers.size() * 64);
  out += '{';
  appendKey(out, "from");
  appendJsonString(out, s.from);
  out += ',';
  appendKey(out, "to");
  appendJsonString(out, s.to);
  out += ",\"Name\":";
  appendJsonString(out, s.Name);
  out += ",\"Path\":";
  appendJsonString(out, s.Path);
  out += ",\"byPath\":";
  out += s.byPath ? "true" : "false";
  out += ",\"days\":[";
  // These rows carry no seconds or recorded, unlike those of rangeJson; summarizeProgram leaves
  // the seconds at 0.
  for (size_t i = 0; i < s.days.size(); ++i) {
    if (i) out += ',';
    out += "{\"day\":";
    appendJsonString(out, s.days[i].day);
    out += ",\"up\":";
    appendCount(out, s.days[i].bytes.Up);
    out += ",\"down\":";
    appendCount(out, s.days[i].bytes.Down);
    out += '}';
  }
  out += "],\"total\":";
  appendBytes(out, s.total);
  out += ",\"seen\":";
  appendCount(out, s.seen);
  out += ",\"peers\":[";
  for (size_t i = 0; i < s.peers.size(); ++i) {
    if (i) out += ',';
    out += "{\"peer\":";
    appendJsonString(out, s.peers[i].first);
    out += ",\"up\":";
    appendCount(out, s.peers[i].second.Up);
    out += ",\"down\":";
    appendCount(out, s.peers[i].second.Down);
    out += '}';
  }
  out += "],";
  appendUnreadable(out, s.unreadable);
  out += '}';
  return out;
}

}  // namespace fm
