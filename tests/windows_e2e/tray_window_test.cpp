// The real tray window in this process: a hidden top-level window of its own
// thread that carries out its menu's commands and answers a second start.
// Here rather than in the unit suite because windows need the display.
#include "platform/windows/tray_window.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fm {
namespace {

using namespace std::chrono_literals;

// Actions that note which ran, and on which thread.
struct Calls {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<DWORD> threads;
  std::atomic<int> statusReads{0};

  std::function<void()> noting(const std::string& name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mu);
      names.push_back(name);
      threads.push_back(GetCurrentThreadId());
    };
  }
  WayBackActions actions() {
    WayBackActions a;
    a.dashboardUrl = "http://127.0.0.1:1/ab/";
    a.openDashboard = noting("open");
    a.exportToday = noting("export");
    a.stop = noting("stop");
    a.status = [this] {
      ++statusReads;
      return std::string("正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环");
    };
    return a;
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return names;
  }
};

std::wstring classOf(HWND window) {
  wchar_t name[256];
  int n = GetClassNameW(window, name, 256);
  return std::wstring(name, size_t(std::max(n, 0)));
}

// The menu's items by their words, as the popup menu would send them.
void choose(HWND window, unsigned item) {
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(item, 0), 0);
}

TEST(TrayWindow, AHiddenTopLevelWindowOfItsOwnThreadRunsTheMenusCommands) {
  Calls calls;
  Result<std::unique_ptr<WayBack>> tray = openTrayWindow(calls.actions());
  ASSERT_TRUE(tray.ok()) << tray.text();
  HWND window = FindWindowW(kTrayWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(classOf(window), kTrayWindowClass);
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());  // top-level
  EXPECT_FALSE(IsWindowVisible(window));
  DWORD pid = 0;
  DWORD windowThread = GetWindowThreadProcessId(window, &pid);
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_NE(windowThread, GetCurrentThreadId());
  // Answered once the window's thread reads its messages, after the icon.
  SendMessageW(window, WM_NULL, 0, 0);
  EXPECT_EQ(calls.statusReads.load(), 1);  // the tooltip was read for the icon

  // Menu items 1 to 3, top to bottom; a stray command does nothing.
  choose(window, 1);
  choose(window, 2);
  choose(window, 3);
  choose(window, 99);
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(1, 1), 0);  // from an accelerator, not the menu
  // A double click on the icon opens the page as well.
  SendMessageW(window, kTrayIconMessage, 1, WM_LBUTTONDBLCLK);
  EXPECT_EQ(calls.taken(), (std::vector<std::string>{"open", "export", "stop", "open"}));
  for (DWORD t : calls.threads) EXPECT_EQ(t, windowThread);

  tray.value().reset();
  EXPECT_EQ(FindWindowW(kTrayWindowClass, nullptr), nullptr);
  EXPECT_FALSE(IsWindow(window));
}

TEST(TrayWindow, EachTimeTheTaskbarComesBackTheIconIsAddedAgain) {
  Calls calls;
  Result<std::unique_ptr<WayBack>> tray = openTrayWindow(calls.actions());
  ASSERT_TRUE(tray.ok()) << tray.text();
  HWND window = FindWindowW(kTrayWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  SendMessageW(window, WM_NULL, 0, 0);  // the first icon added
  int before = calls.statusReads.load();
  EXPECT_EQ(before, 1);
  UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  SendMessageW(window, taskbarCreated, 0, 0);
  SendMessageW(window, taskbarCreated, 0, 0);
  // Each new icon carries the status as it is now.
  EXPECT_EQ(calls.statusReads.load(), before + 2);
}

TEST(TrayWindow, ASecondStartsRequestIsAnsweredAndOpensThePage) {
  Calls calls;
  Result<std::unique_ptr<WayBack>> tray = openTrayWindow(calls.actions());
  ASSERT_TRUE(tray.ok()) << tray.text();
  EXPECT_TRUE(askTrayWindowToOpenDashboard(2000ms));
  for (int i = 0; i < 100 && calls.taken().empty(); ++i) Sleep(20);  // opened after the answer
  EXPECT_EQ(calls.taken(), std::vector<std::string>{"open"});
  tray.value().reset();

  // No window: no answer, after looking for one until the limit.
  auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(askTrayWindowToOpenDashboard(500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 450ms);
}

TEST(TrayWindow, AWindowThatComesLateWithinTheLimitStillAnswers) {
  Calls calls;
  std::unique_ptr<WayBack> tray;
  std::thread later([&] {
    Sleep(300);
    Result<std::unique_ptr<WayBack>> opened = openTrayWindow(calls.actions());
    if (opened) tray = std::move(opened.value());
  });
  bool answered = askTrayWindowToOpenDashboard(2000ms);
  later.join();
  EXPECT_TRUE(answered);
}

TEST(TrayWindow, AWindowOfTheClassThatDoesNotAnswerIsNoAnswer) {
  {
    Calls calls;  // registers the class, as the program's first start does
    ASSERT_TRUE(openTrayWindow(calls.actions()).ok());
  }
  // A window of the class whose thread never reads its messages: hung.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> made{nullptr};
  std::thread hung([&] {
    made = CreateWindowExW(0, kTrayWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    WaitForSingleObject(release, 30000);
    DestroyWindow(made);
  });
  while (!made) Sleep(10);
  auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(askTrayWindowToOpenDashboard(700ms));
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 5s);
  SetEvent(release);
  hung.join();
  CloseHandle(release);
}

}  // namespace
}  // namespace fm
