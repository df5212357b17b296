// How the dashboard server's sockets are opened: the program runs elevated
// and starts the browser, so none of them may be inherited by a child
// process, and the port is held for exclusive use.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "web/http_server.h"

namespace fm {
namespace {

std::optional<bool> inheritable(std::uintptr_t handle) {
  DWORD flags = 0;
  if (!GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags)) return std::nullopt;
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

std::optional<BOOL> exclusiveAddressUse(std::uintptr_t handle) {
  BOOL value = 2;  // neither answer, so an untouched value shows
  int size = sizeof value;
  if (getsockopt(SOCKET(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&value),
                 &size) != 0 ||
      size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

// Every socket handle of this process, found by trying each handle value.
std::vector<std::uintptr_t> socketsOfThisProcess() {
  std::vector<std::uintptr_t> found;
  for (std::uintptr_t h = 4; h < (1u << 16); h += 4) {
    int type = 0;
    int size = sizeof type;
    if (getsockopt(SOCKET(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0) {
      found.push_back(h);
    }
  }
  return found;
}

// What the checks below see of a socket nobody has set up: without this,
// a system that reported every socket as private and exclusive would let
// them pass whatever the server does.
TEST(SocketChecks, APlainSocketIsInheritableAndShared) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
  EXPECT_EQ(inheritable(s), std::optional<bool>(true));
  EXPECT_EQ(exclusiveAddressUse(s), std::optional<BOOL>(FALSE));
  std::vector<std::uintptr_t> sockets = socketsOfThisProcess();
  EXPECT_NE(std::find(sockets.begin(), sockets.end(), s), sockets.end());
  closesocket(s);
  WSACleanup();
}

class ListenerSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerLimits limits;
    // The connections below stay silent while they are looked at.
    limits.headerRead = std::chrono::minutes(10);
    limits.idleKeepAlive = std::chrono::minutes(10);
    SocketWatch watch;
    watch.accepted = [this](std::uintptr_t handle) {
      std::lock_guard<std::mutex> lock(mu);
      accepted.push_back(handle);
      changed.notify_all();
    };
    auto opened = HttpServer::listenLoopback(limits, std::move(watch));
    ASSERT_TRUE(opened.ok()) << opened.text();
    server = std::move(opened.value());
    thread = std::thread([this] {
      (void)server->serve([](const HttpRequest&) {
        HttpResponse a;
        a.body = "ok";
        return a;
      });
    });
  }

  void TearDown() override {
    if (server) server->close();
    if (thread.joinable()) thread.join();
  }

  // The accepted handles once there are count of them, or those there are
  // after a generous wait.
  std::vector<std::uintptr_t> acceptedOnce(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return accepted.size() >= count; });
    return accepted;
  }

  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::uintptr_t> accepted;
};

TEST_F(ListenerSockets, TheListenerIsExclusiveAndNotInheritable) {
  std::uintptr_t listener = server->listenerHandle();
  EXPECT_EQ(inheritable(listener), std::optional<bool>(false));
  EXPECT_EQ(exclusiveAddressUse(listener), std::optional<BOOL>(TRUE));
  // Still so while connections come in.
  test::HttpClient client(server->localAddress());
  auto answer = client.get("/");
  ASSERT_TRUE(answer.ok()) << answer.text();
  EXPECT_EQ(answer.value().body, "ok");
  EXPECT_EQ(inheritable(listener), std::optional<bool>(false));
  EXPECT_EQ(exclusiveAddressUse(listener), std::optional<BOOL>(TRUE));
}

TEST_F(ListenerSockets, EveryAcceptedConnectionIsNotInheritable) {
  // Two that never send and one that is answered, all open while checked.
  test::RawConnection first(server->localAddress());
  test::RawConnection second(server->localAddress());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(second.connected());
  test::HttpClient client(server->localAddress());
  auto answer = client.get("/");
  ASSERT_TRUE(answer.ok()) << answer.text();
  EXPECT_EQ(answer.value().body, "ok");

  std::vector<std::uintptr_t> handles = acceptedOnce(3);
  ASSERT_EQ(handles.size(), 3u);
  for (std::uintptr_t h : handles) {
    EXPECT_NE(h, server->listenerHandle());
    EXPECT_EQ(inheritable(h), std::optional<bool>(false)) << h;
  }
}

// The socket that will carry the next connection exists before a client
// comes; it must not be inheritable either, since the browser is started
// while the server waits for it.
TEST_F(ListenerSockets, WhileWaitingForAClientNoSocketIsInheritable) {
  {
    test::HttpClient client(server->localAddress());
    auto answer = client.get("/");
    ASSERT_TRUE(answer.ok()) << answer.text();
  }
  // Answered, so the server waits for the next connection; the client's
  // own socket is gone.
  std::vector<std::uintptr_t> sockets = socketsOfThisProcess();
  EXPECT_NE(std::find(sockets.begin(), sockets.end(), server->listenerHandle()), sockets.end());
  EXPECT_GE(sockets.size(), 2u);  // the listener and the one waiting for a client
  for (std::uintptr_t h : sockets) EXPECT_EQ(inheritable(h), std::optional<bool>(false)) << h;
}

}  // namespace
}  // namespace fm
