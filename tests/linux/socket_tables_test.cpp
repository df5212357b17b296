/*
 * Checks the two readers of the kernel's socket tables, the text files of /proc/net and the
 * sock_diag netlink dumps, and the choice of the socket a packet belongs to. Parsing is tested on
 * stored table text and single lines, and the netlink reader also on hand-built answers. The
 * LiveSockets tests open real loopback sockets and recognise them in the listed rows by inode.
 * Once a socket is freed its inode is no longer reported, so the test of the kernel's reports
 * notes the cookies first and matches by those.
 */
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "core/ip_address.h"
#include "linux_test_support.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_net_tables.h"
#include "platform/linux/sock_diag_tables.h"
#include "platform/linux/socket_ends.h"

namespace fm {
namespace {

using test::inodeOf;
using test::portOf;
using test::tuple;

using test::fixture;


// The protocol is passed in because the table text does not name it. A file that cannot be read is
// recorded as a failure, and the helper goes on with empty text instead of asking the failed
// result for its value.
std::vector<SocketRow> fixtureRows(const char* file, uint8_t proto) {
  Result<std::string> text = readProcFile(fixture(std::string("net/") + file));
  EXPECT_TRUE(text.ok()) << text.text();
  std::vector<SocketRow> rows;
  parseProcNetTable(text.ok() ? text.value() : "", proto, rows);
  return rows;
}

TEST(ProcNetTables, ReadsTheRowsOfRealTcp6Output) {
  std::vector<SocketRow> rows = fixtureRows("tcp6", 6);
  // Asserted, not just expected: the checks below index the rows, which come in the order of the
  // file.
  ASSERT_EQ(rows.size(), 5u);
  // A dual-stack listener: remote :: is a valid, unspecified address.
  EXPECT_EQ(rows[0].tuple, tuple("::", 47001, "::", 0, 6));
  EXPECT_TRUE(rows[0].tuple.Remote.valid());
  EXPECT_EQ(rows[0].state, kTcpListen);
  EXPECT_EQ(rows[0].inode, 54917u);
  // IPv4-mapped ends become IPv4, each on its own.
  EXPECT_EQ(rows[1].tuple, tuple("127.0.0.1", 47001, "127.0.0.1", 47002, 6));
  EXPECT_TRUE(rows[1].tuple.Local.isV4());
  EXPECT_EQ(rows[1].inode, 54919u);
  // Arrived but not accepted yet: no inode.
  EXPECT_EQ(rows[2].tuple, tuple("::1", 47001, "::1", 47003, 6));
  EXPECT_EQ(rows[2].inode, 0u);
  EXPECT_EQ(rows[3].tuple, tuple("::1", 47003, "::1", 47001, 6));
  EXPECT_EQ(rows[4].tuple, tuple("127.0.0.1", 47002, "127.0.0.1", 47001, 6));
  EXPECT_EQ(rows[4].state, kTcpEstablished);
}

TEST(ProcNetTables, ReadsTheRowsOfRealUdpOutput) {
  std::vector<SocketRow> rows = fixtureRows("udp", 17);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].tuple, tuple("127.0.0.1", 47004, "127.0.0.53", 53, 17));
  EXPECT_EQ(rows[0].inode, 54922u);
  EXPECT_EQ(rows[1].tuple, tuple("0.0.0.0", 5353, "0.0.0.0", 0, 17));
  EXPECT_EQ(rows[1].inode, 54921u);
}

TEST(ProcNetTables, SkipsLinesThatAreNotRows) {
  // In order: the heading, a row that ends before the inode, a digit that is not hexadecimal, a
  // port of 0x10000 (65536, one past the highest), an address without the colon before its port,
  // an inode that is not a number, and an empty line.
  const char* bad[] = {
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid",
      "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0",
      "   0: 0100007G:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
      "   0: 0100007F:10000 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
      "   0: 0100007F0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
      "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 x1",
      "",
  };
  for (const char* line : bad) {
    SocketRow r;
    EXPECT_FALSE(parseProcNetLine(line, 6, r)) << line;
  }
  SocketRow r;
  ASSERT_TRUE(parseProcNetLine(
      "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 21937 1",
      6, r));
  EXPECT_EQ(r.tuple, tuple("127.0.0.1", 631, "0.0.0.0", 0, 6));
  EXPECT_EQ(r.inode, 21937u);
}

TEST(ProcNetTables, PicksTheSocketTheKernelWouldDeliverTo) {
  std::vector<SocketRow> rows = fixtureRows("tcp6", 6);
  std::vector<SocketRow> udp = fixtureRows("udp", 17);
  rows.insert(rows.end(), udp.begin(), udp.end());
  // The packet's tuple has this machine's end first. TCP and UDP rows lie in one vector, so the
  // choice has to heed the protocol too. In the second case the connection on port 47001 has
  // another remote end, which leaves the listener on [::], although the packet is IPv4.
  struct {
    Tuple packet;
    uint64_t inode;  // 0: none
  } cases[] = {
      {tuple("127.0.0.1", 47002, "127.0.0.1", 47001, 6), 54918},      // the connection itself
      {tuple("192.0.2.1", 47001, "198.51.100.9", 40000, 6), 54917},   // IPv4 to the [::] listener
      {tuple("192.0.2.1", 47009, "198.51.100.9", 40000, 6), 0},       // nobody listens
      {tuple("192.0.2.1", 5353, "198.51.100.9", 5353, 17), 54921},    // bound to 0.0.0.0
      {tuple("127.0.0.1", 47004, "127.0.0.53", 53, 17), 54922},       // connected UDP
  };
  for (const auto& c : cases) {
    std::optional<SocketRow> found = bestSocketFor(rows, c.packet);
    EXPECT_EQ(found ? found->inode : 0, c.inode) << c.packet.LP;
  }
}

// Real sockets of this test, seen through both readers of the tables.
class LiveSockets : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free one, which portOf reads back. The connect succeeds without
  // an accept because the kernel completes the handshake for a listening socket; the server's end
  // then waits in the queue, and some tests rely on finding it there.
  void SetUp() override {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    a.sin_port = htons(portOf(listener));
    client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Back to 0, so that the UDP socket gets a free port of its own and does not ask for the
    // listener's number.
    a.sin_port = 0;
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Seen from the client: its own port is the local one.
    connection = tuple("127.0.0.1", portOf(client), "127.0.0.1", portOf(listener), 6);
  }
  void TearDown() override {
    close(client);
    close(listener);
    close(udp);
  }
  // -1 marks a descriptor that is not open. TearDown closes all three even after SetUp stopped
  // halfway, and closing -1 merely fails.
  int listener = -1, client = -1, udp = -1;
  Tuple connection;
};

TEST_F(LiveSockets, BothReadersListTheSameSockets) {
  auto diag = SockDiagTables::open();
  ASSERT_TRUE(diag.ok()) << diag.text();
  ProcNetTables files;
  // The casts give both pointers one type, which the braced list needs. The readers stay owned by
  // diag and files, so those must outlive the loop.
  for (SocketTables* tables : {static_cast<SocketTables*>(diag.value().get()),
                               static_cast<SocketTables*>(&files)}) {
    std::vector<SocketRow> tcp, udpRows;
    ASSERT_TRUE(tables->list({AF_INET, 6}, tcp).ok());
    ASSERT_TRUE(tables->list({AF_INET, 17}, udpRows).ok());
    // True only if the inode is listed and its first row has the given state; a missing socket
    // gives false as well.
    auto has = [](const std::vector<SocketRow>& rows, uint64_t inode, uint8_t state) {
      for (const SocketRow& r : rows) {
        if (r.inode == inode) return r.state == state;
      }
      return false;
    };
    EXPECT_TRUE(has(tcp, inodeOf(listener), kTcpListen));
    EXPECT_TRUE(has(tcp, inodeOf(client), kTcpEstablished));
    // A UDP socket that is not connected is shown in the closed state, though it is open and
    // bound.
    EXPECT_TRUE(has(udpRows, inodeOf(udp), kTcpClose));
  }
}

TEST_F(LiveSockets, OneListingOfBothFamiliesHoldsEachSocketOnce) {
  int listener6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(listener6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener6, 4), 0);
  auto diag = SockDiagTables::open();
  ASSERT_TRUE(diag.ok()) << diag.text();
  ProcNetTables files;
  for (SocketTables* tables : {static_cast<SocketTables*>(diag.value().get()),
                               static_cast<SocketTables*>(&files)}) {
    std::vector<SocketRow> rows;
    // AF_UNSPEC asks for both families at once. Counting the rows for one inode then shows a
    // socket listed twice as well as one left out.
    ASSERT_TRUE(tables->list({AF_UNSPEC, 6}, rows).ok());
    auto rowsOf = [&](uint64_t inode) {
      std::vector<SocketRow> found;
      for (const SocketRow& r : rows) {
        if (r.inode == inode) found.push_back(r);
      }
      return found;
    };
    std::vector<SocketRow> client4 = rowsOf(inodeOf(client)), server6 = rowsOf(inodeOf(listener6));
    ASSERT_EQ(client4.size(), 1u);
    EXPECT_EQ(client4[0].tuple, connection);
    ASSERT_EQ(server6.size(), 1u);
    EXPECT_EQ(server6[0].state, kTcpListen);
    EXPECT_EQ(server6[0].tuple.Local, IpAddress::parse("::1"));
    EXPECT_EQ(server6[0].tuple.Proto, 6);
    EXPECT_EQ(rowsOf(inodeOf(listener)).size(), 1u);
  }
  // In one dump, not one per family.
  EXPECT_TRUE(diag.value()->joinsFamilies());
  close(listener6);
}

TEST_F(LiveSockets, SockDiagFindsSingleConnections) {
  auto opened = SockDiagTables::open();
  ASSERT_TRUE(opened.ok()) << opened.text();
  SockDiagTables& diag = *opened.value();
  std::optional<SocketRow> found = diag.find(connection);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->inode, inodeOf(client));
  EXPECT_EQ(found->tuple, connection);

  // The server's end before accept has no socket handle yet.
  Tuple server = connection;
  std::swap(server.LP, server.RP);
  found = diag.find(server);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->inode, 0u);

  // A packet from anywhere to the listening port finds the listener.
  Tuple syn = tuple("127.0.0.1", portOf(listener), "127.0.0.9", 40000, 6);
  found = diag.find(syn);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->inode, inodeOf(listener));

  // A datagram to the bound UDP port finds the unconnected socket.
  found = diag.find(tuple("127.0.0.1", portOf(udp), "127.0.0.9", 53, 17));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->inode, inodeOf(udp));

  EXPECT_FALSE(diag.find(tuple("127.0.0.1", 1, "127.0.0.9", 1, 17)));
  EXPECT_FALSE(diag.find(tuple("127.0.0.1", 1, "127.0.0.9", 1, 1)));  // not TCP or UDP
}

// The kernel reports each socket it frees, under the number the tables
// gave it: the connection closed by both ends, the accepted one, and a
// UDP socket.
TEST_F(LiveSockets, TheKernelReportsFreedSocketsByTheirNumbers) {
  // Opened before anything is closed, since the kernel sends a report only to those already
  // listening.
  auto ends = SockDiagEnds::open();
  // Only a user without root's rights may skip; for root a failed open fails the test at the next
  // line.
  if (!ends && geteuid() != 0) GTEST_SKIP() << "the reports need CAP_NET_ADMIN";
  ASSERT_TRUE(ends.ok()) << ends.text();
  // Accepting gives the server's end an inode, without which it could not be picked out of the
  // rows below.
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  auto diag = SockDiagTables::open();
  ASSERT_TRUE(diag.ok()) << diag.text();
  std::vector<SocketRow> rows;
  ASSERT_TRUE(diag.value()->list({AF_INET, 6}, rows).ok());
  // Adds to the same vector: the loop below needs the TCP rows of the first listing as well.
  ASSERT_TRUE(diag.value()->list({AF_INET, 17}, rows).ok());
  uint64_t clientCookie = 0, serverCookie = 0, udpCookie = 0;
  for (const SocketRow& r : rows) {
    if (r.inode == inodeOf(client)) clientCookie = r.cookie;
    if (r.inode == inodeOf(server)) serverCookie = r.cookie;
    if (r.inode == inodeOf(udp)) udpCookie = r.cookie;
  }
  // 0 means the socket was not found in the listing, and the matching below would then prove
  // nothing.
  ASSERT_NE(clientCookie, 0u);
  ASSERT_NE(serverCookie, 0u);
  ASSERT_NE(udpCookie, 0u);
  std::vector<SocketRow> gone;
  EXPECT_EQ(ends.value()->take(gone), SocketEnds::Taken::kAll);
  EXPECT_TRUE(gone.empty());

  close(client);
  // Keeps TearDown from closing this number again, which by then may belong to another descriptor.
  client = -1;
  // The client's close alone leaves the connection half closed; the server must close its end too
  // before it can finish.
  close(server);
  close(udp);
  udp = -1;
  // The kernel sends its reports from a worker of its own, soon after.
  bool clientGone = false, serverGone = false, udpGone = false;
  // Waits at most 200 times 10 ms, about 2 s, and stops once all three are reported. A flag stays
  // set once raised, so the reports may come in any order and in different rounds.
  for (int i = 0; i < 200 && !(clientGone && serverGone && udpGone); ++i) {
    usleep(10000);
    ASSERT_EQ(ends.value()->take(gone), SocketEnds::Taken::kAll);
    for (const SocketRow& g : gone) {
      if (g.cookie == clientCookie) {
        clientGone = true;
        EXPECT_EQ(g.tuple, connection);
        EXPECT_EQ(g.inode, 0u);
      }
      if (g.cookie == udpCookie) {
        udpGone = true;
        EXPECT_EQ(g.tuple.Proto, 17);
      }
      serverGone = serverGone || g.cookie == serverCookie;
    }
  }
  EXPECT_TRUE(clientGone);
  EXPECT_TRUE(serverGone);
  EXPECT_TRUE(udpGone);
  // The listener holds on.
  for (const SocketRow& g : gone) EXPECT_FALSE(g.tuple.LP == portOf(listener) && g.tuple.RP == 0);
}

}  // namespace
}  // namespace fm

namespace fm {
namespace {

// Netlink answers as the kernel lays them out: a 16-byte header, then the
// payload, each message padded to 4 bytes.
std::vector<uint8_t> netlinkMessage(uint16_t type, uint32_t seq, std::vector<uint8_t> payload,
                                    uint32_t claimedLength = 0) {
  nlmsghdr h{};
  // The length counts header and payload but not the padding: 4 bytes of payload give 20. A
  // claimedLength other than 0 goes into the header instead, while the bytes built stay the same,
  // which is how a test makes a header that lies.
  h.nlmsg_len = claimedLength ? claimedLength : uint32_t(NLMSG_LENGTH(payload.size()));
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::vector<uint8_t> m(sizeof h);
  std::memcpy(m.data(), &h, sizeof h);
  m.insert(m.end(), payload.begin(), payload.end());
  m.resize(NLMSG_ALIGN(m.size()));
  return m;
}

// The number in the machine's own byte order, as netlink carries it.
std::vector<uint8_t> intPayload(int v) {
  std::vector<uint8_t> p(sizeof v);
  std::memcpy(p.data(), &v, sizeof v);
  return p;
}

TEST(SockDiagAnswers, HostileMessagesEndTheReadingCleanly) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    DiagBatch::End end;
    int error;
  };
  // Another exchange's message, the last, short of its padding: the step
  // past it must not run beyond what came.
  std::vector<uint8_t> cut = netlinkMessage(NLMSG_DONE, 8, intPayload(0), 25);
  // The header claims 25 bytes and 26 are there, so the message itself fits; rounded up to a
  // multiple of 4, the next would start at 28, two bytes past the end.
  cut.resize(26);
  std::vector<uint8_t> otherExchange = netlinkMessage(NLMSG_DONE, 8, intPayload(-EPERM));
  std::vector<uint8_t> refusal = netlinkMessage(NLMSG_DONE, 7, intPayload(-EPERM));
  // Both messages are 20 bytes, a multiple of 4, so the second starts exactly where a reader looks
  // for it.
  otherExchange.insert(otherExchange.end(), refusal.begin(), refusal.end());
  // INT_MIN has no positive counterpart in an int, so it cannot become an error code and EPROTO
  // stands in. An error record is a 4-byte code and a 16-byte header, but only the code is there.
  // Where no complete end of this exchange came, the result is kNotYet with error 0.
  const Case cases[] = {
      {"a last message cut short", cut, DiagBatch::kNotYet, 0},
      {"an error code without a negation", netlinkMessage(NLMSG_DONE, 7, intPayload(INT_MIN)),
       DiagBatch::kRefused, EPROTO},
      {"an error answer too short for its record", netlinkMessage(NLMSG_ERROR, 7, intPayload(-1)),
       DiagBatch::kFinished, EPROTO},
      {"another exchange's end is passed over", otherExchange, DiagBatch::kRefused, EPERM},
      {"a header longer than what came", netlinkMessage(NLMSG_DONE, 7, intPayload(0), 4096),
       DiagBatch::kNotYet, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SocketRow> rows;
    // A copy of exactly the received size, so that a read past it is a read
    // outside the allocation (which the sanitizer builds report).
    std::vector<uint8_t> received(c.bytes);
    // 7 is the sequence number of the exchange being read, so the messages numbered 8 above belong
    // to another.
    DiagBatch b = readDiagAnswers(received.data(), received.size(), 7, SOCK_DIAG_BY_FAMILY,
                                  6, rows);
    EXPECT_EQ(b.end, c.end);
    EXPECT_EQ(b.error, c.error);
    EXPECT_TRUE(rows.empty());
  }
}

}  // namespace
}  // namespace fm
