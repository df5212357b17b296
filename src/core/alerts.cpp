#include "core/alerts.h"

#include <algorithm>
#include <charconv>

#include "core/day_file.h"
#include "core/programs.h"

namespace fm {

namespace {

// Two decimals whatever the locale.
std::string twoDecimals(uint64_t bytes) {
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, double(bytes) / kBytesPerGiB,
                           std::chars_format::fixed, 2)
                 .ptr;
  return std::string(buf, end);
}

// The shortest decimal that reads back as the value: 5, 0.5, 12.25.
std::string shortest(double gib) {
  std::string out;
  // Settings are checked to be finite when read.
  if (!appendJsonNumber(out, gib)) out.assign(1, '0');
  return out;
}

bool actionable(const Process& p) { return p.Key != kUnknownKey && p.Key != kSystemKey; }

std::string timeText(const CivilTime& now) {
  std::string out = dayText(now);
  out += ' ';
  out += clockText(now);
  return out;
}

void give(SettingsFile& file, std::vector<AlertRecord>& given, AlertRecord alert) {
  file.alerts.push_back(alert);
  if (file.alerts.size() > kMaxAlerts) {
    file.alerts.erase(file.alerts.begin(), file.alerts.end() - ptrdiff_t(kMaxAlerts));
  }
  given.push_back(std::move(alert));
}

}  // namespace

std::string uploadAlertText(const std::string& name, uint64_t upload, double thresholdGiB) {
  std::string out = name;
  out += " 今天已上传 ";
  out += twoDecimals(upload);
  out += " GiB，超过提醒阈值 ";
  out += shortest(thresholdGiB);
  out += " GiB";
  return out;
}

std::string quotaAlertText(bool passed, uint64_t used, double quotaGiB) {
  std::string out = passed ? "本月流量已超过月度额度：" : "本月流量已达到月度额度的 80%：";
  out += "已用 ";
  out += twoDecimals(used);
  out += " GiB，额度 ";
  out += shortest(quotaGiB);
  out += " GiB";
  return out;
}

std::vector<AlertRecord> judgeAlerts(SettingsFile& file, const AlertFigures& figures) {
  std::vector<AlertRecord> given;
  const AlertSettings& s = file.settings;
  if (!s.alertsOn) return given;
  const State& today = figures.today;
  // What was given on an earlier day or month no longer holds back anything.
  GivenAlerts& memory = file.given;
  if (memory.day != today.Day) {
    memory.day = today.Day;
    memory.programs.clear();
  }
  const std::string month = today.Day.substr(0, 7);
  if (memory.month != month) {
    memory.month = month;
    memory.quota80 = memory.quota100 = false;
  }
  const std::string when = timeText(figures.now);

  if (s.dailyUploadAlertGiB > 0) {
    const double threshold = s.dailyUploadAlertGiB * kBytesPerGiB;
    // The runs without their peers: grouping needs names, paths and counts.
    std::vector<Process> runs;
    runs.reserve(today.Processes.size());
    for (const Process& p : today.Processes) {
      if (!actionable(p)) continue;
      Process run;
      run.Key = p.Key;
      run.PID = p.PID;
      run.Name = p.Name;
      run.Path = p.Path;
      run.Up = p.Up;
      run.Down = p.Down;
      runs.push_back(std::move(run));
    }
    for (const Program& program : groupPrograms(runs, /*mergePeers=*/false)) {
      // At or above, as the page marks a row.
      if (double(program.Up) < threshold) continue;
      auto& alerted = memory.programs;
      if (std::find(alerted.begin(), alerted.end(), program.group) != alerted.end()) continue;
      alerted.push_back(program.group);
      give(file, given,
           AlertRecord{when, uploadAlertText(program.Name, program.Up, s.dailyUploadAlertGiB),
                       program.group});
    }
  }

  if (s.monthlyQuotaGiB > 0) {
    const double quota = s.monthlyQuotaGiB * kBytesPerGiB;
    const uint64_t used = figures.monthBeforeToday.Up + figures.monthBeforeToday.Down +
                          today.Total.Up + today.Total.Down;
    // Both steps passed at once (a quota set below what is used already):
    // the one alert that says it all.
    if (double(used) >= quota && !memory.quota100) {
      memory.quota80 = memory.quota100 = true;
      give(file, given, AlertRecord{when, quotaAlertText(true, used, s.monthlyQuotaGiB), ""});
    } else if (double(used) >= 0.8 * quota && !memory.quota80) {
      memory.quota80 = true;
      give(file, given, AlertRecord{when, quotaAlertText(false, used, s.monthlyQuotaGiB), ""});
    }
  }
  return given;
}

}  // namespace fm
