/*
 * Works out whom the program serves, which folders it uses for them and which variables lead to
 * their desktop. desktopUser comes first, and the record it fills is handed to the other
 * functions. Its throughSudo flag decides whether the process's own environment is used or the
 * user's details are looked up by uid under /run/user and /proc, and whether new folders change
 * owner. Nothing is kept between calls: the environment is read afresh each time.
 */
#include "platform/linux/desktop_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/linux/proc_files.h"
#include "core/system_error_text.h"

namespace fm {

namespace {

// Unset and empty variables look the same to callers: both give an empty string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// (uid_t)-1 is no user.
bool parseId(const std::string& text, uint32_t& out) {
  uint32_t v = 0;
  // chown takes an id of -1 as "leave unchanged", so such a value must not get through; out is
  // written only on success.
  if (!parseDecimalId(text, v) || v == 0xFFFFFFFFu) return false;
  out = v;
  return true;
}

// Fills name, home and gid but not uid. Without an account entry it leaves user as it was, so the
// caller's earlier values stand.
bool lookupUser(uid_t uid, DesktopUser& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  user.name = pw.pw_name ? pw.pw_name : "";
  user.home = pw.pw_dir ? pw.pw_dir : "";
  user.gid = pw.pw_gid;
  return true;
}

// A folder that belongs to uid alone and is no symbolic link.
bool ownFolder(const std::string& path, uid_t uid) {
  struct stat st;
  // lstat judges a link itself, not its target. The mask refuses write access for group or others:
  // 0755 passes, 0775 does not.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 022) == 0;
}

const char* const kSessionVariables[] = {
    "DISPLAY",    "WAYLAND_DISPLAY", "XAUTHORITY",         "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS",
    "DESKTOP_SESSION",
};

bool hasDisplay(const std::map<std::string, std::string>& vars) {
  auto set = [&](const char* k) {
    auto it = vars.find(k);
    return it != vars.end() && !it->second.empty();
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

DesktopUser desktopUser() {
  DesktopUser user;
  uint32_t sudoUid, sudoGid;
  // Root without sudo, or root that ran sudo itself (SUDO_UID 0), is served as the process's own
  // user below.
  if (geteuid() == 0 && parseId(env("SUDO_UID"), sudoUid) && sudoUid != 0) {
    user.uid = sudoUid;
    user.throughSudo = true;
    if (!lookupUser(sudoUid, user)) user.name = env("SUDO_USER");
    // Set after the lookup so that sudo's group wins over the account's; without it the account's
    // stays.
    if (parseId(env("SUDO_GID"), sudoGid)) user.gid = sudoGid;
    return user;
  }
  user.uid = getuid();
  user.gid = getgid();
  // A found account replaces the gid above with its primary group.
  lookupUser(user.uid, user);
  std::string home = env("HOME");
  if (!home.empty()) user.home = home;
  return user;
}

std::string cacheFolder(const DesktopUser& user) {
  // Under sudo the environment is root's, unless it was kept on purpose.
  std::string cache = env("XDG_CACHE_HOME");
  // A relative value is ignored, as it would depend on the working directory.
  if (!user.throughSudo && !cache.empty() && cache[0] == '/') return cache;
  if (user.home.empty()) return std::string();
  return user.home + "/.cache";
}

Result<std::string> runtimeFolder(const DesktopUser& user) {
  if (!user.throughSudo) {
    std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime[0] == '/') return runtime;
  } else {
    std::string runtime = "/run/user/" + std::to_string(user.uid);
    if (ownFolder(runtime, user.uid)) return runtime;
  }
  std::string folder = "/tmp/flowmeridian-" + std::to_string(user.uid);
  if (mkdir(folder.c_str(), 0700) == 0) {
    // Root made the folder, so without this the ownership check below would refuse it.
    if (user.throughSudo && chown(folder.c_str(), user.uid, user.gid) != 0) {
      return Error{folder + ": " + systemErrorText(errno)};
    }
  } else if (errno != EEXIST) {
    return Error{folder + ": " + systemErrorText(errno)};
  }
  // Anyone may create names in /tmp: use the folder only if it is ours.
  if (!ownFolder(folder, user.uid)) return Error{folder + ": " + systemErrorText(EPERM)};
  return folder;
}

Status makeUserFolders(const DesktopUser& user, const std::string& base, const std::string& path,
                       const FolderFlush& flush) {
  // A path that does not begin with base's text is left alone and counts as success.
  if (path.compare(0, base.size(), base) != 0) return Status();
  std::vector<std::string> chain;
  // Starts at the end of base, so parents come before children: base /h/.cache with path
  // /h/.cache/a/b gives /h/.cache, /h/.cache/a, /h/.cache/a/b.
  for (size_t i = base.size(); i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > 0) chain.push_back(path.substr(0, i));
    }
  }
  for (const std::string& folder : chain) {
    // Only folders made here change owner and have their parent flushed; one that exists stays as
    // it is.
    if (mkdir(folder.c_str(), 0700) == 0) {
      if (user.throughSudo && chown(folder.c_str(), user.uid, user.gid) != 0) {
        return Error{folder + ": " + systemErrorText(errno)};
      }
      size_t slash = folder.find_last_of('/');
      // The parent of "x" is ".", that of "/x" is "/".
      std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
      if (Status s = flush(parent); !s) return s;
    } else if (errno != EEXIST) {
      return Error{folder + ": " + systemErrorText(errno)};
    }
  }
  return Status();
}

std::map<std::string, std::string> desktopSession(const DesktopUser& user,
                                                  const std::string& procRoot) {
  std::map<std::string, std::string> own;
  for (const char* k : kSessionVariables) {
    std::string v = env(k);
    if (!v.empty()) own[k] = v;
  }
  // Without a display the result is empty, even if other session variables are set.
  if (!user.throughSudo) return hasDisplay(own) ? own : std::map<std::string, std::string>();
  // sudo keeps little of the session: read it from one of the user's own
  // processes that has it.
  DIR* dir = opendir(procRoot.c_str());
  if (!dir) return {};
  std::map<std::string, std::string> found;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Owner and environment are read through one handle, so a process id reused in between cannot
    // mix two processes.
    FolderHandle folder = FolderHandle::openAt(dirfd(dir), e->d_name);
    struct stat st;
    if (!folder.ok() || fstat(folder.fd(), &st) != 0 || st.st_uid != user.uid) continue;
    std::string text;
    if (!readFileAt(folder.fd(), "environ", text, 256 * 1024)) continue;
    std::map<std::string, std::string> vars;
    // Entries are NAME=value, each ended by a NUL; a last one without it runs to the end of the
    // text.
    for (size_t i = 0; i < text.size();) {
      size_t end = text.find('\0', i);
      if (end == std::string::npos) end = text.size();
      std::string entry = text.substr(i, end - i);
      size_t eq = entry.find('=');
      if (eq != std::string::npos) {
        for (const char* k : kSessionVariables) {
          // The whole name must match: "DISPLAY=:0" has eq 7 and stores ":0".
          if (entry.compare(0, eq, k) == 0 && std::string(k).size() == eq) {
            vars[k] = entry.substr(eq + 1);
          }
        }
      }
      i = end + 1;
    }
    // The first process with a display supplies the whole set; variables of two processes are not
    // merged, as they may belong to different sessions.
    if (hasDisplay(vars)) {
      found = std::move(vars);
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace fm
