/*
 * Pins down the text that encodeState, appendJsonString and appendJsonNumber produce. Whole-state
 * tests compare the output with literal text or search it for fragments, while the number and
 * string tables reach the appenders through wrappers that start from an empty string.
 * nlohmann::json acts as an independent reader that tells whether the text parses and what it
 * decodes to.
 */
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/day_file.h"

namespace fm {
namespace {

// A failed encode is recorded without stopping the test, and returning an empty string then keeps
// value() from being called on an error.
std::string encoded(const State& state) {
  Result<std::string> r = encodeState(state);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.text());
  return r.ok() ? r.value() : std::string();
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string jsonNumber(double value) {
  std::string out;
  EXPECT_TRUE(appendJsonNumber(out, value)) << value;
  return out;
}

// The figures add up: the peers' up bytes 10 + 1 + 3 + 986 give the app's 1000, and the second
// process's 500 brings the total to 1500. Other tests change Processes[0], Processes[1] and
// History[0] by index, so the order matters.
State smallState() {
  State s;
  s.Active = true;
  s.Day = "2025-01-04";
  s.Seconds = 15;
  s.Total = {1500, 64000};

  Process app;
  app.Key = "C:\\Apps\\app.exe|4321|133796";
  app.PID = 4321;
  app.Name = "app.exe";
  app.Path = "C:\\Apps\\app.exe";
  app.Up = 1000;
  app.Down = 60000;
  app.UpRate = 0.5;
  app.DownRate = 2000;
  // Inserted out of order; the file lists them in byte order of the text.
  app.Peers["8.8.8.8"] = {10, 20};
  // Its first UTF-8 byte is 0xE6, above the ASCII digits, so this peer comes last in the expected
  // text.
  app.Peers["无法解析"] = {1, 2};
  app.Peers["2001:db8::1"] = {3, 4};
  app.Peers["10.0.0.1"] = {986, 59974};
  app.Last = "2025-01-04T10:00:00+08:00";
  app.prev = {999, 999};  // internal, never written

  Process unknown;
  unknown.Key = "unknown";
  unknown.Name = "未归属流量";
  unknown.Up = 500;
  unknown.Down = 4000;

  s.Processes = {app, unknown};
  s.History = {{"10:00:00", 1.5, 0}, {"10:00:01", 100, 1e-7}};
  s.Status = "正在监控";
  s.Started = "2025-01-04T09:59:45+08:00";
  return s;
}

TEST(JsonEncode, SmallStateByteForByte) {
  const std::string expected =
      R"({"active":true,"day":"2025-01-04","seconds":15,"total":{"up":1500,"down":64000},)"
      R"("processes":[{"Key":"C:\\Apps\\app.exe|4321|133796","PID":4321,"Name":"app.exe",)"
      R"("Path":"C:\\Apps\\app.exe","up":1000,"down":60000,"upRate":0.5,"downRate":2000,)"
      R"("peers":{"10.0.0.1":{"up":986,"down":59974},"2001:db8::1":{"up":3,"down":4},)"
      R"("8.8.8.8":{"up":10,"down":20},"无法解析":{"up":1,"down":2}},)"
      R"("last":"2025-01-04T10:00:00+08:00"},)"
      R"({"Key":"unknown","PID":0,"Name":"未归属流量","Path":"","up":500,"down":4000,)"
      R"("upRate":0,"downRate":0,"peers":{},"last":""}],)"
      R"("history":[{"time":"10:00:00","Up":1.5,"Down":0},)"
      R"({"time":"10:00:01","Up":100,"Down":1e-7}],)"
      R"("status":"正在监控","errors":[],"started":"2025-01-04T09:59:45+08:00"})";
  EXPECT_EQ(encoded(smallState()), expected);
}

TEST(JsonEncode, EmptyStateHasEmptyListsNeverNull) {
  EXPECT_EQ(encoded(State{}),
            R"({"active":false,"day":"","seconds":0,"total":{"up":0,"down":0},)"
            R"("processes":[],"history":[],"status":"","errors":[],"started":""})");
}

// The first counter is 2^64 - 1; passing it through a double would round it to 2^64 and change the
// digits. The process id would print as -1 if narrowed to a signed 32-bit integer.
TEST(JsonEncode, ErrorsListAndLargestCounters) {
  State s;
  s.Total = {UINT64_MAX, 0};
  Process p;
  p.PID = UINT32_MAX;
  p.Up = UINT64_MAX;
  s.Processes = {p};
  s.Errors = {"保存历史失败：open x: Permission denied", "b"};
  const std::string out = encoded(s);
  EXPECT_NE(out.find(R"("total":{"up":18446744073709551615,"down":0})"), std::string::npos);
  EXPECT_NE(out.find(R"("PID":4294967295,)"), std::string::npos);
  EXPECT_NE(out.find(R"("errors":["保存历史失败：open x: Permission denied","b"])"),
            std::string::npos);
}

TEST(JsonEncode, OutputIsCompactValidJson) {
  const std::string out = encoded(smallState());
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.back(), '}');
  EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(JsonEncode, NumbersAsEcmaScriptWritesThem) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {15, "15"},
      {-15, "-15"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {1e21, "1e+21"},
      {2.5e25, "2.5e+25"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {9007199254740992.0, "9007199254740992"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2000.0 / 3.0, "666.6666666666666"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonNumber(c.value), c.text) << c.text;
}

TEST(JsonEncode, NonFiniteNumbersRefused) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The text already in the buffer shows that a refusal appends nothing, not even part of a
    // number.
    std::string out = "x";
    EXPECT_FALSE(appendJsonNumber(out, v));
    EXPECT_EQ(out, "x");
  }

  State seconds;
  seconds.Seconds = std::nan("");
  State rate = smallState();
  rate.Processes[1].DownRate = std::numeric_limits<double>::infinity();
  State history = smallState();
  history.History[0].Up = std::nan("");
  for (const State* s : {&seconds, &rate, &history}) {
    Result<std::string> r = encodeState(*s);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.text().find("finite"), std::string::npos) << r.text();
  }
  EXPECT_NE(encodeState(rate).text().find("downRate"), std::string::npos);
}

TEST(JsonEncode, TextEscapes) {
  // JSON would allow <, >, & and U+2028 raw, yet they must be escaped. U+2027 and U+202A share the
  // leading bytes E2 80 with U+2028 and must pass unchanged, which catches a check on the prefix
  // alone.
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\"quoted\" \\path\\", R"("\"quoted\" \\path\\")"},
      {"云帆灯塔：正在监控", R"("云帆灯塔：正在监控")"},
      {"/ \x7f ~", "\"/ \x7f ~\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},        // outside the BMP
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                // a real U+FFFD
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // U+2027, U+202A
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.text), c.json);
    // Guards the table itself: the expected text has to decode to the input again.
    EXPECT_EQ(nlohmann::json::parse(c.json).get<std::string>(), c.text);
  }
}

TEST(JsonEncode, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A sequence that is valid so far but cut short gives one U+FFFD, as E4 B8 does. Where a byte
  // cannot follow its lead, the bytes count singly: 80 is not allowed after E0, so E0 80 AF gives
  // three. The character that interrupts a sequence is kept and still escaped, as the quote row
  // shows.
  struct Case {
    const char* name;
    std::string text;
    std::string decoded;
  } cases[] = {
      {"stray byte", "a\xFF" "b", "a" + r + "b"},
      {"lone continuation", "\x80", r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"five-byte form", "\xF8\x88\x80\x80\x80", r + r + r + r + r},
      {"cut short at the end", "\xE4\xB8", r},
      {"cut short before ASCII", "\xE4\xB8" "a", r + "a"},
      {"cut short before a quote", "\xF0\x9F\x98\"", r + "\""},
      {"cut short before a good character", "\xE4\xE4\xB8\xAD", r + "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    const std::string json = jsonString(c.text);
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.name;
    EXPECT_EQ(parsed.get<std::string>(), c.decoded) << c.name;
  }
}

TEST(JsonEncode, InvalidUtf8InsideAStateStillGivesValidJson) {
  State s = smallState();
  s.Processes[0].Name = "bad\xC3";
  s.Processes[0].Peers["\xFF"] = {1, 1};
  s.Errors = {"\xED\xBF\xBF"};
  const std::string out = encoded(s);
  EXPECT_TRUE(nlohmann::json::accept(out));
}

}  // namespace
}  // namespace fm
