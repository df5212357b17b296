/*
 * Drives a FlowWatcher by hand over made-up socket tables and a made-up process tree, then reads
 * the flows it left in the monitor. Two calls do the work: poll() looks at the tables and
 * establishes or deletes flows, resolve() looks up one tuple at once. An owner is found from a
 * row's socket inode through the tree and, where no live socket answers, from a connection
 * history. The later tests add reports of freed sockets, with which the watcher holds rows between
 * whole reads.
 */
#include "platform/linux/flow_watcher.h"

#include <gtest/gtest.h>
#include <map>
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

class FlowWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The braces hold the socket inodes a process owns, and the key is pid and start time: a row
    // with inode 11 or 12 belongs to "100:1000", one with 21 or 22 to "200:2000".
    tree.process(100, 1000, "/usr/bin/curl", {11, 12});
    tree.process(200, 2000, "/usr/sbin/nginx", {21, 22});
  }
  // Returns a copy taken under the monitor's lock, so a result kept in a variable does not follow
  // later looks; call it again after each poll() or resolve().
  FlowTable flows() {
    return m.monitor->locked([](Monitor::Fields& f) { return f.flows; });
  }
  // Members are built in this order, which matters: owners needs the tree's root, and watcher is
  // built on the monitor, the tables and owners.
  test::MonitorFixture m;
  ProcTree tree;
  SocketOwners owners{tree.root()};
  FakeTables tables;
  FlowWatcher watcher{*m.monitor, tables, owners,
                      [this](uint32_t pid) { return identifyProcess(tree.root(), pid); }};
  Tuple conn = tcp(ip("192.0.2.5"), 40000, ip("198.51.100.1"), 443);
};

TEST_F(FlowWatcherTest, ANewConnectionIsEstablishedAndAVanishedOneDeleted) {
  tables.add(AF_INET, row(conn, 11));
  // Not connections: a listener, an unconnected UDP socket, a time-wait row.
  tables.add(AF_INET, row(tcp(ip("0.0.0.0"), 80, ip("0.0.0.0"), 0), 21, kTcpListen));
  tables.add(AF_INET, row(udp(ip("0.0.0.0"), 53, ip("0.0.0.0"), 0), 22, kTcpClose));
  tables.add(AF_INET, row(tcp(ip("192.0.2.5"), 40001, ip("198.51.100.1"), 443), 0, kTcpTimeWait));
  ASSERT_TRUE(watcher.poll().ok());
  FlowTable f = flows();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f.at(conn).ID.Key, "100:1000");
  EXPECT_FALSE(f.at(conn).Deleted);

  ASSERT_TRUE(watcher.poll().ok());  // nothing new, nothing gone
  EXPECT_FALSE(flows().at(conn).Deleted);

  tables.clear();
  tables.add(AF_INET, row(conn, 0, kTcpTimeWait));  // closed: the handle is gone
  m.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(watcher.poll().ok());
  f = flows();
  EXPECT_TRUE(f.at(conn).Deleted);
  // The time-wait row has inode 0 and leads to no process, so the key must be the one stored when
  // the flow was established.
  EXPECT_EQ(f.at(conn).ID.Key, "100:1000");
  EXPECT_EQ(watcher.knownCount(), 0u);
}

TEST_F(FlowWatcherTest, AConnectionKeyTakenOverByAnotherSocketGetsItsNewOwner) {
  tables.add(AF_INET, row(conn, 11));
  ASSERT_TRUE(watcher.poll().ok());
  tables.clear();
  // The tuple is the same and only the inode changes, 11 to 21, with no look in between that saw
  // the key free. Comparing tuples alone would leave the flow with curl.
  tables.add(AF_INET, row(conn, 21));
  ASSERT_TRUE(watcher.poll().ok());
  EXPECT_EQ(flows().at(conn).ID.Key, "200:2000");
  EXPECT_FALSE(flows().at(conn).Deleted);
}

TEST_F(FlowWatcherTest, AConnectionMetInThePacketsIsLookedUpAtOnce) {
  tables.add(AF_INET, row(conn, 12));
  watcher.resolve(conn);
  EXPECT_EQ(flows().at(conn).ID.Key, "100:1000");
  // An unknown connection adds nothing.
  watcher.resolve(tcp(ip("192.0.2.5"), 9, ip("198.51.100.1"), 9));
  EXPECT_EQ(flows().size(), 1u);
}

TEST_F(FlowWatcherTest, AnArrivingConnectionBelongsToItsListenerUntilAccepted) {
  Tuple in = tcp(ip("192.0.2.5"), 80, ip("198.51.100.7"), 50000);
  tables.add(AF_INET, row(tcp(ip("0.0.0.0"), 80, ip("0.0.0.0"), 0), 21, kTcpListen));
  // Inode 0 names no holder, so the lookup has to fall back on the listener with the same local
  // port, 80, whose inode 21 is nginx's.
  tables.add(AF_INET, row(in, 0, kTcpEstablished));  // in the accept queue
  watcher.resolve(in);
  EXPECT_EQ(flows().at(in).ID.Key, "200:2000");
}

TEST_F(FlowWatcherTest, ADatagramPeerOfAnUnconnectedSocketIsReportedClosedLater) {
  Tuple dns = udp(ip("192.0.2.5"), 53, ip("198.51.100.9"), 40000);
  tables.add(AF_INET, row(udp(ip("0.0.0.0"), 53, ip("0.0.0.0"), 0), 22, kTcpClose));
  // The peer has no row of its own; local port 53 leads to the unconnected socket's row, and its
  // inode 22 to nginx.
  watcher.resolve(dns);
  ASSERT_EQ(flows().count(dns), 1u);
  EXPECT_EQ(flows().at(dns).ID.Name, "nginx");
  ASSERT_TRUE(watcher.poll().ok());
  EXPECT_FALSE(flows().at(dns).Deleted);
  // Nothing in the tables tells when such a peer is done, so age decides. The clock moves by
  // exactly the limit, which shows that reaching it is enough.
  m.clock.advance(FlowWatcher::kBorrowedLife);
  ASSERT_TRUE(watcher.poll().ok());
  EXPECT_TRUE(flows().at(dns).Deleted);
}

// What the kernel remembers of connections whose socket is gone.
class FakeHistory final : public ConnectionHistory {
 public:
  std::unordered_map<Tuple, uint32_t, TupleHash> users;  // with no run described
  std::unordered_map<Tuple, ConnectionUser, TupleHash> runs;
  // A described run goes before a bare pid, and a tuple in neither map gives a default
  // ConnectionUser, the answer for a connection the kernel does not remember.
  ConnectionUser lastUserOf(const Tuple& tuple) override {
    if (auto it = runs.find(tuple); it != runs.end()) return it->second;
    auto it = users.find(tuple);
    return it == users.end() ? ConnectionUser() : ConnectionUser{it->second, Identity()};
  }
};

// The path is left empty, as the kernel's description has none; a path in a resulting flow must
// therefore come from the process tree.
ConnectionUser described(uint32_t pid, const char* key, const char* name) {
  return ConnectionUser{pid, Identity{key, pid, name, ""}};
}

TEST_F(FlowWatcherTest, AConnectionWhoseSocketIsGoneBelongsToItsLastUserUntilTheNextLook) {
  FakeHistory history;
  FlowWatcher withHistory{*m.monitor, tables, owners,
                          [this](uint32_t pid) { return identifyProcess(tree.root(), pid); },
                          &history};
  Tuple shortTcp = tcp(ip("192.0.2.5"), 40002, ip("198.51.100.1"), 443);
  Tuple lookup = udp(ip("192.0.2.5"), 40003, ip("198.51.100.53"), 53);
  Tuple unknown = udp(ip("192.0.2.5"), 40004, ip("198.51.100.53"), 53);
  tables.add(AF_INET, row(shortTcp, 0, kTcpTimeWait));  // closed within milliseconds
  history.users[shortTcp] = 100;
  history.users[lookup] = 200;  // its socket has left the tables
  // Three ways to have no live socket: shortTcp has a row with inode 0, lookup has no row but a
  // remembered user, unknown has neither and must add no flow.
  for (const Tuple& t : {shortTcp, lookup, unknown}) withHistory.resolve(t);
  FlowTable f = flows();
  ASSERT_EQ(f.count(shortTcp), 1u);
  EXPECT_EQ(f.at(shortTcp).ID.Name, "curl");
  ASSERT_EQ(f.count(lookup), 1u);
  EXPECT_EQ(f.at(lookup).ID.Key, "200:2000");
  EXPECT_EQ(f.count(unknown), 0u);
  // A live socket still comes first.
  tables.add(AF_INET, row(conn, 11));
  history.users[conn] = 200;
  withHistory.resolve(conn);
  EXPECT_EQ(flows().at(conn).ID.Name, "curl");

  ASSERT_TRUE(withHistory.poll().ok());
  f = flows();
  EXPECT_TRUE(f.at(shortTcp).Deleted);
  EXPECT_TRUE(f.at(lookup).Deleted);
  EXPECT_FALSE(f.at(conn).Deleted);
}

TEST_F(FlowWatcherTest, TheHistoryNeitherRenamesAFlowNorNamesAnEndedProcess) {
  FakeHistory history;
  FlowWatcher withHistory{*m.monitor, tables, owners,
                          [this](uint32_t pid) { return identifyProcess(tree.root(), pid); },
                          &history};
  tables.add(AF_INET, row(conn, 11));
  ASSERT_TRUE(withHistory.poll().ok());
  // curl closes the connection and ends; a late packet is asked about.
  tables.clear();
  tables.add(AF_INET, row(conn, 0, kTcpTimeWait));
  // From here the tree knows nothing of pid 100, and the history gives the bare pid without a run,
  // so a lookup can no longer produce a name.
  tree.end(100);
  history.users[conn] = 100;
  ASSERT_TRUE(withHistory.poll().ok());
  withHistory.resolve(conn);
  EXPECT_EQ(flows().at(conn).ID.Name, "curl");
  // Nothing is established for a connection of an ended process.
  Tuple other = udp(ip("192.0.2.5"), 40005, ip("198.51.100.53"), 53);
  history.users[other] = 100;
  withHistory.resolve(other);
  EXPECT_EQ(flows().count(other), 0u);
}

TEST_F(FlowWatcherTest, AProcessGoneFromProcIsNamedAsTheKernelDescribedItsRun) {
  FakeHistory history;
  FlowWatcher withHistory{*m.monitor, tables, owners,
                          [this](uint32_t pid) { return identifyProcess(tree.root(), pid); },
                          &history};
  tree.process(300, 3000, "/usr/bin/python3.11");
  tree.ending(300);  // its executable is gone, its stat is not
  // The key decides which source is used. 100:1000 matches the run in the tree, so the tree's path
  // is added, and for 300:3000 its name python3.11 replaces py. 200:1500 does not match nginx's
  // 200:2000: the pid was reused, so wget stays as described, with no path.
  const struct {
    const char* why;
    ConnectionUser user;
    Identity want;  // an empty Key: no flow
  } cases[] = {
      {"reaped", described(400, "400:4000", "python3"), {"400:4000", 400, "python3", ""}},
      {"still running: /proc has the path",
       described(100, "100:1000", "curl"),
       {"100:1000", 100, "curl", "/usr/bin/curl"}},
      {"ending: /proc still names it", described(300, "300:3000", "py"),
       {"300:3000", 300, "python3.11", ""}},
      {"its id taken by another run", described(200, "200:1500", "wget"),
       {"200:1500", 200, "wget", ""}},
      {"reaped and not described", ConnectionUser{400, Identity()}, {}},
  };
  uint16_t port = 41000;
  for (const auto& c : cases) {
    // A new port for each case gives each its own flow, since a flow that already has a name would
    // not be renamed.
    Tuple t = udp(ip("192.0.2.5"), port++, ip("198.51.100.53"), 53);
    history.runs[t] = c.user;
    withHistory.resolve(t);
    FlowTable f = flows();
    if (c.want.Key.empty()) {
      EXPECT_EQ(f.count(t), 0u) << c.why;
      continue;
    }
    ASSERT_EQ(f.count(t), 1u) << c.why;
    EXPECT_EQ(f.at(t).ID, c.want) << c.why;
  }
}

TEST_F(FlowWatcherTest, AnOwnerThatEndsBeforeItIsIdentifiedTakesTheNameOfItsRunFromTheKernel) {
  FakeHistory history;
  // The process ends between the owner search and its identification.
  auto endsFirst = [this](uint32_t pid) {
    tree.end(pid);
    return identifyProcess(tree.root(), pid);
  };
  Tuple other = tcp(ip("192.0.2.5"), 40010, ip("198.51.100.1"), 443);
  history.runs[conn] = described(100, "100:1000", "curl");
  // The row's inode 21 leads to pid 200, so a description of pid 999 must not be used even though
  // it is filed under this very tuple.
  history.runs[other] = described(999, "999:1", "not-its-owner");
  tables.add(AF_INET, row(conn, 11));
  tables.add(AF_INET, row(other, 21));
  FlowWatcher withHistory{*m.monitor, tables, owners, endsFirst, &history};
  ASSERT_TRUE(withHistory.poll().ok());
  FlowTable f = flows();
  EXPECT_EQ(f.at(conn).ID, (Identity{"100:1000", 100, "curl", ""}));
  // A history of another process says nothing of this one: its placeholder stays.
  EXPECT_EQ(f.at(other).ID.Key, "pid:200:unknown");
  EXPECT_EQ(f.at(other).ID.Name, "进程 200（路径不可读取）");
}

TEST_F(FlowWatcherTest, AnEndingProcessKeepsItsNameAndItsOneKey) {
  tables.add(AF_INET, row(conn, 11));
  ASSERT_TRUE(watcher.poll().ok());
  // The executable goes but the stat stays, so pid and start time still make the key 100:1000, and
  // only the path is lost.
  tree.ending(100);
  Tuple last = tcp(ip("192.0.2.5"), 40011, ip("198.51.100.1"), 443);
  tables.add(AF_INET, row(last, 12));
  watcher.resolve(last);
  FlowTable f = flows();
  EXPECT_EQ(f.at(last).ID, (Identity{"100:1000", 100, "curl", ""}));
  EXPECT_EQ(f.at(conn).ID.Key, f.at(last).ID.Key);  // one record for the run
}

TEST_F(FlowWatcherTest, AConnectionWithoutAKnownOwnerAddsNoFlow) {
  tables.add(AF_INET, row(conn, 77));  // held by no process in the tree
  ASSERT_TRUE(watcher.poll().ok());
  EXPECT_TRUE(flows().empty());
}

TEST_F(FlowWatcherTest, AnUnreadableTableFailsTheLook) {
  // 17 is UDP: one unreadable table is enough to fail the whole look, with that table's own text.
  tables.failing.insert({AF_INET6, 17});
  Status s = watcher.poll();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "table unreadable");
}

// The kernel's reports of freed sockets, as they queue: taken in order,
// and with a lost stretch noticed at the next take.
class FakeEnds final : public SocketEnds {
 public:
  std::vector<SocketRow> queued;
  bool lost = false;
  // Appends to gone and empties the queue, so each report is handed over once. A loss is also told
  // once, since the flag is reset; later takes say kAll again.
  Taken take(std::vector<SocketRow>& gone) override {
    gone.insert(gone.end(), queued.begin(), queued.end());
    queued.clear();
    Taken t = lost ? Taken::kSomeLost : Taken::kAll;
    lost = false;
    return t;
  }
};

SocketRow numbered(const Tuple& t, uint64_t inode, uint64_t cookie) {
  SocketRow r = row(t, inode);
  r.cookie = cookie;
  return r;
}

SocketRow freed(const Tuple& t, uint64_t cookie) {
  SocketRow r = numbered(t, 0, cookie);
  r.state = kTcpClose;
  return r;
}

// Puts a counter between the watcher and the fake tables and records the rows the watcher hands
// over, so that a test can tell rows still held from rows read again.
class FlowWatcherWithEnds : public FlowWatcherTest {
 protected:
  // Reads of the TCP table (one a family) and of the UDP ones since the last call.
  std::pair<int, int> reads() {
    // tables.lists covers both protocols, so the UDP share is what remains after TCP. This works
    // only while an AF_UNSPEC read counts as two in both counters.
    int tcpNow = counting.tcp, udpNow = tables.lists - tcpNow;
    std::pair<int, int> r{tcpNow - tcp_, udpNow - udp_};
    tcp_ = tcpNow;
    udp_ = udpNow;
    return r;
  }
  struct CountingTables final : public SocketTables {
    explicit CountingTables(SocketTables& t) : tables(t) {}
    Status list(TableKind kind, std::vector<SocketRow>& out) override {
      // Protocol 6 is TCP. One AF_UNSPEC read brings both families and counts as two, which puts
      // it on a par with two UDP reads, one a family.
      if (kind.protocol == 6) tcp += kind.family == AF_UNSPEC ? 2 : 1;
      return tables.list(kind, out);
    }
    std::optional<SocketRow> find(const Tuple& t) override { return tables.find(t); }
    SocketTables& tables;
    int tcp = 0;
  };
  // The rows handed over for each table at the last look.
  std::vector<SocketRow>& keptOf(int family, uint8_t protocol) { return kept[{family, protocol}]; }
  CountingTables counting{tables};
  FakeEnds ends;
  std::map<std::pair<int, uint8_t>, std::vector<SocketRow>> kept;
  FlowWatcher watched{*m.monitor, counting, owners,
                      [this](uint32_t pid) { return identifyProcess(tree.root(), pid); }, nullptr,
                      &ends, [this](TableKind kind, const SocketRow* first, const SocketRow* last) {
                        kept[{kind.family, kind.protocol}].assign(first, last);
                      }};
  int tcp_ = 0, udp_ = 0;
};

TEST_F(FlowWatcherWithEnds, TheTablesAreReadWholeOnlyNowAndThenAndTheReportsSayWhatIsGone) {
  Tuple dns = udp(ip("192.0.2.5"), 5353, ip("198.51.100.9"), 53);  // a connected UDP socket
  tables.add(AF_INET, numbered(conn, 11, 7));
  tables.add(AF_INET, numbered(tcp(ip("0.0.0.0"), 80, ip("0.0.0.0"), 0), 21, 8));
  tables.add(AF_INET, numbered(dns, 12, 5));
  ASSERT_TRUE(watched.poll().ok());
  EXPECT_EQ(reads(), std::make_pair(2, 2));
  EXPECT_EQ(flows().at(conn).ID.Key, "100:1000");
  EXPECT_EQ(flows().at(dns).ID.Key, "100:1000");

  // Not read again: the connections are still held, though the tables
  // (not read) no longer have them.
  tables.clear();
  m.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(watched.poll().ok());
  EXPECT_EQ(reads(), std::make_pair(0, 0));
  EXPECT_FALSE(flows().at(conn).Deleted);
  EXPECT_FALSE(flows().at(dns).Deleted);
  // The rows held, for the seeds.
  EXPECT_EQ(keptOf(AF_UNSPEC, 6).size(), 2u);
  // TCP rows come under AF_UNSPEC for both families, here conn and the listener; UDP rows come a
  // family at a time.
  EXPECT_EQ(keptOf(AF_INET, 17).size(), 1u);
  EXPECT_TRUE(keptOf(AF_INET6, 17).empty());

  // A report of another socket under the same key (an earlier one) leaves
  // it alone; its own report deletes it.
  ends.queued.push_back(freed(conn, 6));
  ASSERT_TRUE(watched.poll().ok());
  EXPECT_FALSE(flows().at(conn).Deleted);
  ends.queued.push_back(freed(conn, 7));
  ends.queued.push_back(freed(dns, 5));
  ASSERT_TRUE(watched.poll().ok());
  EXPECT_TRUE(flows().at(conn).Deleted);
  EXPECT_TRUE(flows().at(dns).Deleted);
  EXPECT_EQ(watched.rowsHeld(0), 1u);  // the listener
  EXPECT_EQ(watched.rowsHeld(1), 0u);
  EXPECT_EQ(reads(), std::make_pair(0, 0));

  // Once a while has passed, the tables are read whole: the listener is gone.
  m.clock.advance(FlowWatcher::kWholeRead);
  ASSERT_TRUE(watched.poll().ok());
  EXPECT_EQ(reads(), std::make_pair(2, 2));
  EXPECT_EQ(watched.rowsHeld(0), 0u);
}

TEST_F(FlowWatcherWithEnds, LostReportsHaveTheNextLookReadTheWholeTables) {
  tables.add(AF_INET, numbered(conn, 11, 7));
  ASSERT_TRUE(watched.poll().ok());
  reads();
  tables.clear();
  // The queue is empty, so nothing says that conn is gone; the loss alone must make the held rows
  // doubtful, although the clock has not moved.
  ends.lost = true;
  ASSERT_TRUE(watched.poll().ok());
  EXPECT_EQ(reads(), std::make_pair(2, 2));
  EXPECT_TRUE(flows().at(conn).Deleted);
}

TEST_F(FlowWatcherWithEnds, ASocketLookedUpBetweenWholeReadsIsHeldUntilItIsFreed) {
  // Makes the whole read on empty tables, so that rows found later can come only from resolve().
  ASSERT_TRUE(watched.poll().ok());
  // Opened after the whole read, met in the packets: a connection, and a
  // datagram peer of an unconnected socket, which holds the socket's row.
  Tuple peer = udp(ip("192.0.2.5"), 53, ip("198.51.100.9"), 40000);
  tables.add(AF_INET, numbered(conn, 12, 9));
  tables.add(AF_INET, numbered(udp(ip("0.0.0.0"), 53, ip("0.0.0.0"), 0), 22, 4));
  watched.resolve(conn);
  watched.resolve(peer);
  EXPECT_EQ(flows().at(conn).ID.Key, "100:1000");
  EXPECT_EQ(flows().at(peer).ID.Key, "200:2000");
  tables.clear();
  ASSERT_TRUE(watched.poll().ok());
  EXPECT_FALSE(flows().at(conn).Deleted);
  ASSERT_EQ(keptOf(AF_UNSPEC, 6).size(), 1u);
  EXPECT_EQ(keptOf(AF_UNSPEC, 6)[0].tuple, conn);
  EXPECT_EQ(keptOf(AF_UNSPEC, 6)[0].inode, 12u);
  ASSERT_EQ(keptOf(AF_INET, 17).size(), 1u);
  EXPECT_EQ(keptOf(AF_INET, 17)[0].inode, 22u);

  ends.queued.push_back(freed(conn, 9));
  // The report carries the socket's wildcard tuple and cookie 4, not the peer's tuple, and removes
  // the row it matches.
  ends.queued.push_back(freed(udp(ip("0.0.0.0"), 53, ip("0.0.0.0"), 0), 4));
  ASSERT_TRUE(watched.poll().ok());
  EXPECT_TRUE(flows().at(conn).Deleted);
  EXPECT_TRUE(keptOf(AF_UNSPEC, 6).empty());
  EXPECT_TRUE(keptOf(AF_INET, 17).empty());
}

}  // namespace
}  // namespace fm
