// What the user set for alerts, which alerts were already given and the
// recent ones, as kept in "settings.json" in the data folder; and the JSON
// forms the web routes answer with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace fm {

// Values above this many GiB are refused: no connection comes near it, and a
// typing slip should not switch an alert off for good.
inline constexpr double kMaxAlertGiB = 1000000;
// Older alerts go first once there are more.
inline constexpr size_t kMaxAlerts = 100;

struct AlertSettings {
  double dailyUploadAlertGiB = 5;  // per program and day; the page's start value
  double monthlyQuotaGiB = 0;      // upload plus download of the machine; 0 = off
  bool alertsOn = true;
  bool operator==(const AlertSettings&) const = default;
};

struct AlertRecord {
  std::string time;  // local "YYYY-MM-DD HH:MM:SS"
  std::string text;
  std::string program;  // the program's group for an upload alert, "" otherwise
  bool operator==(const AlertRecord&) const = default;
};

// The alerts already given, so that none is given twice, also across a
// restart: programs by group for one day, the two quota steps for one month.
struct GivenAlerts {
  std::string day;                    // YYYY-MM-DD
  std::vector<std::string> programs;  // groups, in the order alerted
  std::string month;                  // YYYY-MM
  bool quota80 = false;
  bool quota100 = false;
  bool operator==(const GivenAlerts&) const = default;
};

struct SettingsFile {
  AlertSettings settings;
  GivenAlerts given;
  std::vector<AlertRecord> alerts;  // oldest first, at most kMaxAlerts
  bool operator==(const SettingsFile&) const = default;
};

inline constexpr const char* kSettingsFileName = "settings.json";

// The file: the three settings, "given" and "alerts".
std::string encodeSettingsFile(const SettingsFile& file);
// Fails on anything that is not such a file: malformed JSON, a missing
// setting, a value out of range or of the wrong kind, a key it does not know.
Result<SettingsFile> decodeSettingsFile(std::string_view json);

// The answer of "api/settings" and the body its POST takes:
// {"dailyUploadAlertGiB":5,"monthlyQuotaGiB":0,"alertsOn":true}.
std::string settingsJson(const AlertSettings& settings);
// Exactly those three keys, numbers from 0 to kMaxAlertGiB and a boolean.
Result<AlertSettings> decodeSettingsBody(std::string_view json);

// The answer of "api/alerts": {"alerts":[{"time":..,"text":..,"program":..},...]}.
std::string alertsJson(const std::vector<AlertRecord>& alerts);

}  // namespace fm
