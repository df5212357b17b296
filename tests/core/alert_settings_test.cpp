// The settings file and the POST body: what is read, what is refused.
#include "core/alert_settings.h"

#include <gtest/gtest.h>

namespace fm::test {
namespace {

// Every part differs from the start values, so a part lost on the way shows up in the comparison.
// The quotes, backslashes and Chinese text are there to make the encoder and decoder agree on
// escaping.
SettingsFile sample() {
  SettingsFile f;
  f.settings = AlertSettings{0.5, 100, false};
  f.given =
      GivenAlerts{"2026-12-21", {"path:c:\\a \"b\".exe", "name:未归属"}, "2026-12", true, false};
  f.alerts = {
      {"2026-12-21 14:03:07", "a 今天已上传 5.20 GiB，超过提醒阈值 5 GiB", "path:c:\\a \"b\".exe"},
      {"2026-12-21 15:00:00", "本月流量已达到月度额度的 80%：已用 81.00 GiB，额度 100 GiB", ""}};
  return f;
}

TEST(SettingsFile, RoundTrips) {
  const SettingsFile f = sample();
  std::string json = encodeSettingsFile(f);
  // The first 62 characters end inside the word false, after all three settings. That is enough to
  // pin the member order and the number forms: 0.5 as it is, 100 without a decimal point.
  EXPECT_EQ(json.substr(0, 62),
            R"({"dailyUploadAlertGiB":0.5,"monthlyQuotaGiB":100,"alertsOn":fa)");
  Result<SettingsFile> back = decodeSettingsFile(json);
  ASSERT_TRUE(back.ok()) << back.text();
  // Compares the whole struct, so the memory of given alerts and the alert list must survive as
  // well as the settings.
  EXPECT_EQ(back.value(), f);
  // The start values, the same way.
  Result<SettingsFile> start = decodeSettingsFile(encodeSettingsFile(SettingsFile{}));
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start.value(), SettingsFile{});
}

TEST(SettingsFile, SettingsAloneAreEnough) {
  Result<SettingsFile> f =
      decodeSettingsFile(R"({"alertsOn":true,"monthlyQuotaGiB":0,"dailyUploadAlertGiB":7})");
  ASSERT_TRUE(f.ok()) << f.text();
  // The members stand in another order than the encoder writes them, so they must be found by
  // name: 7 is the daily threshold, 0 the quota.
  EXPECT_EQ(f.value().settings, (AlertSettings{7, 0, true}));
  EXPECT_TRUE(f.value().alerts.empty());
}

TEST(SettingsFile, KeepsTheNewestHundredOfALongerList) {
  std::string json = R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":0,"alertsOn":true,"alerts":[)";
  for (int i = 0; i < 103; ++i) {
    if (i) json += ',';
    // The text is the entry's index, which tells afterwards which entries were kept. Of 0 to 102
    // the three at the front go, leaving 3 to 102, so the end of the list counts as the newest.
    json += R"({"time":"t","text":")" + std::to_string(i) + R"(","program":""})";
  }
  json += "]}";
  Result<SettingsFile> f = decodeSettingsFile(json);
  ASSERT_TRUE(f.ok()) << f.text();
  ASSERT_EQ(f.value().alerts.size(), kMaxAlerts);
  EXPECT_EQ(f.value().alerts.front().text, "3");
  EXPECT_EQ(f.value().alerts.back().text, "102");
}

TEST(SettingsFile, RefusesWhatItDidNotWrite) {
  // Holds no braces of its own, so that a case can leave the object open, add members to it or put
  // something after it.
  const std::string settings = R"("dailyUploadAlertGiB":5,"monthlyQuotaGiB":0,"alertsOn":true)";
  const char* const given =
      R"("given":{"day":"d","programs":[],"month":"m","quota80":false,"quota100":false})";
  // Refusal has to cover the whole text: broken JSON, a missing setting, a wrong type, a number
  // out of range (-1, 2e6), an unknown member at any level, and a nested object that is
  // incomplete. One bad part refuses the file; nothing is read halfway.
  for (
      const std::string& json : {
          std::string(""),
          std::string("null"),
          std::string("[]"),
          std::string(R"("settings")"),
          "{" + settings,
          "{" + settings + "}x",
          std::string(R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":0})"),
          std::string(R"({"dailyUploadAlertGiB":-1,"monthlyQuotaGiB":0,"alertsOn":true})"),
          std::string(R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":2e6,"alertsOn":true})"),
          std::string(R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":0,"alertsOn":null})"),
          "{" + settings + R"(,"theme":"dark"})",
          "{" + settings + R"(,"alerts":{}})",
          "{" + settings + R"(,"alerts":[{"time":"t","text":"x"}]})",
          "{" + settings + R"(,"alerts":[{"time":"t","text":"x","program":1}]})",
          "{" + settings + R"(,"alerts":[{"time":"t","text":"x","program":"","more":1}]})",
          "{" + settings + R"(,"given":[]})",
          "{" + settings + R"(,"given":{"day":"d"}})",
          "{" + settings +
              R"(,"given":{"day":"d","programs":[1],"month":"m","quota80":false,"quota100":false}})",
          "{" + settings +
              R"(,"given":{"day":"d","programs":[],"month":"m","quota80":0,"quota100":false}})",
          "{" + settings + "," + given + R"(,"x":1})",
      }) {
    EXPECT_FALSE(decodeSettingsFile(json).ok()) << json;
  }
  // The counterpart to the loop: the same two fragments joined without a change are accepted, so
  // the refusals above come from what each case altered.
  EXPECT_TRUE(decodeSettingsFile("{" + settings + "," + given + "}").ok());
}

TEST(SettingsBody, TakesExactlyTheThreeSettings) {
  // Spaces around the object and another member order are fine. The values sit on the ends of the
  // accepted range, 0 and 1000000.
  Result<AlertSettings> s = decodeSettingsBody(
      R"( {"monthlyQuotaGiB":1000000,"alertsOn":false,"dailyUploadAlertGiB":0} )");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value(), (AlertSettings{0, 1000000, false}));
  EXPECT_EQ(settingsJson(s.value()),
            R"({"dailyUploadAlertGiB":0,"monthlyQuotaGiB":1000000,"alertsOn":false})");
  // -0 is no negative number, and reads as 0.
  s = decodeSettingsBody(R"({"dailyUploadAlertGiB":-0.0,"monthlyQuotaGiB":0,"alertsOn":true})");
  ASSERT_TRUE(s.ok());
  // Compared as text because -0.0 == 0 holds for doubles: comparing the structs would pass even if
  // a minus sign were still there.
  EXPECT_EQ(settingsJson(s.value()),
            R"({"dailyUploadAlertGiB":0,"monthlyQuotaGiB":0,"alertsOn":true})");
  // What the file may hold beside them is no part of a body.
  EXPECT_FALSE(decodeSettingsBody(
                   R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":0,"alertsOn":true,"alerts":[]})")
                   .ok());
}

TEST(AlertsJson, ListsOldestFirst) {
  // An empty list is still written as an array, so a reader can loop over it without a special
  // case.
  EXPECT_EQ(alertsJson({}), R"({"alerts":[]})");
  EXPECT_EQ(
      alertsJson(sample().alerts),
      R"({"alerts":[{"time":"2026-12-21 14:03:07","text":"a 今天已上传 5.20 GiB，超过提醒阈值 5 GiB",)"
      R"("program":"path:c:\\a \"b\".exe"},{"time":"2026-12-21 15:00:00","text":"本月流量已达到)"
      R"(月度额度的 80%：已用 81.00 GiB，额度 100 GiB","program":""}]})");
}

}  // namespace
}  // namespace fm::test
