// The seeds from the system's real owner tables, while this test holds
// sockets open. Wine lists them but reports the owner as process id 0, so
// the rows are checked, not their owners.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/logic/connection_seeding.h"
#include "platform/logic/process_identity.h"
#include "platform/windows/iphlpapi_owner_tables.h"
#include "platform/windows/kernel32_process_queries.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Socket(Socket&& o) noexcept : s_(o.s_) { o.s_ = INVALID_SOCKET; }
  SOCKET get() const { return s_; }
  bool ok() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

uint16_t localPort(const Socket& s) {
  sockaddr_storage a{};
  int n = sizeof a;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &n);
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// A socket of the given kind bound to the loopback address, port chosen by the system.
Socket bound(int family, int type) {
  Socket s(socket(family, type, 0));
  if (!s.ok()) return s;
  sockaddr_storage a{};
  int n;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    n = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    n = sizeof *v6;
  }
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), n) != 0) return Socket();
  if (type == SOCK_STREAM && listen(s.get(), 4) != 0) return Socket();
  return s;
}

class WinsockSession {
 public:
  WinsockSession() {
    WSADATA d;
    ok = WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }
  ~WinsockSession() {
    if (ok) WSACleanup();
  }
  bool ok;
};

Tuple tuple(const char* local, uint16_t lp, const char* remote, uint16_t rp, uint8_t proto) {
  return Tuple{IpAddress::parse(local), remote ? IpAddress::parse(remote) : IpAddress(), lp, rp,
               proto};
}

TEST(IphlpapiSeeds, ProbeReportsTheNeededSize) {
  IphlpapiOwnerTables tables;
  for (uint32_t family : {OwnerTables::kIPv4, OwnerTables::kIPv6}) {
    uint32_t size = 0;
    EXPECT_EQ(tables.tcpTable(nullptr, &size, family, OwnerTables::kTcpOwnerPidAll), 122u);
    EXPECT_GE(size, 4u);
    size = 0;
    EXPECT_EQ(tables.udpTable(nullptr, &size, family, OwnerTables::kUdpOwnerPid), 122u);
    EXPECT_GE(size, 4u);
  }
}

TEST(IphlpapiSeeds, OpenSocketsAppearInTheSeeds) {
  WinsockSession winsock;
  ASSERT_TRUE(winsock.ok);
  Socket listener = bound(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(listener.ok());
  uint16_t port = localPort(listener);
  Socket client(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Socket accepted(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.ok());
  uint16_t clientPort = localPort(client);
  Socket udp = bound(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(udp.ok());
  Socket listener6 = bound(AF_INET6, SOCK_STREAM);
  Socket udp6 = bound(AF_INET6, SOCK_DGRAM);

  test::TempFolder folder;
  test::ManualClock clock{2025, 3, 1, 12, 0, 0};
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(folder.path(), clock);
  IphlpapiOwnerTables tables;
  Kernel32ProcessQueries processes;
  IdentifyFn identifyReal = [&](uint32_t pid) { return identify(processes, pid); };
  std::vector<Tuple> want = {
      tuple("127.0.0.1", port, "0.0.0.0", 0, 6),
      tuple("127.0.0.1", clientPort, "127.0.0.1", port, 6),
      tuple("127.0.0.1", port, "127.0.0.1", clientPort, 6),
      tuple("127.0.0.1", localPort(udp), nullptr, 0, 17),
  };
  // IPv6 loopback may be missing on the machine; check it where it was bound.
  if (listener6.ok()) want.push_back(tuple("::1", localPort(listener6), "::", 0, 6));
  if (udp6.ok()) want.push_back(tuple("::1", localPort(udp6), nullptr, 0, 17));
  // A table that changes between its probe and its read is left out of that
  // round (other programs on a busy machine open and close sockets all the
  // time), so allow a few rounds for every row to be seen.
  SeedTable seeds;
  auto allSeen = [&] {
    for (const Tuple& t : want)
      if (seeds.count(t) == 0) return false;
    return true;
  };
  for (int round = 0; round < 20 && !allSeen(); ++round) {
    seedConnections(*monitor, tables, identifyReal);
    seeds = monitor->locked([](Monitor::Fields& f) { return f.seeds; });
  }
  // Windows names this process as the owner; Wine says process id 0.
  const std::string own = identify(processes, GetCurrentProcessId()).Key;
  for (const Tuple& t : want) {
    SCOPED_TRACE(t.Local.text() + " " + std::to_string(t.LP) + " " + t.Remote.text() + " " +
                 std::to_string(t.RP) + " " + std::to_string(t.Proto));
    auto it = seeds.find(t);
    ASSERT_NE(it, seeds.end());
    EXPECT_TRUE(it->second.Key == own || it->second.Key == "unknown") << it->second.Key;
  }
}

}  // namespace
}  // namespace fm
