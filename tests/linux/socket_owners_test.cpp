#include "platform/linux/socket_owners.h"

#include <gtest/gtest.h>

#include "linux_test_support.h"

namespace fm {
namespace {

using test::ProcTree;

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

}  // namespace
}  // namespace fm
