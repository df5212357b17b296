#include "platform/linux/proc_identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "linux_test_support.h"
#include "platform/logic/process_identity.h"

namespace fm {
namespace {

using test::fixture;

struct IdentityCase {
  uint32_t pid;
  const char* key;
  const char* name;
  const char* path;
};

TEST(ProcIdentity, AnswersEveryRowOfTheTableFromAProcTree) {
  const IdentityCase cases[] = {
      {0, "unknown", "未归属流量", ""},
      // an ordinary process here, not Windows' System (none in the tree)
      {4, "pid:4:unknown", "进程 4（路径不可读取）", ""},
      // stat and exe read; the command name holds spaces and parentheses
      {1234, "1234:987654", "web-worker", "/usr/lib/web server/web-worker"},
      // start time read, no executable (a kernel thread): named by its command
      {2000, "2000:555", "kworker/0:1", ""},
      // executable read, stat cut short
      {3000, "pid:3000:unknown", "tool", "/opt/tool/bin/tool"},
      // neither read
      {4000, "pid:4000:unknown", "进程 4000（路径不可读取）", ""},
      // no such process
      {5000, "pid:5000:unknown", "进程 5000（路径不可读取）", ""},
      // ending: the exe link is gone, stat and cmdline are not
      {6000, "6000:777", "python3", ""},
      // a zombie: cmdline is empty
      {6003, "6003:888", "curl", ""},
  };
  for (const IdentityCase& c : cases) {
    Identity id = identifyProcess(fixture("proc"), c.pid);
    EXPECT_EQ(id.Key, c.key) << c.pid;
    EXPECT_EQ(id.PID, c.pid);
    EXPECT_EQ(id.Name, c.name) << c.pid;
    EXPECT_EQ(id.Path, c.path) << c.pid;
  }
}

TEST(ProcIdentity, ReadsTheStartTimeAfterTheLastParenthesis) {
  struct {
    const char* stat;
    std::optional<uint64_t> start;
  } cases[] = {
      {"7 (a) b) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42 0", 42},
      {"7 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551615 0",
       18446744073709551615ull},
      {"7 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551616 0", std::nullopt},
      {"7 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 4x2 0", std::nullopt},
      {"7 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
      {"7 x S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(startTimeFromStat(c.stat), c.start) << c.stat;
}

TEST(ProcIdentity, NamesAProcessWithoutAPathByItsCommandName) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view command, cmdline;
    const char* name;
  } cases[] = {
      {"python3", "/usr/bin/python3\0-c\0pass\0"sv, "python3"},
      // cut to 15 bytes by the kernel: cmdline has the rest
      {"gnome-shell-cal", "/usr/libexec/gnome-shell-calendar-server\0"sv,
       "gnome-shell-calendar-server"},
      // a cmdline the program rewrote: not the command's continuation
      {"sshd", "sshd: alice [priv]\0"sv, "sshd"},
      {"chromium-browse", "/usr/lib/chromium/chromium\0--type=renderer\0"sv, "chromium-browse"},
      {"chromium-browse", "chromium-browse\0"sv, "chromium-browse"},
      {"gnome-shell-cal", ""sv, "gnome-shell-cal"},  // a zombie's cmdline
      {"a\xff", ""sv, "a\xEF\xBF\xBD"},
      {"", "/usr/bin/curl"sv, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nameWithoutPath(c.command, c.cmdline), c.name) << c.cmdline;
  EXPECT_EQ(commandFromStat("7 (a) b) S 1"), "a) b");
  EXPECT_EQ(commandFromStat("7 () S 1"), "");
  EXPECT_EQ(commandFromStat("7 (cut"), std::nullopt);
}

TEST(ProcIdentity, APlaceholderIsAnIdentityWithoutAName) {
  const struct {
    Identity id;
    bool placeholder;
  } cases[] = {
      {{"pid:9:unknown", 9, "进程 9（路径不可读取）", ""}, true},
      {{"9:555", 9, "进程 9（路径不可读取）", ""}, true},  // its start read, its name not
      {{"9:555", 9, "python3", ""}, false},
      {{"pid:9:unknown", 9, "tool", "/opt/tool/bin/tool"}, false},
      {{"unknown", 0, "未归属流量", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPlaceholder(c.id), c.placeholder) << c.id.Key;
}

TEST(ProcIdentity, NamesAndTextsOfPaths) {
  EXPECT_EQ(programName("/usr/bin/curl"), "curl");
  EXPECT_EQ(programName("/usr/lib/firefox/"), "firefox");
  EXPECT_EQ(programName("/"), "/");
  EXPECT_EQ(programName(""), ".");
  // A backslash is an ordinary character in a Linux file name.
  EXPECT_EQ(programName("/opt/a\\b"), "a\\b");
  EXPECT_EQ(validUtf8("/opt/云帆/bin"), "/opt/云帆/bin");
  EXPECT_EQ(validUtf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(validUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");      // overlong
  EXPECT_EQ(validUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(validUtf8("\xE4\xBA"), "\xEF\xBF\xBD\xEF\xBF\xBD");      // cut short
}

TEST(ProcIdentity, AnExecutablePathThatIsNotUtf8IsMadeReadable) {
  test::ProcTree tree;
  tree.process(77, 9, "/opt/\xff\xfe/prog");
  Identity id = identifyProcess(tree.root(), 77);
  EXPECT_EQ(id.Key, "77:9");
  EXPECT_EQ(id.Path, "/opt/\xEF\xBF\xBD\xEF\xBF\xBD/prog");
  EXPECT_EQ(id.Name, "prog");
}

TEST(ProcIdentity, ALiveProcessIsTheSameRunUntilItEnds) {
  Identity self = identifyProcess("/proc", uint32_t(getpid()));
  EXPECT_EQ(self, identifyProcess("/proc", uint32_t(getpid())));
  EXPECT_EQ(self.Path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self.Name, std::filesystem::path(self.Path).filename().string());
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  EXPECT_EQ(self.Key, std::to_string(getpid()) + ":" + std::to_string(*startTimeFromStat(text)));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(127);
  }
  // Wait until the child runs the new program.
  Identity running;
  for (int i = 0; i < 200; ++i) {
    running = identifyProcess("/proc", uint32_t(child));
    if (running.Name == "sleep") break;
    usleep(10000);
  }
  EXPECT_EQ(running.Name, "sleep");
  EXPECT_NE(running.Key, self.Key);
  EXPECT_EQ(running.Key.find(std::to_string(child) + ":"), 0u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  Identity gone = identifyProcess("/proc", uint32_t(child));
  EXPECT_EQ(gone.Key, "pid:" + std::to_string(child) + ":unknown");
  EXPECT_EQ(gone.Path, "");
}

}  // namespace
}  // namespace fm
