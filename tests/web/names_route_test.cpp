// The day's names from outside: real sockets, a real HTTP client, a real
// Monitor for today and real names files for the other days.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "support/blocking_file.h"
#include "support/monitor_fixture.h"
#include "web_test_fixture.h"

namespace fm::test {
namespace {

void expectNames(const HttpAnswer& a, const std::string& json, const std::string& what) {
  EXPECT_EQ(a.status, 200) << what;
  EXPECT_EQ(a.header("Content-Type"), "application/json") << what;
  EXPECT_EQ(a.body, json + "\n") << what;
  expectSecurityHeaders(a, what);
}

// Today: a TLS name of a browser's connection and a DNS name of another
// address, in the order they came.
void nameToday(Monitor& monitor) {
  const Tuple web = tcp(ip("192.0.2.10"), 50000, ip("203.0.113.80"), 443);
  monitor.flowEstablished(web, owner("9:1", 9, "browser.exe"));
  monitor.record(517, true, web);
  monitor.nameConnection(web, "Shop.Example");
  monitor.nameAddress(ip("2001:db8::53"), "dns.example");
}

const std::string kToday =
    R"({"day":"2025-01-04","names":{"203.0.113.80":"shop.example","2001:db8::53":"dns.example"},)"
    R"("connections":{"9:1":{"203.0.113.80":"shop.example"}}})";

TEST_F(WebServiceTest, NoDayOrTodayAnswersTheLiveNames) {
  nameToday(*monitor);
  // A names file of today's name is the one the Monitor writes, not read back.
  folder.write("history/2025-01-04.names.json",
               R"({"day":"2025-01-04","names":{"198.51.100.1":"old.example"}})");
  for (const std::string query : {"", "?day=", "?day=2025-01-04", "?day=2025-01-04&day=x"}) {
    expectNames(get("api/names" + query), kToday, query);
  }
}

TEST_F(WebServiceTest, ADayWithoutNamesAnswersNoNames) {
  expectNames(get("api/names"), R"({"day":"2025-01-04","names":{},"connections":{}})", "today");
  // A stored day whose names file is absent, with or without its day file.
  folder.write("history/2025-01-02.json", R"({"day":"2025-01-02"})");
  expectNames(get("api/names?day=2025-01-02"),
              R"({"day":"2025-01-02","names":{},"connections":{}})", "2025-01-02");
  expectNames(get("api/names?day=2024-13-45"),
              R"({"day":"2024-13-45","names":{},"connections":{}})", "2024-13-45");
}

TEST_F(WebServiceTest, AStoredDayIsItsNamesFileWhateverTodayHolds) {
  nameToday(*monitor);
  folder.write("history/2025-01-02.names.json",
               R"({"day":"2025-01-02","names":{"198.51.100.7":"mail.example.net",)"
               R"("2001:db8::7":"v6.example"},"connections":{"C:\\Tools\\calc.exe|1338":)"
               R"({"2001:db8::7":"cdn.example"}}})");
  expectNames(get("api/names?day=2025-01-02"),
              R"({"day":"2025-01-02","names":{"198.51.100.7":"mail.example.net",)"
              R"("2001:db8::7":"v6.example"},"connections":{"C:\\Tools\\calc.exe|1338":)"
              R"({"2001:db8::7":"cdn.example"}}})",
              "stored");
}

// Names are text from the network: what is not a host name never reaches the
// answer, and process keys, which come from the system, are escaped.
TEST_F(WebServiceTest, NamesThatAreNotHostNamesNeverReachTheAnswer) {
  folder.write(
      "history/2025-01-03.names.json",
      R"({"day":"<script>","names":{"198.51.100.7":"Mail.Example.NET","198.51.100.8":"<b>x</b>",)"
      R"("198.51.100.9":"a\"b","<b>1.2.3.4</b>":"ok.example","198.51.100.10":"a b.example"},)"
      R"("connections":{"p:1":{"198.51.100.7":"smtp.example.net","198.51.100.8":"<b>x</b>",)"
      R"("198.51.100.9":"a\"b"},"<i>k</i>":{"198.51.100.7":"ok.example"}}})");
  HttpAnswer a = get("api/names?day=2025-01-03");
  expectNames(a,
              R"({"day":"2025-01-03","names":{"198.51.100.7":"mail.example.net"},)"
              R"("connections":{"p:1":{"198.51.100.7":"smtp.example.net"},)"
              R"("\u003ci\u003ek\u003c/i\u003e":{"198.51.100.7":"ok.example"}}})",
              "planted");
  for (const char* banned : {"<", ">", "\\\"", "script", "x</b>", "a b"}) {
    EXPECT_EQ(a.body.find(banned), std::string::npos) << banned;
  }
}

TEST_F(WebServiceTest, NamesFilesThatCannotBeReadOrDecodedAreRefused) {
  folder.write("history/2025-01-01.names.json", R"({"day":"2025-01-01","names":{)");
  folder.write("history/2025-01-02.names.json", R"(["198.51.100.7"])");
  folder.write("history/2025-01-03.names.json", R"({"names":{"198.51.100.7":7}})");
  folder.write("history/2025-01-05.names.json", R"({"connections":{"p":"x.example"}})");
  std::filesystem::create_directories(folder.at("history/2025-01-06.names.json"));
  // Its day file is fine: the names are refused alone.
  folder.write("history/2025-01-01.json", R"({"day":"2025-01-01"})");
  for (const char* day : {"2025-01-01", "2025-01-02", "2025-01-03", "2025-01-05", "2025-01-06"}) {
    expectErrorForm(get(std::string("api/names?day=") + day), 500, "Invalid names", day);
  }
  EXPECT_EQ(get("api/history?day=2025-01-01").status, 200);
}

#ifndef _WIN32
TEST_F(WebServiceTest, ANamesFileThatIsNoRegularFileIsRefusedUnread) {
  BlockingFile fifo(folder.at("history/2025-01-02.names.json"));
  ASSERT_TRUE(fifo.made());
  // Were it opened for reading, the answer would wait for the writer that
  // never writes; the future gives up long before the test's own limit.
  auto answer = std::async(std::launch::async, [&] { return get("api/names?day=2025-01-02"); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  expectErrorForm(answer.get(), 500, "Invalid names", "fifo");
}
#endif

TEST_F(WebServiceTest, NamesRefusalsComeInTheErrorForm) {
  const std::string port = address().substr(10);
  folder.write("history/2025-01-02.names.json", R"({"day":"2025-01-02"})");
  struct Case {
    std::string method, sub;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "api/names", "localhost:" + port, {}, 403, "Forbidden"},
      {"GET", "api/names?day=2025-01-02", "localhost:" + port, {}, 403, "Forbidden"},
      {"GET", "api/names", {}, "http://evil.example", 403, "Forbidden"},
      {"GET", "api/names?day=2025-01-02", {}, "null", 403, "Forbidden"},
      {"POST", "api/names", {}, {}, 405, "GET required"},
      {"HEAD", "api/names?day=2025-01-02", {}, {}, 405, "GET required"},
      {"GET", "api/names?day=2025-1-02", {}, {}, 400, "Invalid date"},
      {"GET", "api/names?day=2025-01-02x", {}, {}, 400, "Invalid date"},
      {"GET", "api/names?day=2025-01-02%0A", {}, {}, 400, "Invalid date"},
      {"GET", "api/names?day=..%2F2025-01-02", {}, {}, 400, "Invalid date"},
      {"GET", "api/names?day=%EF%BC%92025-01-0", {}, {}, 400, "Invalid date"},
      {"GET", "api/names/", {}, {}, 404, "404 page not found"},
      {"GET", "API/NAMES", {}, {}, 404, "404 page not found"},
      {"GET", "api/name", {}, {}, 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    HttpCall call;
    call.method = c.method;
    call.target = base() + c.sub;
    call.host = c.host;
    if (c.origin) call.headers.emplace_back("Origin", *c.origin);
    const std::string what = c.method + " " + c.sub;
    HttpAnswer a = this->call(call);
    if (c.method == "HEAD") {
      EXPECT_EQ(a.status, c.status) << what;  // no body comes with a HEAD answer
      expectSecurityHeaders(a, what);
    } else {
      expectErrorForm(a, c.status, c.text, what);
    }
  }
  // The own origin passes.
  HttpCall own;
  own.method = "GET";
  own.target = base() + "api/names?day=2025-01-02";
  own.headers.emplace_back("Origin", "http://" + address());
  expectNames(call(own), R"({"day":"2025-01-02","names":{},"connections":{}})", "own origin");
}

}  // namespace
}  // namespace fm::test
