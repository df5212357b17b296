// The running instance's dashboard address, left in the user's runtime
// folder (beside the single-instance lock) for a second start. The address
// holds the access token, so the file is the user's alone.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/linux/desktop_user.h"
#include "platform/linux/proc_files.h"

namespace fm {

inline constexpr const char* kDashboardAddressName = "flowmeridian.url";

// The written address, the part of the way back on Linux a second start
// finds; its end removes the file.
class DashboardAddressFile final {
 public:
  explicit DashboardAddressFile(FolderHandle folder) : folder_(std::move(folder)) {}
  ~DashboardAddressFile();
  DashboardAddressFile(const DashboardAddressFile&) = delete;
  DashboardAddressFile& operator=(const DashboardAddressFile&) = delete;

 private:
  FolderHandle folder_;
};

// Writes url into folder, mode 0600 and owned by the user, through a
// temporary file renamed over the name, so that a reader never sees half of
// it. Refuses a folder that is not the user's own or that others may write
// to. The error text is the whole user message.
Result<std::unique_ptr<DashboardAddressFile>> writeDashboardAddress(const std::string& folder,
                                                                    const DesktopUser& user,
                                                                    const std::string& url);

// The address in folder if the file is there, a regular file of the user's,
// readable by nobody else, in a folder as above, and holds a dashboard
// address; else nothing.
std::optional<std::string> readDashboardAddress(const std::string& folder, const DesktopUser& user);

// As readDashboardAddress, asking again until the limit: the running
// instance writes the file only once its web service is up.
std::optional<std::string> awaitDashboardAddress(const std::string& folder, const DesktopUser& user,
                                                 std::chrono::milliseconds limit);

// Removes a file left by a run that ended without its orderly stop. For
// the instance that holds the lock only.
void removeStaleDashboardAddress(const std::string& folder);

}  // namespace fm
