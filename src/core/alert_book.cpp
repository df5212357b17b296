/*
 * Keeps one SettingsFile in memory and its JSON copy in the data folder in step. open() builds the
 * book from that file, or from start values when there is none or it cannot be used. replace()
 * writes first and changes memory after, while judge() changes memory first and then writes. Both
 * take writing_ before mu_ and drop mu_ before the disk is touched.
 */
#include "core/alert_book.h"

#include "core/alerts.h"
#include "core/file_io.h"
#include "core/file_stamp.h"
#include "core/set_aside.h"

namespace fm {

namespace {

constexpr const char* kSetAside = "提醒设置文件无法使用，已改用默认设置，原文件另存为：";
constexpr const char* kSetAsideFailed = "提醒设置文件无法使用，已改用默认设置，原文件也无法另存：";

}  // namespace

AlertBook::AlertBook(std::string folder, Clock& clock, SettingsFile file)
    : folder_(std::move(folder)),
      path_(joinPath(folder_, kSettingsFileName)),
      clock_(clock),
      file_(std::move(file)) {}

AlertBook::Opened AlertBook::open(std::string folder, Clock& clock) {
  const std::string path = joinPath(folder, kSettingsFileName);
  Opened opened;
  Result<std::optional<FileStamp>> stamp = stampFile(path);
  if (stamp.ok() && !stamp.value()) {
    // No file yet: the start values until the user changes them.
    opened.book = std::make_shared<AlertBook>(std::move(folder), clock, SettingsFile{});
    return opened;
  }
  // A failed stamp or read is carried along as the error of decoded, so it ends below exactly like
  // a file with wrong content.
  Result<std::string> bytes = stamp.ok() ? readWholeFile(path) : Result<std::string>(stamp.error());
  Result<SettingsFile> decoded =
      bytes.ok() ? decodeSettingsFile(bytes.value()) : Result<SettingsFile>(bytes.error());
  if (decoded) {
    opened.book = std::make_shared<AlertBook>(std::move(folder), clock, std::move(decoded.value()));
    return opened;
  }
  // Out of the way, so that the next write does not replace what it held.
  Result<std::string> aside = setFileAside(path, clock.local(clock.now().wall));
  opened.problem = aside ? kSetAside + aside.value() : kSetAsideFailed + aside.text();
  opened.book = std::make_shared<AlertBook>(std::move(folder), clock, SettingsFile{});
  return opened;
}

AlertSettings AlertBook::settings() const {
  MutexLock lock(mu_);
  return file_.settings;
}

std::vector<AlertRecord> AlertBook::recent() const {
  MutexLock lock(mu_);
  return file_.alerts;
}

Status AlertBook::writeLocked(const std::string& content) {
  if (Status made = makeFolders(folder_); !made) return made;
  // One temporary name is enough, because the caller holds writing_ and no second write can be
  // under way.
  return replaceFileDurably(path_ + ".tmp", path_, content);
}

Status AlertBook::replace(const AlertSettings& settings) {
  MutexLock write(writing_);
  std::string content;
  {
    MutexLock lock(mu_);
    SettingsFile next = file_;
    next.settings = settings;
    content = encodeSettingsFile(next);
  }
  if (Status written = writeLocked(content); !written) return written;
  // Alerts judged meanwhile wait for writing_ and write themselves after.
  MutexLock lock(mu_);
  // Only the settings are taken over, not the whole copy: judge() may have added alerts to file_
  // during the write, and they would be lost.
  file_.settings = settings;
  return Status();
}

AlertBook::Judged AlertBook::judge(const State& today, const Bytes& monthBeforeToday) {
  const CivilTime now = clock_.local(clock_.now().wall);
  Judged judged;
  {
    MutexLock lock(mu_);
    judged.alerts = judgeAlerts(file_, AlertFigures{today, monthBeforeToday, now});
  }
  if (judged.alerts.empty()) return judged;
  MutexLock write(writing_);
  std::string content;
  {
    MutexLock lock(mu_);
    // Encoded only once writing_ is held. A replace() that finished during the wait has its
    // settings in file_, and text made earlier would put the old ones back on disk.
    content = encodeSettingsFile(file_);
  }
  judged.saved = writeLocked(content);
  return judged;
}

}  // namespace fm
