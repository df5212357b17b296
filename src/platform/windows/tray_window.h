// The notification-area icon and the hidden top-level window it belongs to,
// on a thread of its own; and how a second start finds that window.
#pragma once

#include <chrono>
#include <memory>

#include "core/result.h"
#include "platform/platform.h"

namespace fm {

// The class of the window, by which a second start in the same session
// finds it.
inline constexpr const wchar_t* kTrayWindowClass = L"FlowMeridian.TrayWindow";
// The message with which the notification area reports the pointer's doings
// on the icon to the window (the mouse message in the low word of lParam).
inline constexpr unsigned kTrayIconMessage = 0x8000 + 1;  // WM_APP + 1

// Makes the window and shows the icon until the result ends. Fails only when
// the window cannot be made; an icon the notification area takes no icon
// now (Explorer not started yet) is added once it announces itself.
Result<std::unique_ptr<WayBack>> openTrayWindow(WayBackActions actions);

// Asks the tray window of the running instance to open its dashboard,
// looking for it until the limit; true when one answered in time.
bool askTrayWindowToOpenDashboard(std::chrono::milliseconds limit);

}  // namespace fm
