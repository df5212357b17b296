// The Linux answers to what the application needs from the system.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/day_file.h"
#include "platform/linux/browser_launch.h"
#include "platform/linux/desktop_user.h"
#include "platform/linux/linux_capture.h"
#include "platform/linux/single_instance.h"
#include "core/system_error_text.h"
#include "platform/platform.h"

namespace fm {

namespace {

constexpr const char* kAlreadyRunning =
    "云帆灯塔已经在运行。请在已打开的浏览器中查看，或在任务管理器中结束旧实例后重开。";
constexpr const char* kNoInstanceLock = "无法创建单实例锁：";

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
        return true;
      case InstanceLock::HeldElsewhere:
        message(kAlreadyRunning);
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

 private:
  const DesktopUser user_;
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace fm
