/*
 * Checks the tray menu's table, the mapping from command numbers back to commands, and the tip
 * text made from a status. Each command takes the round trip from menu item to number to command
 * to callback, so a wrong link shows up as a wrong or missing word in the called list.
 */
#include "platform/logic/tray_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

TEST(TrayMenu, ItemsInTheirOrderWithTheirWords) {
  std::vector<std::string> texts;
  for (const TrayMenuItem& item : kTrayMenu) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"打开监控页面", "导出今天的 CSV", "退出监控"}));
}

TEST(TrayMenu, EachCommandCallsItsOwnAction) {
  std::vector<std::string> called;
  WayBackActions actions;
  actions.openDashboard = [&] { called.push_back("open"); };
  actions.exportToday = [&] { called.push_back("export"); };
  actions.stop = [&] { called.push_back("stop"); };
  for (const TrayMenuItem& item : kTrayMenu) {
    std::optional<TrayCommand> command = trayCommandOf(unsigned(item.command));
    ASSERT_EQ(command, item.command);
    // The optional may be dereferenced here because the ASSERT above has already ended the test if
    // the number gave no command.
    runTrayCommand(*command, actions);
  }
  EXPECT_EQ(called, (std::vector<std::string>{"open", "export", "stop"}));
  // Numbers of no item, as a stray WM_COMMAND would carry.
  for (unsigned number : {0u, 4u, 0xFFFFu}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(trayCommandOf(number), std::nullopt);
  }
  // An action the way back was given none of is skipped.
  WayBackActions none;
  runTrayCommand(TrayCommand::Stop, none);
}

TEST(TrayTip, CapturingSaysSoBrieflyAnyOtherStatusAsItStands) {
  struct Case {
    const char* status;
    const char* tip;
  };
  const Case cases[] = {
      {"正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环", "云帆灯塔 · 正在监控"},
      {"正在初始化采集", "云帆灯塔 · 正在初始化采集"},
      {"无法采集 · 请查看错误提示", "云帆灯塔 · 无法采集 · 请查看错误提示"},
      {"采集异常 · 请退出后重新启动", "云帆灯塔 · 采集异常 · 请退出后重新启动"},
      {"", "云帆灯塔"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Only the capturing status is cut short. The third row keeps its own separator, so cutting
    // every status at the first one would fail, and an empty status leaves no separator behind.
    EXPECT_EQ(trayTip(c.status), c.tip);
  }
}

}  // namespace
}  // namespace fm
