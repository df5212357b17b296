/*
 * Loads the real history into the running kernel and asks it about sockets opened and closed for
 * the purpose. A test forks a child that uses a socket and hands back its local port; the child is
 * reaped, so /proc can no longer name it, and then lastUserOf() is asked for the tuple built from
 * that port. Loading needs root, and the UDP tests also need a kernel that supports their part;
 * without these they are skipped.
 */
#include "platform/linux/kernel_connection_history.h"

#include <arpa/inet.h>
#include <bpf/btf.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "linux_test_support.h"
#include "platform/linux/proc_identity.h"

namespace fm {
namespace {

using test::portOf;
using test::tuple;

// Kept within the 15 characters the kernel stores of a command name; a longer one would be cut and
// the comparison of names would fail.
constexpr const char* kChildName = "fm-short-lived";

struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string runKey;  // as /proc gave it before the child was reaped
};

// Runs f in a child process of its own command name, which hands back one
// port; the child is reaped before this returns.
Child inChild(const std::function<uint16_t()>& f) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    // Set before f runs, so that what the kernel notes of the child's sockets carries this name
    // and not the test's.
    prctl(PR_SET_NAME, kChildName);
    uint16_t port = f();
    (void)!write(fds[1], &port, sizeof port);
    _exit(0);
  }
  uint16_t port = 0;
  if (read(fds[0], &port, sizeof port) != ssize_t(sizeof port)) port = 0;
  // Must come before waitpid(): reaping frees the pid and removes its /proc entry, and the run key
  // could no longer be read.
  Identity run = identifyProcess("/proc", uint32_t(child));  // ended or ending, not reaped
  waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  return {child, port, run.Key};
}

// The user the history names, with the run it describes.
void expectChild(const ConnectionUser& user, const Child& child) {
  EXPECT_EQ(user.pid, uint32_t(child.pid));
  EXPECT_EQ(user.run.Key, child.runKey);
  EXPECT_EQ(user.run.PID, uint32_t(child.pid));
  EXPECT_EQ(user.run.Name, kChildName);
  EXPECT_EQ(user.run.Path, "");
}

// Whether the running kernel has this tracepoint, as its type information says.
bool kernelHasTracepoint(const char* name) {
  btf* types = btf__load_vmlinux_btf();
  if (!types) return false;
  // Each tracepoint has a typedef in the kernel's type information, here
  // btf_trace_sock_send_length; ids found are positive and errors negative.
  bool found = btf__find_by_name_kind(types, (std::string("btf_trace_") + name).c_str(),
                                      BTF_KIND_TYPEDEF) > 0;
  btf__free(types);
  return found;
}

class KernelConnectionHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading a BPF program needs root";
    auto opened = KernelConnectionHistory::open();
    ASSERT_TRUE(opened) << opened.text();
    history = std::move(opened.value());
  }
  std::unique_ptr<KernelConnectionHistory> history;
};

TEST_F(KernelConnectionHistoryTest, NamesTheProcessThatClosedEachEndOfATcpConnection) {
  ASSERT_TRUE(history->watchesTcp());
  int listener = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  a.sin6_port = htons(portOf(listener));
  Child child = inChild([&] {
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    // Succeeds with no accept() yet, as the kernel completes the handshake into the listener's
    // backlog.
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return uint16_t(0);
    uint16_t p = portOf(c);
    close(c);
    return p;
  });
  ASSERT_NE(child.port, 0);
  ASSERT_NE(child.runKey.find(':'), std::string::npos);
  Tuple clientSide = tuple("::1", child.port, "::1", ntohs(a.sin6_port), 6);
  expectChild(history->lastUserOf(clientSide), child);  // reaped since
  int server = accept(listener, nullptr, nullptr);
  Tuple serverSide = tuple("::1", ntohs(a.sin6_port), "::1", child.port, 6);
  EXPECT_EQ(history->lastUserOf(serverSide).pid, 0u);  // still open here
  EXPECT_EQ(history->lastUserOf(serverSide).run, Identity());
  // Closing is what makes a user known: until here the answer was pid 0, and now it is this
  // process.
  close(server);
  ConnectionUser self = history->lastUserOf(serverSide);
  EXPECT_EQ(self.pid, uint32_t(getpid()));
  EXPECT_EQ(self.run.Key, identifyProcess("/proc", uint32_t(getpid())).Key);
  close(listener);
}

TEST_F(KernelConnectionHistoryTest, NamesTheProcessThatSentFromAUdpSocketForEveryPeer) {
  if (!kernelHasTracepoint("sock_send_length")) {
    GTEST_SKIP() << "the kernel has no sock_send_length tracepoint";
  }
  // With the tracepoint present, a UDP part that is not watching is a failure and no reason to
  // skip.
  ASSERT_TRUE(history->watchesUdp());
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  to.sin_port = htons(portOf(receiver));
  Child child = inChild([&] {
    int s = socket(AF_INET, SOCK_DGRAM, 0);  // bound by the kernel on every address
    char byte = 1;
    sendto(s, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint16_t p = portOf(s);
    close(s);
    return p;
  });
  uint16_t port = child.port;
  ASSERT_NE(port, 0);
  expectChild(history->lastUserOf(tuple("127.0.0.1", port, "127.0.0.1", portOf(receiver), 17)),
              child);
  // The socket is bound to no single address, so its local port alone must lead to the child,
  // whatever the two addresses are. The same port under protocol 6, TCP, must not.
  expectChild(history->lastUserOf(tuple("192.0.2.1", port, "198.51.100.7", 53, 17)), child);
  EXPECT_EQ(history->lastUserOf(tuple("192.0.2.1", port, "198.51.100.7", 53, 6)).pid, 0u);
  // The receiver never sent.
  EXPECT_EQ(history->lastUserOf(tuple("127.0.0.1", portOf(receiver), "127.0.0.1", port, 17)).pid,
            0u);
  close(receiver);
}

// The same connection key in another network namespace is another
// connection: what happens there is not remembered.
TEST_F(KernelConnectionHistoryTest, LeavesOutOtherNetworkNamespaces) {
  if (!history->watchesUdp()) GTEST_SKIP() << "the UDP part cannot be loaded here";
  uint16_t port = inChild([] {
    // Only the forked child moves to the new namespace; the history was opened in the test's own.
    if (unshare(CLONE_NEWNET) != 0) return uint16_t(0);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &lo) != 0) return uint16_t(0);
    // Loopback starts out down in a new namespace, and the send below would fail.
    lo.ifr_flags = short(lo.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) return uint16_t(0);
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(9999);
    if (bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return uint16_t(0);
    char byte = 1;
    // The send must be seen to succeed, otherwise finding nothing in the history would prove
    // nothing.
    if (sendto(s, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1) {
      return uint16_t(0);
    }
    return portOf(s);
  }).port;
  ASSERT_NE(port, 0) << "the other namespace could not be set up";
  EXPECT_EQ(history->lastUserOf(tuple("127.0.0.1", port, "127.0.0.1", 9999, 17)).pid, 0u);
  EXPECT_EQ(history->lastUserOf(tuple("192.0.2.1", port, "198.51.100.7", 53, 17)).pid, 0u);
}

}  // namespace
}  // namespace fm
