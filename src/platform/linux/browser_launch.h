// Starting the desktop's URL opener, as the desktop user when the program
// runs as root for them.
#pragma once

#include <string>

#include "platform/linux/desktop_user.h"

namespace fm {

// Starts xdg-open for url in the user's session; does nothing without a
// graphical session. The result is not awaited.
void launchBrowser(const DesktopUser& user, const std::string& url);

}  // namespace fm
