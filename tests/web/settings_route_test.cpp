// The alert settings and the recent alerts from outside: a real server, a
// real HTTP client, a real settings file in the data folder.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "core/alert_book.h"
#include "core/alert_settings.h"
#include "core/file_io.h"
#include "support/monitor_fixture.h"
#include "web/slow_requests.h"
#include "web_test_fixture.h"

namespace fm::test {
namespace {

using namespace std::chrono_literals;

// The exact text the route answers while no settings file exists. Later tests compare against it
// to show that a refused or failed POST left the settings alone. The comparison is by text, so key
// order and number form matter.
const std::string kStart = R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":0,"alertsOn":true})";

// Only builds the call, so a test can still change the method, host or headers before sending it.
// Passing an empty optional as the type leaves the Content-Type header out altogether, which the
// refusal table needs for one of its rows.
HttpCall post(const std::string& target, std::string body,
              std::optional<std::string> type = "application/json") {
  HttpCall c;
  c.method = "POST";
  c.target = target;
  if (type) c.headers.emplace_back("Content-Type", *type);
  c.body = std::move(body);
  return c;
}

// Compares the body byte for byte, including the line feed that follows the JSON, so a changed key
// order or number form fails too. A failure is reported at a line in this helper, so `what` has to
// say which case it was.
void expectJson(const HttpAnswer& a, const std::string& json, const std::string& what) {
  EXPECT_EQ(a.status, 200) << what;
  EXPECT_EQ(a.header("Content-Type"), "application/json") << what;
  EXPECT_EQ(a.body, json + "\n") << what;
  expectSecurityHeaders(a, what);
}

TEST_F(WebServiceTest, SettingsStartWithTheStartValuesAndNoAlerts) {
  expectJson(get("api/settings"), kStart, "settings");
  expectJson(get("api/alerts"), R"({"alerts":[]})", "alerts");
  EXPECT_FALSE(folder.exists("history/settings.json"));  // nothing written by reading
}

TEST_F(WebServiceTest, APostReplacesTheSettingsAndWritesTheFile) {
  // Each value differs from its start value, so an answer that still gave kStart could not pass.
  const std::string next = R"({"dailyUploadAlertGiB":0.5,"monthlyQuotaGiB":100,"alertsOn":false})";
  // The type is matched without regard to case, and a UTF-8 charset may be bare or quoted. The
  // second and third rounds post settings that are already in force, which must be answered like a
  // real change.
  for (const std::string type : {"application/json", "application/json; charset=utf-8",
                                 "Application/JSON;charset=\"UTF-8\""}) {
    expectJson(call(post(base() + "api/settings", next, type)), next, type);
  }
  expectJson(get("api/settings"), next, "after");
  // Decoding the file, instead of only looking for it, shows that what was written can be loaded
  // again.
  Result<SettingsFile> file = decodeSettingsFile(folder.read("history/settings.json"));
  ASSERT_TRUE(file.ok()) << file.text();
  EXPECT_EQ(file.value().settings, (AlertSettings{0.5, 100, false}));
  // The new text is first written under the .tmp name; after a successful write that name must be
  // gone.
  EXPECT_FALSE(folder.exists("history/settings.json.tmp"));

  // The shortest number form, as the day files write numbers.
  expectJson(call(post(base() + "api/settings",
                       R"({"alertsOn":true,"monthlyQuotaGiB":1e6,"dailyUploadAlertGiB":12.250})")),
             R"({"dailyUploadAlertGiB":12.25,"monthlyQuotaGiB":1000000,"alertsOn":true})", "form");
}

// First come requests refused for their origin, host, method, type or size, then bodies refused
// for their content. The two checks at the end cover both groups at once: if one refusal had
// changed the settings or written a file, they would fail.
TEST_F(WebServiceTest, SettingsRefusalsChangeNothing) {
  const std::string route = base() + "api/settings";
  // The server's own origin passes the guard, so the rows that use it get as far as the method or
  // type check.
  const std::string own = "http://" + address();
  const std::string otherHost = "localhost:" + address().substr(10);
  const std::string json = "application/json";
  // Rows are grouped by the check that refuses them: 403 for the guard, 405 for the method, 415
  // for the type, 413 for the size. The 4097 byte body is one byte more than the largest one that
  // the slow request test below still sends to the workers.
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> type;
    std::optional<std::string> origin;
    std::optional<std::string> host;
    int status;
    std::string text;
  } cases[] = {
      // Guarded like stop.
      {"POST", kStart, json, "http://evil.example", {}, 403, "Forbidden"},
      {"POST", kStart, json, "null", {}, 403, "Forbidden"},
      {"POST", kStart, json, {}, otherHost, 403, "Forbidden"},
      {"GET", "", {}, "http://evil.example", {}, 403, "Forbidden"},
      // Other methods.
      {"PUT", kStart, json, own, {}, 405, "GET or POST required"},
      {"DELETE", "", {}, {}, {}, 405, "GET or POST required"},
      // Other types.
      {"POST", kStart, {}, own, {}, 415, "Unsupported Media Type"},
      {"POST", kStart, "text/plain", {}, {}, 415, "Unsupported Media Type"},
      {"POST", kStart, "application/x-www-form-urlencoded", {}, {}, 415, "Unsupported Media Type"},
      {"POST", kStart, "multipart/form-data; boundary=x", {}, {}, 415, "Unsupported Media Type"},
      {"POST", kStart, "application/json; charset=latin1", {}, {}, 415, "Unsupported Media Type"},
      {"POST", kStart, "application/json; x=y", {}, {}, 415, "Unsupported Media Type"},
      {"POST", kStart, "application/jsonx", {}, {}, 415, "Unsupported Media Type"},
      // Larger than the route takes, within what the server reads.
      {"POST", std::string(4097, ' '), json, {}, {}, 413, "Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    // post() fills in POST; the row's own method, host and origin then replace or extend that.
    HttpCall request = post(route, c.body, c.type);
    request.method = c.method;
    request.host = c.host;
    if (c.origin) request.headers.emplace_back("Origin", *c.origin);
    // The body is cut to 80 characters so that the row of 4097 spaces does not flood the failure
    // message.
    const std::string what = c.method + " " + c.type.value_or("(no type)") + " " +
                             c.body.substr(0, 80) + " origin=" + c.origin.value_or("(none)");
    expectErrorForm(call(request), c.status, c.text, what);
  }

  // Bodies that are not the three settings, or hold a value out of range
  // or of the wrong kind.
  for (const std::string& body : {
           // In order: empty text, another JSON kind, JSON cut off, text after the end, a missing
           // key, an unknown key, negative values, values that are too large, and values of the
           // wrong kind. 1000000.5 lies just above the 1e6 accepted in the test before, and 1e400
           // does not fit a double. Text, null and 1 are not converted to the kind that is wanted.
           std::string(""),
           std::string("[]"),
           std::string("{"),
           kStart + "x",
           std::string(R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":0})"),
           std::string(R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":0,"alertsOn":true,"x":1})"),
           std::string(R"({"dailyUploadAlertGiB":-1,"monthlyQuotaGiB":0,"alertsOn":true})"),
           std::string(R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":-0.001,"alertsOn":true})"),
           std::string(R"({"dailyUploadAlertGiB":1000000.5,"monthlyQuotaGiB":0,"alertsOn":true})"),
           std::string(R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":1e400,"alertsOn":true})"),
           std::string(R"({"dailyUploadAlertGiB":"5","monthlyQuotaGiB":0,"alertsOn":true})"),
           std::string(R"({"dailyUploadAlertGiB":null,"monthlyQuotaGiB":0,"alertsOn":true})"),
           std::string(R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":0,"alertsOn":1})"),
           std::string(R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":0,"alertsOn":"true"})"),
       }) {
    expectErrorForm(call(post(route, body)), 400, "Invalid settings", body);
  }
  expectJson(get("api/settings"), kStart, "unchanged");
  // This test never stores valid settings, so a file here could only come from a refused request.
  EXPECT_FALSE(folder.exists("history/settings.json"));
}

// The 4097 byte body above is turned down by the route; this one is more than the server itself
// reads. Only the status is compared here, not the whole error form.
TEST_F(WebServiceTest, ABodyAboveTheServersLimitIsRefusedToo) {
  HttpAnswer a = call(post(base() + "api/settings", std::string(9000, ' ')));
  EXPECT_EQ(a.status, 413);
  expectJson(get("api/settings"), kStart, "unchanged");
}

TEST_F(WebServiceTest, AFailedWriteAnswers500AndKeepsTheSettings) {
  // A folder where the new file is first written makes the write fail.
  std::filesystem::create_directories(folder.at("history/settings.json.tmp"));
  // These settings are valid, so the write is the one step left that can fail.
  HttpAnswer a = call(post(base() + "api/settings",
                           R"({"dailyUploadAlertGiB":1,"monthlyQuotaGiB":2,"alertsOn":true})"));
  EXPECT_EQ(a.status, 500);
  // rfind from position 0 can only match at the very start, so this compares the fixed front of
  // the message and leaves the cause that follows it open.
  EXPECT_EQ(a.body.rfind("保存提醒设置失败：", 0), 0u) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  // The new values must not stay in memory after a failed write, or the route would answer
  // settings that the next start does not find on disk.
  expectJson(get("api/settings"), kStart, "unchanged");
  EXPECT_FALSE(folder.exists("history/settings.json"));
}

// Holds one POST inside its file write, asks other routes meanwhile, then lets the write go on.
// The order matters: the FIFO must exist before the POST is sent, and its reading end may be
// opened only after the other answers are checked.
TEST_F(WebServiceTest, ASettingsWriteThatHangsHoldsUpNoOtherAnswer) {
#ifdef _WIN32
  GTEST_SKIP() << "a write that blocks is made with a FIFO";
#else
  // The new file is first written here: opening a FIFO for writing waits
  // for a reader, as a hung network drive would.
  const std::string tmp = folder.at("history/settings.json.tmp");
  // mkfifo does not create missing parent folders.
  std::filesystem::create_directories(folder.at("history"));
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  // send() returns only with an answer, so the held POST needs a thread and a client of its own.
  // The 30s it is given is longer than the 10s waited for the answer below.
  auto stuck = std::async(std::launch::async, [this] {
    HttpClient own(address(), 30s);
    return own.send(post(base() + "api/settings",
                         R"({"dailyUploadAlertGiB":1,"monthlyQuotaGiB":0,"alertsOn":true})"));
  });
  std::this_thread::sleep_for(200ms);  // for the POST to reach its worker

  EXPECT_EQ(get("api/state").status, 200);
  // New settings take effect only once they are stored, so a read during the write still gives the
  // old ones.
  expectJson(get("api/settings"), kStart, "during the write");
  expectJson(get("api/alerts"), R"({"alerts":[]})", "during the write");
  // A wait of zero only asks for the state. A timeout means that the POST is still held, so the
  // answers above really came during the write.
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);

  // A reader lets the write go on; a FIFO cannot be flushed, so it fails.
  int reader = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  char buf[256];
  // Reads until the writer closes its end, so that the FIFO is not closed while the writer still
  // uses it.
  while (::read(reader, buf, sizeof buf) > 0) {
  }
  ::close(reader);
  // get() alone would wait without a limit; this wait reports an answer that does not come.
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  Result<HttpAnswer> answer = stuck.get();
  ASSERT_TRUE(answer.ok()) << answer.text();
  EXPECT_EQ(answer.value().status, 500);
  expectJson(get("api/settings"), kStart, "after the failed write");
#endif
}

// A well-formed JSON body makes no difference here: the method decides, and the refusal names GET
// alone, where api/settings names GET or POST.
TEST_F(WebServiceTest, AlertsAreOnlyRead) {
  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    HttpCall request = post(base() + "api/alerts", "{}");
    request.method = method;
    expectErrorForm(call(request), 405, "GET required", method + " api/alerts");
  }
}

// The settings file as another run left it: its settings and its alerts.
class StoredSettingsTest : public WebServiceTest {
 protected:
  // The file has to be in place before the base SetUp runs, because the tests expect its content
  // from the first request on. The adjacent raw strings join into one line of JSON.
  void SetUp() override {
    folder.write(
        "history/settings.json",
        R"({"dailyUploadAlertGiB":2,"monthlyQuotaGiB":50,"alertsOn":true,)"
        R"("given":{"day":"2025-01-04","programs":["name:a\"b"],"month":"2025-01",)"
        R"("quota80":false,"quota100":false},"alerts":[{"time":"2025-01-04 09:00:00",)"
        R"("text":"a\"b 今天已上传 2.50 GiB，超过提醒阈值 2 GiB","program":"name:a\"b"}]})");
    WebServiceTest::SetUp();
  }
};

// The "given" part of the file must not show up in either answer. The quote in the alert's text
// and program has to come back escaped, as it stood in the file.
TEST_F(StoredSettingsTest, TheRoutesAnswerWhatTheFileHolds) {
  expectJson(get("api/settings"),
             R"({"dailyUploadAlertGiB":2,"monthlyQuotaGiB":50,"alertsOn":true})", "settings");
  expectJson(get("api/alerts"),
             R"({"alerts":[{"time":"2025-01-04 09:00:00","text":"a\"b 今天已上传 2.50 GiB，)"
             R"(超过提醒阈值 2 GiB","program":"name:a\"b"}]})",
             "alerts");
  // A usable file leaves no error behind, unlike the broken one below.
  EXPECT_TRUE(monitor->snapshot().Errors.empty());
}

// The JSON ends right after a colon, so it cannot be decoded, as if a write had stopped halfway.
class BrokenSettingsTest : public WebServiceTest {
 protected:
  void SetUp() override {
    folder.write("history/settings.json", R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":)");
    WebServiceTest::SetUp();
  }
};

TEST_F(BrokenSettingsTest, IsSetAsideWithOneErrorAndTheStartValuesServe) {
  expectJson(get("api/settings"), kStart, "settings");
  // The suffix is a date and time run together, 2025-01-04 10:00:00. It can be a constant only
  // because the test's clock stands at a known time.
  const std::string aside = joinPath(folder.at("history"), "settings.json.corrupt-20250104100000");
  // Comparing the whole vector also checks that there is exactly one error.
  EXPECT_EQ(
      monitor->snapshot().Errors,
      std::vector<std::string>{"提醒设置文件无法使用，已改用默认设置，原文件另存为：" + aside});
  EXPECT_EQ(folder.read("history/settings.json.corrupt-20250104100000"),
            R"({"dailyUploadAlertGiB":5,"monthlyQuotaGiB":)");
  // The broken file was moved, not copied, so its old name is free again.
  EXPECT_FALSE(folder.exists("history/settings.json"));
}

}  // namespace
}  // namespace fm::test

namespace fm::test {
namespace {

// New settings are written with flushes: a worker's job, unless refused.
TEST(SettingsSlowRequests, OnlyAPostThatWillBeWrittenGoesToTheWorkers) {
  HandlerRig rig;
  HandlerContext& context = rig.context;
  // The settings route exists only while the context holds an alert book, as the last check shows,
  // so one is opened before the rows run.
  context.alerts = AlertBook::open(context.dataFolder, rig.clock).book;
  // The 4096 and 4097 byte rows stand on either side of the size limit. A request that will be
  // refused anyway is not worth a worker and counts as fast.
  struct Case {
    std::string method, sub, type;
    size_t bodyBytes;
    bool slow;
    std::string origin = "";
  } cases[] = {
      {"POST", "api/settings", "application/json", 60, true},
      {"POST", "api/settings", "application/json; charset=utf-8", 4096, true},
      {"POST", "api/settings", "application/json", 4097, false},
      {"POST", "api/settings", "text/plain", 60, false},
      {"POST", "api/settings", "application/json", 60, false, "http://evil.example"},
      {"GET", "api/settings", "", 0, false},
      {"GET", "api/alerts", "", 0, false},
      {"POST", "api/alerts", "application/json", 60, false},
      {"POST", "stop", "application/json", 60, false},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.path = context.basePath + c.sub;
    request.host = context.listenAddress;
    if (!c.origin.empty()) request.origins.push_back(c.origin);
    request.contentType = c.type;
    // Only the length counts for this choice. 60 spaces are no valid settings, yet the first row
    // is slow, because the content is not looked at here.
    request.body.assign(c.bodyBytes, ' ');
    EXPECT_EQ(isSlowRequest(context, request), c.slow)
        << c.method << " " << c.sub << " " << c.type << " " << c.bodyBytes << " " << c.origin;
  }
  // Without the alert book the route does not exist.
  context.alerts.reset();
  // Method, path and type are those of the first row, which was slow while the book was there.
  HttpRequest request;
  request.method = "POST";
  request.path = context.basePath + "api/settings";
  request.host = context.listenAddress;
  request.contentType = "application/json";
  EXPECT_FALSE(isSlowRequest(context, request));
}

}  // namespace
}  // namespace fm::test
