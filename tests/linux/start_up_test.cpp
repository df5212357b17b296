// The start-up answers of the Linux platform: rights, one instance per
// user, the user's folders and desktop session.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/desktop_user.h"
#include "platform/linux/linux_capture.h"
#include "platform/linux/single_instance.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

namespace fs = std::filesystem;

// Checks the answers the Linux platform code gives before capture begins: whether it has the
// rights, whether another instance holds the lock, which folders belong to the user and which
// desktop session to use. The tests work on real system state, such as capabilities, environment
// variables, file owners and modes, so each confines its changes to a forked child, a temporary
// folder or an object that restores them. Those that need files owned by another user skip
// themselves unless run as root.
TEST(CaptureRights, WithoutThemCaptureFailsAndAsksForSudo) {
  EXPECT_NE(needRootText().find("sudo "), std::string::npos);
  EXPECT_NE(needRootText().find("root"), std::string::npos);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Even root without its capabilities cannot capture.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // Reads the current sets first, so that the capset below clears only the effective bits and
    // hands the others back unchanged. Version 3 splits the sets into two 32-bit halves, hence two
    // elements.
    syscall(SYS_capget, &header, data);
    data[0].effective = data[1].effective = 0;
    syscall(SYS_capset, &header, data);
    // A failed expectation in the child would not reach the parent's test result, so each check
    // has its own exit code, 1 to 4, and 0 means all passed.
    if (hasCaptureRights()) _exit(1);
    test::TempFolder folder;
    SystemClock clock;
    auto monitor = Monitor::newMonitor(folder.at("history"), clock);
    auto started = startLinuxCapture(*monitor, CaptureSettings());
    if (started.ok()) _exit(2);
    if (started.text() != needRootText()) _exit(3);
    if (monitor->locked([](Monitor::Fields& f) { return f.active; })) _exit(4);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SingleInstance, ASecondLockInTheSameFolderIsRefused) {
  test::TempFolder folder;
  DesktopUser me = desktopUser();
  std::string why;
  EXPECT_EQ(takeInstanceLock(folder.path(), me, why), InstanceLock::Acquired);
  // Refused although the same process asks: the lock must not be one the system grants again to
  // its owner, as fcntl record locks are.
  EXPECT_EQ(takeInstanceLock(folder.path(), me, why), InstanceLock::HeldElsewhere);
  // Another user's folder is another lock.
  fs::create_directory(folder.at("other"));
  EXPECT_EQ(takeInstanceLock(folder.at("other"), me, why), InstanceLock::Acquired);
  EXPECT_EQ(takeInstanceLock(folder.at("missing"), me, why), InstanceLock::Failed);
  EXPECT_NE(why.find(folder.at("missing") + "/flowmeridian.lock: "), std::string::npos);
}

// Sets a variable, or removes it when value is null, for the lifetime of the object, then puts the
// earlier state back.
class Environment {
 public:
  Environment(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied, because a later setenv may invalidate the pointer getenv returned.
    if (old) old_ = old;
    had_ = old != nullptr;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~Environment() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Not copied: the name must outlive the object, as the string literals used here do.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(UserFolders, TheRuntimeFolderIsTheUsersOwn) {
  test::TempFolder folder;
  DesktopUser me = desktopUser();
  {
    Environment runtime("XDG_RUNTIME_DIR", folder.path().c_str());
    auto got = runtimeFolder(me);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), folder.path());
  }
  Environment runtime("XDG_RUNTIME_DIR", nullptr);
  // A user of its own, so that the folder under /tmp is fresh.
  DesktopUser other = me;
  // For example, process 1234567 gives user 3034567.
  other.uid = 3000000 + uid_t(getpid() % 100000);
  std::string tmp = "/tmp/flowmeridian-" + std::to_string(other.uid);
  fs::remove_all(tmp);
  // A folder someone else made there is not used.
  fs::create_directory(tmp);
  // Set explicitly, since the umask limits the mode a new folder gets.
  chmod(tmp.c_str(), 0777);
  auto refused = runtimeFolder(other);
  EXPECT_FALSE(refused.ok());
  fs::remove_all(tmp);
  // The process's own user gets its private folder.
  std::string mine = "/tmp/flowmeridian-" + std::to_string(me.uid);
  // Remembered so that the cleanup leaves alone a folder that was there before the test.
  bool existed = fs::exists(mine);
  auto got = runtimeFolder(me);
  ASSERT_TRUE(got.ok()) << got.text();
  EXPECT_EQ(got.value(), mine);
  struct stat st;
  ASSERT_EQ(stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (!existed) fs::remove_all(mine);
}

TEST(UserFolders, EachNewFoldersParentIsFlushedAfterIt) {
  test::TempFolder folder;
  DesktopUser user{geteuid(), getegid(), "u", folder.path(), false};
  std::string base = folder.at(".cache");
  std::string data = base + "/FlowMeridian/history";
  std::vector<std::string> flushed;
  FolderFlush record = [&](const std::string& f) {
    flushed.push_back(f);
    return flushFolder(f);
  };
  ASSERT_TRUE(makeUserFolders(user, base, data, record).ok());
  // Three folders are made, and a new folder's entry is stored in its parent, so the parents are
  // flushed from the top down.
  EXPECT_EQ(flushed, (std::vector<std::string>{folder.path(), base, base + "/FlowMeridian"}));
  flushed.clear();
  ASSERT_TRUE(makeUserFolders(user, base, data, record).ok());
  EXPECT_TRUE(flushed.empty());  // nothing new, nothing to flush
}

TEST(UserFolders, FoldersMadeForAUserThroughSudoAreTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "跳过：需要 root 才能把文件夹交给另一个用户";
  test::TempFolder folder;
  DesktopUser user;
  user.uid = 3100000;
  user.gid = 3100000;
  user.throughSudo = true;
  std::string base = folder.at(".cache");
  std::string data = base + "/FlowMeridian/history";
  ASSERT_TRUE(makeUserFolders(user, base, data).ok());
  for (const std::string& p : {base, base + "/FlowMeridian", data}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, user.uid) << p;
  }
  EXPECT_EQ(cacheFolder(DesktopUser{1, 1, "u", "/home/u", true}), "/home/u/.cache");
}

TEST(DesktopSession, ThroughSudoItIsReadFromOneOfTheUsersProcesses) {
  if (geteuid() != 0) GTEST_SKIP() << "跳过：需要 root 才能准备另一个用户的进程";
  test::TempFolder proc;
  const uid_t uid = 3200000;
  fs::create_directories(proc.at("70"));
  fs::create_directories(proc.at("71"));
  // The length is given because the text holds zero bytes, where a plain literal would end: 11 +
  // 11 = 22.
  proc.write("70/environ", std::string("HOME=/root\0DISPLAY=:9\0", 22));  // root's own
  proc.write("71/environ", std::string("A=1\0DISPLAY=:1\0XAUTHORITY=/home/u/.Xauthority\0", 46));
  // Only 71 changes hands, so the display :9 of 70 must not be picked up.
  ASSERT_EQ(chown(proc.at("71").c_str(), uid, uid), 0);
  DesktopUser user{uid, uid, "u", "/home/u", true};
  auto session = desktopSession(user, proc.path());
  EXPECT_EQ(session["DISPLAY"], ":1");
  EXPECT_EQ(session["XAUTHORITY"], "/home/u/.Xauthority");
  EXPECT_EQ(session.count("A"), 0u);
  DesktopUser nobody{uid + 1, uid + 1, "v", "/home/v", true};
  EXPECT_TRUE(desktopSession(nobody, proc.path()).empty());
}

}  // namespace
}  // namespace fm
