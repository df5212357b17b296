#include "platform/linux/recent_socket_users.h"

#include <gtest/gtest.h>

#include <string>

#include "linux_test_support.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using test::tuple;
using Time = RecentSocketUsers::Time;

const Time t0 = Time() + 1000s;

ConnectionUser user(uint32_t pid, const std::string& name = "curl") {
  ConnectionUser u;
  u.pid = pid;
  u.run.Key = std::to_string(pid) + ":5000";
  u.run.PID = pid;
  u.run.Name = name;
  u.run.Path = "/usr/bin/" + name;
  return u;
}

TEST(RecentSocketUsers, AnswersForConnectionsAndBoundUdpSocketsOnly) {
  const struct {
    Tuple socket;
    bool answers;
  } cases[] = {
      {tuple("192.0.2.1", 41000, "192.0.2.2", 80, 6), true},   // a TCP connection
      {tuple("0.0.0.0", 8080, "0.0.0.0", 0, 6), false},        // a TCP listener
      {tuple("0.0.0.0", 0, "192.0.2.2", 80, 6), false},        // not bound yet
      {tuple("0.0.0.0", 41000, "0.0.0.0", 0, 17), true},       // UDP, unconnected
      {tuple("192.0.2.1", 41000, "192.0.2.2", 53, 17), true},  // UDP, connected
      {tuple("::", 0, "::", 0, 17), false},                    // UDP, not bound yet
      {tuple("192.0.2.1", 41000, "192.0.2.2", 53, 1), false},  // neither TCP nor UDP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecentSocketUsers::answersFor(c.socket), c.answers)
        << c.socket.Local.text() << ":" << c.socket.LP << " " << int(c.socket.Proto);
  }
}

// Packets are matched as the kernel would deliver them: a TCP connection to
// its own socket only, UDP to the connection's socket, else to one bound to
// the local address, else to one bound to the port on every address.
TEST(RecentSocketUsers, MatchesPacketsToTheSocketTheKernelWouldDeliverThemTo) {
  RecentSocketUsers users;
  users.remember(tuple("192.0.2.1", 41000, "192.0.2.2", 80, 6), user(10), t0);
  users.remember(tuple("0.0.0.0", 5353, "0.0.0.0", 0, 17), user(11), t0);
  users.remember(tuple("192.0.2.1", 5353, "0.0.0.0", 0, 17), user(12), t0);
  users.remember(tuple("192.0.2.1", 5353, "198.51.100.9", 53, 17), user(13), t0);
  users.remember(tuple("::", 6000, "::", 0, 17), user(14), t0);
  users.remember(tuple("fd00::1", 41001, "fd00::2", 443, 6), user(15), t0);
  users.remember(tuple("0.0.0.0", 8080, "0.0.0.0", 0, 6), user(16), t0);  // a listener: not kept
  const struct {
    const char* name;
    Tuple packet;
    uint32_t pid;
  } cases[] = {
      {"the TCP connection", tuple("192.0.2.1", 41000, "192.0.2.2", 80, 6), 10},
      {"another TCP peer", tuple("192.0.2.1", 41000, "192.0.2.3", 80, 6), 0},
      {"another TCP port", tuple("192.0.2.1", 41000, "192.0.2.2", 81, 6), 0},
      {"the same key as UDP", tuple("192.0.2.1", 41000, "192.0.2.2", 80, 17), 0},
      {"the connected UDP socket", tuple("192.0.2.1", 5353, "198.51.100.9", 53, 17), 13},
      {"UDP to the bound address", tuple("192.0.2.1", 5353, "198.51.100.8", 53, 17), 12},
      {"UDP to another address", tuple("192.0.2.7", 5353, "198.51.100.8", 53, 17), 11},
      {"IPv4 to a socket bound to ::", tuple("192.0.2.1", 6000, "198.51.100.8", 53, 17), 14},
      {"IPv6 to a socket bound to ::", tuple("fd00::1", 6000, "fd00::9", 53, 17), 14},
      {"the IPv6 connection", tuple("fd00::1", 41001, "fd00::2", 443, 6), 15},
      {"a connection to the listener", tuple("192.0.2.1", 8080, "192.0.2.2", 50000, 6), 0},
      {"a port never seen", tuple("192.0.2.1", 7000, "192.0.2.2", 53, 17), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(users.lastUserOf(c.packet, t0 + 1s).pid, c.pid) << c.name;
  EXPECT_EQ(users.lastUserOf(tuple("192.0.2.1", 41000, "192.0.2.2", 80, 6), t0).run, user(10).run);
}

TEST(RecentSocketUsers, ForgetsUsesOlderThanTheLimitCountingFromTheLatest) {
  RecentSocketUsers users;
  const Tuple socket = tuple("192.0.2.1", 41000, "192.0.2.2", 80, 6);
  users.remember(socket, user(10), t0);
  EXPECT_EQ(users.lastUserOf(socket, t0 + RecentSocketUsers::kRecent).pid, 10u);
  EXPECT_EQ(users.lastUserOf(socket, t0 + RecentSocketUsers::kRecent + 1ms).pid, 0u);
  // Seen again later: answered for the limit from then on.
  users.remember(socket, user(10), t0 + 5s);
  EXPECT_EQ(users.lastUserOf(socket, t0 + 5s + RecentSocketUsers::kRecent).pid, 10u);
  // Uses within a second of the last write are not written again.
  users.remember(socket, user(10), t0 + 5s + 900ms);
  EXPECT_EQ(users.lastUserOf(socket, t0 + 5s + RecentSocketUsers::kRecent + 1ms).pid, 0u);
  // A write of long ago is dropped at the next write, which is its own.
  users.remember(tuple("192.0.2.1", 41001, "192.0.2.2", 80, 6), user(11), t0 + 60s);
  EXPECT_EQ(users.size(), 1u);
}

TEST(RecentSocketUsers, TheLatestUserOfAKeyIsAnswered) {
  RecentSocketUsers users;
  const Tuple socket = tuple("0.0.0.0", 5353, "0.0.0.0", 0, 17);
  users.remember(socket, user(10, "python3"), t0);
  users.remember(socket, user(20, "dig"), t0 + 10ms);  // another process, at once
  EXPECT_EQ(users.lastUserOf(tuple("192.0.2.1", 5353, "192.0.2.2", 53, 17), t0 + 1s).run,
            user(20, "dig").run);
  ConnectionUser nameless;
  nameless.pid = 21;  // a run that could not be described
  users.remember(socket, nameless, t0 + 20ms);
  ConnectionUser got = users.lastUserOf(tuple("192.0.2.1", 5353, "192.0.2.2", 53, 17), t0 + 1s);
  EXPECT_EQ(got.pid, 21u);
  EXPECT_TRUE(got.run.Key.empty());
  ConnectionUser nobody;  // pid 0 names no one: not written
  users.remember(socket, nobody, t0 + 30ms);
  EXPECT_EQ(users.lastUserOf(tuple("192.0.2.1", 5353, "192.0.2.2", 53, 17), t0 + 1s).pid, 21u);
}

TEST(RecentSocketUsers, TheOldestMakeRoomBeyondTheBound) {
  RecentSocketUsers users;
  const size_t extra = 10;
  for (size_t i = 0; i < RecentSocketUsers::kMostSockets + extra; ++i) {
    Tuple socket =
        tuple("192.0.2.1", uint16_t(1 + i % 60000), "192.0.2.2", uint16_t(1 + i / 60000), 6);
    users.remember(socket, user(uint32_t(100 + i)), t0 + std::chrono::microseconds(i));
  }
  EXPECT_EQ(users.size(), RecentSocketUsers::kMostSockets);
  const Time now = t0 + 1s;
  EXPECT_EQ(users.lastUserOf(tuple("192.0.2.1", 1, "192.0.2.2", 1, 6), now).pid, 0u);
  EXPECT_EQ(users.lastUserOf(tuple("192.0.2.1", uint16_t(extra), "192.0.2.2", 1, 6), now).pid, 0u);
  EXPECT_EQ(users.lastUserOf(tuple("192.0.2.1", uint16_t(extra + 1), "192.0.2.2", 1, 6), now).pid,
            uint32_t(100 + extra));
  // A socket written over and over takes one place.
  RecentSocketUsers again;
  const Tuple socket = tuple("192.0.2.1", 41000, "192.0.2.2", 80, 6);
  for (int i = 0; i < 3 * int(RecentSocketUsers::kMostSockets); ++i) {
    again.remember(socket, user(uint32_t(10 + i % 2)), t0 + std::chrono::microseconds(i));
  }
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(again.lastUserOf(socket, t0 + 1s).pid, 11u);
}

}  // namespace
}  // namespace fm
