/*
 * Each lookup of a stored day takes the same path: stamp the file, look under the lock for an
 * entry with that stamp, and on a miss read and decode with the lock released, then take it again
 * to store the result and evict. Entries are handed out as shared pointers to const data, so an
 * answer in use outlives its eviction. Day totals and single-program days have separate maps and
 * bounds, but share one use counter and one pool of labels.
 */
#include "web/range_cache.h"

#include "core/day_file.h"
#include "core/file_io.h"

namespace fm {

namespace {

const char* const kUnreadablePrefix = "无法读取历史文件：";
const char* const kUndecodablePrefix = "历史文件无法解析：";

// One empty object stands for every missing day. It is not put in the map, so a file that appears
// later is found by the next stamp.
std::shared_ptr<const DayTotals> noFile() {
  static const auto none = std::make_shared<const DayTotals>();
  return none;
}

std::vector<std::pair<std::string, Bytes>> peerList(const PeerTable& peers) {
  return {peers.begin(), peers.end()};
}

const Program* findGroup(const std::vector<Program>& programs, const std::string& group) {
  for (const Program& p : programs) {
    if (p.group == group) return &p;
  }
  return nullptr;
}

// Evicts the least recently used entries until the count is within the
// limit; count is kept by the caller's size function.
template <class Map, class Size>
void evict(Map& map, size_t& count, size_t limit, Size size) {
  // Each pass scans the whole map for the lowest use number. With a limit of 10 and sizes 4, 5 and
  // 3 from oldest to newest, the count of 12 drops to 8 after one eviction. An entry larger than
  // the limit evicts everything, itself included.
  while (count > limit && !map.empty()) {
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    count -= size(oldest->second);
    map.erase(oldest);
  }
}

}  // namespace

Label RangeCache::labelLocked(const Program& program) {
  std::string key = program.group;
  // The zero bytes keep the parts apart: without them group "ab" with name "c" and group "a" with
  // name "bc" would run together.
  key += '\0';
  key += program.Name;
  key += '\0';
  key += program.Path;
  auto& slot = labels_[key];
  if (Label held = slot.lock()) return held;
  Label made = std::make_shared<const ProgramLabel>(
      ProgramLabel{program.group, program.Name, program.Path, program.byPath});
  // Filled before the sweep below, which would otherwise take the new slot for an expired one;
  // made keeps the label alive through it.
  slot = made;
  // Names of days no longer held go now and then, not at every new name.
  if (labels_.size() > 2 * labelsAfterSweep_ + 1024) {
    std::erase_if(labels_, [](const auto& entry) { return entry.second.expired(); });
    // If 500 labels remain, the next sweep waits until the map exceeds 2 * 500 + 1024 = 2024
    // entries.
    labelsAfterSweep_ = labels_.size();
  }
  return made;
}

DayTotals RangeCache::totalsLocked(const std::vector<Program>& programs, const State& state) {
  DayTotals totals;
  totals.recorded = true;
  totals.seconds = state.Seconds;
  totals.total = state.Total;
  totals.programs.reserve(programs.size());
  for (const Program& p : programs) {
    totals.programs.push_back(ProgramTotals{labelLocked(p), Bytes{p.Up, p.Down}});
  }
  return totals;
}

void RangeCache::keepDayLocked(const std::string& path, const FileStamp& stamp,
                               std::shared_ptr<const DayTotals> totals) {
  // The extra 1 gives a day without programs, such as an unreadable one, a weight too, so that the
  // bound also limits how many of those are held.
  auto size = [](const DayEntry& e) { return e.totals->programs.size() + 1; };
  auto [at, fresh] = days_.try_emplace(path);
  // The old weight must come off before the entry is overwritten. A fresh entry has no totals yet,
  // so size must not be called on it.
  if (!fresh) programEntries_ -= size(at->second);
  at->second = DayEntry{stamp, std::move(totals), ++uses_};
  programEntries_ += size(at->second);
  evict(days_, programEntries_, limits_.programEntries, size);
}

void RangeCache::keepProgramDayLocked(std::string key, const FileStamp& stamp,
                                      std::shared_ptr<const ProgramDay> day) {
  auto size = [](const ProgramDayEntry& e) { return e.day->peers.size() + 1; };
  auto [at, fresh] = programDays_.try_emplace(std::move(key));
  if (!fresh) peerEntries_ -= size(at->second);
  at->second = ProgramDayEntry{stamp, std::move(day), ++uses_};
  peerEntries_ += size(at->second);
  evict(programDays_, peerEntries_, limits_.peerEntries, size);
}

// Takes the lock itself, so callers must not hold it. With a null stamp, when the file could not
// even be stamped, nothing is kept and the next request tries again.
std::shared_ptr<const DayTotals> RangeCache::unreadableDay(const std::string& path,
                                                           const FileStamp* stamp,
                                                           std::string why) {
  auto totals = std::make_shared<DayTotals>();
  totals->unreadable = std::move(why);
  // A file that failed stays failed until it changes: no need to try again.
  if (stamp) {
    MutexLock lock(mu_);
    keepDayLocked(path, *stamp, totals);
  }
  return totals;
}

std::shared_ptr<const DayTotals> RangeCache::storedDay(const std::string& folder,
                                                       const std::string& day) {
  const std::string path = joinPath(folder, dayFileName(day));
  auto stamp = stampFile(path);
  if (!stamp.ok()) return unreadableDay(path, nullptr, kUnreadablePrefix + stamp.text());
  if (!stamp.value()) return noFile();
  {
    MutexLock lock(mu_);
    auto held = days_.find(path);
    if (held != days_.end() && held->second.stamp == *stamp.value()) {
      held->second.used = ++uses_;
      return held->second.totals;
    }
  }
  // Read and decoded without the lock: other ranges go on meanwhile.
  auto read = readStampedFile(path);
  if (!read.ok()) return unreadableDay(path, &*stamp.value(), kUnreadablePrefix + read.text());
  auto decoded = decodeStateWithoutPeers(read.value().content);
  if (!decoded.ok()) {
    // From here on the stamp that came with the content is used, as the file may have changed
    // since the first one was taken.
    return unreadableDay(path, &read.value().stamp, kUndecodablePrefix + decoded.text());
  }
  const std::vector<Program> programs = groupPrograms(decoded.value().Processes, false);
  // Two threads that missed together may both get here; the later one replaces the entry and
  // keepDayLocked corrects the count.
  MutexLock lock(mu_);
  auto totals = std::make_shared<const DayTotals>(totalsLocked(programs, decoded.value()));
  keepDayLocked(path, read.value().stamp, totals);
  return totals;
}

std::shared_ptr<const ProgramDay> RangeCache::storedProgramDay(const std::string& folder,
                                                               const std::string& day,
                                                               const std::string& group) {
  static const auto none = std::make_shared<const ProgramDay>();
  auto fromTotals = [](const DayTotals& totals) {
    auto out = std::make_shared<ProgramDay>();
    out->recorded = totals.recorded;
    out->unreadable = totals.unreadable;
    return out;
  };
  const std::string path = joinPath(folder, dayFileName(day));
  auto stamp = stampFile(path);
  if (!stamp.ok()) {
    return fromTotals(*unreadableDay(path, nullptr, kUnreadablePrefix + stamp.text()));
  }
  if (!stamp.value()) return none;
  const std::string key = path + '\n' + group;
  {
    MutexLock lock(mu_);
    auto held = programDays_.find(key);
    if (held != programDays_.end() && held->second.stamp == *stamp.value()) {
      held->second.used = ++uses_;
      return held->second.day;
    }
    // The day's totals tell without a read whether the file failed or the
    // program was not seen that day.
    auto totals = days_.find(path);
    if (totals != days_.end() && totals->second.stamp == *stamp.value()) {
      const DayTotals& t = *totals->second.totals;
      bool seen = false;
      for (const ProgramTotals& p : t.programs) seen = seen || p.label->group == group;
      // A program that was seen still needs the file, since the totals hold no addresses. An
      // unreadable day lists no programs, so it too is answered here, with its reason.
      if (!seen) {
        totals->second.used = ++uses_;
        return fromTotals(t);
      }
    }
  }
  auto read = readStampedFile(path);
  if (!read.ok()) {
    return fromTotals(*unreadableDay(path, &*stamp.value(), kUnreadablePrefix + read.text()));
  }
  auto decoded = decodeState(read.value().content);
  if (!decoded.ok()) {
    return fromTotals(
        *unreadableDay(path, &read.value().stamp, kUndecodablePrefix + decoded.text()));
  }
  const std::vector<Program> programs = groupPrograms(decoded.value().Processes);
  auto out = std::make_shared<ProgramDay>();
  out->recorded = true;
  MutexLock lock(mu_);
  // The whole day was decoded for this: its totals are kept as well.
  keepDayLocked(path, read.value().stamp,
                std::make_shared<const DayTotals>(totalsLocked(programs, decoded.value())));
  // When the group is absent, out keeps its null label and no addresses, and weighs 1 as an entry.
  if (const Program* p = findGroup(programs, group)) {
    out->label = labelLocked(*p);
    out->bytes = Bytes{p->Up, p->Down};
    out->peers = peerList(p->Peers);
  }
  // A program with more addresses than the whole bound is read each time.
  if (out->peers.size() < limits_.peerEntries) keepProgramDayLocked(key, read.value().stamp, out);
  return out;
}

DayTotals RangeCache::totalsOf(const State& state) {
  // Grouped before the lock is taken, which is needed only for the shared labels.
  const std::vector<Program> programs = groupPrograms(state.Processes, false);
  MutexLock lock(mu_);
  return totalsLocked(programs, state);
}

ProgramDay RangeCache::programDayOf(const State& state, const std::string& group) {
  const std::vector<Program> programs = groupPrograms(state.Processes);
  ProgramDay out;
  out.recorded = true;
  if (const Program* p = findGroup(programs, group)) {
    MutexLock lock(mu_);
    out.label = labelLocked(*p);
    out.bytes = Bytes{p->Up, p->Down};
    out.peers = peerList(p->Peers);
  }
  return out;
}

size_t RangeCache::daysHeld() const {
  MutexLock lock(mu_);
  return days_.size();
}

size_t RangeCache::programEntriesHeld() const {
  MutexLock lock(mu_);
  return programEntries_;
}

size_t RangeCache::peerEntriesHeld() const {
  MutexLock lock(mu_);
  return peerEntries_;
}

}  // namespace fm
