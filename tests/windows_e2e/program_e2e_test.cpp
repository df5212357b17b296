// The real FlowMeridian.exe under Wine: beside a scripted WinDivert.dll of
// either version, without any, reached through its notification-area icon's
// window, and started a second time.
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/os/windows/utf16.h"
#include "core/os/windows/windows_error.h"
#include "divert_script.h"
#include "library_log.h"
#include "message_boxes.h"
#include "names_script.h"
#include "platform/logic/tray_menu.h"
#include "platform/windows/tray_window.h"
#include "program_process.h"
#include "support/http_client.h"
#include "support/temp_folder.h"

namespace fm::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCaption = "云帆灯塔 FlowMeridian";
constexpr const char* kAlreadyRunning =
    "云帆灯塔已经在运行。请在已打开的浏览器中查看，或在任务管理器中结束旧实例后重开。";

// The Wine prefix's handler of http links is the suite's browser, which
// notes the links it is asked to open in the file FM_BROWSER_LOG names.
// Machine-wide: Wine's shell reads the classes of the machine only.
class BrowserHandler : public ::testing::Environment {
 public:
  void SetUp() override {
    std::wstring command = L"\"" + windowsPath(FM_BROWSER_LOG_PATH) + L"\" \"%1\"";
    LSTATUS set = RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                                  L"Software\\Classes\\http\\shell\\open\\command", nullptr, REG_SZ,
                                  command.c_str(), DWORD((command.size() + 1) * sizeof(wchar_t)));
    ASSERT_EQ(set, ERROR_SUCCESS) << windowsErrorText(DWORD(set));
  }
};
const ::testing::Environment* const kBrowserHandler =
    ::testing::AddGlobalTestEnvironment(new BrowserHandler);

std::string today() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[16];
  snprintf(text, sizeof text, "%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
  return text;
}

// A folder holding a copy of the program (and a scripted library when
// asked), with a data folder of its own and the library's log.
struct Installation {
  explicit Installation(bool withLibrary, const char* library = FM_SCRIPTED_DIVERT_2_2_PATH) {
    fs::copy_file(windowsPath(FM_PROGRAM_PATH), fs::path(folder.path()) / "FlowMeridian.exe");
    if (withLibrary) fs::copy_file(windowsPath(library), fs::path(folder.path()) / "WinDivert.dll");
    fs::create_directories(appData());
  }
  std::string exe() const { return folder.at("FlowMeridian.exe"); }
  std::string appData() const { return folder.at("appdata"); }
  std::string libraryLog() const { return folder.at("windivert.log"); }
  std::string browserLog() const { return folder.at("browser.log"); }
  std::string dayFile() const {
    return (fs::path(appData()) / "FlowMeridian" / "history" / (today() + ".json")).string();
  }
  std::unique_ptr<ProgramProcess> start() const {
    return std::make_unique<ProgramProcess>(
        toUtf16(exe()),
        std::map<std::wstring, std::wstring>{{L"LOCALAPPDATA", toUtf16(appData())},
                                             {L"FM_SCRIPTED_DIVERT_LOG", toUtf16(libraryLog())},
                                             {L"FM_BROWSER_LOG", toUtf16(browserLog())}});
  }
  test::TempFolder folder;
};

// The dashboard URL split into the server's address and the base path.
struct Dashboard {
  std::string address;
  std::string base;
};

Dashboard readDashboard(ProgramProcess& program) {
  // Generous: the first start in a fresh prefix also brings up Wine's
  // desktop, which on a loaded two-core machine has taken over a minute.
  std::optional<std::string> line = program.readLine(180s);
  EXPECT_TRUE(line) << "no line on standard output";
  if (!line) return {};
  const std::string lead = "云帆灯塔： http://";
  EXPECT_EQ(line->rfind(lead, 0), 0u) << *line;
  std::string rest = line->substr(lead.size());
  size_t slash = rest.find('/');
  Dashboard d{rest.substr(0, slash), slash == std::string::npos ? "/" : rest.substr(slash)};
  EXPECT_EQ(d.address.rfind("127.0.0.1:", 0), 0u) << *line;
  EXPECT_EQ(d.base.back(), '/') << *line;
  return d;
}

json getState(test::HttpClient& client, const Dashboard& d) {
  Result<test::HttpAnswer> a = client.get(d.base + "api/state");
  EXPECT_TRUE(a) << (a ? "" : a.text());
  if (!a) return json();
  EXPECT_EQ(a.value().status, 200);
  return json::parse(a.value().body);
}

void stopProgram(test::HttpClient& client, const Dashboard& d, ProgramProcess& program) {
  test::HttpCall call;
  call.method = "POST";
  call.target = d.base + "stop";
  Result<test::HttpAnswer> a = client.send(call);
  ASSERT_TRUE(a) << a.text();
  EXPECT_EQ(a.value().status, 200);
  std::optional<DWORD> code = program.waitExit(60s);
  ASSERT_TRUE(code) << "the program did not end after stop";
  EXPECT_EQ(*code, 0u);
}

const json* findProcess(const json& state, const std::string& key) {
  for (const json& p : state["processes"])
    if (p["Key"] == key) return &p;
  return nullptr;
}

std::string creationKey(HANDLE process, DWORD pid) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return "";
  uint64_t whole = uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime;
  return std::to_string(pid) + ":" + std::to_string(whole);
}

json peersJson(const PeerBytes* peers, size_t count) {
  json all = json::object();
  for (size_t i = 0; i < count; ++i)
    all[peers[i].remote] = {{"up", peers[i].up}, {"down", peers[i].down}};
  return all;
}

// One owner's counts; peers are compared when given.
void expectOwner(const json& state, const std::string& key, uint64_t up, uint64_t down,
                 const json& peers = json()) {
  const json* p = findProcess(state, key);
  ASSERT_TRUE(p) << "no " << key << " in " << state.dump();
  EXPECT_EQ((*p)["up"], up) << key;
  EXPECT_EQ((*p)["down"], down) << key;
  if (!peers.is_null()) {
    EXPECT_EQ((*p)["peers"], peers) << key;
  }
}

// Every owner and count of the script, and nothing else: the bytes of every
// connection with the owner its flow event names, only the packets of no
// connection under "unknown".
void expectScriptCounted(const json& state, const std::string& selfKey, const std::string& exe) {
  ASSERT_TRUE(state.is_object());
  expectOwner(state, selfKey, kSelfUp, kSelfDown, peersJson(kSelfPeers, std::size(kSelfPeers)));
  if (const json* self = findProcess(state, selfKey)) {
    EXPECT_EQ((*self)["Name"], "FlowMeridian.exe");
    EXPECT_EQ((*self)["Path"], exe);
  }
  expectOwner(state, "system", kSystemUp, kSystemDown,
              peersJson(kSystemPeers, std::size(kSystemPeers)));
  expectOwner(state, "unknown", kUnknownUp, kUnknownDown);
  EXPECT_EQ(state["processes"].size(), 3u) << state.dump();
  EXPECT_EQ(state["total"]["up"], kSelfUp + kSystemUp + kUnknownUp);
  EXPECT_EQ(state["total"]["down"], kSelfDown + kSystemDown + kUnknownDown);
}

// True once the library has put the last step of its script into the queues.
bool waitUntilPlayed(const Installation& install) {
  for (int i = 0; i < 300; ++i) {
    if (findCall(readLibraryLog(install.libraryLog()), "played") >= 0) return true;
    Sleep(100);
  }
  ADD_FAILURE() << "the library never played its script:\n" << libraryLogText(install.libraryLog());
  return false;
}

// The state once the program has counted as many bytes as the script holds
// (packets may wait up to a second for their owner), or after 30 s.
json waitUntilCounted(test::HttpClient& client, const Dashboard& d) {
  const uint64_t want = kSelfUp + kSystemUp + kUnknownUp + kSelfDown + kSystemDown + kUnknownDown;
  json state;
  for (int i = 0; i < 150; ++i) {
    state = getState(client, d);
    if (state.is_null()) break;
    if (state["total"]["up"].get<uint64_t>() + state["total"]["down"].get<uint64_t>() >= want)
      break;
    Sleep(200);
  }
  return state;
}

// Asks the program to stop; the moment the answer came.
std::chrono::steady_clock::time_point askToStop(test::HttpClient& client, const Dashboard& d) {
  test::HttpCall call;
  call.method = "POST";
  call.target = d.base + "stop";
  Result<test::HttpAnswer> a = client.send(call);
  auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(a) << a.text();
  if (a) {
    EXPECT_EQ(a.value().status, 200);
  }
  return answered;
}

// The exit status if the program ended within the limit after since. When it
// did not, how long it took after all (or that it never ended) is reported.
std::optional<DWORD> exitWithin(ProgramProcess& program,
                                std::chrono::steady_clock::time_point since,
                                std::chrono::milliseconds limit) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      since + limit - std::chrono::steady_clock::now());
  if (std::optional<DWORD> code = program.waitExit(std::max(left, 0ms))) return code;
  std::optional<DWORD> late = program.waitExit(20s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since);
  ADD_FAILURE() << "the program was still running " << limit.count()
                << " ms after the stop's answer; "
                << (late ? "it ended after " + std::to_string(took.count()) + " ms"
                         : std::string("it had not ended 20 s later and is killed"));
  return std::nullopt;
}

json readDayFile(const Installation& install) {
  std::ifstream day(install.dayFile());
  EXPECT_TRUE(day) << "no day file";
  if (!day) return json();
  std::stringstream text;
  text << day.rdbuf();
  return json::parse(text.str());
}

// Both handles got the largest queue but for the time, the flow handle as
// well as the packet handle.
void expectQueueParameters(const std::vector<LibraryCall>& calls, const std::string& log) {
  for (const char* handle : {"flow", "network"}) {
    std::map<std::string, std::string> set;
    for (const LibraryCall& c : calls)
      if (c.what == "param" && c["handle"] == handle) set[c["param"]] = c["value"];
    EXPECT_EQ(
        set, (std::map<std::string, std::string>{{"0", "16384"}, {"1", "2000"}, {"2", "33554432"}}))
        << handle << " handle:\n"
        << log;
  }
}

// With a library that has WinDivertShutdown: each handle was shut down, its
// reader drained the queue to the end (and got ERROR_NO_DATA), and only then
// was it closed.
void expectShutDownBeforeClosed(const std::vector<LibraryCall>& calls, const std::string& log) {
  for (const char* handle : {"flow", "network"}) {
    SCOPED_TRACE(handle);
    int shutdown = findCall(calls, "shutdown", handle), close = findCall(calls, "close", handle);
    ASSERT_GE(shutdown, 0) << log;
    ASSERT_GT(close, shutdown) << log;
    EXPECT_EQ(calls[shutdown]["how"], "3");
    EXPECT_EQ(calls[close]["receiving"], "no") << log;
    EXPECT_EQ(calls[close]["nodata"], "1") << log;
    EXPECT_EQ(calls[close]["queued"], "0") << log;
    EXPECT_EQ(calls[close]["dropped"], "0") << log;
  }
}

TEST(ProgramEndToEnd, CountsEachConnectionForTheOwnerItsEventNamesAndStopsCleanly) {
  Installation install(true, FM_SCRIPTED_DIVERT_2_2_PATH);
  std::unique_ptr<ProgramProcess> program = install.start();
  ASSERT_TRUE(program->started());
  Dashboard d = readDashboard(*program);
  ASSERT_FALSE(d.address.empty());
  test::HttpClient client(d.address);
  const std::string selfKey = creationKey(program->handle(), program->pid());

  waitUntilPlayed(install);
  json state = waitUntilCounted(client, d);
  EXPECT_EQ(state["active"], true);
  EXPECT_EQ(state["status"], "正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环");
  EXPECT_EQ(state["errors"], json::array());
  expectScriptCounted(state, selfKey, install.exe());

  // A close while a receive is in progress hangs with this library unless
  // the handle was shut down first.
  auto answered = askToStop(client, d);
  std::optional<DWORD> code = exitWithin(*program, answered, 10s);
  const std::string log = libraryLogText(install.libraryLog());
  ASSERT_TRUE(code) << log;
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(program->rest(), "");
  expectScriptCounted(readDayFile(install), selfKey, install.exe());

  std::vector<LibraryCall> calls = readLibraryLog(install.libraryLog());
  expectQueueParameters(calls, log);
  expectShutDownBeforeClosed(calls, log);
  // Packets come in batches; one a call only without the batch receive.
  int close = findCall(calls, "close", "network");
  ASSERT_GE(close, 0);
  EXPECT_EQ(calls[close]["recv"], "0") << log;
  EXPECT_NE(calls[close]["recvex"], "0") << log;
}

TEST(ProgramEndToEnd, AStopRightAfterTheTrafficStillSavesEveryByte) {
  Installation install(true, FM_SCRIPTED_DIVERT_2_2_PATH);
  std::unique_ptr<ProgramProcess> program = install.start();
  ASSERT_TRUE(program->started());
  Dashboard d = readDashboard(*program);
  ASSERT_FALSE(d.address.empty());
  test::HttpClient client(d.address);
  const std::string selfKey = creationKey(program->handle(), program->pid());

  // No waiting for the counts: what is still queued or still waiting for an
  // owner (the last SYNs of no connection) goes into the final save.
  ASSERT_TRUE(waitUntilPlayed(install));
  auto answered = askToStop(client, d);
  std::optional<DWORD> code = exitWithin(*program, answered, 10s);
  const std::string log = libraryLogText(install.libraryLog());
  ASSERT_TRUE(code) << log;
  EXPECT_EQ(*code, 0u);
  expectScriptCounted(readDayFile(install), selfKey, install.exe());
  expectShutDownBeforeClosed(readLibraryLog(install.libraryLog()), log);
}

TEST(ProgramEndToEnd, WhenTheCloseNeverReturnsTheStopStillSavesAndEnds) {
  Installation install(true, FM_SCRIPTED_DIVERT_2_0_PATH);
  std::unique_ptr<ProgramProcess> program = install.start();
  ASSERT_TRUE(program->started());
  Dashboard d = readDashboard(*program);
  ASSERT_FALSE(d.address.empty());
  test::HttpClient client(d.address);
  const std::string selfKey = creationKey(program->handle(), program->pid());

  waitUntilPlayed(install);
  json state = waitUntilCounted(client, d);
  EXPECT_EQ(state["errors"], json::array());
  expectScriptCounted(state, selfKey, install.exe());

  auto answered = askToStop(client, d);
  std::optional<DWORD> code = exitWithin(*program, answered, 3s);
  const std::string log = libraryLogText(install.libraryLog());
  ASSERT_TRUE(code) << log;
  EXPECT_EQ(*code, 0u);
  expectScriptCounted(readDayFile(install), selfKey, install.exe());

  std::vector<LibraryCall> calls = readLibraryLog(install.libraryLog());
  expectQueueParameters(calls, log);
  // The close really came while the reader was waiting, and so never
  // returned.
  int close = findCall(calls, "close");
  ASSERT_GE(close, 0) << log;
  EXPECT_EQ(calls[close]["receiving"], "yes") << log;
  EXPECT_EQ(calls[close]["dropped"], "0") << log;
  EXPECT_NE(calls[close]["recv"], "0") << log;
}

TEST(ProgramEndToEnd, WithoutTheLibraryTheDashboardShowsWhy) {
  Installation install(false);
  std::unique_ptr<ProgramProcess> program = install.start();
  ASSERT_TRUE(program->started());
  Dashboard d = readDashboard(*program);
  ASSERT_FALSE(d.address.empty());
  test::HttpClient client(d.address);
  json state = getState(client, d);
  std::string dll = install.folder.at("WinDivert.dll");
  EXPECT_EQ(state["errors"],
            json::array({"加载 WinDivert.dll 失败：Failed to load " + dll + ": " +
                         windowsErrorText(ERROR_MOD_NOT_FOUND) + "。请先完整解压 ZIP"}));
  EXPECT_EQ(state["status"], "无法采集 · 请查看错误提示");
  EXPECT_EQ(state["active"], false);
  stopProgram(client, d, *program);
}

// The links the program asked the browser to open, once there are count of
// them (or all there are after 30 s).
std::vector<std::string> openedLinks(const Installation& install, size_t count) {
  std::vector<std::string> links;
  for (int i = 0; i < 300; ++i) {
    links.clear();
    std::ifstream log(install.browserLog());
    for (std::string line; std::getline(log, line);) links.push_back(line);
    if (links.size() >= count) break;
    Sleep(100);
  }
  return links;
}

// The tray window of the process, or nothing after the limit.
HWND trayWindowOf(DWORD pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (HWND w = FindWindowExW(nullptr, nullptr, kTrayWindowClass, nullptr); w;
         w = FindWindowExW(nullptr, w, kTrayWindowClass, nullptr)) {
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner == pid) return w;
    }
    Sleep(50);
  } while (std::chrono::steady_clock::now() < deadline);
  return nullptr;
}

// What the popup menu sends its window when the item with these words is
// chosen.
void chooseMenuItem(HWND window, const std::string& text) {
  for (const TrayMenuItem& item : kTrayMenu) {
    if (text == item.text) {
      PostMessageW(window, WM_COMMAND, MAKEWPARAM(WORD(item.command), 0), 0);
      return;
    }
  }
  ADD_FAILURE() << "no menu item " << text;
}

std::string dashboardUrl(const Dashboard& d) { return "http://" + d.address + d.base; }

TEST(ProgramEndToEnd, TheTrayWindowsMenuOpensThePageAndTodaysExportAndStopsWithTheFinalSave) {
  Installation install(true, FM_SCRIPTED_DIVERT_2_2_PATH);
  std::unique_ptr<ProgramProcess> program = install.start();
  ASSERT_TRUE(program->started());
  Dashboard d = readDashboard(*program);
  ASSERT_FALSE(d.address.empty());
  const std::string url = dashboardUrl(d);
  const std::string selfKey = creationKey(program->handle(), program->pid());
  EXPECT_EQ(openedLinks(install, 1), std::vector<std::string>{url});  // the start's own

  HWND tray = trayWindowOf(program->pid(), 10s);
  ASSERT_NE(tray, nullptr) << "the program has no tray window";
  EXPECT_FALSE(IsWindowVisible(tray));
  EXPECT_EQ(GetAncestor(tray, GA_PARENT), GetDesktopWindow());

  chooseMenuItem(tray, "打开监控页面");
  EXPECT_EQ(openedLinks(install, 2), (std::vector<std::string>{url, url}));
  chooseMenuItem(tray, "导出今天的 CSV");
  EXPECT_EQ(openedLinks(install, 3),
            (std::vector<std::string>{url, url, url + "export.csv?day=" + today()}));
  // A double click on the icon, as the notification area reports it.
  PostMessageW(tray, kTrayIconMessage, 1, WM_LBUTTONDBLCLK);
  EXPECT_EQ(openedLinks(install, 4).size(), 4u);

  waitUntilPlayed(install);
  test::HttpClient client(d.address);
  waitUntilCounted(client, d);
  chooseMenuItem(tray, "退出监控");
  auto asked = std::chrono::steady_clock::now();
  std::optional<DWORD> code = exitWithin(*program, asked, 10s);
  const std::string log = libraryLogText(install.libraryLog());
  ASSERT_TRUE(code) << log;
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(program->rest(), "");
  // The orderly stop: capture shut down, then every byte saved.
  expectShutDownBeforeClosed(readLibraryLog(install.libraryLog()), log);
  expectScriptCounted(readDayFile(install), selfKey, install.exe());
  EXPECT_FALSE(IsWindow(tray));
}

TEST(ProgramEndToEnd, ASecondStartBringsTheFirstsPageBackAndEndsWithoutAWord) {
  Installation install(false);
  std::unique_ptr<ProgramProcess> first = install.start();
  ASSERT_TRUE(first->started());
  Dashboard d = readDashboard(*first);
  ASSERT_FALSE(d.address.empty());
  ASSERT_EQ(openedLinks(install, 1).size(), 1u);

  std::unique_ptr<ProgramProcess> second = install.start();
  ASSERT_TRUE(second->started());
  // No message box: the second start ends first.
  EXPECT_EQ(answerMessageBox(second->handle(), second->pid(), kCaption, 30s), std::nullopt);
  std::optional<DWORD> code = second->waitExit(30s);
  ASSERT_TRUE(code) << "the second instance did not end";
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(second->rest(), "");  // it never got as far as a dashboard of its own
  // The first opened its own page again.
  EXPECT_EQ(openedLinks(install, 2), (std::vector<std::string>{dashboardUrl(d), dashboardUrl(d)}));

  test::HttpClient client(d.address);
  json state = getState(client, d);
  EXPECT_EQ(state["status"], "无法采集 · 请查看错误提示");
  stopProgram(client, d, *first);
}

TEST(ProgramEndToEnd, ASecondStartThatNoWindowAnswersSaysSoAndEnds) {
  // An instance as far as the single-instance mutex goes, with no window:
  // one still starting, hung, or of a build without the icon.
  HANDLE held = CreateMutexW(nullptr, FALSE, L"Local\\FlowMeridian-2026");
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(GetLastError(), 0u) << "another instance runs in this session";
  Installation install(false);
  std::unique_ptr<ProgramProcess> second = install.start();
  ASSERT_TRUE(second->started());
  auto started = std::chrono::steady_clock::now();
  std::optional<std::string> text =
      answerMessageBox(second->handle(), second->pid(), kCaption, 60s);
  EXPECT_EQ(text, std::optional<std::string>(kAlreadyRunning));
  // Only after waiting for an answer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  std::optional<DWORD> code = second->waitExit(30s);
  ASSERT_TRUE(code) << "the second instance did not end";
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(second->rest(), "");
  EXPECT_TRUE(openedLinks(install, 0).empty());
  CloseHandle(held);
}

// The names answer or file ({"names":{...},"connections":{key:{...}}}) as
// the lines of names_script.h, the program's own key written "self".
std::set<std::string> nameLines(const json& names, const std::string& selfKey) {
  std::set<std::string> out;
  if (!names.is_object()) return out;
  for (const auto& [address, name] : names["names"].items())
    out.insert(address + " " + name.get<std::string>());
  for (const auto& [key, pairs] : names["connections"].items())
    for (const auto& [address, name] : pairs.items())
      out.insert((key == selfKey ? "self" : key) + " " + address + " " + name.get<std::string>());
  return out;
}

TEST(ProgramEndToEnd, RecordedDnsTlsAndQuicTrafficNamesItsAddressesOnThePageAndInTheNamesFile) {
  Installation install(true, FM_SCRIPTED_DIVERT_NAMES_PATH);
  std::unique_ptr<ProgramProcess> program = install.start();
  ASSERT_TRUE(program->started());
  Dashboard d = readDashboard(*program);
  ASSERT_FALSE(d.address.empty());
  test::HttpClient client(d.address);
  const std::string selfKey = creationKey(program->handle(), program->pid());
  const std::set<std::string> want(std::begin(kNamesSeen), std::end(kNamesSeen));

  ASSERT_TRUE(waitUntilPlayed(install));
  std::set<std::string> shown;
  for (int i = 0; i < 150 && shown != want; ++i) {
    Result<test::HttpAnswer> a = client.get(d.base + "api/names?day=" + today());
    ASSERT_TRUE(a) << a.text();
    ASSERT_EQ(a.value().status, 200) << a.value().body;
    shown = nameLines(json::parse(a.value().body), selfKey);
    if (shown != want) Sleep(200);
  }
  EXPECT_EQ(shown, want);

  auto answered = askToStop(client, d);
  std::optional<DWORD> code = exitWithin(*program, answered, 10s);
  ASSERT_TRUE(code) << libraryLogText(install.libraryLog());
  EXPECT_EQ(*code, 0u);
  std::ifstream file(fs::path(install.appData()) / "FlowMeridian" / "history" /
                     (today() + ".names.json"));
  ASSERT_TRUE(file) << "no names file";
  std::stringstream text;
  text << file.rdbuf();
  const json saved = json::parse(text.str());
  EXPECT_EQ(saved["day"], today());
  EXPECT_EQ(nameLines(saved, selfKey), want);
}

}  // namespace
}  // namespace fm::e2e
