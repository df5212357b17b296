#include "platform/linux/young_process_history.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "linux_test_support.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/program_habits.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using test::portOf;
using test::tuple;

// ---- the client program: this test binary, copied under its own name ----

constexpr const char* kRole = "FM_YOUNG_CLIENT";
constexpr const char* kClientName = "fm-young-client";
// How long the client holds its socket: long enough for a look at it
// even on a loaded machine (the end-to-end tests take the real programs'
// millisecond).
constexpr auto kHold = 30ms;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool loopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  bool up = ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = short(lo.ifr_flags | IFF_UP);
  up = up && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  close(s);
  return up;
}

// "udp PORT": one datagram to the port; "tcp PORT": a connection to it,
// a few bytes, closed; "elsewhere PORT": the datagram from a network
// namespace of its own; "idle 0": no socket, only the wait. The socket's
// local port goes to stdout as two bytes.
int runClient(const std::string& role) {
  std::string kind = role.substr(0, role.find(' '));
  uint16_t port = uint16_t(std::atoi(role.c_str() + kind.size()));
  if (kind == "idle") {  // a run that opens no socket
    std::this_thread::sleep_for(kHold);
    return 0;
  }
  if (kind == "elsewhere" && (unshare(CLONE_NEWNET) != 0 || !loopbackUp())) return 20;
  bool tcp = kind == "tcp";
  int s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in to = loopback(port);
  char data[100] = {'y'};
  if (tcp) {
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 21;
    if (write(s, data, sizeof data) != ssize_t(sizeof data)) return 22;
  } else if (sendto(s, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return 23;
  }
  uint16_t local = portOf(s);
  if (write(1, &local, sizeof local) != ssize_t(sizeof local)) return 24;
  std::this_thread::sleep_for(kHold);
  close(s);
  return 0;
}

const int clientHook = [] {
  const char* role = std::getenv(kRole);
  if (role) _exit(runClient(role));
  return 0;
}();

struct Client {
  pid_t pid = -1;
  uint16_t port = 0;
  int status = -1;
  Identity ended;  // as /proc gave it after its end, before it was reaped
};

class YoungProcessHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the process events need CAP_NET_ADMIN";
    program = work.at(kClientName);
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto opened = YoungProcessHistory::open();
    ASSERT_TRUE(opened) << opened.text();
    history = std::move(opened.value());
  }

  // Starts the client with the role and waits for its end; reaped before
  // this returns.
  Client run(const std::string& role) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    std::string env = std::string(kRole) + "=" + role;
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {env.data(), nullptr};
    Client c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(out[1], 1);
      execve(argv[0], argv, envp);
      _exit(127);
    }
    close(out[1]);
    if (read(out[0], &c.port, sizeof c.port) != ssize_t(sizeof c.port)) c.port = 0;
    close(out[0]);
    siginfo_t info{};
    waitid(P_PID, id_t(c.pid), &info, WEXITED | WNOWAIT);  // ended, not reaped
    c.ended = identifyProcess("/proc", uint32_t(c.pid));
    int status = 0;
    waitpid(c.pid, &status, 0);
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return c;
  }

  // The answer for the tuple once the history has one, or after a second.
  ConnectionUser answer(const Tuple& t) {
    ConnectionUser user;
    for (int i = 0; i < 100 && user.pid == 0; ++i) {
      user = history->lastUserOf(t);
      if (user.pid == 0) std::this_thread::sleep_for(10ms);
    }
    return user;
  }

  void expectClient(const ConnectionUser& user, const Client& c) {
    EXPECT_EQ(user.pid, uint32_t(c.pid));
    // Named as /proc named the run while it lived: with the path no longer
    // readable at its end.
    EXPECT_FALSE(c.ended.Key.empty());
    EXPECT_EQ(user.run.Key, c.ended.Key);
    EXPECT_EQ(user.run.PID, uint32_t(c.pid));
    EXPECT_EQ(user.run.Name, kClientName);
    EXPECT_EQ(user.run.Path, program);
  }

  test::TempFolder work;
  std::string program;
  std::unique_ptr<YoungProcessHistory> history;
};

TEST_F(YoungProcessHistoryTest, NamesTheProgramThatSentADatagramAfterItHasEnded) {
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  uint16_t to = portOf(receiver);
  Client c = run("udp " + std::to_string(to));
  ASSERT_EQ(c.status, 0);
  ASSERT_NE(c.port, 0);
  EXPECT_TRUE(c.ended.Path.empty()) << "an ended process's executable is no longer readable";
  // The socket was bound to the port on every address: any peer, either
  // local address.
  expectClient(answer(tuple("127.0.0.1", c.port, "127.0.0.1", to, 17)), c);
  expectClient(answer(tuple("192.0.2.1", c.port, "198.51.100.7", 53, 17)), c);
  EXPECT_EQ(history->lastUserOf(tuple("192.0.2.1", c.port, "198.51.100.7", 53, 6)).pid, 0u);
  // The receiver is no young process's.
  EXPECT_EQ(history->lastUserOf(tuple("127.0.0.1", to, "127.0.0.1", c.port, 17)).pid, 0u);
  close(receiver);
}

// A program whose runs open no socket is looked at far less often in its
// first moments; the run that opens one is named all the same, and the
// program's next runs have the full pace again.
TEST_F(YoungProcessHistoryTest, LooksLessAtAProgramThatOpensNoSocketsUntilItDoes) {
  YoungProcessHistory::Options options;
  options.onlyChildrenOf = uint32_t(getpid());  // counts this test's looks only
  auto opened = YoungProcessHistory::open(options);
  ASSERT_TRUE(opened) << opened.text();
  YoungProcessHistory& mine = *opened.value();
  auto looksOfRun = [&](const std::string& role) {
    uint64_t before = mine.looks();
    Client c = run(role);
    EXPECT_EQ(c.status, 0) << role;
    std::this_thread::sleep_for(5ms);  // the thread has seen the end
    return std::pair(mine.looks() - before, c);
  };
  const uint64_t unknown = looksOfRun("idle 0").first;
  for (uint32_t i = 1; i < ProgramHabits::kQuietAfter; ++i) looksOfRun("idle 0");
  const uint64_t quiet = looksOfRun("idle 0").first;
  EXPECT_GT(unknown, 4 * quiet) << unknown << " looks at first, " << quiet << " once quiet";

  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  uint16_t to = portOf(receiver);
  auto [looks, c] = looksOfRun("udp " + std::to_string(to));
  ASSERT_NE(c.port, 0);
  expectClient(answer(tuple("127.0.0.1", c.port, "127.0.0.1", to, 17)), c);
  const uint64_t again = looksOfRun("idle 0").first;
  EXPECT_GT(again, 4 * quiet) << again << " looks after the socket, " << quiet << " while quiet";
  close(receiver);
}

TEST_F(YoungProcessHistoryTest, NamesTheProgramThatClosedATcpConnection) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  uint16_t to = portOf(listener);
  Client c = run("tcp " + std::to_string(to));
  ASSERT_EQ(c.status, 0);
  ASSERT_NE(c.port, 0);
  expectClient(answer(tuple("127.0.0.1", c.port, "127.0.0.1", to, 6)), c);
  // Only that connection: another peer of the same port is not its.
  EXPECT_EQ(history->lastUserOf(tuple("127.0.0.1", c.port, "127.0.0.2", to, 6)).pid, 0u);
  int server = accept(listener, nullptr, nullptr);
  EXPECT_EQ(history->lastUserOf(tuple("127.0.0.1", to, "127.0.0.1", c.port, 6)).pid, 0u);
  close(server);
  close(listener);
}

// Where the system does not copy descriptors, TCP sockets are found in the
// table too (slower to read, a connection held for a while is found).
TEST_F(YoungProcessHistoryTest, FindsTcpConnectionsInTheTableWhereSocketsCannotBeAsked) {
  history.reset();
  YoungProcessHistory::Options options;
  options.askSockets = false;
  auto opened = YoungProcessHistory::open(options);
  ASSERT_TRUE(opened) << opened.text();
  history = std::move(opened.value());
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  uint16_t to = portOf(listener);
  Client c = run("tcp " + std::to_string(to));
  ASSERT_EQ(c.status, 0);
  expectClient(answer(tuple("127.0.0.1", c.port, "127.0.0.1", to, 6)), c);
  EXPECT_GT(history->tableReadings(), 0u);
  close(listener);
}

// The same connection key in another network namespace is another
// connection: the processes there are not looked into.
TEST_F(YoungProcessHistoryTest, LeavesOutProcessesOfOtherNetworkNamespaces) {
  Client c = run("elsewhere 9999");
  ASSERT_EQ(c.status, 0) << "the other namespace could not be set up";
  ASSERT_NE(c.port, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(history->lastUserOf(tuple("127.0.0.1", c.port, "127.0.0.1", 9999, 17)).pid, 0u);
  // While a client of this namespace, started after it, is answered (one
  // of three runs: on a loaded machine a look may come after a run's end).
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  bool answered = false;
  for (int i = 0; i < 3 && !answered; ++i) {
    Client here = run("udp " + std::to_string(portOf(receiver)));
    answered = answer(tuple("127.0.0.1", here.port, "127.0.0.1", portOf(receiver), 17)).pid ==
               uint32_t(here.pid);
  }
  EXPECT_TRUE(answered);
  close(receiver);
}

// Only new processes are looked at: sockets of this one, old as it is, are
// not remembered.
TEST_F(YoungProcessHistoryTest, LeavesOutProcessesThatAreNotNew) {
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  a = loopback(portOf(receiver));
  char byte = 1;
  ASSERT_EQ(sendto(sender, &byte, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(
      history->lastUserOf(tuple("127.0.0.1", portOf(sender), "127.0.0.1", portOf(receiver), 17))
          .pid,
      0u);
  close(sender);
  close(receiver);
}

}  // namespace
}  // namespace fm
