#include "platform/linux/desktop_notifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/system_error_text.h"
#include "platform/linux/notice_message.h"
#include "platform/linux/session_bus_notifications.h"

namespace fm {

namespace {

constexpr const char* kNoNotifier = "无法启动桌面通知：";
// The child's descriptor of its end of the socket, once it has closed all others.
constexpr int kChildSocket = 3;
// How long the end waits for the child to show what it holds.
constexpr auto kFinishWait = std::chrono::seconds(1);
// How long the start waits for the child to say it runs as the user.
constexpr int kReadyWaitMs = 2000;
constexpr char kReady = 'r';

// The number of threads of this process, from the kernel's own list.
int threadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int n = 0;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(tasks);
  return n;
}

// True when all of the process's user and group ids are the user's.
bool runsAs(uid_t uid, gid_t gid) {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  return getresuid(&ru, &eu, &su) == 0 && getresgid(&rg, &eg, &sg) == 0 && ru == uid && eu == uid &&
         su == uid && rg == gid && eg == gid && sg == gid;
}

// The child's life: notices in, notifications out, until the program's end
// of the socket closes.
[[noreturn]] void serveNotices(const DesktopUser& user, const std::vector<gid_t>& groups) {
  if (user.throughSudo) {
    // Root is given up for good before any bus is spoken to; a child that
    // cannot become the user ends, and the notices go nowhere.
    if (setgroups(groups.size(), groups.data()) != 0 ||
        setresgid(user.gid, user.gid, user.gid) != 0 ||
        setresuid(user.uid, user.uid, user.uid) != 0 || !runsAs(user.uid, user.gid)) {
      _exit(126);
    }
  }
  if (send(kChildSocket, &kReady, 1, MSG_NOSIGNAL) != 1) _exit(126);
  prctl(PR_SET_NAME, "fm-notifier");  // told apart from the program in ps and top
  // Ctrl+C reaches the terminal's whole process group; the program's end
  // (its socket closing) is what ends this one, so no notice is cut short.
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  SessionBusNotifications bus;
  std::vector<char> buffer(kNoticeMessageLimit + 1);
  while (true) {
    ssize_t n = recv(kChildSocket, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (size_t(n) > buffer.size()) continue;  // not one of ours
    std::optional<NoticeParts> notice =
        readNoticeMessage(std::string_view(buffer.data(), size_t(n)));
    if (!notice) continue;
    // Looked up for each notice: the user's session may have started, ended
    // or moved since the last one.
    std::optional<std::string> address = sessionBusAddress(user);
    if (!address) continue;
    // Not shown when no one serves notifications there: the page lists the
    // alert anyway, and no one would read a report of it here.
    (void)bus.show(*address, notice->title, notice->text);
  }
  _exit(0);
}

}  // namespace

std::optional<std::string> sessionBusAddress(const DesktopUser& user) {
  std::map<std::string, std::string> session = desktopSession(user);
  if (auto it = session.find("DBUS_SESSION_BUS_ADDRESS");
      it != session.end() && !it->second.empty())
    return it->second;
  if (!user.throughSudo) {
    const char* own = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (own && *own) return std::string(own);
  }
  std::string path = "/run/user/" + std::to_string(user.uid) + "/bus";
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  return std::nullopt;
}

Result<std::unique_ptr<DesktopNotifier>> startDesktopNotifier(const DesktopUser& user) {
  // The child goes on as a copy of this process without exec: only with
  // no other thread is no lock of the copy left held by a thread it lacks.
  if (int threads = threadCount(); threads != 1)
    return Error{std::string(kNoNotifier) + "进程已有 " + std::to_string(threads) + " 个线程"};
  std::vector<gid_t> groups;
  if (user.throughSudo) {
    int count = 64;
    groups.resize(size_t(count));
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
      groups.resize(size_t(count));
      if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(size_t(count));
    if (groups.empty()) groups.push_back(user.gid);
  }
  int ends[2];
  // Datagrams: each notice arrives whole and alone, and a full queue says
  // so at once instead of taking part of one.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return Error{kNoNotifier + systemErrorText(errno)};
  pid_t pid = fork();
  if (pid < 0) {
    int failure = errno;
    close(ends[0]);
    close(ends[1]);
    return Error{kNoNotifier + systemErrorText(failure)};
  }
  if (pid == 0) {
    // Nothing of the program stays open here: not the instance lock, not
    // the program's end of the socket (whose closing ends this child).
    if (dup2(ends[1], kChildSocket) < 0) _exit(126);
    if (syscall(SYS_close_range, unsigned(kChildSocket + 1), ~0u, 0u) != 0) {
      // Before Linux 5.9: one by one, up to the process's limit.
      rlimit open{};
      int last = getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur < 65536 ? int(open.rlim_cur)
                                                                               : 65536;
      for (int fd = kChildSocket + 1; fd < last; ++fd) close(fd);
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    serveNotices(user, groups);
  }
  close(ends[1]);
  auto notifier = std::make_unique<DesktopNotifier>(pid, ends[0]);
  // Only a child that has become the user is kept.
  pollfd ready{ends[0], POLLIN, 0};
  char said = 0;
  int polled;
  while ((polled = poll(&ready, 1, kReadyWaitMs)) < 0 && errno == EINTR) {
  }
  if (polled != 1 || recv(ends[0], &said, 1, MSG_DONTWAIT) != 1 || said != kReady) {
    notifier->finish();
    return Error{std::string(kNoNotifier) + "通知进程未能以用户 " + user.name + " 的身份运行"};
  }
  return notifier;
}

DesktopNotifier::~DesktopNotifier() { finish(); }

void DesktopNotifier::notify(const Notice& notice) {
  if (socket_ < 0) return;
  std::string message = noticeMessage(notice.title, notice.text);
  // Never waits: a child held up by its bus lets this notice go.
  ssize_t sent = send(socket_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
}

bool DesktopNotifier::finish() {
  if (child_ <= 0) return false;
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  auto deadline = std::chrono::steady_clock::now() + kFinishWait;
  int status = 0;
  bool byItself = false;
  while (true) {
    pid_t done = waitpid(child_, &status, WNOHANG);
    if (done == child_) {
      byItself = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child_, SIGKILL);
      while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  child_ = -1;
  return byItself;
}

}  // namespace fm
