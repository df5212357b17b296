#include "platform/linux/browser_launch.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace fm {

void launchBrowser(const DesktopUser& user, const std::string& url) {
  std::map<std::string, std::string> session = desktopSession(user);
  if (session.empty()) return;  // no desktop: the URL is on standard output
  std::map<std::string, std::string> vars = session;
  vars["HOME"] = user.home;
  vars["USER"] = user.name;
  vars["LOGNAME"] = user.name;
  const char* path = std::getenv("PATH");
  vars["PATH"] = (path && !user.throughSudo) ? path : "/usr/local/bin:/usr/bin:/bin";
  if (!vars.count("XDG_RUNTIME_DIR")) vars["XDG_RUNTIME_DIR"] = "/run/user/" + std::to_string(user.uid);

  // Everything the child needs is made before fork: after it only system
  // calls are safe in a process with threads.
  std::vector<std::string> entries;
  for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  std::vector<std::string> candidates = {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open",
                                         "/bin/xdg-open"};
  std::vector<gid_t> groups(256);
  int groupCount = int(groups.size());
  if (user.throughSudo) {
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &groupCount) < 0) {
      groupCount = 0;
    }
  }

  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    if (user.throughSudo) {
      // Give up root completely before anything of the desktop runs.
      if (syscall(SYS_setgroups, size_t(groupCount), groups.data()) != 0 ||
          syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
          syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) {
        _exit(126);
      }
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    // No capture socket or lock reaches the browser.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    if (!user.home.empty() && chdir(user.home.c_str()) != 0) {
      if (chdir("/") != 0) _exit(126);
    }
    for (std::string& c : candidates) execve(c.c_str(), argv, envp.data());
    _exit(127);
  }
  // Reaped in the background so that no zombie stays.
  std::thread([pid] {
    int status;
    waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace fm
