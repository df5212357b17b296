/*
 * Pins down which JSON texts decodeState() turns into a State and which it refuses. Two helpers
 * carry most tests: decoded() expects success and hands back the State, encoded() does the same
 * for encodeState(), and chaining them shows what survives a round trip or is dropped. The
 * accepting tests cover letter case, unknown, missing and null members, repeated keys, number
 * limits and deep nesting; the last two call decodeState() directly, to see refusals and their
 * messages.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/day_file.h"

namespace fm {
namespace {

// A refusal is recorded as a failure but doesn't stop the test: an empty State comes back, so the
// checks after it still run. text() is asked only when there is an error to describe.
State decoded(std::string_view json) {
  Result<State> r = decodeState(json);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.text());
  return r.ok() ? r.value() : State{};
}

std::string encoded(const State& state) {
  Result<std::string> r = encodeState(state);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::string();
}

// The values sit at the edges of their types: the largest 64-bit count, the largest 32-bit PID,
// 5e-324 as the smallest positive double, and 0.30000000000000004, which needs all 17 digits to
// come back unchanged. Backslashes, quotes, a line break, angle brackets and Chinese text exercise
// the string escaping.
State fullState() {
  State s;
  s.Active = true;
  s.Day = "2025-01-04";
  s.Seconds = 3600.25;
  s.Total = {18446744073709551615ull, 7};
  Process a;
  a.Key = "C:\\Apps\\a.exe|12|99";
  a.PID = 4294967295u;
  a.Name = "a.exe";
  a.Path = "C:\\Apps\\<a>.exe";
  a.Up = 9000;
  a.Down = 12;
  a.UpRate = 1.5e-7;
  a.DownRate = 1e21;
  a.Peers = {{"192.0.2.7", {1, 2}}, {"无法解析", {3, 4}}, {"其他地址（超过100个）", {5, 6}}};
  a.Last = "2025-01-04T10:00:00Z";
  Process b;
  b.Key = "unknown";
  b.Name = "未归属流量";
  s.Processes = {a, b};
  s.History = {{"10:00:00", 0.30000000000000004, 0}, {"10:00:01", 5e-324, 123.456}};
  s.Status = "正在监控 · IPv4 / IPv6";
  s.Errors = {"one \"quoted\"", "two\n"};
  s.Started = "2025-01-04T09:00:00+08:00";
  return s;
}

// Comparing the two encodings covers whatever encodeState() writes, but a field it left out would
// be absent from both and go unnoticed, so selected fields are also checked one by one.
TEST(JsonDecode, RoundTripIsExact) {
  const std::string first = encoded(fullState());
  const State back = decoded(first);
  EXPECT_EQ(encoded(back), first);
  ASSERT_EQ(back.Processes.size(), 2u);
  EXPECT_EQ(back.Processes[0].Key, "C:\\Apps\\a.exe|12|99");
  EXPECT_EQ(back.Processes[0].PID, 4294967295u);
  EXPECT_EQ(back.Processes[0].UpRate, 1.5e-7);
  EXPECT_EQ(back.Processes[0].Last, "2025-01-04T10:00:00Z");
  EXPECT_EQ(back.Processes[0].Peers.at("无法解析"), (Bytes{3, 4}));
  EXPECT_EQ(back.Total.Up, 18446744073709551615ull);
  EXPECT_EQ(back.History[1].Up, 5e-324);
}

TEST(JsonDecode, KeysIgnoreLetterCase) {
  const State s = decoded(
      R"({"ACTIVE":true,"Day":"2025-01-04","SECONDS":3,"Total":{"UP":1,"Down":2},)"
      R"("Processes":[{"key":"k","pid":7,"name":"n","path":"p","UP":5,"DOWN":6,"UPRATE":1.5,)"
      R"("downrate":2,"PEERS":{"1.1.1.1":{"uP":8,"DoWn":9}},"LAST":"l"}],)"
      R"("HISTORY":[{"TIME":"t","up":1,"down":2}],"STATUS":"s","ERRORS":["e"],"STARTED":"st"})");
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Day, "2025-01-04");
  EXPECT_EQ(s.Seconds, 3);
  EXPECT_EQ(s.Total, (Bytes{1, 2}));
  ASSERT_EQ(s.Processes.size(), 1u);
  const Process& p = s.Processes[0];
  EXPECT_EQ(p.Key, "k");
  EXPECT_EQ(p.PID, 7u);
  EXPECT_EQ(p.Name, "n");
  EXPECT_EQ(p.Path, "p");
  EXPECT_EQ(p.Up, 5u);
  EXPECT_EQ(p.Down, 6u);
  EXPECT_EQ(p.UpRate, 1.5);
  EXPECT_EQ(p.DownRate, 2);
  EXPECT_EQ(p.Peers.at("1.1.1.1"), (Bytes{8, 9}));
  EXPECT_EQ(p.Last, "l");
  ASSERT_EQ(s.History.size(), 1u);
  EXPECT_EQ(s.History[0], (Point{"t", 1, 2}));
  EXPECT_EQ(s.Status, "s");
  EXPECT_EQ(s.Errors, std::vector<std::string>{"e"});
  EXPECT_EQ(s.Started, "st");
}

TEST(JsonDecode, ExactKeyWinsOverOtherCases) {
  EXPECT_EQ(decoded(R"({"day":"exact","DAY":"other"})").Day, "exact");
  EXPECT_EQ(decoded(R"({"DAY":"other","day":"exact"})").Day, "exact");
  // Without an exact spelling the last variant wins. With one, it wins from either position, as
  // the two lines above show.
  EXPECT_EQ(decoded(R"({"Day":"first","DAY":"second"})").Day, "second");
  EXPECT_EQ(decoded(R"({"total":{"up":1},"TOTAL":{"up":2}})").Total.Up, 1u);
  // An exact key wins even with an empty list; the process under the other spelling isn't merged
  // in.
  EXPECT_EQ(decoded(R"({"Processes":[{"Key":"a"}],"processes":[]})").Processes.size(), 0u);
  // Peer keys are data, matched exactly: both entries stay.
  EXPECT_EQ(decoded(R"({"processes":[{"peers":{"a":{},"A":{}}}]})").Processes[0].Peers.size(), 2u);
}

TEST(JsonDecode, UnknownKeysAreIgnoredAndNotWrittenBack) {
  const State s = decoded(
      R"({"day":"d","extra":{"deep":[1,2.5,-3,{"x":null}],"s":"t"},"version":2,)"
      R"("processes":[{"Key":"k","color":"red","peers":{"1.1.1.1":{"up":1,"side":[]}}}],)"
      R"("total":{"up":1,"down":2,"sideways":true}})");
  EXPECT_EQ(s.Day, "d");
  EXPECT_EQ(s.Total, (Bytes{1, 2}));
  ASSERT_EQ(s.Processes.size(), 1u);
  EXPECT_EQ(s.Processes[0].Peers.at("1.1.1.1"), (Bytes{1, 0}));
  // The search is for plain substrings, so side also catches sideways, and none of these words may
  // occur in the known keys or the values used here.
  const std::string again = encoded(s);
  for (const char* gone : {"extra", "version", "color", "side"}) {
    EXPECT_EQ(again.find(gone), std::string::npos) << gone;
  }
}

// A null means the same as leaving the field out: both forms must encode exactly like a fresh
// State. Inside an object only the null member stays at its default, so the total keeps 4 received
// beside 0 sent.
TEST(JsonDecode, MissingAndNullFieldsStayEmpty) {
  const std::string empty = encoded(State{});
  EXPECT_EQ(encoded(decoded("{}")), empty);
  EXPECT_EQ(encoded(decoded(R"({"active":null,"day":null,"seconds":null,"total":null,)"
                            R"("processes":null,"history":null,"status":null,"errors":null,)"
                            R"("started":null})")),
            empty);
  const State s = decoded(R"({"total":{"up":null,"down":4},"processes":[{"Key":"a","PID":null,)"
                          R"("up":null,"upRate":null,"peers":null,"last":null}]})");
  EXPECT_EQ(s.Total, (Bytes{0, 4}));
  ASSERT_EQ(s.Processes.size(), 1u);
  EXPECT_EQ(s.Processes[0].Key, "a");
  EXPECT_TRUE(s.Processes[0].Peers.empty());
}

// A null entry leaves no empty element behind, so later entries move up: b is fourth in the list
// and ends as Processes[1]. A null peer gets no entry either, unlike an empty object, which is
// kept.
TEST(JsonDecode, NullEntriesAreSkipped) {
  const State s = decoded(
      R"({"processes":[null,{"Key":"a","peers":{"1.1.1.1":null,"2.2.2.2":{"up":1,"down":2}}},null,)"
      R"({"Key":"b"}],"history":[null,{"time":"t"}],"errors":[null,"e",null]})");
  ASSERT_EQ(s.Processes.size(), 2u);
  EXPECT_EQ(s.Processes[0].Key, "a");
  EXPECT_EQ(s.Processes[0].Peers.size(), 1u);
  EXPECT_EQ(s.Processes[0].Peers.at("2.2.2.2"), (Bytes{1, 2}));
  EXPECT_EQ(s.Processes[1].Key, "b");
  ASSERT_EQ(s.History.size(), 1u);
  EXPECT_EQ(s.History[0].Time, "t");
  EXPECT_EQ(s.Errors, std::vector<std::string>{"e"});
}

TEST(JsonDecode, RepeatedProcessKeysAreKeptInFileOrder) {
  const State s = decoded(R"({"processes":[{"Key":"k","up":1},{"Key":"k","up":2}]})");
  ASSERT_EQ(s.Processes.size(), 2u);
  EXPECT_EQ(s.Processes[0].Up, 1u);
  EXPECT_EQ(s.Processes[1].Up, 2u);
}

TEST(JsonDecode, WhiteSpaceAroundTheValueIsAccepted) {
  EXPECT_EQ(decoded(" \t\r\n{ \"day\" :\n\"d\" } \n\t\r ").Day, "d");
}

// Floating-point fields take whole numbers, exponents and -0, unlike counts, which refuse -0. The
// last value is written out as 1 and 300 zeros and must read as exactly 1e300.
TEST(JsonDecode, NumbersWithinRange) {
  const State s = decoded(
      R"({"seconds":-0,"total":{"up":18446744073709551615,"down":0},)"
      R"("processes":[{"PID":4294967295,"upRate":15,"downRate":-2.5e-3}],)"
      R"("history":[{"Up":1e308,"Down":1)" +
      std::string(300, '0') + "}]}");
  EXPECT_EQ(s.Seconds, 0);
  EXPECT_EQ(s.Total.Up, 18446744073709551615ull);
  EXPECT_EQ(s.Processes[0].PID, 4294967295u);
  EXPECT_EQ(s.Processes[0].UpRate, 15);
  EXPECT_EQ(s.Processes[0].DownRate, -2.5e-3);
  EXPECT_EQ(s.History[0].Up, 1e308);
  EXPECT_EQ(s.History[0].Down, 1e300);
}

// An unknown value must be skipped without using call stack for each level, since 100000 levels
// could exhaust it. Arrays and objects are both tried, and the day after them shows that reading
// resumes at the right place.
TEST(JsonDecode, DeepNestingUnderAnUnknownKeyIsSkipped) {
  const size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(decoded(R"({"x":)" + deep + R"(,"day":"d"})").Day, "d");
  const std::string deepObjects = [&] {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
    s += "1";
    s += std::string(depth, '}');
    return s;
  }();
  EXPECT_EQ(decoded(R"({"x":)" + deepObjects + R"(,"day":"d"})").Day, "d");
}

// Counts must be written as plain unsigned integers: 1.0 and 1e3 are refused although their values
// are whole, and 18446744073709551616 is one above the limit. Values under a shadowed key are
// checked too, so DAY with a number fails even though day wins.
TEST(JsonDecode, RefusedFiles) {
  const size_t depth = 100000;
  struct Case {
    const char* name;
    // Cases with a NUL inside are built with an explicit length, because construction from a plain
    // literal would stop there: the braces, the NUL and garbage make 2 + 1 + 7 = 10 bytes.
    std::string json;
  } cases[] = {
      {"fraction in a count", R"({"total":{"up":1.0,"down":0}})"},
      {"exponent in a count", R"({"total":{"up":1e3}})"},
      {"negative count", R"({"total":{"down":-1}})"},
      {"minus zero count", R"({"total":{"up":-0}})"},
      {"count beyond 64 bits", R"({"total":{"up":18446744073709551616}})"},
      {"process count fraction", R"({"processes":[{"up":0.5}]})"},
      {"process count negative", R"({"processes":[{"down":-7}]})"},
      {"peer count negative", R"({"processes":[{"peers":{"1.1.1.1":{"down":-5}}}]})"},
      {"PID beyond 32 bits", R"({"processes":[{"PID":4294967296}]})"},
      {"PID fraction", R"({"processes":[{"PID":1.5}]})"},
      {"PID negative", R"({"processes":[{"PID":-1}]})"},
      {"PID as text", R"({"processes":[{"PID":"12"}]})"},
      {"text for a float", R"({"seconds":"15"})"},
      {"text for a rate", R"({"processes":[{"upRate":"1"}]})"},
      {"text for a count", R"({"total":{"up":"1"}})"},
      {"number for a text", R"({"day":20250104})"},
      {"number for a key", R"({"processes":[{"Key":1}]})"},
      {"bool for a text", R"({"status":false})"},
      {"number for active", R"({"active":1})"},
      {"text for active", R"({"active":"true"})"},
      {"bool for a count", R"({"total":{"up":true}})"},
      {"list for an object", R"({"total":[]})"},
      {"object for a list", R"({"processes":{}})"},
      {"text for a list", R"({"errors":"e"})"},
      {"number in errors", R"({"errors":[1]})"},
      {"list in processes", R"({"processes":[[]]})"},
      {"number in history", R"({"history":[3]})"},
      {"text for peers", R"({"processes":[{"peers":"x"}]})"},
      {"list for peers", R"({"processes":[{"peers":[]}]})"},
      {"number for a peer", R"({"processes":[{"peers":{"1.1.1.1":5}}]})"},
      {"shadowed key of the wrong kind", R"({"day":"x","DAY":5})"},
      {"float overflow", R"({"seconds":1e400})"},
      {"NaN literal", R"({"seconds":NaN})"},
      {"Infinity literal", R"({"seconds":Infinity})"},
      {"garbage after the value", R"({} x)"},
      {"second value", R"({}{})"},
      {"stray bracket after", R"({}])"},
      {"NUL after the value", std::string("{}\0", 3)},
      {"NUL and garbage after the value", std::string("{}\0garbage", 10)},
      {"NUL inside a text", std::string("{\"day\":\"a\0b\"}", 13)},
      {"missing value", R"({"day":})"},
      {"missing colon", R"({"day" "x"})"},
      {"single quotes", R"({'day':'x'})"},
      {"trailing comma", R"({"day":"x",})"},
      {"unterminated", R"({"day":"x")"},
      {"comment", R"({/* c */})"},
      {"raw line break in text", "{\"day\":\"a\nb\"}"},
      {"invalid UTF-8 in text", "{\"day\":\"\xFF\"}"},
      {"lone surrogate escape", R"({"day":"\ud800"})"},
      {"empty input", ""},
      {"only white space", " \n "},
      {"top-level list", "[]"},
      {"top-level null", "null"},
      {"top-level number", "5"},
      {"top-level text", R"("x")"},
      {"deep nesting in a field", R"({"processes":)" + std::string(depth, '[') +
                                      std::string(depth, ']') + "}"},
      {"deep nesting unclosed", std::string(depth, '[')},
      {"deep nesting unclosed under an unknown key", R"({"x":)" + std::string(depth, '[')},
  };
  for (const Case& c : cases) {
    Result<State> r = decodeState(c.json);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(r.text().empty()) << c.name;
  }
}

TEST(JsonDecode, RefusalSaysWhere) {
  // The message starts with the path to the value: a list index counted from zero, so the empty
  // first process makes this processes[1], and a peer's address in quotes and brackets because
  // it's data and not a field name.
  Result<State> kind = decodeState(R"({"processes":[{},{"peers":{"8.8.8.8":{"up":-1}}}]})");
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.text(),
            R"(processes[1].peers["8.8.8.8"].up: expected an unsigned 64-bit integer, found -1)");

  Result<State> pid = decodeState(R"({"processes":[{"PID":4294967296}]})");
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.text(),
            "processes[0].PID: expected an unsigned 32-bit integer, found 4294967296");

  // The number is quoted as written in the input; an integer already converted would have lost the
  // sign and read as 0.
  Result<State> minusZero = decodeState(R"({"total":{"up":-0}})");
  ASSERT_FALSE(minusZero.ok());
  EXPECT_EQ(minusZero.text(), "total.up: expected an unsigned 64-bit integer, found -0");

  Result<State> syntax = decodeState(R"({"day":"x"} y)");
  ASSERT_FALSE(syntax.ok());
  // With position 0, rfind only tests the start, so the wording after the prefix is left open.
  EXPECT_EQ(syntax.text().rfind("invalid JSON: ", 0), 0u) << syntax.text();
}

}  // namespace
}  // namespace fm
