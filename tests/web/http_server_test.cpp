// The server's limits, with short times so that each shows quickly.
#include "web/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace fm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::HttpClient;
using test::RawConnection;

class HttpServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    auto opened = HttpServer::listenLoopback(limits);
    ASSERT_TRUE(opened.ok()) << opened.text();
    server = std::move(opened.value());
    thread = std::thread([this] {
      served = server->serve([this](const HttpRequest& r) {
        HttpResponse a;
        if (r.path == "/big") {
          a.body.assign(bigSize, 'b');
        } else if (r.path == "/after") {
          a.body = "after";
          a.afterWrite = [this] { ++afterWrites; };
        } else {
          a.body = "path=" + r.path + " host=" + r.host;
        }
        return a;
      });
      serveReturned = true;
    });
  }

  void TearDown() override {
    if (server) server->close();
    if (thread.joinable()) thread.join();
  }

  std::string request(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
  }

  std::unique_ptr<HttpServer> server;
  std::thread thread;
  Status served;
  std::atomic<bool> serveReturned{false};
  std::atomic<int> afterWrites{0};
  size_t bigSize = 64u << 20;
};

TEST_F(HttpServerTest, TheHeaderTimerIsSetAgainForEveryRequest) {
  ServerLimits limits;
  limits.headerRead = milliseconds(400);
  limits.idleKeepAlive = seconds(5);
  start(limits);
  RawConnection c(server->localAddress());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.send(request("/n" + std::to_string(i)))) << i;
    std::string a = c.receiveSome(4096, seconds(5));
    EXPECT_NE(a.find("path=/n" + std::to_string(i)), std::string::npos) << i << ": " << a;
    std::this_thread::sleep_for(milliseconds(250));  // more than the header limit in all
  }
}

TEST_F(HttpServerTest, AnIdleKeptAliveConnectionIsClosed) {
  ServerLimits limits;
  limits.idleKeepAlive = milliseconds(300);
  start(limits);
  RawConnection c(server->localAddress());
  ASSERT_TRUE(c.send(request("/x")));
  EXPECT_NE(c.receiveSome(4096, seconds(5)).find("path=/x"), std::string::npos);
  bool closed = false;
  c.receive(seconds(5), &closed);
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, AtTheConnectionLimitTheLongestWaitingGivesWay) {
  ServerLimits limits;
  limits.connections = 4;
  start(limits);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<RawConnection>(server->localAddress()));
  HttpClient client(server->localAddress(), seconds(5));
  for (int i = 0; i < 5; ++i) {
    auto a = client.get("/ok");
    ASSERT_TRUE(a.ok()) << a.text();
    EXPECT_EQ(a.value().body, "path=/ok host=" + server->localAddress());
  }
  // The oldest idle ones were closed to make room.
  bool closed = false;
  idle.front()->receive(seconds(2), &closed);
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, AClientThatStopsReadingIsCutAfterTheStall) {
  ServerLimits limits;
  limits.writeStall = milliseconds(300);
  start(limits);
  RawConnection c(server->localAddress());
  ASSERT_TRUE(c.send(request("/big")));
  std::this_thread::sleep_for(seconds(2));
  HttpClient other(server->localAddress(), seconds(5));
  EXPECT_TRUE(other.get("/still").ok());
  bool closed = false;
  std::string got = c.receive(seconds(20), &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), bigSize);
}

TEST_F(HttpServerTest, AnswersCarryLengthTypeAndDate) {
  start({});
  HttpClient client(server->localAddress());
  auto a = client.get("/x");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.value().header("Content-Length"), std::to_string(a.value().body.size()));
  EXPECT_EQ(a.value().header("Date").size(), 29u);  // e.g. Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_TRUE(a.value().keepAlive);

  test::HttpCall absolute;
  absolute.target = "http://elsewhere:1/y?q";
  auto b = client.send(absolute);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().body, "path=/y host=elsewhere:1");  // the target's host is the one checked
}

TEST_F(HttpServerTest, AfterWriteRunsOnceTheAnswerIsOut) {
  start({});
  HttpClient client(server->localAddress());
  auto a = client.get("/after");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().body, "after");
  for (int i = 0; i < 100 && afterWrites == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(afterWrites, 1);
}

TEST_F(HttpServerTest, CloseEndsServingQuietlyAndAgainIsHarmless) {
  start({});
  RawConnection c(server->localAddress());
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\n"));
  server->close();
  thread.join();
  EXPECT_TRUE(serveReturned);
  EXPECT_TRUE(served.ok()) << served.text();
  server->close();
  bool closed = false;
  c.receive(seconds(2), &closed);
  EXPECT_TRUE(closed);
}

TEST(HttpServerClose, BeforeServingMakesServeReturnAtOnce) {
  auto opened = HttpServer::listenLoopback();
  ASSERT_TRUE(opened.ok());
  opened.value()->close();
  EXPECT_TRUE(opened.value()->serve([](const HttpRequest&) { return HttpResponse{}; }).ok());
}

}  // namespace
}  // namespace fm
