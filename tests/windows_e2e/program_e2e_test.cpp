// The real FlowMeridian.exe under Wine: with the scripted WinDivert.dll
// beside it, without any, and started a second time.
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/os/windows/utf16.h"
#include "core/os/windows/windows_error.h"
#include "divert_script.h"
#include "message_boxes.h"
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

// A folder holding a copy of the program (and the scripted library when
// asked), with a data folder of its own.
struct Installation {
  explicit Installation(bool withLibrary) {
    fs::copy_file(windowsPath(FM_PROGRAM_PATH), fs::path(folder.path()) / "FlowMeridian.exe");
    if (withLibrary)
      fs::copy_file(windowsPath(FM_SCRIPTED_DIVERT_PATH),
                    fs::path(folder.path()) / "WinDivert.dll");
    fs::create_directories(appData());
  }
  std::string exe() const { return folder.at("FlowMeridian.exe"); }
  std::string appData() const { return folder.at("appdata"); }
  std::unique_ptr<ProgramProcess> start() const {
    return std::make_unique<ProgramProcess>(
        toUtf16(exe()),
        std::map<std::wstring, std::wstring>{{L"LOCALAPPDATA", toUtf16(appData())}});
  }
  test::TempFolder folder;
};

// The dashboard URL split into the server's address and the base path.
struct Dashboard {
  std::string address;
  std::string base;
};

Dashboard readDashboard(ProgramProcess& program) {
  std::optional<std::string> line = program.readLine(60s);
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

std::string today() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[16];
  snprintf(text, sizeof text, "%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
  return text;
}

// Every owner and count of the script, and nothing else.
void expectScriptCounted(const json& state, const std::string& selfKey, const std::string& exe) {
  ASSERT_EQ(state["processes"].size(), 3u) << state.dump();
  const json* self = findProcess(state, selfKey);
  ASSERT_TRUE(self) << state.dump();
  EXPECT_EQ((*self)["Name"], "FlowMeridian.exe");
  EXPECT_EQ((*self)["Path"], exe);
  EXPECT_EQ((*self)["up"], kSelfUp);
  EXPECT_EQ((*self)["down"], kSelfDown);
  EXPECT_EQ((*self)["peers"], json::parse(R"({"2001:db8::80":{"up":1280,"down":640},)"
                                          R"("93.184.216.34":{"up":1000,"down":3000}})"));
  const json* system = findProcess(state, "system");
  ASSERT_TRUE(system) << state.dump();
  EXPECT_EQ((*system)["up"], kSystemUp);
  EXPECT_EQ((*system)["down"], kSystemDown);
  const json* unknown = findProcess(state, "unknown");
  ASSERT_TRUE(unknown) << state.dump();
  EXPECT_EQ((*unknown)["up"], kUnknownUp);
  EXPECT_EQ((*unknown)["down"], kUnknownDown);
  EXPECT_EQ(state["total"]["up"], kSelfUp + kSystemUp + kUnknownUp);
  EXPECT_EQ(state["total"]["down"], kSelfDown + kSystemDown + kUnknownDown);
}

TEST(ProgramEndToEnd, CountsWhatTheCaptureLibrarySent) {
  Installation install(true);
  std::unique_ptr<ProgramProcess> program = install.start();
  ASSERT_TRUE(program->started());
  Dashboard d = readDashboard(*program);
  ASSERT_FALSE(d.address.empty());
  test::HttpClient client(d.address);
  const std::string selfKey = creationKey(program->handle(), program->pid());

  json state;
  uint64_t want = kSelfUp + kSystemUp + kUnknownUp + kSelfDown + kSystemDown + kUnknownDown;
  for (int i = 0; i < 100; ++i) {
    state = getState(client, d);
    if (state.is_null()) break;
    if (state["total"]["up"].get<uint64_t>() + state["total"]["down"].get<uint64_t>() >= want)
      break;
    Sleep(200);
  }
  EXPECT_EQ(state["active"], true);
  EXPECT_EQ(state["status"], "正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环");
  EXPECT_EQ(state["errors"], json::array());
  expectScriptCounted(state, selfKey, install.exe());

  stopProgram(client, d, *program);
  EXPECT_EQ(program->rest(), "");  // the one line and nothing else
  std::ifstream day(fs::path(install.appData()) / "FlowMeridian" / "history" / (today() + ".json"));
  ASSERT_TRUE(day) << "no day file";
  std::stringstream text;
  text << day.rdbuf();
  expectScriptCounted(json::parse(text.str()), selfKey, install.exe());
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

TEST(ProgramEndToEnd, SecondInstanceSaysSoAndEnds) {
  Installation install(false);
  std::unique_ptr<ProgramProcess> first = install.start();
  ASSERT_TRUE(first->started());
  Dashboard d = readDashboard(*first);
  ASSERT_FALSE(d.address.empty());

  std::unique_ptr<ProgramProcess> second = install.start();
  ASSERT_TRUE(second->started());
  std::optional<std::string> text =
      answerMessageBox(second->handle(), second->pid(), kCaption, 60s);
  EXPECT_EQ(text, std::optional<std::string>(kAlreadyRunning));
  std::optional<DWORD> code = second->waitExit(30s);
  ASSERT_TRUE(code) << "the second instance did not end";
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(second->rest(), "");  // it never got as far as the dashboard

  test::HttpClient client(d.address);
  json state = getState(client, d);
  EXPECT_EQ(state["status"], "无法采集 · 请查看错误提示");
  stopProgram(client, d, *first);
}

}  // namespace
}  // namespace fm::e2e
