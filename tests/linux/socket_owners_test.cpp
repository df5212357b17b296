#include "platform/linux/socket_owners.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "linux_test_support.h"

namespace fm {
namespace {

using test::ProcTree;
using test::TreePass;

class SocketOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.process(100, 1, "/usr/bin/a", {11, 12});
    tree.process(200, 2, "/usr/bin/b", {21});
    tree.process(300, 3, "/usr/bin/c");
    tree.process(400, 4, "/usr/bin/d");
  }
  OwnerMap find(std::vector<uint64_t> inodes) {
    OwnerMap out;
    owners.findOwners(inodes, out);
    return out;
  }
  ProcTree tree;
  SocketOwners owners{tree.root()};
};

TEST_F(SocketOwnersTest, FindsOwnersThroughTheFileTables) {
  OwnerMap got = find({11, 12, 21, 0});
  EXPECT_EQ(got[11], 100u);
  EXPECT_EQ(got[12], 100u);
  EXPECT_EQ(got[21], 200u);
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(owners.ownerOf(21), 200u);
}

TEST_F(SocketOwnersTest, ReadsNoFileTableWhenNothingIsNew) {
  find({11, 12, 21});
  size_t before = owners.tablesRead();
  for (int round = 0; round < 3; ++round) {
    find({11, 12, 21});
    owners.retainOnly({11, 12, 21});
  }
  EXPECT_EQ(owners.tablesRead(), before);
}

TEST_F(SocketOwnersTest, ANewSocketOfARecentOwnerIsFoundWithoutReadingEveryTable) {
  find({11, 12, 21});
  tree.addSocket(100, 9, 13);
  size_t before = owners.tablesRead();
  EXPECT_EQ(owners.ownerOf(13), 100u);
  EXPECT_LT(owners.tablesRead() - before, 4u);
  // A new process is searched before the old ones that own nothing.
  tree.process(500, 5, "/usr/bin/e", {51});
  before = owners.tablesRead();
  EXPECT_EQ(owners.ownerOf(51), 500u);
  EXPECT_LT(owners.tablesRead() - before, 4u);
}

TEST_F(SocketOwnersTest, ASocketNoProcessHoldsStopsBeingSearchedFor) {
  size_t searches = 0;
  for (int i = 0; i < 6; ++i) {
    size_t before = owners.tablesRead();
    EXPECT_EQ(owners.ownerOf(99), 0u);
    if (owners.tablesRead() > before) ++searches;
  }
  EXPECT_EQ(searches, 3u);
  // Once it has left the tables it is forgotten: a new socket with that
  // number is searched for again.
  owners.retainOnly({});
  tree.addSocket(300, 7, 99);
  EXPECT_EQ(owners.ownerOf(99), 300u);
}

TEST_F(SocketOwnersTest, ASharedSocketKeepsItsFirstOwner) {
  tree.addSocket(400, 5, 11);  // inherited by a child, say
  uint32_t first = owners.ownerOf(11);
  EXPECT_TRUE(first == 100u || first == 400u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(owners.ownerOf(11), first);
}

TEST_F(SocketOwnersTest, ASocketLeftBehindByAnEndedProcessIsFoundInItsNewHolder) {
  EXPECT_EQ(owners.ownerOf(21), 200u);
  tree.end(200);
  tree.addSocket(400, 6, 21);
  owners.retainOnly({11, 12, 21});
  EXPECT_EQ(owners.ownerOf(21), 400u);
}

// A round through refresh gives what findOwners then retainOnly gave, and
// reads the same file tables, whatever the processes did in between.
TEST(SocketOwnersRefresh, AnswersAsFindOwnersThenRetainOnly) {
  ProcTree tree;
  tree.process(100, 1, "/usr/bin/a", {11, 12});
  tree.process(200, 2, "/usr/bin/b", {21});
  tree.process(300, 3, "/usr/bin/c");
  tree.process(400, 4, "/usr/bin/d");
  SocketOwners refreshed{tree.root()};
  SocketOwners stepwise{tree.root()};
  struct Round {
    std::vector<uint64_t> live;
    std::function<void()> before;
  };
  const Round rounds[] = {
      {{11, 12, 21}, [] {}},
      {{11, 12, 21}, [] {}},      // nothing new: no table is read
      {{11, 12, 21, 99}, [] {}},  // 99 no process holds: searched three times
      {{11, 12, 21, 99}, [&] { tree.addSocket(100, 5, 13); }},
      {{11, 12, 13, 21, 99}, [&] { tree.process(500, 5, "/usr/bin/e", {51}); }},
      {{11, 12, 13, 21, 51, 99}, [] {}},
      {{11, 13, 21, 51, 99}, [] {}},  // 12 left the tables
      // 21 left behind in a child by its ended holder
      {{11, 13, 21, 51},
       [&] {
         tree.end(200);
         tree.addSocket(400, 6, 21);
       }},
      {{11, 13, 21, 51}, [] {}},
      {{11, 99}, [&] { tree.addSocket(300, 7, 99); }},  // 99 new again, now held
      {{11, 12, 99}, [] {}},                            // 12 back: searched for again
  };
  int n = 0;
  for (const Round& round : rounds) {
    round.before();
    size_t readBefore = refreshed.tablesRead();
    size_t stepBefore = stepwise.tablesRead();
    OwnerMap got, want;
    refreshed.refresh(round.live, got);
    stepwise.findOwners(round.live, want);
    stepwise.retainOnly(std::unordered_set<uint64_t>(round.live.begin(), round.live.end()));
    EXPECT_EQ(got, want) << "round " << n;
    EXPECT_EQ(refreshed.tablesRead() - readBefore, stepwise.tablesRead() - stepBefore)
        << "round " << n;
    ++n;
  }
  OwnerMap last;
  refreshed.refresh({11, 21, 99}, last);
  EXPECT_EQ(last, (OwnerMap{{11, 100}, {21, 400}, {99, 300}}));
}

// With the one pass over all file tables beside /proc.
class SocketOwnersPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.process(100, 1, "/usr/bin/a", {11, 12});
    tree.process(200, 2, "/usr/bin/b", {21});
    // Old processes that hold no socket sought.
    for (uint32_t pid = 1000; pid < 1020; ++pid) tree.process(pid, pid, "/usr/bin/idle");
  }
  ProcTree tree;
  TreePass* pass = new TreePass(tree);
  SocketOwners owners{tree.root(), std::unique_ptr<SocketHolderPass>(pass)};
};

TEST_F(SocketOwnersPassTest, TheFirstSearchIsOnePassAndReadsNoTable) {
  OwnerMap got;
  owners.findOwners({11, 12, 21}, got);
  EXPECT_EQ(got, (OwnerMap{{11, 100}, {12, 100}, {21, 200}}));
  EXPECT_EQ(owners.passesMade(), 1u);
  EXPECT_EQ(owners.tablesRead(), 0u);
}

TEST_F(SocketOwnersPassTest, RecentAndFewNewHoldersAreReadFromTheirTables) {
  owners.ownerOf(11);
  tree.addSocket(100, 9, 13);
  EXPECT_EQ(owners.ownerOf(13), 100u);
  tree.process(500, 5, "/usr/bin/e", {51});
  EXPECT_EQ(owners.ownerOf(51), 500u);
  EXPECT_EQ(owners.passesMade(), 1u);
  EXPECT_LE(owners.tablesRead(), 3u);
}

TEST_F(SocketOwnersPassTest, AnOldHolderIsFoundByAPassNotByReadingEveryTable) {
  OwnerMap first;
  owners.findOwners({11, 21}, first);
  tree.addSocket(1007, 3, 71);
  EXPECT_EQ(owners.ownerOf(71), 1007u);
  EXPECT_EQ(owners.passesMade(), 2u);
  EXPECT_EQ(owners.tablesRead(), 2u);  // those of the recent holders 100 and 200
}

TEST_F(SocketOwnersPassTest, NoMoreTablesAreReadThanAPassCosts) {
  // Every process a recent holder, then new sockets in ten of them at once.
  for (uint32_t pid = 1000; pid < 1020; ++pid) tree.addSocket(pid, 3, pid);
  std::vector<uint64_t> all{11, 12, 21};
  for (uint64_t inode = 1000; inode < 1020; ++inode) all.push_back(inode);
  OwnerMap first;
  owners.findOwners(all, first);
  for (uint32_t pid = 1000; pid < 1010; ++pid) tree.addSocket(pid, 4, pid + 5000);
  std::vector<uint64_t> fresh;
  for (uint64_t inode = 6000; inode < 6010; ++inode) fresh.push_back(inode);
  OwnerMap got;
  owners.findOwners(fresh, got);
  for (uint64_t inode : fresh) EXPECT_EQ(got[inode], uint32_t(inode - 5000));
  EXPECT_EQ(owners.passesMade(), 2u);
  EXPECT_EQ(owners.tablesRead(), 2u);  // a tenth of the 22 processes
}

TEST_F(SocketOwnersPassTest, ABurstOfNewProcessesIsSearchedByAPass) {
  owners.ownerOf(11);
  for (uint32_t pid = 600; pid < 603; ++pid) tree.process(pid, pid, "/usr/bin/f", {pid * 10});
  EXPECT_EQ(owners.ownerOf(6020), 602u);
  EXPECT_EQ(owners.passesMade(), 2u);
  EXPECT_EQ(owners.tablesRead(), 0u);
}

TEST_F(SocketOwnersPassTest, ASharedSocketGetsTheOwnerTheTablesWouldGive) {
  tree.addSocket(1005, 7, 11);  // inherited by a child, say
  tree.addSocket(100, 8, 31);
  tree.addSocket(1012, 9, 31);
  SocketOwners tablesOnly{tree.root()};
  OwnerMap want, got;
  tablesOnly.findOwners({11, 21}, want);
  owners.findOwners({11, 21}, got);
  EXPECT_EQ(got, want);
  ASSERT_EQ(owners.passesMade(), 1u);
  EXPECT_EQ(got[11], 1005u);
  // Later, by rank: neither 100 nor 1012 is a recent holder, so the higher id.
  want.clear();
  got.clear();
  tablesOnly.findOwners({31}, want);
  owners.findOwners({31}, got);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[31], 1012u);
}

TEST_F(SocketOwnersPassTest, AFailedPassLeavesTheRestToTheTables) {
  pass->failing = true;
  OwnerMap got;
  owners.findOwners({11, 12, 21}, got);
  EXPECT_EQ(got, (OwnerMap{{11, 100}, {12, 100}, {21, 200}}));
  EXPECT_EQ(owners.passesMade(), 1u);
  EXPECT_GT(owners.tablesRead(), 0u);
}

TEST_F(SocketOwnersPassTest, ASocketNoProcessHoldsStopsBeingSearchedFor) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(owners.ownerOf(99), 0u);
  EXPECT_EQ(owners.passesMade(), 3u);
  EXPECT_EQ(owners.tablesRead(), 0u);
}

}  // namespace
}  // namespace fm
