// Notices as balloons of the real tray window's icon: taken without waiting
// for the window's thread, and a click on the balloon opens the address of
// the notice it shows.
#include "platform/windows/tray_window.h"

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace fm {
namespace {

using namespace std::chrono_literals;

struct Opened {
  std::mutex mu;
  std::vector<std::string> urls;
  int dashboards = 0;
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return urls;
  }
  int dashboardsOpened() {
    std::lock_guard<std::mutex> lock(mu);
    return dashboards;
  }
};

struct Tray {
  Opened opened;
  HANDLE release = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // open: nothing holds
  std::unique_ptr<WayBack> wayBack;
  HWND window = nullptr;

  Tray() {
    WayBackActions a;
    a.dashboardUrl = "http://127.0.0.1:1/ab/";
    // The dashboard's start holds the window's thread while release is shut.
    a.openDashboard = [this] {
      WaitForSingleObject(release, 30000);
      std::lock_guard<std::mutex> lock(opened.mu);
      ++opened.dashboards;
    };
    a.openUrl = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(opened.mu);
      opened.urls.push_back(url);
    };
    a.exportToday = [] {};
    a.stop = [] {};
    a.status = [] { return std::string("正在监控"); };
    Result<std::unique_ptr<WayBack>> made = openTrayWindow(std::move(a));
    if (made) wayBack = std::move(made.value());
    window = FindWindowW(kTrayWindowClass, nullptr);
  }
  ~Tray() {
    SetEvent(release);
    wayBack.reset();
    CloseHandle(release);
  }
  // Returns once the window's thread has handled every message posted
  // before: the menu's open, posted after them, has run. (A sent message
  // would be handled before the posted ones.) It counts every open posted,
  // not the opens done when it starts: a held open let go just before would
  // otherwise pass for this one.
  bool settle() {
    postOpen();
    for (int i = 0; i < 1000; ++i) {
      if (opened.dashboardsOpened() >= opensPosted) return true;
      Sleep(10);
    }
    return false;
  }
  void postOpen() {
    ++opensPosted;
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(1, 0), 0);
  }
  int opensPosted = 0;  // of the menu's open, by this thread
  // Posted, as the notification area does, after the balloon it is about.
  void clickBalloon() { PostMessageW(window, kTrayIconMessage, 1, NIN_BALLOONUSERCLICK); }
};

Notice notice(const std::string& text, const std::string& url) {
  return Notice{"云帆灯塔", text, url};
}

TEST(TrayNotice, TakenWhileTheWindowsThreadIsHeldAndShownOnceItIsFree) {
  Tray tray;
  ASSERT_TRUE(tray.wayBack);
  ASSERT_NE(tray.window, nullptr);
  ASSERT_TRUE(tray.settle());
  ResetEvent(tray.release);
  tray.postOpen();  // the menu's open: held

  const std::string url = "http://127.0.0.1:1/ab/#program=OneDrive.exe";
  std::future<void> given = std::async(std::launch::async, [&] {
    tray.wayBack->notify(notice("OneDrive.exe 今天已上传 5.20 GiB，超过提醒阈值 5 GiB", url));
  });
  EXPECT_EQ(given.wait_for(10s), std::future_status::ready);  // did not wait for the window
  EXPECT_TRUE(tray.opened.taken().empty());

  SetEvent(tray.release);
  tray.clickBalloon();
  ASSERT_TRUE(tray.settle());
  EXPECT_EQ(tray.opened.taken(), std::vector<std::string>{url});
  given.wait();
}

TEST(TrayNotice, AClickOpensTheLatestBalloonsAddress) {
  Tray tray;
  ASSERT_TRUE(tray.wayBack);
  tray.clickBalloon();  // no balloon yet: nothing to open
  ASSERT_TRUE(tray.settle());
  EXPECT_TRUE(tray.opened.taken().empty());

  tray.wayBack->notify(notice("OneDrive.exe 今天已上传 5.20 GiB，超过提醒阈值 5 GiB",
                              "http://127.0.0.1:1/ab/#program=OneDrive.exe"));
  tray.wayBack->notify(notice("本月流量已达到月度额度的 80%：已用 81.00 GiB，额度 100 GiB",
                              "http://127.0.0.1:1/ab/"));
  tray.clickBalloon();
  ASSERT_TRUE(tray.settle());
  // Texts far beyond the balloon's fields, with a character of two UTF-16
  // units where they are cut, are shown cut.
  std::string longText;
  for (int i = 0; i < 300; ++i) longText += "😀";
  tray.wayBack->notify(Notice{longText, longText, "http://127.0.0.1:1/ab/#program=%F0%9F%98%80"});
  tray.clickBalloon();
  ASSERT_TRUE(tray.settle());
  EXPECT_EQ(tray.opened.taken(),
            (std::vector<std::string>{"http://127.0.0.1:1/ab/",
                                      "http://127.0.0.1:1/ab/#program=%F0%9F%98%80"}));
}

}  // namespace
}  // namespace fm
