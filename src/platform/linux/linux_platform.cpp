// The Linux answers to what the application needs from the system.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/day_file.h"
#include "platform/platform.h"

extern char** environ;

namespace fm {

namespace {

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
  bool prepare() override { return true; }

  std::string dataFolder() override {
    std::string cache = envText("XDG_CACHE_HOME");
    if (cache.empty()) {
      std::string home = envText("HOME");
      if (!home.empty()) cache = home + "/.cache";
    }
    return fm::dataFolder(envText("LOCALAPPDATA"), cache);
  }

  Result<StopCapture> startCapture(Monitor&) override {
    return Error{"数据包采集尚未在 Linux 上启用：本版本只提供界面和历史记录"};
  }

  Status randomBytes(uint8_t* out, size_t count) override {
    size_t done = 0;
    while (done < count) {
      ssize_t n = getrandom(out + done, count - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error{std::string("getrandom: ") + std::strerror(errno)};
      }
      done += size_t(n);
    }
    return Status();
  }

  void openBrowser(const std::string& url) override {
    if (envText("DISPLAY").empty() && envText("WAYLAND_DISPLAY").empty()) return;
    pid_t pid;
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
      // Reap it in the background so no zombie stays.
      std::thread([pid] {
        int status;
        waitpid(pid, &status, 0);
      }).detach();
    }
    posix_spawn_file_actions_destroy(&actions);
  }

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
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace fm
