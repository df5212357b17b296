// The user the program works for. Run through sudo, that is the user who
// ran sudo: their cache and runtime folders hold the program's files, and
// their desktop session shows the browser.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "core/file_io.h"
#include "core/result.h"

namespace fm {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  bool throughSudo = false;  // the process runs as root for this user
};

// From SUDO_UID, SUDO_GID and SUDO_USER when root runs for another user,
// else the process's own user.
DesktopUser desktopUser();

// The per-user cache folder ($XDG_CACHE_HOME, else ~/.cache).
std::string cacheFolder(const DesktopUser& user);
// The per-user runtime folder: $XDG_RUNTIME_DIR (or /run/user/<uid> for a
// user served through sudo), else a private /tmp/flowmeridian-<uid>, made if
// missing. Fails when the folder is not the user's own.
Result<std::string> runtimeFolder(const DesktopUser& user);

// Creates the missing folders of path below base (base itself included);
// those made while running for another user are handed to that user. The
// parent of each folder made is flushed after it, as makeFolders does.
Status makeUserFolders(const DesktopUser& user, const std::string& base, const std::string& path,
                       const FolderFlush& flush = flushFolder);

// The environment variables of the user's graphical session (DISPLAY or
// WAYLAND_DISPLAY and what goes with them); empty when there is none.
std::map<std::string, std::string> desktopSession(const DesktopUser& user,
                                                  const std::string& procRoot = "/proc");

}  // namespace fm
