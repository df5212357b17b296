// The real program started twice by the same user: the second prints the
// running one's address, opens it in the user's browser and ends; the
// address file is the user's alone and goes with the orderly stop.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace fm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAddressFile = "flowmeridian.url";

// The user the program runs as: root's tests run it as nobody, a plain user
// with no right to capture, as a start without sudo is.
struct ProgramUser {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  ProgramUser() {
    if (uid == 0) uid = gid = 65534;
  }
};

// The user's folders: runtime, home (whose desktop opens http links with a
// script that notes them) and data.
struct UserFolders {
  test::TempFolder base;
  ProgramUser user;

  UserFolders() {
    for (const char* f : {"run", "data", "home/.config", "home/.local/share/applications"})
      fs::create_directories(base.at(f));
    base.write("home/.config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=fm-test-browser.desktop\n");
    base.write("home/.local/share/applications/fm-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + base.at("browser") +
                   " %u\nMimeType=x-scheme-handler/http;\n");
    base.write("browser", "#!/bin/sh\necho \"$1\" >> '" + base.at("opened.log") + "'\n");
    chmod(base.at("browser").c_str(), 0755);
    chmod(base.at("run").c_str(), 0700);
    for (const auto& entry : fs::recursive_directory_iterator(base.path()))
      EXPECT_EQ(lchown(entry.path().c_str(), user.uid, user.gid), 0);
    EXPECT_EQ(chown(base.path().c_str(), user.uid, user.gid), 0);
  }
  std::string runtime() const { return base.at("run"); }
  std::string addressFile() const { return base.at("run/") + kAddressFile; }
  // The links the browser was asked to open, once there are count of them
  // (or what there is after 20 s).
  std::vector<std::string> opened(size_t count) const {
    std::vector<std::string> links;
    for (int i = 0; i < 200; ++i) {
      links.clear();
      std::ifstream log(base.at("opened.log"));
      for (std::string line; std::getline(log, line);) links.push_back(line);
      if (links.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return links;
  }
};

// The program as a child process with its standard output and error on pipes.
class Program {
 public:
  explicit Program(const UserFolders& folders) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = {
        "HOME=" + folders.base.at("home"), "PATH=/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + folders.runtime(), "LOCALAPPDATA=" + folders.base.at("data"),
        // A desktop as far as the URL opener goes; nothing else needs one.
        "DISPLAY=:4321", "LANG=C.UTF-8"};
    // A sanitized build's program reports by the suite's own settings, but
    // for leaks: main keeps its clock and platform to the end on purpose,
    // and no suppression names them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      std::string v = value ? value : "";
      if (std::string_view(name) == "ASAN_OPTIONS")
        v += (v.empty() ? "" : ":") + std::string("detect_leaks=0");
      if (!v.empty()) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = FM_PROGRAM_PATH;
    char* argv[] = {path.data(), nullptr};
    const ProgramUser user = folders.user;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (user.uid != geteuid() &&
          (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)) {
        _exit(125);
      }
      execve(path.c_str(), argv, envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  pid_t pid() const { return pid_; }

  // The next line of standard output, without its line feed.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t end = out.find('\n');
      if (end != std::string::npos) {
        std::string line = out.substr(0, end);
        out.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(out_, out, left)) return std::nullopt;
    }
  }

  // The exit status once the process ended within the limit, with the rest
  // of both outputs read.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!status_) return std::nullopt;
    while (readSome(out_, out, 1s)) {
    }
    while (readSome(err_, err, 1s)) {
    }
    return status_;
  }

  std::string out, err;

 private:
  static bool readSome(int fd, std::string& into, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::optional<int> status_;
};

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The dashboard URL of a first start's line.
std::string dashboardOf(Program& program) {
  std::optional<std::string> line = program.readLine(30s);
  EXPECT_TRUE(line) << "no line on standard output; error output: " << program.err;
  const std::string lead = "云帆灯塔： ";
  if (!line || line->rfind(lead, 0) != 0) {
    ADD_FAILURE() << (line ? *line : "");
    return "";
  }
  return line->substr(lead.size());
}

TEST(SecondStart, PrintsTheRunningOnesAddressOpensItAndEnds) {
  UserFolders folders;
  Program first(folders);
  const std::string url = dashboardOf(first);
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(folders.opened(1), std::vector<std::string>{url});  // the start's own

  // The address is the user's alone: it holds the access token.
  struct stat st;
  ASSERT_EQ(lstat(folders.addressFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, folders.user.uid);
  EXPECT_EQ(readAll(folders.addressFile()), url + "\n");

  Program second(folders);
  std::optional<int> code = second.waitExit(30s);
  ASSERT_TRUE(code) << "the second start did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(second.out, "云帆灯塔已经在运行：" + url + "\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(folders.opened(2), (std::vector<std::string>{url, url}));

  // kill, as the message tells: the orderly stop, which removes the address.
  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  code = first.waitExit(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(folders.addressFile()));
  EXPECT_FALSE(fs::exists(folders.addressFile() + ".tmp"));
  size_t dayFiles = 0;
  for (const auto& e : fs::directory_iterator(folders.base.at("data/FlowMeridian/history")))
    dayFiles += e.path().extension() == ".json";
  EXPECT_EQ(dayFiles, 1u);  // the final save ran

  // With nothing running, a start is a first start again.
  Program again(folders);
  EXPECT_FALSE(dashboardOf(again).empty());
  kill(again.pid(), SIGINT);  // Ctrl+C in its terminal
  EXPECT_EQ(again.waitExit(30s), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(folders.addressFile()));
}

TEST(SecondStart, TheAddressOfARunThatWasCutShortIsReplaced) {
  UserFolders folders;
  // Left by a run that was killed outright.
  folders.base.write("run/flowmeridian.url", "http://127.0.0.1:9/dead/\n");
  chmod(folders.addressFile().c_str(), 0600);
  ASSERT_EQ(chown(folders.addressFile().c_str(), folders.user.uid, folders.user.gid), 0);
  Program first(folders);
  const std::string url = dashboardOf(first);
  ASSERT_FALSE(url.empty());
  EXPECT_NE(url, "http://127.0.0.1:9/dead/");
  EXPECT_EQ(readAll(folders.addressFile()), url + "\n");
  Program second(folders);
  ASSERT_EQ(second.waitExit(30s), std::optional<int>(0));
  EXPECT_EQ(second.out, "云帆灯塔已经在运行：" + url + "\n");
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.waitExit(30s), std::optional<int>(0));
}

TEST(SecondStart, WithoutTheRunningOnesAddressItSaysHowToEndItTheLinuxWay) {
  UserFolders folders;
  // An instance as far as the lock goes that has not written its address:
  // still starting, or of a build without it.
  std::string lock = folders.runtime() + "/flowmeridian.lock";
  int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, folders.user.uid, folders.user.gid), 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

  auto started = std::chrono::steady_clock::now();
  Program second(folders);
  std::optional<int> code = second.waitExit(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);  // it waited for the address
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "云帆灯塔已经在运行。请在已打开的浏览器中查看，或在运行它的终端按 Ctrl+C"
            "（也可以用 kill 加它的进程号，通过 sudo 启动的用 sudo kill）结束旧实例后重开。\n");
  EXPECT_EQ(second.err.find("任务管理器"), std::string::npos);
  EXPECT_TRUE(folders.opened(0).empty());
  close(fd);
}

}  // namespace
}  // namespace fm
