#include "platform/linux/proc_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fm {
namespace {

// Lines as the kernel writes them (show_mountinfo), and what they must not
// be taken for.
TEST(ProcFiles, FindsTheRootOfTheCgroup2Tree) {
  const std::string proc = "22 28 0:21 / /proc rw,relatime - proc proc rw\n";
  const std::string v1 = "30 29 0:26 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n";
  const std::string hybrid =
      "31 29 0:27 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:10 - cgroup2 "
      "cgroup2 rw,nsdelegate\n";
  struct Case {
    std::string text;
    std::optional<std::string> root;
  } cases[] = {
      {proc + v1 + hybrid, "/sys/fs/cgroup/unified"},
      {"40 1 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", "/sys/fs/cgroup"},  // no newline
      // A bind mount of a subtree is not the tree's root; the root's own
      // mount, later, is.
      {"41 1 0:30 /user.slice /mnt/slice rw - cgroup2 cgroup2 rw\n" + hybrid,
       "/sys/fs/cgroup/unified"},
      // Spaces and backslashes in a mount point are written as octal escapes.
      {"42 1 0:30 / /mnt/my\\040cgroups\\134x rw - cgroup2 cgroup2 rw\n", "/mnt/my cgroups\\x"},
      {"43 1 0:30 / /mnt/bad\\09x\\1 rw - cgroup2 cgroup2 rw\n", "/mnt/bad\\09x\\1"},
      {proc + v1, std::nullopt},
      {"", std::nullopt},
      {"- cgroup2\n", std::nullopt},
      {"44 1 0:30 / - cgroup2 cgroup2 rw\n", std::nullopt},  // no mount point
      {"45 1 0:30 / /x rw - cgroup2fs cgroup2 rw\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cgroup2RootFromMountInfo(c.text), c.root) << c.text;
  }
}

TEST(ProcFiles, TellsHowDeepThePidNamespaceLies) {
  struct Case {
    const char* text;
    std::optional<uint32_t> level;
  } cases[] = {
      {"Name:\tcat\nPid:\t23913\nNSpid:\t23913\nNSpgid:\t23913\n", 0},
      {"NSpid:\t4021\t17\t1\n", 2},
      {"Pid:\t5\nNSpid:\t5 1", 1},
      {"Name:\tcat\nPid:\t5\n", std::nullopt},  // a kernel before 4.1
      {"NSpid:\n", std::nullopt},
      {"NSpid:\t12\tx\n", std::nullopt},
      {"NSpid:\t99999999999\n", std::nullopt},
      {"NSpgid:\t7\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pidLevelFromStatus(c.text), c.level) << c.text;
  }
}

TEST(ProcFiles, TellsHowLongAThreadHasWaitedForAProcessor) {
  struct Case {
    const char* text;
    std::optional<uint64_t> ns;
  } cases[] = {
      {"22793841 1096917 49\n", 1096917},
      {"0 0 0\n", 0},
      {"1 18446744073709551615 1\n", UINT64_MAX},
      {"1 18446744073709551616 1\n", std::nullopt},  // past 64 bits
      {"", std::nullopt},
      {"5\n", std::nullopt},
      {"5 12", std::nullopt},  // cut short: the number may be too
      {" 5 1 1\n", std::nullopt},
      {"x 5 1\n", std::nullopt},
      {"5 12a 1\n", std::nullopt},
      {"5  1 1\n", std::nullopt},
      {"4096 0789 1\n", std::nullopt},  // never written so
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waitTimeFromSchedstat(c.text), c.ns) << c.text;
  }
  // This thread's own, as the watch reads a process's.
  Result<std::string> own = readProcFile("/proc/thread-self/schedstat");
  ASSERT_TRUE(own.ok()) << own.text();
  EXPECT_TRUE(waitTimeFromSchedstat(own.value())) << own.value();
}

}  // namespace
}  // namespace fm
