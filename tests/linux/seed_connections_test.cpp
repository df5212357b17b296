/*
 * Runs seedConnections over made-up socket tables and a made-up process tree, and checks which
 * owner a connection or local UDP socket gets in the monitor's seeds. A test adds rows whose inode
 * numbers match the sockets SetUp gave to two processes, calls seed() and reads the outcome
 * through seeds(). Tables, owner search and monitor last for the whole test, so a second seed()
 * shows what a new round does to the seeds of the one before.
 */
#include "platform/linux/seed_connections.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "linux_test_support.h"
#include "platform/linux/proc_identity.h"
#include "support/monitor_fixture.h"

namespace fm {
namespace {

using test::FakeTables;
using test::ip;
using test::ProcTree;
using test::row;
using test::tcp;
using test::udp;
using test::udpSocket;

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list holds socket inodes, the link from a table row to a process: 11 to 13 lead to pid
    // 100, 21 and 22 to pid 200.
    tree.process(100, 1000, "/usr/bin/curl", {11, 12, 13});
    tree.process(200, 2000, "/usr/sbin/named", {21, 22});
  }
  void seed() {
    seedConnections(*m.monitor, tables, owners, [this](uint32_t pid) {
      // Counted before the lookup, so this is the number of calls, whether or not the process
      // could be identified.
      ++identified[pid];
      return identifyProcess(tree.root(), pid);
    });
  }
  SeedTable seeds() {
    return m.monitor->locked([](Monitor::Fields& f) { return f.seeds; });
  }
  test::MonitorFixture m;
  ProcTree tree;
  // Built from tree.root(), so tree must stay declared above it: members are initialised in the
  // order of their declaration.
  SocketOwners owners{tree.root()};
  FakeTables tables;
  std::map<uint32_t, int> identified;
};

TEST_F(SeedTest, BuildsTheKeysOfEveryTableWithTheirOwners) {
  Tuple conn = tcp(ip("192.0.2.5"), 40000, ip("198.51.100.1"), 443);
  tables.add(AF_INET, row(conn, 11));
  tables.add(AF_INET, row(tcp(ip("0.0.0.0"), 80, ip("0.0.0.0"), 0), 12, kTcpListen));
  // A connected UDP socket is seeded by its local end only.
  tables.add(AF_INET, row(udp(ip("192.0.2.5"), 5000, ip("198.51.100.53"), 53), 13));
  tables.add(AF_INET, row(udp(ip("0.0.0.0"), 53, ip("0.0.0.0"), 0), 21, kTcpClose));
  tables.add(AF_INET6, row(udp(ip("::"), 53, ip("::"), 0), 22, kTcpClose));
  // Time-wait: no process holds it.
  Tuple closing = tcp(ip("192.0.2.5"), 40001, ip("198.51.100.1"), 443);
  tables.add(AF_INET, row(closing, 0, kTcpTimeWait));
  seed();
  SeedTable s = seeds();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s.at(conn).Key, "100:1000");
  EXPECT_EQ(s.at(conn).Name, "curl");
  EXPECT_EQ(s.at(tcp(ip("0.0.0.0"), 80, ip("0.0.0.0"), 0)).Key, "100:1000");
  EXPECT_EQ(s.at(udpSocket(ip("192.0.2.5"), 5000)).Key, "100:1000");
  EXPECT_EQ(s.at(udpSocket(ip("0.0.0.0"), 53)).Key, "200:2000");
  EXPECT_EQ(s.at(udpSocket(ip("::"), 53)).Name, "named");
  EXPECT_EQ(s.at(closing).Key, "unknown");
  EXPECT_EQ(s.at(closing).Name, "未归属流量");
  // Once per process per round, however many sockets it has.
  EXPECT_EQ(identified[100], 1);
  EXPECT_EQ(identified[200], 1);
}

TEST_F(SeedTest, TwoOwnersOfOneKeyMakeItAmbiguous) {
  Tuple conn = tcp(ip("192.0.2.5"), 40000, ip("198.51.100.1"), 443);
  tables.add(AF_INET, row(conn, 11));
  // The same connection through an IPv6 socket's mapped addresses.
  tables.add(AF_INET6, row(conn, 21));
  // Two sockets of one process on one key stay that process's.
  tables.add(AF_INET, row(udp(ip("0.0.0.0"), 53, ip("0.0.0.0"), 0), 21, kTcpClose));
  tables.add(AF_INET6, row(udp(ip("0.0.0.0"), 53, ip("0.0.0.0"), 0), 22, kTcpClose));
  seed();
  SeedTable s = seeds();
  // Inode 11 belongs to pid 100 and inode 21 to pid 200, so neither is named and the PID is 0.
  EXPECT_EQ(s.at(conn).Key, "ambiguous");
  EXPECT_EQ(s.at(conn).PID, 0u);
  EXPECT_EQ(s.at(udpSocket(ip("0.0.0.0"), 53)).Key, "200:2000");
}

TEST_F(SeedTest, AnUnreadableTableIsLeftOutAndTheRestReplacesTheOldSeeds) {
  Tuple old = tcp(ip("192.0.2.5"), 1, ip("198.51.100.1"), 2);
  // Put straight into the monitor and held by no table, so it is gone at the end only if the round
  // replaces the seeds instead of adding to them.
  m.seed(old, test::owner("x", 1, "x"));
  Tuple conn = tcp(ip("192.0.2.5"), 40000, ip("198.51.100.1"), 443);
  tables.add(AF_INET, row(conn, 11));
  Tuple conn6 = tcp(ip("2001:db8::5"), 40000, ip("2001:db8::1"), 443);
  tables.add(AF_INET6, row(conn6, 12));
  tables.add(AF_INET6, row(tcp(ip("2001:db8::5"), 40001, ip("2001:db8::1"), 443), 13));
  // Only TCP over IPv6 fails. Inode 12 does have an owner, so conn6 is absent because of the
  // failure and not for want of a process.
  tables.failing.insert({AF_INET6, 6});
  seed();
  SeedTable s = seeds();
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.count(conn), 1u);
  EXPECT_EQ(s.count(conn6), 0u);  // not even the part read before the failure
  EXPECT_EQ(s.count(old), 0u);
}

TEST_F(SeedTest, AnEndpointThatLeftTheTablesLeavesTheSeeds) {
  Tuple conn = tcp(ip("192.0.2.5"), 40000, ip("198.51.100.1"), 443);
  tables.add(AF_INET, row(conn, 11));
  seed();
  EXPECT_EQ(seeds().count(conn), 1u);
  tables.clear();
  seed();
  EXPECT_TRUE(seeds().empty());
}

}  // namespace
}  // namespace fm
