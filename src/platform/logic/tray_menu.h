// The notification-area icon's words and what its commands do, the same for
// any system that shows such an icon; the system part only draws and clicks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace fm {

enum class TrayCommand : uint16_t { OpenDashboard = 1, ExportToday = 2, Stop = 3 };

struct TrayMenuItem {
  TrayCommand command;
  const char* text;
};

// The icon's menu, top to bottom; the first item is the default (a double
// click does the same).
inline constexpr TrayMenuItem kTrayMenu[] = {
    {TrayCommand::OpenDashboard, "打开监控页面"},
    {TrayCommand::ExportToday, "导出今天的 CSV"},
    {TrayCommand::Stop, "退出监控"},
};

// The command of a menu item's number; nothing for a number of no item.
std::optional<TrayCommand> trayCommandOf(unsigned number);

// Carries the command out through the way back's actions.
void runTrayCommand(TrayCommand command, const WayBackActions& actions);

// The icon's tooltip for a status line: "云帆灯塔 · 正在监控" while capturing,
// else the product name and the status itself.
std::string trayTip(std::string_view status);

}  // namespace fm
