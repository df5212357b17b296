// The modal error box, the program's only way to speak outside the dashboard.
#pragma once

#include <string>

namespace fm {

inline constexpr const char* kMessageCaption = "云帆灯塔 FlowMeridian";

// Returns when the user has closed the box.
void showMessageBox(const std::string& text);

}  // namespace fm
