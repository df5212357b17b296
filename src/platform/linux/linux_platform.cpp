// The Linux answers to what the application needs from the system.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "core/day_file.h"
#include "platform/linux/browser_launch.h"
#include "platform/linux/dashboard_address_file.h"
#include "platform/linux/desktop_notifier.h"
#include "platform/linux/desktop_user.h"
#include "platform/linux/linux_capture.h"
#include "platform/linux/single_instance.h"
#include "core/system_error_text.h"
#include "platform/platform.h"

namespace fm {

namespace {

// Said when the running instance's address cannot be had. Ctrl+C in its
// terminal and kill both end it with its final save.
constexpr const char* kAlreadyRunning =
    "云帆灯塔已经在运行。请在已打开的浏览器中查看，或在运行它的终端按 Ctrl+C"
    "（也可以用 kill 加它的进程号，通过 sudo 启动的用 sudo kill）结束旧实例后重开。";
constexpr const char* kNoInstanceLock = "无法创建单实例锁：";
constexpr const char* kRunningAt = "云帆灯塔已经在运行：";
// How long a second start waits for the running instance's address, which
// is written once its web service is up.
constexpr std::chrono::seconds kAddressWait{2};

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The console interrupt arrives as SIGINT or SIGTERM; the handler only writes
// one byte into a pipe, a watcher thread turns it into a stop request.
int interruptPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  int saved = errno;
  char b = 1;
  ssize_t ignored = write(interruptPipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

// The way back on Linux: the address a second start reads, and the desktop
// notifications of the notices.
class LinuxWayBack final : public WayBack {
 public:
  LinuxWayBack(std::unique_ptr<DashboardAddressFile> file,
               std::unique_ptr<DesktopNotifier> notifier)
      : file_(std::move(file)), notifier_(std::move(notifier)) {}
  // Without a notifier the page alone shows the notices.
  void notify(const Notice& notice) override {
    if (notifier_) notifier_->notify(notice);
  }

 private:
  std::unique_ptr<DashboardAddressFile> file_;
  std::unique_ptr<DesktopNotifier> notifier_;
};

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform() : user_(desktopUser()) {}

  bool prepare() override {
    Result<std::string> folder = runtimeFolder(user_);
    if (!folder) {
      message(kNoInstanceLock + folder.text());
      return false;
    }
    std::string why;
    switch (takeInstanceLock(folder.value(), user_, why)) {
      case InstanceLock::Acquired:
        runtime_ = folder.value();
        removeStaleDashboardAddress(runtime_);
        // Now, while the program has no other thread. Without it the
        // notices are shown on the page alone.
        if (Result<std::unique_ptr<DesktopNotifier>> made = startDesktopNotifier(user_); made)
          notifier_ = std::move(made.value());
        return true;
      case InstanceLock::HeldElsewhere:
        // The way back: the running instance's page, opened again.
        if (std::optional<std::string> url =
                awaitDashboardAddress(folder.value(), user_, kAddressWait)) {
          writeOutputLine(kRunningAt + *url);
          openBrowser(*url);
        } else {
          message(kAlreadyRunning);
        }
        return false;
      case InstanceLock::Failed:
        message(kNoInstanceLock + why);
        return false;
    }
    return false;
  }

  std::string dataFolder() override {
    std::string cache = cacheFolder(user_);
    std::string folder = fm::dataFolder(envText("LOCALAPPDATA"), cache);
    // Run as root for a user, the folders must still be the user's: made
    // here, handed over; the day files in them stay readable to the user.
    if (user_.throughSudo && !cache.empty()) {
      Status made = makeUserFolders(user_, cache, folder);
      (void)made;  // the day-file writer reports a folder it cannot make
    }
    return folder;
  }

  Result<StopCapture> startCapture(Monitor& monitor) override {
    Result<std::unique_ptr<LinuxCapture>> capture = startLinuxCapture(monitor, CaptureSettings());
    if (!capture) return capture.error();
    std::shared_ptr<LinuxCapture> running(std::move(capture.value()));
    return StopCapture([running] {
      running->stop();
      return Status();
    });
  }

  Status randomBytes(uint8_t* out, size_t count) override {
    size_t done = 0;
    while (done < count) {
      ssize_t n = getrandom(out + done, count - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error{"getrandom: " + systemErrorText(errno)};
      }
      done += size_t(n);
    }
    return Status();
  }

  void openBrowser(const std::string& url) override { launchBrowser(user_, url); }

  void message(const std::string& text) override {
    std::string line = text + "\n";
    ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
  }

  void onInterrupt(std::function<void()> deliver) override {
    if (interruptPipe[0] >= 0) return;
    if (pipe2(interruptPipe, O_CLOEXEC) != 0) return;
    std::thread([fd = interruptPipe[0], deliver = std::move(deliver)] {
      char b;
      while (true) {
        ssize_t n = read(fd, &b, 1);
        if (n == 1) deliver();
        else if (n < 0 && errno == EINTR) continue;
        else return;
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }

  void writeOutputLine(const std::string& line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // No notification area here: the way back is the address a second start
  // reads; the notices go to the desktop's notifications.
  Result<std::unique_ptr<WayBack>> offerWayBack(WayBackActions actions) override {
    Result<std::unique_ptr<DashboardAddressFile>> file =
        writeDashboardAddress(runtime_, user_, actions.dashboardUrl);
    if (!file) return file.error();
    return std::unique_ptr<WayBack>(
        std::make_unique<LinuxWayBack>(std::move(file.value()), std::move(notifier_)));
  }

 private:
  const DesktopUser user_;
  std::string runtime_;  // the lock's folder, once prepare has taken the lock
  std::unique_ptr<DesktopNotifier> notifier_;  // made by prepare, handed to the way back
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace fm
