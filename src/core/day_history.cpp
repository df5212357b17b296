#include <filesystem>

#include "core/day_file.h"
#include "core/file_io.h"
#include "core/monitor.h"
#include "core/set_aside.h"

namespace fm {

namespace {

constexpr const char* kSetAsidePrefix = "今日历史文件无法使用，已另存为：";
constexpr const char* kSetAsideFailedPrefix = "今日历史文件无法使用，也无法另存：";
constexpr const char* kNamesSetAsidePrefix = "今日名称文件无法使用，已另存为：";
constexpr const char* kNamesSetAsideFailedPrefix = "今日名称文件无法使用，也无法另存：";

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

}  // namespace

Status Monitor::writeState(const State& state) const {
  Result<std::string> json = encodeState(state);
  if (!json) return json.status();
  if (Status s = makeFolders(dir_); !s) return s;
  std::string target = joinPath(dir_, dayFileName(state.Day));
  return replaceFileDurably(target + ".tmp", target, json.value());
}

Status Monitor::save() {
  if (Status written = writeState(snapshot()); !written) return written;
  return writeNames(names());
}

void Monitor::restoreDayLocked(const std::string& day) {
  std::string path = joinPath(dir_, dayFileName(day));
  Result<std::string> bytes = readWholeFile(path);
  if (!bytes) {
    // A missing file is the ordinary start of a day.
    if (!fileExists(path)) return;
  } else if (Result<State> decoded = decodeState(bytes.value()); decoded && decoded.value().Day == day) {
    State& s = decoded.value();
    bumpLocked(generation_);
    fields_.seconds = s.Seconds;
    fields_.total = s.Total;
    fields_.previous = s.Total;
    for (Process& p : s.Processes) {
      p.prev = Bytes{p.Up, p.Down};
      p.UpRate = 0;
      p.DownRate = 0;
      std::string key = p.Key;
      fields_.processes.insert_or_assign(std::move(key), std::move(p));
    }
    // Copies of the restored records, made now while nothing is counted yet:
    // the first snapshot then copies only what changed since, instead of
    // holding up packet counting for every record of a busy day.
    copyLocked();
    return;
  }
  // The file exists but cannot be used: move it out of the way so that the
  // next save does not replace its figures, and say where it went.
  setAsideLocked(path, kSetAsidePrefix, kSetAsideFailedPrefix);
}

void Monitor::setAsideLocked(const std::string& path, const char* movedText,
                             const char* failedText) {
  Result<std::string> aside = setFileAside(path, clock_.local(clock_.now().wall));
  if (aside) {
    appendErrorLocked(movedText + aside.value(), true);
  } else {
    appendErrorLocked(failedText + aside.text(), true);
  }
}

void Monitor::restoreNamesLocked(const std::string& day) {
  std::string path = joinPath(dir_, namesFileName(day));
  Result<std::string> bytes = readWholeFile(path);
  if (!bytes && !fileExists(path)) return;
  if (bytes) {
    std::string fileDay;
    if (Result<DayNames> decoded = decodeNames(bytes.value(), fileDay); decoded && fileDay == day) {
      names_ = std::move(decoded.value());
      return;
    }
  }
  setAsideLocked(path, kNamesSetAsidePrefix, kNamesSetAsideFailedPrefix);
}

void Monitor::rollover() {
  std::string today = dayOf(clock_.now());
  MutexLock lock(mu);
  if (today == fields_.day) return;
  // Waiting packets were captured on the day that ends: they are its own.
  if (!held_.empty()) {
    held_.takeAll(released_);
    countReleasedLocked(clock_.now());
  }
  Status written = writeState(snapshotLocked());
  if (written) written = writeNames(DayNamesCopy{fields_.day, names_});
  if (!written) {
    // Each failed attempt is listed; the next tick tries again.
    appendErrorLocked("保存上一日失败：" + written.text(), false);
    return;
  }
  fields_.day = today;
  fields_.seconds = 0;
  fields_.total = Bytes{};
  fields_.previous = Bytes{};
  fields_.processes = ProcessTable{};
  bumpLocked(generation_);
  fields_.history.clear();
  names_.clear();
  pendingNames_.clear();
  // A date that already has a file (a clock set back) continues its figures.
  restoreDayLocked(today);
  restoreNamesLocked(today);
}

}  // namespace fm
