// The web service from outside: real sockets, a real HTTP client, a real
// Monitor and real day files.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/day_file.h"
#include "web/dashboard_page.h"
#include "support/monitor_fixture.h"
#include "web_test_fixture.h"

namespace fm::test {
namespace {

// The common form of a refusal: the text and one line feed, as plain UTF-8 text with a single
// Content-Length. For "Forbidden" that length is 10, nine letters and the line feed. The full
// security headers are left to the caller, because answers outside the base path do not carry
// them.
void expectErrorAnswer(const HttpAnswer& a, int status, const std::string& text,
                       const std::string& what) {
  EXPECT_EQ(a.status, status) << what;
  EXPECT_EQ(a.body, text + "\n") << what;
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(a.count("Content-Length"), 1u) << what;
  EXPECT_EQ(a.header("Content-Length"), std::to_string(text.size() + 1)) << what;
}

// Today's figures: two processes with peers and one without.
void fillToday(Monitor& monitor) {
  // Sets the figures directly inside locked(), so a test needs no captured traffic to have
  // something to show.
  monitor.locked([](Monitor::Fields& f) {
    f.processes["a"] = process("a", 11, "browser", "/usr/bin/browser", 500, 50,
                               {{"192.0.2.1", {300, 20}}, {"192.0.2.2", {200, 30}}});
    // The name begins with a minus and the path holds a comma, so the export has to put an
    // apostrophe before the one and quotes around the other.
    f.processes["b"] =
        process("b", 12, "-rm", "C:\\x,y.exe", 9000, 7, {{"2001:db8::1", {9000, 7}}});
    // Having no peers, this process appears in the state but gives no record in the export.
    f.processes["c"] = process("c", 13, "quiet", "", 0, 0, {});
    // The sum over the three processes: 500 + 9000 + 0 up and 50 + 7 + 0 down.
    f.total = {9500, 57};
    f.seconds = 120;
  });
}

// A stored day in the exact form the day files have.
const std::string kStoredDay =
    R"j({"active":true,"day":"2025-01-02","seconds":3599.5,"total":{"up":1300,"down":2700},)j"
    R"j("processes":[{"Key":"C:\\Tools\\calc.exe|1338","PID":4242,"Name":"=SUM(A1)",)j"
    R"j("Path":"C:\\Program Files\\a,b\\calc.exe","up":1000,"down":2000,"upRate":12.5,)j"
    R"j("downRate":0,"peers":{"10.0.0.2":{"up":600,"down":1500},"8.8.8.8":{"up":400,"down":500}},)j"
    R"j("last":"2025-01-02T23:59:58+08:00"},{"Key":"unknown","PID":0,"Name":"未归属流量",)j"
    R"j("Path":"say \"hi\"","up":300,"down":700,"upRate":0,"downRate":0,)j"
    R"j("peers":{"无法解析":{"up":300,"down":700}},"last":""},{"Key":"idle","PID":7,)j"
    R"j("Name":"idle","Path":"","up":0,"down":0,"upRate":0,"downRate":0,"peers":{},"last":""}],)j"
    R"j("history":[{"time":"23:59:58","Up":1.5,"Down":2}],"status":"正在监控",)j"
    R"j("errors":["保存历史失败：x"],"started":"2025-01-02T08:00:00+08:00"})j";

// The export that belongs to kStoredDay. Each peer gives one record that repeats the figures of
// its process, so the process without peers has none. 3599.5 seconds become 3600, a name starting
// with "=" gets an apostrophe in front, and quotes inside a field are doubled. The first three
// bytes are the UTF-8 byte order mark.
const std::string kStoredDayCsv =
    "\xEF\xBB\xBF"
    "日期,监控秒数,进程,PID,路径,上传字节,下载字节,远端IP,远端上传字节,远端下载字节\n"
    "2025-01-02,3600,'=SUM(A1),4242,\"C:\\Program Files\\a,b\\calc.exe\",1000,2000,10.0.0.2,600,"
    "1500\n"
    "2025-01-02,3600,'=SUM(A1),4242,\"C:\\Program Files\\a,b\\calc.exe\",1000,2000,8.8.8.8,400,"
    "500\n"
    "2025-01-02,3600,未归属流量,0,\"say \"\"hi\"\"\",300,700,无法解析,300,700\n";

// The expected path is the bytes 0x01 to 0x18 in lower-case hex between two slashes: 24 bytes, so
// 48 digits.
TEST_F(WebServiceTest, TokenBasePathAndUrlComeFromTheRandomBytes) {
  EXPECT_EQ(base(), "/0102030405060708090a0b0c0d0e0f101112131415161718/");
  EXPECT_EQ(address().rfind("127.0.0.1:", 0), 0u);
  int port = std::stoi(address().substr(10));
  EXPECT_GT(port, 0);
  // stoi stops at the first character that is no digit, so the address is built again from the
  // number to show that nothing follows the port.
  EXPECT_EQ(address(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(web->url(), "http://" + address() + base());
}

// The random source is passed in, so its failure can be produced at will. open() must then give an
// error and no service, with the source's own text after the message.
TEST(WebServiceOpen, AFailingRandomSourceIsTheTokenError) {
  auto opened = WebService::open([](uint8_t*, size_t) -> Status { return Error{"entropy gone"}; });
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.text(), "无法生成本机访问令牌：entropy gone");
}

TEST_F(WebServiceTest, EveryRouteAnswersAfterTheSecurityHeaders) {
  fillToday(*monitor);
  // Taken before the requests are sent, so the comparison holds only while nothing changes the
  // figures in between. The route adds the line feed.
  const std::string state = encodeState(monitor->snapshot()).value() + "\n";
  struct Case {
    std::string method, sub;
    std::string type;
    std::string body;  // empty: not compared here
  } cases[] = {
      {"GET", "", "text/html; charset=utf-8", std::string(dashboardPage())},
      {"GET", "api/state", "application/json", state},
      {"GET", "api/days", "application/json", "[\"2025-01-04\"]\n"},
      {"GET", "api/history", "application/json", state},
      {"GET", "export.csv", "text/csv; charset=utf-8", ""},
      {"POST", "stop", "text/plain; charset=utf-8", "ok"},
  };
  for (const Case& c : cases) {
    HttpCall call;
    call.method = c.method;
    call.target = base() + c.sub;
    // The local HttpCall hides the fixture's method of the same name, so this-> is needed.
    HttpAnswer a = this->call(call);
    EXPECT_EQ(a.status, 200) << c.sub;
    EXPECT_EQ(a.header("Content-Type"), c.type) << c.sub;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.sub;
    }
    expectSecurityHeaders(a, c.sub);
  }
  // An "ok" alone does not prove much: the stop also has to reach the side that waits for it.
  EXPECT_TRUE(stopArrives());
}

TEST_F(WebServiceTest, TheDashboardPageIsTheBuiltInChinesePage) {
  HttpAnswer a = get("");
  EXPECT_EQ(a.body, dashboardPage());
  // Both sides of the comparison above come from dashboardPage(), so it would hold for an empty
  // page too. These searches check that the page has its expected content.
  EXPECT_NE(a.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(a.body.find("<title>云帆灯塔 · FlowMeridian</title>"), std::string::npos);
  EXPECT_NE(a.body.find("api/state"), std::string::npos);
}

// Refusals below the base path carry the security headers. The rows also fix the order of the
// checks: a POST to an unknown route is 405, not 404, as the method is looked at first.
// "2024-13-45" has the form of a date, so it is not an invalid one but a day without a file, and
// gives 404.
TEST_F(WebServiceTest, RefusalsComeInTheErrorFormWithTheSecurityHeaders) {
  const std::string self = "http://" + address();
  const std::string port = address().substr(10);
  struct Case {
    std::string method, sub;
    // An empty optional keeps the client's own Host, while empty text replaces it and is refused.
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "api/state", "localhost:" + port, {}, 403, "Forbidden"},
      {"GET", "api/state", "127.0.0.1", {}, 403, "Forbidden"},
      {"GET", "api/state", address() + ".", {}, 403, "Forbidden"},
      {"GET", "api/state", "", {}, 403, "Forbidden"},
      {"GET", "api/state", {}, "http://evil.example", 403, "Forbidden"},
      {"GET", "", {}, "http://localhost:" + port, 403, "Forbidden"},
      {"GET", "api/state", {}, "null", 403, "Forbidden"},
      {"POST", "stop", {}, "http://evil.example", 403, "Forbidden"},
      {"POST", "stop", "localhost:" + port, {}, 403, "Forbidden"},
      {"GET", "stop", {}, {}, 405, "POST required"},
      {"PUT", "stop", {}, self, 405, "POST required"},
      {"POST", "api/state", {}, {}, 405, "GET required"},
      {"POST", "", {}, {}, 405, "GET required"},
      {"DELETE", "export.csv", {}, {}, 405, "GET required"},
      {"POST", "no/such/thing", {}, {}, 405, "GET required"},
      {"get", "api/state", {}, {}, 405, "GET required"},
      {"GET", "API/STATE", {}, {}, 404, "404 page not found"},
      {"GET", "api/state/", {}, {}, 404, "404 page not found"},
      {"GET", "favicon.ico", {}, {}, 404, "404 page not found"},
      {"GET", "api/history?day=2024-1-01", {}, {}, 400, "Invalid date"},
      {"GET", "api/history?day=2024-01-01x", {}, {}, 400, "Invalid date"},
      {"GET", "api/history?day=2024-01-01%0A", {}, {}, 400, "Invalid date"},
      {"GET", "api/history?day=%EF%BC%92024-01-0", {}, {}, 400, "Invalid date"},
      {"GET", "export.csv?day=2024-1-01", {}, {}, 400, "Invalid date"},
      {"GET", "api/history?day=2024-13-45", {}, {}, 404, "No history"},
      {"GET", "export.csv?day=2024-13-45", {}, {}, 404, "No history"},
  };
  for (const Case& c : cases) {
    HttpCall call;
    call.method = c.method;
    call.target = base() + c.sub;
    call.host = c.host;
    if (c.origin) call.headers.emplace_back("Origin", *c.origin);
    std::string what = c.method + " " + c.sub + " host=" + c.host.value_or("(own)") +
                       " origin=" + c.origin.value_or("(none)");
    HttpAnswer a = this->call(call);
    expectErrorAnswer(a, c.status, c.text, what);
    expectSecurityHeaders(a, what);
  }
  // Several rows are aimed at stop, and a refused one must not have queued anything.
  EXPECT_TRUE(noStopArrives());
}

// An Origin header without a value is treated like none at all, whereas the text "null" is refused
// in the table above.
TEST_F(WebServiceTest, OwnOriginAndEmptyOriginPass) {
  for (std::string origin : {"http://" + address(), std::string()}) {
    HttpCall call;
    call.target = base() + "api/state";
    call.headers.emplace_back("Origin", origin);
    EXPECT_EQ(this->call(call).status, 200) << origin;
  }
  HttpCall stop;
  stop.method = "POST";
  stop.target = base() + "stop";
  stop.headers.emplace_back("Origin", "http://" + address());
  EXPECT_EQ(call(stop).body, "ok");
  EXPECT_TRUE(stopArrives());
}

// An answer to HEAD ends with its headers, though Content-Length still gives the size the body
// would have had. If a body were sent anyway, the client would take it for the start of the next
// answer, which is why another request follows.
TEST_F(WebServiceTest, HeadIsRefusedWithoutABody) {
  HttpCall call;
  call.method = "HEAD";
  call.target = base();
  HttpAnswer a = this->call(call);
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.header("Content-Length"), "13");  // "GET required\n"
  expectSecurityHeaders(a, "HEAD");
  // The connection is still in step: the next answer is the right one.
  EXPECT_EQ(get("api/days").body, "[\"2025-01-04\"]\n");
}

TEST_F(WebServiceTest, TheRouterRedirectsUncleanPathsKeepingTheQuery) {
  // The base path is a slash, 48 hex digits and a slash, so this is the token without its slashes.
  const std::string token = base().substr(1, 48);
  // The path is cleaned before a route is chosen, even outside the base path, as "//x" shows. The
  // query is carried over as raw text, so "%41" is not decoded on the way. The bare token is
  // redirected as well, since the base path ends in a slash.
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/" + token, base()},
      {"/" + token + "?day=2025-01-02", base() + "?day=2025-01-02"},
      {base() + "api/./state", base() + "api/state"},
      {base() + "api//state?day=2025-01-02&x=%41", base() + "api/state?day=2025-01-02&x=%41"},
      {"/other/.." + base() + "export.csv", base() + "export.csv"},
      {"/" + token + "//", base()},
      {base() + "api/state/.", base() + "api/state"},
      {base() + "a%20b/../api/days", base() + "api/days"},
      {"//x", "/x"},
  };
  for (const Case& c : cases) {
    HttpCall call;
    call.target = c.target;
    HttpAnswer a = this->call(call);
    EXPECT_EQ(a.status, 301) << c.target;
    EXPECT_EQ(a.header("Location"), c.location) << c.target;
    // Redirects come without the security headers; Cache-Control stands for them here.
    EXPECT_EQ(a.count("Cache-Control"), 0u) << c.target;
  }
}

TEST_F(WebServiceTest, PathsOutsideTheBasePathAreNotFoundWithoutTheSecurityHeaders) {
  std::string wrongToken = base();
  // Changes the first digit to one that surely differs, whatever the token begins with.
  wrongToken[1] = wrongToken[1] == '0' ? '1' : '0';
  // Besides paths without a token, these are tokens that nearly match: one digit changed, cut off
  // after 29 digits, and one digit short. The beginning of the right token must not be enough, nor
  // lead to a redirect.
  for (std::string target :
       {std::string("/"), std::string("/api/state"), wrongToken, wrongToken + "api/state",
        base().substr(0, 30), "/" + base().substr(1, 47) + "/"}) {
    HttpCall call;
    call.target = target;
    HttpAnswer a = this->call(call);
    expectErrorAnswer(a, 404, "404 page not found", target);
    EXPECT_EQ(a.count("Cache-Control"), 0u) << target;
    EXPECT_EQ(a.count("Content-Security-Policy"), 0u) << target;
    EXPECT_EQ(a.count("Referrer-Policy"), 0u) << target;
  }
}

TEST_F(WebServiceTest, TheDaysListOfAnAbsentFolderHoldsToday) {
  // If the folder were there, the test would no longer cover the absent one, so it ends here in
  // that case.
  ASSERT_FALSE(std::filesystem::exists(dataFolder()));
  HttpAnswer a = get("api/days");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, "[\"2025-01-04\"]\n");
}

// A name counts only in the exact form of a date followed by ".json": a .tmp ending, a missing
// zero, a letter in front or an upper-case ending keeps it out. The files are written out of order
// so that the sorting shows. 2025-01-04 is in the list without a file because it is today.
TEST_F(WebServiceTest, TheDaysListKeepsDayFilesOnlyInNameOrder) {
  for (const char* name :
       {"history/2025-01-02.json", "history/2025-01-01.json", "history/notes.txt",
        "history/2025-01-03.json.tmp", "history/2025-1-05.json", "history/x2025-01-06.json",
        "history/2025-01-07.JSON"}) {
    // The content does not matter, since the list goes by the names.
    folder.write(name, "{}");
  }
  EXPECT_EQ(get("api/days").body, "[\"2025-01-01\",\"2025-01-02\",\"2025-01-04\"]\n");

  // Today's own file is listed once, in its place; an entry of another kind
  // with a day name counts too.
  folder.write("history/2025-01-04.json", "{}");
  std::filesystem::create_directories(folder.at("history/2025-01-09.json"));
  EXPECT_EQ(get("api/days").body,
            "[\"2025-01-01\",\"2025-01-02\",\"2025-01-04\",\"2025-01-09\"]\n");
}

TEST_F(WebServiceTest, AStoredDayIsExactlyItsFileWhateverTodayHolds) {
  // Today gets figures of its own, so an answer made from the monitor instead of the file would be
  // noticed.
  fillToday(*monitor);
  folder.write("history/2025-01-02.json", kStoredDay);
  HttpAnswer a = get("api/history?day=2025-01-02");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, kStoredDay + "\n");

  // Decoding the answer also checks that kStoredDay is a valid day, which the text comparison
  // alone does not show.
  auto decoded = decodeState(a.body);
  ASSERT_TRUE(decoded.ok()) << decoded.text();
  const State& s = decoded.value();
  EXPECT_EQ(s.Day, "2025-01-02");
  ASSERT_EQ(s.Processes.size(), 3u);
  EXPECT_EQ(s.Processes[0].Name, "=SUM(A1)");
  EXPECT_EQ(s.Processes[0].Peers.at("10.0.0.2"), (Bytes{600, 1500}));
  EXPECT_EQ(s.Processes[0].Peers.at("8.8.8.8"), (Bytes{400, 500}));
  EXPECT_EQ(s.Processes[1].Peers.at("无法解析"), (Bytes{300, 700}));
  EXPECT_TRUE(s.Processes[2].Peers.empty());
  EXPECT_EQ(s.Total, (Bytes{1300, 2700}));

  // The first "day" counts.
  EXPECT_EQ(get("api/history?day=2025-01-02&day=2024-1-01").body, kStoredDay + "\n");
}

TEST_F(WebServiceTest, TodayOrNoDayAnswersTheLiveFigures) {
  fillToday(*monitor);
  folder.write("history/2025-01-04.json", kStoredDay);  // today's file is not read back
  const std::string state = get("api/state").body;
  EXPECT_EQ(state, encodeState(monitor->snapshot()).value() + "\n");
  // "%zz" cannot be decoded, so that pair is dropped and the request counts as one without a day,
  // not as one with an invalid date.
  for (std::string query : {"", "?day=", "?day=2025-01-04", "?other=1", "?day=%zz&x=1"}) {
    EXPECT_EQ(get("api/history" + query).body, state) << query;
  }
}

TEST_F(WebServiceTest, BrokenOrUnreadableStoredDaysAreRefused) {
  folder.write("history/2025-01-03.json", "{\"day\":\"2025-01-03\",");
  // This is well-formed JSON, but a negative byte count is refused when the day is decoded.
  folder.write("history/2025-01-05.json", R"({"day":"2025-01-05","total":{"up":-1,"down":0}})");
  // A folder with the name of a day file would be listed among the days, yet it cannot be read as
  // a file, so asking for it gives the same 404 as an absent day.
  std::filesystem::create_directories(folder.at("history/2025-01-06.json"));
  struct Case {
    std::string sub;
    int status;
    std::string text;
  } cases[] = {
      {"api/history?day=2025-01-03", 500, "Invalid history"},
      {"export.csv?day=2025-01-03", 500, "Invalid history"},
      {"api/history?day=2025-01-05", 500, "Invalid history"},
      {"api/history?day=2025-01-06", 404, "No history"},
      {"export.csv?day=2025-01-07", 404, "No history"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = get(c.sub);
    expectErrorAnswer(a, c.status, c.text, c.sub);
    // With this header a browser would save the error text as if it were the day's CSV.
    EXPECT_EQ(a.count("Content-Disposition"), 0u) << c.sub;
    expectSecurityHeaders(a, c.sub);
  }
}

TEST_F(WebServiceTest, TheExportOfAStoredDayIsItsCsvUnderItsOwnDay) {
  folder.write("history/2025-01-02.json", kStoredDay);
  HttpAnswer a = get("export.csv?day=2025-01-02");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.header("Content-Disposition"),
            "attachment; filename=\"FlowMeridian-2025-01-02.csv\"");
  EXPECT_EQ(a.body, kStoredDayCsv);
  expectSecurityHeaders(a, "export");
}

// A day file is outside text: whatever its own "day" holds, the download is
// named after the asked day, while the records keep the file's figures.
TEST_F(WebServiceTest, TheExportIsNamedAfterTheAskedDayNotTheFilesOwnDay) {
  // The stored days are another date, line breaks, quotes with header parameters, path separators,
  // and nothing at all. The backslashes in the raw strings are JSON escapes, so the real
  // characters appear only once the file is decoded. csvField holds them as the export writes
  // them, quoted and with inner quotes doubled where that is needed.
  struct Case {
    std::string storedDay;  // as written in the file, JSON escapes included
    std::string csvField;   // how the records show it
  } cases[] = {
      {"2024-12-31", "2024-12-31"},
      {R"(x\"\r\nSet-Cookie: a=b; y=\")", "\"x\"\"\r\nSet-Cookie: a=b; y=\"\"\""},
      {R"(a\"; filename*=UTF-8''evil.exe; x=\"b)", "\"a\"\"; filename*=UTF-8''evil.exe; x=\"\"b\""},
      {R"(..\\..\\b,c)", "\"..\\..\\b,c\""},
      {"", ""},
  };
  // Key and value are searched together because the bare date also occurs in a time further on in
  // the stored day.
  const std::string storedField = R"("day":"2025-01-02")";
  for (const Case& c : cases) {
    std::string planted = kStoredDay;
    planted.replace(planted.find(storedField), storedField.size(),
                    R"("day":")" + c.storedDay + "\"");
    folder.write("history/2025-01-03.json", planted);
    std::string csv = kStoredDayCsv;
    // Each record begins after a line feed, so this pattern finds the day fields and passes over
    // the heading. at + 1 steps over the line feed, and 10 is the length of the date that is
    // replaced.
    for (size_t at = csv.find("\n2025-01-02,"); at != std::string::npos;
         at = csv.find("\n2025-01-02,", at + 1)) {
      csv.replace(at + 1, 10, c.csvField);
    }

    HttpAnswer a = get("export.csv?day=2025-01-03");
    EXPECT_EQ(a.status, 200) << c.storedDay;
    EXPECT_EQ(a.count("Content-Disposition"), 1u) << c.storedDay;
    EXPECT_EQ(a.header("Content-Disposition"),
              "attachment; filename=\"FlowMeridian-2025-01-03.csv\"")
        << c.storedDay;
    // If a line break from the file got into a header, the text after it would turn up here as a
    // header of its own.
    EXPECT_EQ(a.count("Set-Cookie"), 0u) << c.storedDay;
    EXPECT_EQ(a.body, csv) << c.storedDay;
    expectSecurityHeaders(a, c.storedDay);
  }
}

// The process with 9000 bytes up comes before the one with 500, although its key "b" sorts after
// "a": the records follow the snapshot and not the map of processes.
TEST_F(WebServiceTest, TheExportOfTodayFollowsTheSnapshotOrder) {
  fillToday(*monitor);
  HttpAnswer a = get("export.csv");
  EXPECT_EQ(a.header("Content-Disposition"),
            "attachment; filename=\"FlowMeridian-2025-01-04.csv\"");
  EXPECT_EQ(a.body,
            "\xEF\xBB\xBF"
            "日期,监控秒数,进程,PID,路径,上传字节,下载字节,远端IP,远端上传字节,远端下载字节\n"
            "2025-01-04,120,'-rm,12,\"C:\\x,y.exe\",9000,7,2001:db8::1,9000,7\n"
            "2025-01-04,120,browser,11,/usr/bin/browser,500,50,192.0.2.1,300,20\n"
            "2025-01-04,120,browser,11,/usr/bin/browser,500,50,192.0.2.2,200,30\n");
  // Asking for today by its date must give the same download as asking for no day.
  HttpAnswer asked = get("export.csv?day=2025-01-04");
  EXPECT_EQ(asked.header("Content-Disposition"), a.header("Content-Disposition"));
  EXPECT_EQ(asked.body, a.body);
}

// Without processes there are no records, but the byte order mark and the heading are still sent.
TEST_F(WebServiceTest, AnEmptyDayExportsTheHeaderRecordOnly) {
  HttpAnswer a = get("export.csv");
  EXPECT_EQ(a.body,
            "\xEF\xBB\xBF"
            "日期,监控秒数,进程,PID,路径,上传字节,下载字节,远端IP,远端上传字节,远端下载字节\n");
}

// A repeated stop is answered "ok" like the first, but it is not queued while one is already
// waiting.
TEST_F(WebServiceTest, StopAnswersOkBeforeItsRequestAndRepeatsAddNothing) {
  HttpCall stop;
  stop.method = "POST";
  stop.target = base() + "stop";
  HttpAnswer a = call(stop);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok");
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  expectSecurityHeaders(a, "stop");
  EXPECT_EQ(call(stop).body, "ok");  // while the first still waits
  // Each request is queued just after its answer: let both land before the
  // one waiting request is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The first check takes the waiting request and the second shows that no other is left, so their
  // order cannot be swapped.
  EXPECT_TRUE(stopArrives());
  EXPECT_TRUE(noStopArrives());
}

TEST_F(WebServiceTest, TwoConcurrentStopsGiveOneStopRequest) {
  // Each thread writes only its own element, and both are joined before the checks, so no lock is
  // needed.
  std::string bodies[2];
  std::thread clients[2];
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop may change it before the thread reads it.
    clients[i] = std::thread([&, i] {
      // A client for each thread means two connections, so that the stops can overlap.
      HttpClient own(address());
      HttpCall stop;
      stop.method = "POST";
      stop.target = base() + "stop";
      auto a = own.send(stop);
      // A failed send leaves the text empty, which the comparison after the join reports.
      if (a.ok()) bodies[i] = a.value().body;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(bodies[0], "ok");
  EXPECT_EQ(bodies[1], "ok");
  // As in the test before, a stop is queued just after its answer; without the pause a late second
  // one could be missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(stopArrives());
  EXPECT_TRUE(noStopArrives());
}

// Closes the service while connections in different states are open: one kept alive after an
// answer, one that has sent nothing, and one in the middle of a request.
TEST_F(WebServiceTest, CloseEndsTheListenerAndEveryConnectionAtOnce) {
  EXPECT_EQ(get("api/days").status, 200);  // a kept-alive connection
  RawConnection idle(address());
  RawConnection halfway(address());
  // Breaks off inside the name of the Host header, so the server is still waiting for the rest
  // when it is closed.
  ASSERT_TRUE(halfway.send("GET " + base() + "api/state HTTP/1.1\r\nHo"));
  web->close();
  bool closed = false;
  idle.receive(std::chrono::seconds(3), &closed);
  EXPECT_TRUE(closed);
  halfway.receive(std::chrono::seconds(3), &closed);
  EXPECT_TRUE(closed);
  // Neither the kept-alive connection nor a new one may bring an answer now.
  EXPECT_FALSE(client->get(base() + "api/days").ok());
  RawConnection late(address());
  // A late connection may fail at different steps: on connecting, on sending, or by getting
  // nothing back. This fails only if all of them succeed and bytes arrive.
  EXPECT_FALSE(late.connected() && late.send("GET / HTTP/1.1\r\n\r\n") &&
               !late.receive(std::chrono::seconds(3)).empty());
  web->close();  // a second close changes nothing
  // Closing the service is not a stop request, so nothing may be waiting.
  EXPECT_TRUE(noStopArrives());
}

}  // namespace
}  // namespace fm::test
