#include "platform/linux/shared_table_reads.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "linux_test_support.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using test::FakeTables;
using test::row;
using test::tuple;

// The flow watcher's tables and the seeds' tables, each with rows of its
// own, joined as the capture joins them, on a clock the test moves.
struct Joined {
  Joined() {
    auto flows = std::make_unique<FakeTables>();
    auto seeds = std::make_unique<FakeTables>();
    flowsOwn = flows.get();
    seedsOwn = seeds.get();
    flowsOwn->add(AF_INET, row(tuple("10.0.0.1", 40000, "192.0.2.7", 443, 6), 11));
    flowsOwn->add(AF_INET, row(tuple("10.0.0.1", 5353, "0.0.0.0", 0, 17), 12));
    seedsOwn->add(AF_INET, row(tuple("10.0.0.1", 40001, "192.0.2.8", 443, 6), 21));
    seedsOwn->add(AF_INET, row(tuple("10.0.0.1", 5354, "0.0.0.0", 0, 17), 22));
    auto reads = std::make_shared<TableReads>();
    TableClock clock = [this] { return now; };
    watcher = std::make_unique<KeepingTables>(std::move(flows), reads, clock);
    seeder = std::make_unique<RecentTables>(std::move(seeds), reads, 1000ms, clock);
  }
  static std::vector<uint64_t> inodes(SocketTables& tables, TableKind kind) {
    std::vector<SocketRow> rows;
    EXPECT_TRUE(tables.list(kind, rows).ok());
    std::vector<uint64_t> out;
    for (const SocketRow& r : rows) out.push_back(r.inode);
    return out;
  }
  TableTime now = TableTime() + 100s;
  FakeTables* flowsOwn;
  FakeTables* seedsOwn;
  std::unique_ptr<SocketTables> watcher;
  std::unique_ptr<SocketTables> seeder;
};

TEST(SharedTableReads, TheSeedsTakeTheWatchersReadWhileItIsRecentAndReadThemselvesAfter) {
  const TableKind tcp{AF_INET, 6};
  const TableKind udp{AF_INET, 17};
  const struct {
    const char* what;
    std::chrono::milliseconds age;
    std::vector<uint64_t> tcp;
    int ownReads;
  } cases[] = {
      {"just read", 0ms, {11}, 0},
      {"a period old", 1000ms, {11}, 0},
      {"older than a period", 1001ms, {21}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Joined j;
    EXPECT_EQ(Joined::inodes(*j.watcher, tcp), std::vector<uint64_t>{11});
    j.now += c.age;
    EXPECT_EQ(Joined::inodes(*j.seeder, tcp), c.tcp);
    EXPECT_EQ(j.seedsOwn->lists, c.ownReads);
    // A table the watcher has not read, the seeds read themselves.
    EXPECT_EQ(Joined::inodes(*j.seeder, udp), std::vector<uint64_t>{22});
  }
}

TEST(SharedTableReads, OnlyWhatOneCompleteReadAppendedIsKept) {
  Joined j;
  const TableKind tcp{AF_INET, 6};
  const TableKind udp{AF_INET, 17};
  // Rows of another table already in the vector are not the TCP read's.
  std::vector<SocketRow> rows;
  ASSERT_TRUE(j.watcher->list(udp, rows).ok());
  ASSERT_TRUE(j.watcher->list(tcp, rows).ok());
  EXPECT_EQ(Joined::inodes(*j.seeder, tcp), std::vector<uint64_t>{11});
  EXPECT_EQ(Joined::inodes(*j.seeder, udp), std::vector<uint64_t>{12});

  // A read that fails midway is not kept: the last complete one stays
  // while it is recent, and then the seeds read for themselves.
  j.now += 600ms;
  j.flowsOwn->failing.insert({AF_INET, 6});
  rows.clear();
  EXPECT_FALSE(j.watcher->list(tcp, rows).ok());
  EXPECT_EQ(Joined::inodes(*j.seeder, tcp), std::vector<uint64_t>{11});
  j.now += 600ms;
  EXPECT_EQ(Joined::inodes(*j.seeder, tcp), std::vector<uint64_t>{21});
  EXPECT_EQ(j.seedsOwn->lists, 1);
}

TEST(SharedTableReads, SingleConnectionsAreAlwaysLookedUpAnew) {
  Joined j;
  std::vector<SocketRow> rows;
  ASSERT_TRUE(j.watcher->list({AF_INET, 6}, rows).ok());
  auto found = j.seeder->find(tuple("10.0.0.1", 40001, "192.0.2.8", 443, 6));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->inode, 21u);
  EXPECT_FALSE(j.seeder->find(tuple("10.0.0.1", 40000, "192.0.2.7", 443, 6)));
  found = j.watcher->find(tuple("10.0.0.1", 40000, "192.0.2.7", 443, 6));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->inode, 11u);
}

}  // namespace
}  // namespace fm
