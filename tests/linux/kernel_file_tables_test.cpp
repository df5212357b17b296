#include "platform/linux/kernel_file_tables.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "linux_test_support.h"

namespace fm {
namespace {

using test::inodeOf;

std::set<uint32_t> holdersOf(const std::vector<SocketHolder>& all, uint64_t inode) {
  std::set<uint32_t> pids;
  for (const SocketHolder& h : all) {
    if (h.inode == inode) pids.insert(h.pid);
  }
  return pids;
}

class KernelFileTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading a BPF program needs root";
  }
};

TEST_F(KernelFileTablesTest, ListsTheSocketsOfEveryProcessWithTheirHolders) {
  auto tables = KernelFileTables::open();
  ASSERT_TRUE(tables) << tables.text();
  int mine = socket(AF_INET, SOCK_DGRAM, 0);
  int shared = socket(AF_INET6, SOCK_STREAM, 0);
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  int childOwn[2];  // [1] ends up held by the child alone
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, childOwn), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(mine);
    close(childOwn[0]);
    close(release[1]);
    char b = 1;
    (void)!write(childOwn[1], &b, 1);  // its sockets are as the test wants them
    (void)!read(release[0], &b, 1);
    _exit(0);
  }
  char ready;
  ASSERT_EQ(read(childOwn[0], &ready, 1), 1);
  uint64_t childsEnd = inodeOf(childOwn[1]);
  close(childOwn[1]);  // now only the child holds this end
  std::vector<SocketHolder> all;
  ASSERT_TRUE(tables.value()->list(all));
  EXPECT_EQ(holdersOf(all, inodeOf(mine)), std::set<uint32_t>{uint32_t(getpid())});
  EXPECT_EQ(holdersOf(all, inodeOf(shared)),
            (std::set<uint32_t>{uint32_t(getpid()), uint32_t(child)}));
  EXPECT_EQ(holdersOf(all, childsEnd), std::set<uint32_t>{uint32_t(child)});
  // Nothing but sockets: this process's pipe is not listed.
  EXPECT_TRUE(holdersOf(all, inodeOf(release[0])).empty());
  close(release[1]);
  waitpid(child, nullptr, 0);
  close(release[0]);
  close(mine);
  close(shared);
  close(childOwn[0]);
}

// In a pid namespace of its own (with its own /proc) the holders carry the
// ids that namespace gives, which its /proc shows.
TEST_F(KernelFileTablesTest, NumbersProcessesAsTheReadersPidNamespaceDoes) {
  pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(10);
    pid_t inner = fork();
    if (inner < 0) _exit(11);
    if (inner == 0) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(12);
      if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(13);
      auto tables = KernelFileTables::open();
      if (!tables) _exit(14);
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      std::vector<SocketHolder> all;
      if (!tables.value()->list(all)) _exit(15);
      // The first process of a namespace is its number 1.
      _exit(holdersOf(all, inodeOf(s)) == std::set<uint32_t>{1} && getpid() == 1 ? 0 : 16);
    }
    int status = 0;
    waitpid(inner, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 17);
  }
  int status = 0;
  waitpid(outer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace fm
