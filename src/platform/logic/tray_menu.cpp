#include "platform/logic/tray_menu.h"

namespace fm {

std::optional<TrayCommand> trayCommandOf(unsigned number) {
  for (const TrayMenuItem& item : kTrayMenu)
    if (unsigned(item.command) == number) return item.command;
  return std::nullopt;
}

void runTrayCommand(TrayCommand command, const WayBackActions& actions) {
  const std::function<void()>* action = nullptr;
  switch (command) {
    case TrayCommand::OpenDashboard:
      action = &actions.openDashboard;
      break;
    case TrayCommand::ExportToday:
      action = &actions.exportToday;
      break;
    case TrayCommand::Stop:
      action = &actions.stop;
      break;
  }
  if (action && *action) (*action)();
}

std::string trayTip(std::string_view status) {
  // The capturing status goes on to list what is captured: too long for a
  // tooltip, and its first words are the news.
  static constexpr std::string_view kCapturing = "正在监控";
  std::string_view shown = status.starts_with(kCapturing) ? kCapturing : status;
  std::string tip = "云帆灯塔";
  if (!shown.empty()) tip += " · " + std::string(shown);
  return tip;
}

}  // namespace fm
