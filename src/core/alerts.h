// Judging alerts from the day's figures: a program's upload for the day
// passing the threshold, the month's traffic passing 80% and then 100% of the
// quota. Pure logic: the caller brings the figures and the time.
#pragma once

#include <string>
#include <vector>

#include "alert_settings.h"
#include "clock.h"
#include "records.h"
#include "state.h"

namespace fm {

inline constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

// What one judging looks at.
struct AlertFigures {
  const State& today;      // the live figures; its Day is the day judged
  Bytes monthBeforeToday;  // the stored days of today's month before today
  CivilTime now;           // local time, for the alerts' time text
};

// Gives the alerts that the figures call for and that were not given yet:
// each is added to file.alerts (the oldest dropped past kMaxAlerts) and to
// file.given, and returned in the order given. Nothing while alerts are off;
// a threshold or quota of 0 is off. The unattributed and system records are
// no program the user can act on and get no upload alert of their own; they
// count in the month's traffic like all else.
std::vector<AlertRecord> judgeAlerts(SettingsFile& file, const AlertFigures& figures);

// "OneDrive.exe 今天已上传 5.20 GiB，超过提醒阈值 5 GiB"
std::string uploadAlertText(const std::string& name, uint64_t upload, double thresholdGiB);
// The 80% and the 100% texts of the quota.
std::string quotaAlertText(bool passed, uint64_t used, double quotaGiB);

}  // namespace fm
