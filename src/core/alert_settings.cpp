/*
 * Turns the alert settings, the marks of alerts already given and the recent alerts into JSON and
 * back. Writing is done by hand through shared append helpers, so the file and the web answers
 * have the same form. Reading parses without exceptions and is strict: an unknown key, a wrong
 * type or a value out of range refuses the whole document. Both decoders go through readSettings,
 * so a value accepted from a request body is also accepted when the file is next opened.
 */
#include "core/alert_settings.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "core/day_file.h"

namespace fm {

namespace {

using Json = nlohmann::json;

constexpr const char* kDaily = "dailyUploadAlertGiB";
constexpr const char* kQuota = "monthlyQuotaGiB";
constexpr const char* kOn = "alertsOn";

void appendKey(std::string& out, const char* key) {
  appendJsonString(out, key);
  out += ':';
}

void appendGiB(std::string& out, double value) {
  // Only decoded values get here, and those are finite.
  if (!appendJsonNumber(out, value)) out += '0';
}

// Both ends are allowed: 0, 0.5 and kMaxAlertGiB pass, while -1 and the string "5" do not. Since
// -0.0 >= 0 holds, -0.0 passes too and is turned into 0 by readSettings.
bool isGiB(const Json& value) {
  if (!value.is_number()) return false;
  double v = value.get<double>();
  return std::isfinite(v) && v >= 0 && v <= kMaxAlertGiB;
}

// The three settings from an object that holds them; the caller has
// checked that no other key is there.
Result<AlertSettings> readSettings(const Json& doc) {
  auto daily = doc.find(kDaily);
  auto quota = doc.find(kQuota);
  auto on = doc.find(kOn);
  if (daily == doc.end() || quota == doc.end() || on == doc.end()) {
    return Error{"缺少设置项"};
  }
  if (!isGiB(*daily) || !isGiB(*quota)) return Error{"设置值超出范围"};
  if (!on->is_boolean()) return Error{"alertsOn 不是布尔值"};
  AlertSettings s;
  // -0 is 0, and is written so.
  s.dailyUploadAlertGiB = daily->get<double>() + 0.0;
  s.monthlyQuotaGiB = quota->get<double>() + 0.0;
  s.alertsOn = on->get<bool>();
  return s;
}

// Tells only that nothing unknown is there; an empty object passes, so callers check for missing
// keys themselves. The keys are compared by content, as string views.
bool onlyKeys(const Json& object, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    (void)value;
    if (std::find(known.begin(), known.end(), key) == known.end()) return false;
  }
  return true;
}

// Points into object without copying, so the result is good only while that object lives
// unchanged. Null stands for both a missing key and a value that is not a string.
const std::string* text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Result<GivenAlerts> readGiven(const Json& given) {
  if (!given.is_object() || !onlyKeys(given, {"day", "programs", "month", "quota80", "quota100"}))
    return Error{"given 的内容不对"};
  GivenAlerts out;
  const std::string* day = text(given, "day");
  const std::string* month = text(given, "month");
  auto programs = given.find("programs");
  auto q80 = given.find("quota80");
  auto q100 = given.find("quota100");
  // The order matters: each iterator is compared with end() before it is used.
  if (!day || !month || programs == given.end() || !programs->is_array() || q80 == given.end() ||
      !q80->is_boolean() || q100 == given.end() || !q100->is_boolean()) {
    return Error{"given 的内容不对"};
  }
  out.day = *day;
  out.month = *month;
  for (const Json& p : *programs) {
    if (!p.is_string()) return Error{"given 的内容不对"};
    out.programs.push_back(p.get<std::string>());
  }
  out.quota80 = q80->get<bool>();
  out.quota100 = q100->get<bool>();
  return out;
}

Result<std::vector<AlertRecord>> readAlerts(const Json& alerts) {
  if (!alerts.is_array()) return Error{"alerts 不是数组"};
  std::vector<AlertRecord> out;
  // A file that holds more than are kept keeps the newest.
  size_t skip = alerts.size() > kMaxAlerts ? alerts.size() - kMaxAlerts : 0;
  for (const Json& a : alerts) {
    if (!a.is_object() || !onlyKeys(a, {"time", "text", "program"})) return Error{"提醒的内容不对"};
    const std::string* time = text(a, "time");
    const std::string* said = text(a, "text");
    const std::string* program = text(a, "program");
    if (!time || !said || !program) return Error{"提醒的内容不对"};
    // Skipped only after the checks above, so a malformed record refuses the list even when it
    // would have been dropped.
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(AlertRecord{*time, *said, *program});
  }
  return out;
}

// Keeps the order of the list, which readAlerts relies on to tell old from new. An empty list
// gives [].
void appendAlerts(std::string& out, const std::vector<AlertRecord>& alerts) {
  out += '[';
  for (size_t i = 0; i < alerts.size(); ++i) {
    if (i) out += ',';
    out += '{';
    appendKey(out, "time");
    appendJsonString(out, alerts[i].time);
    out += ',';
    appendKey(out, "text");
    appendJsonString(out, alerts[i].text);
    out += ',';
    appendKey(out, "program");
    appendJsonString(out, alerts[i].program);
    out += '}';
  }
  out += ']';
}

// Writes the three members without braces, so that the caller can close the object or go on with
// more keys.
void appendSettings(std::string& out, const AlertSettings& s) {
  appendKey(out, kDaily);
  appendGiB(out, s.dailyUploadAlertGiB);
  out += ',';
  appendKey(out, kQuota);
  appendGiB(out, s.monthlyQuotaGiB);
  out += ',';
  appendKey(out, kOn);
  out += s.alertsOn ? "true" : "false";
}

}  // namespace

// The keys here and the lists given to onlyKeys must change together: a key written but not known
// there makes the next open() refuse the file, set it aside and fall back to start values.
std::string encodeSettingsFile(const SettingsFile& file) {
  std::string out = "{";
  appendSettings(out, file.settings);
  out += ",\"given\":{";
  appendKey(out, "day");
  appendJsonString(out, file.given.day);
  out += ",\"programs\":[";
  for (size_t i = 0; i < file.given.programs.size(); ++i) {
    if (i) out += ',';
    appendJsonString(out, file.given.programs[i]);
  }
  out += "],";
  appendKey(out, "month");
  appendJsonString(out, file.given.month);
  out += ",\"quota80\":";
  out += file.given.quota80 ? "true" : "false";
  out += ",\"quota100\":";
  out += file.given.quota100 ? "true" : "false";
  out += "},\"alerts\":";
  appendAlerts(out, file.alerts);
  out += '}';
  return out;
}

Result<SettingsFile> decodeSettingsFile(std::string_view json) {
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error{"设置文件不是有效的 JSON"};
  if (!doc.is_object() || !onlyKeys(doc, {kDaily, kQuota, kOn, "given", "alerts"})) {
    return Error{"设置文件的内容不对"};
  }
  Result<AlertSettings> settings = readSettings(doc);
  if (!settings) return settings.error();
  SettingsFile file;
  file.settings = settings.value();
  // This part and the alerts may be absent and then stay empty, so a file with just the three
  // settings loads. Once present, they must be valid as a whole.
  if (auto given = doc.find("given"); given != doc.end()) {
    Result<GivenAlerts> read = readGiven(*given);
    if (!read) return read.error();
    file.given = std::move(read.value());
  }
  if (auto alerts = doc.find("alerts"); alerts != doc.end()) {
    Result<std::vector<AlertRecord>> read = readAlerts(*alerts);
    if (!read) return read.error();
    file.alerts = std::move(read.value());
  }
  return file;
}

std::string settingsJson(const AlertSettings& settings) {
  std::string out = "{";
  appendSettings(out, settings);
  out += '}';
  return out;
}

// Takes exactly the three settings. A body that also has "given" or "alerts" is refused, so a
// request cannot alter which alerts count as given. Each failure gets the same text, without the
// detail readSettings reports.
Result<AlertSettings> decodeSettingsBody(std::string_view json) {
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || !onlyKeys(doc, {kDaily, kQuota, kOn})) {
    return Error{"Invalid settings"};
  }
  Result<AlertSettings> settings = readSettings(doc);
  if (!settings) return Error{"Invalid settings"};
  return settings;
}

std::string alertsJson(const std::vector<AlertRecord>& alerts) {
  std::string out = "{\"alerts\":";
  appendAlerts(out, alerts);
  out += '}';
  return out;
}

}  // namespace fm
