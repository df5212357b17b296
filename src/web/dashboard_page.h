// The dashboard page, built into the program from dashboard/index.html.
#pragma once

#include <string_view>

namespace fm {

std::string_view dashboardPage();

}  // namespace fm
