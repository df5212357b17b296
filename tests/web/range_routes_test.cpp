// The routes over ranges of days from outside: real sockets, a real HTTP
// client, a real Monitor for today and real day files for the other days.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/day_file.h"
#include "core/file_io.h"
#include "core/file_stamp.h"
#include "web/slow_requests.h"
#include "support/monitor_fixture.h"
#include "web_test_fixture.h"

namespace fm::test {
namespace {

namespace fs = std::filesystem;

// Builds a day whose Total is the sum of its processes, so stored totals and program figures
// agree. The peers are not summed or checked.
State day(std::string name, double seconds, std::vector<Process> processes) {
  State s;
  s.Day = std::move(name);
  s.Seconds = seconds;
  for (const Process& p : processes) {
    s.Total.Up += p.Up;
    s.Total.Down += p.Down;
  }
  // The move has to follow the loop above, which still reads the processes.
  s.Processes = std::move(processes);
  return s;
}

// Gives the text as a JSON string with its surrounding quotes, so callers must not add their own.
std::string quoted(const std::string& text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// Each test starts without day files and calls fillDays or store for what it needs. The expected
// answers rest on the fixture's today being 2025-01-04.
class RangeRoutesTest : public WebServiceTest {
 protected:
  // Today: two runs of one program, spelled two ways, and unattributed
  // traffic. Before: a stored day, a day without a file, a broken file and
  // a folder where a file should be.
  void fillDays() {
    // Live fields are changed only inside locked, since the running service may read them at the
    // same time.
    monitor->locked([](Monitor::Fields& f) {
      f.processes["c1"] =
          process("c1", 21, "Chrome.exe", R"(C:\APPS\Chrome\Chrome.exe)", 500, 50,
                  {{"192.0.2.1", {400, 40}}, {"192.0.2.2", {100, 10}}});
      f.processes["c2"] = process("c2", 22, "chrome.exe", R"(c:\apps\chrome\CHROME.EXE)", 300,
                                  30, {{"192.0.2.1", {300, 30}}});
      f.processes["unknown"] = process("unknown", 0, kUnknownName, kUnknownPath, 7, 3,
                                       {{kPeerUnresolved, {7, 3}}});
      // The live total is set by hand and must match the three processes above: 500+300+7 is 807
      // up, 50+30+3 is 83 down. Change one of them and the expected answers change too.
      f.total = {807, 83};
      f.seconds = 60;
    });
    // Its totals come from day(): 1000+50+3 is 1053 up and 2000+60+1 is 2061 down. The second
    // program has a name starting with = and a path with a comma, which the CSV export has to
    // treat specially.
    store(day("2025-01-02", 3600,
              {process("11:1", 11, "chrome.exe", R"(C:\Apps\Chrome\chrome.exe)", 1000, 2000,
                       {{"192.0.2.1", {900, 1500}}, {"10.0.0.9", {100, 500}}}),
               process("12:1", 12, "=SUM(A1)", R"(C:\Tools\a,b\calc.exe)", 50, 60,
                       {{"10.0.0.2", {50, 60}}}),
               process("unknown", 0, kUnknownName, kUnknownPath, 3, 1,
                       {{kPeerUnresolved, {3, 1}}})}));
    folder.write("history/2025-01-01.json", kBroken);
    // A folder under a day file's name exists but cannot be read as a file, which must be told
    // apart from a day that has no file at all.
    fs::create_directories(folder.at("history/2024-12-31.json"));
  }

  // Saves through the monitor's own writer, so tests read what the program itself would write. A
  // failed assertion here ends only this helper; the calling test goes on.
  void store(const State& s) { ASSERT_TRUE(monitor->writeState(s).ok()); }

  std::string path(const std::string& dayText) const {
    return joinPath(dataFolder(), dayText + ".json");
  }

  // What the day files themselves give for the two that cannot be used.
  std::string folderError() const {
    // The error text is taken from the same reader the service uses instead of being spelled out,
    // because the system's wording of it can differ between platforms.
    return "无法读取历史文件：" + readStampedFile(path("2024-12-31")).text();
  }
  std::string brokenError() const {
    return "历史文件无法解析：" + decodeState(kBroken).text();
  }

  // The object is never closed after its first member, so parsing has to fail.
  static constexpr const char* kBroken = "{\"day\":\"2025-01-01\",";
  // Both ends count, so this is 31 December and 1 to 4 January: folder, broken file, stored day,
  // no file, today.
  static constexpr const char* kFiveDays = "from=2024-12-31&to=2025-01-04";
};

// A failed day still has its place in days with zeros and is listed under unreadable as well,
// while 2025-01-03, which merely has no file, gives no error. The request as a whole succeeds with
// 200 in either case.
TEST_F(RangeRoutesTest, ARangeIsEveryDayTheTotalTheProgramsAndTheDaysThatFailed) {
  fillDays();
  HttpAnswer a = get(std::string("api/range?") + kFiveDays);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  expectSecurityHeaders(a, "api/range");
  // Total and seconds add the two usable days: 1053+807 is 1860 up, 2061+83 is 2144 down, 3600+60
  // is 3660. Chrome's three runs merge into 1000+500+300, which is 1800 up. Programs are listed by
  // falling upload. The j delimiter is needed because SUM(A1) followed by a quote would end a
  // plain raw string. kUnknownPath goes in unescaped, so it must contain nothing JSON escapes.
  const std::string expected =
      R"({"from":"2024-12-31","to":"2025-01-04","today":"2025-01-04","days":[)"
      R"({"day":"2024-12-31","up":0,"down":0,"seconds":0,"recorded":false},)"
      R"({"day":"2025-01-01","up":0,"down":0,"seconds":0,"recorded":false},)"
      R"({"day":"2025-01-02","up":1053,"down":2061,"seconds":3600,"recorded":true},)"
      R"({"day":"2025-01-03","up":0,"down":0,"seconds":0,"recorded":false},)"
      R"({"day":"2025-01-04","up":807,"down":83,"seconds":60,"recorded":true}],)"
      R"("total":{"up":1860,"down":2144},"seconds":3660,"programs":[)"
      // Named as on the latest day, by its run with the most upload.
      R"({"Name":"Chrome.exe","Path":"C:\\APPS\\Chrome\\Chrome.exe","byPath":true,)"
      R"("up":1800,"down":2080,"days":2},)"
      R"j({"Name":"=SUM(A1)","Path":"C:\\Tools\\a,b\\calc.exe","byPath":true,)j"
      R"("up":50,"down":60,"days":1},)"
      R"({"Name":"未归属流量","Path":")" +
      std::string(kUnknownPath) +
      R"(","byPath":false,"up":10,"down":4,"days":2}],)"
      R"("unreadable":[{"day":"2024-12-31","error":)" +
      quoted(folderError()) + R"(},{"day":"2025-01-01","error":)" + quoted(brokenError()) +
      "}]}\n";
  EXPECT_EQ(a.body, expected);
}

TEST_F(RangeRoutesTest, TodayComesFromTheLiveFiguresNotFromItsFile) {
  fillDays();
  // A file for today with quite different figures: if it were read, other.exe or an upload of 1
  // would show up in the answer.
  store(day("2025-01-04", 10, {process("9:1", 9, "other.exe", R"(C:\other.exe)", 1, 1, {})}));
  const std::string body = get("api/range?from=2025-01-04&to=2025-01-04").body;
  EXPECT_NE(body.find(R"("days":[{"day":"2025-01-04","up":807,"down":83,"seconds":60,)"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("other.exe"), std::string::npos) << body;
  // Live figures move between two looks.
  monitor->locked([](Monitor::Fields& f) {
    // Program and total are raised together to stay consistent. The 1807 looked for below is
    // 807+1000 and can only be the day's figure, since the program itself reaches 1800.
    f.processes["c1"].Up += 1000;
    f.total.Up += 1000;
  });
  EXPECT_NE(get("api/range?from=2025-01-04&to=2025-01-04").body.find(R"("up":1807)"),
            std::string::npos);
}

// Both days lie after today. Such a range is answered with zeros and empty lists, not refused.
TEST_F(RangeRoutesTest, DaysBeforeAnyFileAndAfterTodayAreZero) {
  HttpAnswer a = get("api/range?from=2025-01-05&to=2025-01-06");
  EXPECT_EQ(a.body,
            R"({"from":"2025-01-05","to":"2025-01-06","today":"2025-01-04","days":[)"
            R"({"day":"2025-01-05","up":0,"down":0,"seconds":0,"recorded":false},)"
            R"({"day":"2025-01-06","up":0,"down":0,"seconds":0,"recorded":false}],)"
            R"("total":{"up":0,"down":0},"seconds":0,"programs":[],"unreadable":[]})"
            "\n");
}

// Counting both ends, 2024 has 366 days and is accepted; one day more, up to 2025-01-01, is
// refused as too long in the refusal test below.
TEST_F(RangeRoutesTest, ALeapYearIsTheLongestRange) {
  HttpAnswer a = get("api/range?from=2024-01-01&to=2024-12-31");
  EXPECT_EQ(a.status, 200);
  size_t days = 0;
  // The leading quote in the pattern keeps "today" from matching, and the colon keeps out "days".
  // No files are stored here, so there are no unreadable entries to add to the count.
  for (size_t at = a.body.find("\"day\":"); at != std::string::npos;
       at = a.body.find("\"day\":", at + 1)) {
    ++days;
  }
  EXPECT_EQ(days, 366u);
  EXPECT_NE(a.body.find(R"({"day":"2024-02-29",)"), std::string::npos);
}

TEST_F(RangeRoutesTest, OneProgramOverTheRangeWithItsDaysAndMergedAddresses) {
  fillDays();
  // Asked by any spelling of its Windows path.
  HttpAnswer a =
      get(std::string("api/range/program?") + kFiveDays +
          "&path=c%3A%5Capps%5Cchrome%5Cchrome.exe");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  expectSecurityHeaders(a, "api/range/program");
  EXPECT_EQ(a.body,
            R"({"from":"2024-12-31","to":"2025-01-04","Name":"Chrome.exe",)"
            R"("Path":"C:\\APPS\\Chrome\\Chrome.exe","byPath":true,"days":[)"
            R"({"day":"2024-12-31","up":0,"down":0},{"day":"2025-01-01","up":0,"down":0},)"
            R"({"day":"2025-01-02","up":1000,"down":2000},{"day":"2025-01-03","up":0,"down":0},)"
            R"({"day":"2025-01-04","up":800,"down":80}],"total":{"up":1800,"down":2080},)"
            R"("seen":2,"peers":[{"peer":"192.0.2.1","up":1600,"down":1570},)"
            // Equal uploads: the larger download first.
            R"({"peer":"10.0.0.9","up":100,"down":500},{"peer":"192.0.2.2","up":100,"down":10}],)"
            R"("unreadable":[{"day":"2024-12-31","error":)" +
                quoted(folderError()) + R"(},{"day":"2025-01-01","error":)" +
                quoted(brokenError()) + "}]}\n");
}

// Entries without an executable path are grouped by name, and byPath is false. The name travels as
// percent-encoded UTF-8; the sums are 3+7 up and 1+3 down.
TEST_F(RangeRoutesTest, AProgramWithoutPathIsAskedForByName) {
  fillDays();
  HttpAnswer a = get("api/range/program?from=2025-01-02&to=2025-01-04&name=" +
                     std::string("%E6%9C%AA%E5%BD%92%E5%B1%9E%E6%B5%81%E9%87%8F"));
  EXPECT_EQ(a.body, R"({"from":"2025-01-02","to":"2025-01-04","Name":"未归属流量","Path":")" +
                        std::string(kUnknownPath) +
                        R"(","byPath":false,"days":[{"day":"2025-01-02","up":3,"down":1},)"
                        R"({"day":"2025-01-03","up":0,"down":0},{"day":"2025-01-04","up":7,)"
                        R"("down":3}],"total":{"up":10,"down":4},"seen":2,"peers":[)"
                        R"({"peer":"无法解析","up":10,"down":4}],"unreadable":[]})"
                        "\n");
  // Its description is no executable path: asked as a path, nothing is found.
  HttpAnswer none = get("api/range/program?from=2025-01-02&to=2025-01-04&path=" +
                        std::string("%E6%9C%AA%E5%BD%92%E5%B1%9E%E6%B5%81%E9%87%8F"));
  // An unknown program is no error: the asked text comes back as Path with an empty Name, and
  // every day is zero.
  EXPECT_EQ(none.body, R"({"from":"2025-01-02","to":"2025-01-04","Name":"","Path":"未归属流量",)"
                       R"("byPath":true,"days":[{"day":"2025-01-02","up":0,"down":0},)"
                       R"({"day":"2025-01-03","up":0,"down":0},{"day":"2025-01-04","up":0,)"
                       R"("down":0}],"total":{"up":0,"down":0},"seen":0,"peers":[],)"
                       R"("unreadable":[]})"
                       "\n");
}

TEST_F(RangeRoutesTest, AtMostAHundredAddressesTheRestSummedAsOne) {
  // 100 addresses and the overflow entry stored, 30 smaller ones today, and
  // the smallest stored address, which today's traffic moves to the top.
  PeerTable stored;
  for (int i = 0; i < 100; ++i) stored["10.0.1." + std::to_string(i)] = {uint64_t(2000 + i), 1};
  stored[kPeerOverflow] = {5, 6};
  store(day("2025-01-03", 1, {process("1:1", 1, "sync", "/usr/bin/sync", 0, 0, stored)}));
  monitor->locked([](Monitor::Fields& f) {
    PeerTable today;
    for (int i = 0; i < 30; ++i) today["10.0.2." + std::to_string(i)] = {uint64_t(1000 + i), 2};
    today["10.0.1.0"] = {5000, 3};
    f.processes["2:1"] = process("2:1", 2, "sync", "/usr/bin/sync", 0, 0, today);
  });
  const std::string body =
      get("api/range/program?from=2025-01-03&to=2025-01-04&path=%2Fusr%2Fbin%2Fsync").body;
  std::vector<std::string> peers;
  // Cuts out each peer object up to the next closing brace. This works because the objects are
  // flat and no address contains a brace.
  for (size_t at = body.find("{\"peer\":"); at != std::string::npos;
       at = body.find("{\"peer\":", at + 1)) {
    peers.push_back(body.substr(at, body.find('}', at) - at + 1));
  }
  // Merging leaves 130 different addresses: the 100 largest are named, and the other 30 are folded
  // into the one overflow entry, which comes last whatever its size.
  ASSERT_EQ(peers.size(), 101u);
  EXPECT_EQ(peers[0], R"({"peer":"10.0.1.0","up":7000,"down":4})");
  EXPECT_EQ(peers[1], R"({"peer":"10.0.1.99","up":2099,"down":1})");
  EXPECT_EQ(peers[99], R"({"peer":"10.0.1.1","up":2001,"down":1})");
  // Today's 30 addresses (1000 to 1029 bytes up, 2 down) join the stored
  // overflow entry.
  EXPECT_EQ(peers[100], R"({"peer":"其他地址（超过100个）","up":30440,"down":66})");
}

TEST_F(RangeRoutesTest, TheRangeExportIsItsProgramsAsCsv) {
  fillDays();
  HttpAnswer a = get(std::string("export-range.csv?") + kFiveDays);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.header("Content-Disposition"),
            "attachment; filename=\"FlowMeridian-2024-12-31_2025-01-04.csv\"");
  expectSecurityHeaders(a, "export-range.csv");
  // The amounts are rounded from the byte columns: 1800/1024 is 1.758, written 1.76, and 2080/1024
  // is 2.031, written 2.03. The apostrophe keeps a spreadsheet from taking =SUM(A1) as a formula.
  // Days that failed leave no trace in the export. kUnknownPath is expected unquoted, so it must
  // contain no comma or quote.
  EXPECT_EQ(a.body, "\xEF\xBB\xBF"
                    "程序,路径,上传字节,下载字节,上传,下载,出现天数\n"
                    "Chrome.exe,C:\\APPS\\Chrome\\Chrome.exe,1800,2080,1.76 KiB,2.03 KiB,2\n"
                    "'=SUM(A1),\"C:\\Tools\\a,b\\calc.exe\",50,60,50 B,60 B,1\n"
                    "未归属流量," +
                        std::string(kUnknownPath) + ",10,4,10 B,4 B,2\n");
  // A range without programs: the mark and the header record.
  EXPECT_EQ(get("export-range.csv?from=2020-01-01&to=2020-01-02").body,
            "\xEF\xBB\xBF程序,路径,上传字节,下载字节,上传,下载,出现天数\n");
}

TEST_F(RangeRoutesTest, EveryRefusalInTheErrorForm) {
  // Dates must be real and zero-padded, and from must not be after to. 2024-01-01 to 2025-01-01 is
  // 367 days, one too many. The program route wants exactly one of path and name, and not empty.
  // Routes match by exact case and without a trailing slash, and methods other than GET get 405.
  struct Case {
    std::string method, sub;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "api/range", 400, "Invalid date"},
      {"GET", "api/range?from=2025-01-01", 400, "Invalid date"},
      {"GET", "api/range?from=2025-02-29&to=2025-03-01", 400, "Invalid date"},
      {"GET", "api/range?from=2025-1-01&to=2025-01-02", 400, "Invalid date"},
      {"GET", "api/range?from=2025-01-05&to=2025-01-04", 400, "Invalid range"},
      {"GET", "api/range?from=2024-01-01&to=2025-01-01", 400, "Range too long"},
      {"GET", "api/range/program?path=%2Fa", 400, "Invalid date"},
      {"GET", "api/range/program?from=2025-01-05&to=2025-01-04&path=%2Fa", 400, "Invalid range"},
      {"GET", "api/range/program?from=2024-01-01&to=2025-01-01&name=a", 400, "Range too long"},
      {"GET", "api/range/program?from=2025-01-01&to=2025-01-02", 400, "Invalid program"},
      {"GET", "api/range/program?from=2025-01-01&to=2025-01-02&path=&name=", 400,
       "Invalid program"},
      {"GET", "api/range/program?from=2025-01-01&to=2025-01-02&path=%2Fa&name=a", 400,
       "Invalid program"},
      {"GET", "export-range.csv?from=2025-13-01&to=2025-01-02", 400, "Invalid date"},
      {"GET", "export-range.csv?from=2025-01-05&to=2025-01-04", 400, "Invalid range"},
      {"GET", "export-range.csv?from=2020-01-01&to=2021-01-01", 400, "Range too long"},
      {"POST", "api/range?from=2025-01-01&to=2025-01-02", 405, "GET required"},
      {"HEAD", "export-range.csv?from=2025-01-01&to=2025-01-02", 405, "GET required"},
      {"DELETE", "api/range/program?from=2025-01-01&to=2025-01-02&name=a", 405, "GET required"},
      {"GET", "API/range?from=2025-01-01&to=2025-01-02", 404, "404 page not found"},
      {"GET", "api/range/?from=2025-01-01&to=2025-01-02", 404, "404 page not found"},
      {"GET", "api/range/program/x?from=2025-01-01&to=2025-01-02", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    HttpCall call;
    call.method = c.method;
    call.target = base() + c.sub;
    // The local variable call hides the fixture's method of that name, hence this->.
    HttpAnswer a = this->call(call);
    // An answer to HEAD carries no body, so there is no error text to compare, only the status.
    if (c.method == "HEAD") {
      EXPECT_EQ(a.status, c.status) << c.sub;
      continue;
    }
    expectErrorForm(a, c.status, c.text, c.method + " " + c.sub);
  }
  // The guards of the other routes.
  const std::string range = base() + "api/range?from=2025-01-01&to=2025-01-02";
  // The name localhost is refused even with the right port, because the Host must be the listening
  // address itself. substr(10) leaves the port only while the address starts with a ten-character
  // host and colon, as IPv4 loopback does.
  HttpCall foreignHost;
  foreignHost.target = range;
  foreignHost.host = "localhost:" + address().substr(10);
  expectErrorForm(call(foreignHost), 403, "Forbidden", "Host");
  // Here the Host is right and only the Origin differs, so the refusal must come from the Origin
  // check.
  HttpCall foreignOrigin;
  foreignOrigin.target = base() + "export-range.csv?from=2025-01-01&to=2025-01-02";
  foreignOrigin.headers.emplace_back("Origin", "http://evil.example");
  expectErrorForm(call(foreignOrigin), 403, "Forbidden", "Origin");
  // The service's own origin passes, which shows that an Origin header alone is no reason to
  // refuse.
  HttpCall ownOrigin;
  ownOrigin.target = range;
  ownOrigin.headers.emplace_back("Origin", "http://" + address());
  EXPECT_EQ(call(ownOrigin).status, 200);
}

// A whole second well in the past. Times are set only to it (or a step
// from it), so that every setting gives the same stamp whatever precision
// the system keeps.
fs::file_time_type pinnedTime() {
  const auto now = fs::file_time_type::clock::now();
  return std::chrono::floor<std::chrono::seconds>(now) - std::chrono::hours(1);
}

// Writes other bytes of the same length over the file and gives it back the
// pinned time: only a read of the file could tell.
void rewriteUnnoticed(const std::string& file, const std::string& from, const std::string& to,
                      fs::file_time_type pinned) {
  // With equal lengths the file size stays the same too, so neither size nor time gives the change
  // away.
  ASSERT_EQ(from.size(), to.size());
  std::string content;
  {
    std::ifstream in(file, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Only the first match is replaced, so the text searched for has to occur first at the figure
  // the test means.
  const size_t at = content.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  content.replace(at, from.size(), to);
  {
    // The inner block closes the stream before the time is set. Otherwise the buffered bytes would
    // be written later and move the modification time again.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::last_write_time(file, pinned);
}

TEST_F(RangeRoutesTest, ASecondLookReadsNoFileUntilTheFileChanges) {
  fillDays();
  // Taken once and reused for each rewrite, since a second call could fall into a later second and
  // give another stamp.
  const fs::file_time_type pinned = pinnedTime();
  // The time has to be pinned before the first request, so that what the service keeps is tied to
  // the same stamp the rewrites restore.
  fs::last_write_time(path("2025-01-02"), pinned);
  const std::string range = "api/range?from=2025-01-02&to=2025-01-02";
  const std::string program =
      "api/range/program?from=2025-01-02&to=2025-01-02&path=C%3A%5CApps%5CChrome%5Cchrome.exe";
  const std::string firstRange = get(range).body;
  const std::string firstProgram = get(program).body;
  ASSERT_NE(firstRange.find(R"("up":1000,"down":2000,"days":1)"), std::string::npos) << firstRange;
  ASSERT_NE(firstProgram.find(R"({"peer":"192.0.2.1","up":900,"down":1500})"), std::string::npos)
      << firstProgram;

  // One rewrite for each route: the program's upload appears in the range answer, the address's
  // upload in the program answer. Were the file read again, 7000 and 800 would show up below.
  rewriteUnnoticed(path("2025-01-02"), "\"up\":1000,", "\"up\":7000,", pinned);
  rewriteUnnoticed(path("2025-01-02"), "\"up\":900,", "\"up\":800,", pinned);
  EXPECT_EQ(get(range).body, firstRange);
  EXPECT_EQ(get(program).body, firstProgram);

  // A new modification time is a changed file: both are read again.
  fs::last_write_time(path("2025-01-02"), pinned + std::chrono::seconds(2));
  // The bytes on disk are those of the two rewrites above; only the time has moved. Each route is
  // asked separately, so neither may go on answering from what it kept.
  const std::string secondRange = get(range).body;
  EXPECT_NE(secondRange.find(R"("up":7000,"down":2000,"days":1)"), std::string::npos)
      << secondRange;
  const std::string secondProgram = get(program).body;
  EXPECT_NE(secondProgram.find(R"({"peer":"192.0.2.1","up":800,"down":1500})"),
            std::string::npos)
      << secondProgram;
}

// Covers two changes after a first look: a good day saved again with other figures, and a day that
// failed before and now has a valid file.
TEST_F(RangeRoutesTest, ASavedDayReplacesWhatWasKeptAndAMendedFileIsRead) {
  fillDays();
  const std::string range = std::string("api/range?") + kFiveDays;
  // This first request makes the service meet the broken file, so the later checks show that the
  // failure is not held on to.
  ASSERT_NE(get(range).body.find(R"("day":"2025-01-01","error")"), std::string::npos);
  // A save renames a new file over the old one.
  store(day("2025-01-02", 3600,
            {process("11:1", 11, "chrome.exe", R"(C:\Apps\Chrome\chrome.exe)", 4000, 2000, {})}));
  store(day("2025-01-01", 5, {process("30:1", 30, "late.exe", R"(C:\late.exe)", 9, 9, {})}));
  const std::string body = get(range).body;
  EXPECT_NE(body.find(R"({"day":"2025-01-01","up":9,"down":9,"seconds":5,"recorded":true})"),
            std::string::npos)
      << body;
  // The upload is the new 4000 plus today's 500+300. The old file would have given 1800.
  EXPECT_NE(body.find(R"("Name":"Chrome.exe","Path":"C:\\APPS\\Chrome\\Chrome.exe","byPath":true,)"
                      R"("up":4800,)"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("Name":"late.exe")"), std::string::npos) << body;
  // The mended day must leave the unreadable list, while the folder in place of a file, still
  // unusable, stays in it.
  EXPECT_EQ(body.find(R"("day":"2025-01-01","error")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("unreadable":[{"day":"2024-12-31",)"), std::string::npos) << body;
}

// Needs no running server: the rig supplies a context, and isSlowRequest is asked directly. Host
// and path are built from that context so that they fit its address and base path. One query
// serves all three routes and carries a name because the program route requires one.
TEST(RangeRoutes, AreAnsweredOffTheServingThread) {
  HandlerRig rig;
  HandlerContext& context = rig.context;
  for (const char* sub : {"api/range", "api/range/program", "export-range.csv"}) {
    HttpRequest request;
    request.method = "GET";
    request.host = context.listenAddress;
    request.path = context.basePath + sub;
    request.rawQuery = "from=2025-01-01&to=2025-01-04&name=a";
    EXPECT_TRUE(isSlowRequest(context, request)) << sub;
  }
}

}  // namespace
}  // namespace fm::test
