// One instance per user: an exclusive lock on a file in the user's runtime
// folder, held for the life of the process.
#pragma once

#include <string>

#include "core/result.h"
#include "platform/linux/desktop_user.h"

namespace fm {

enum class InstanceLock { Acquired, HeldElsewhere, Failed };

// Takes the lock in folder; the handle is never closed, so the lock ends
// with the process. error gets the reason of a failure.
InstanceLock takeInstanceLock(const std::string& folder, const DesktopUser& user,
                              std::string& error);

}  // namespace fm
