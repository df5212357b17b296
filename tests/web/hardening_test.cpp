// Clients that misbehave cost their own connection and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/day_file.h"
#include "web_test_fixture.h"

namespace fm::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class HardeningTest : public WebServiceTest {
 protected:
  std::string request(const std::string& sub, const std::string& extra = "") {
    return "GET " + base() + sub + " HTTP/1.1\r\nHost: " + address() + "\r\n" + extra + "\r\n";
  }

  // The service still answers a well-behaved client.
  void expectServing() {
    HttpClient fresh(address(), seconds(10));
    auto a = fresh.get(base() + "api/days");
    ASSERT_TRUE(a.ok()) << a.text();
    EXPECT_EQ(a.value().status, 200);
    EXPECT_EQ(a.value().body, "[\"2025-01-04\"]\n");
  }

  void fillLarge(int processes, int peers) {
    monitor->locked([&](Monitor::Fields& f) {
      for (int i = 0; i < processes; ++i) {
        Process p;
        p.Key = "key-" + std::to_string(i);
        p.Name = "process-" + std::to_string(i);
        p.Path = "/opt/p/" + std::to_string(i);
        p.Up = uint64_t(1000 + i);
        for (int j = 0; j < peers; ++j)
          p.Peers["10.1." + std::to_string(i) + "." + std::to_string(j)] = {1, 2};
        f.processes[p.Key] = p;
      }
    });
  }
};

TEST_F(HardeningTest, AnOversizedHeaderIsRefusedAndALargeOneStillPasses) {
  RawConnection big(address());
  ASSERT_TRUE(big.send(request("api/days", "X-Big: " + std::string(20000, 'a') + "\r\n")));
  bool closed = false;
  std::string answer = big.receive(seconds(5), &closed);
  EXPECT_TRUE(closed);
  if (!answer.empty()) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 80);
  }

  RawConnection large(address());
  ASSERT_TRUE(large.send(request("api/days", "X-Large: " + std::string(15000, 'a') + "\r\n")));
  answer = large.receiveSome(4096, seconds(5));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 80);
  expectServing();
}

// The start of a TLS handshake, as a browser sends to an https:// address.
std::string tlsHello() {
  static const char bytes[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 binary\r\n\r\n";
  return std::string(bytes, sizeof bytes - 1);
}

TEST_F(HardeningTest, GarbageIsAnsweredBadRequestOrClosed) {
  const std::string garbage[] = {
      tlsHello(),
      "HELLO\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET " + base() + "api/days HTTP/1.1\r\nHost: " + address() + "\r\nHost: " + address() +
          "\r\n\r\n",
      "GET " + base() + "%zz HTTP/1.1\r\nHost: " + address() + "\r\n\r\n",
  };
  for (const std::string& bytes : garbage) {
    RawConnection c(address());
    ASSERT_TRUE(c.send(bytes));
    bool closed = false;
    std::string answer = c.receive(seconds(5), &closed);
    EXPECT_TRUE(closed) << bytes;
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << bytes;
    }
  }
  expectServing();
}

TEST_F(HardeningTest, ABodyOverTheLimitDoesNotStop) {
  RawConnection c(address());
  std::string body(100000, 'x');
  c.send("POST " + base() + "stop HTTP/1.1\r\nHost: " + address() +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  bool closed = false;
  std::string answer = c.receive(seconds(5), &closed);
  EXPECT_TRUE(closed);
  if (!answer.empty()) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 80);
  }
  EXPECT_TRUE(noStopArrives());

  // A small body is no reason to refuse.
  HttpCall stop;
  stop.method = "POST";
  stop.target = base() + "stop";
  stop.body = "confirm=1";
  EXPECT_EQ(call(stop).body, "ok");
  EXPECT_TRUE(stopArrives());
}

TEST_F(HardeningTest, SlowAndStalledClientsAreCutWhileOthersAreAnswered) {
  RawConnection slow(address());
  RawConnection stalled(address());
  ASSERT_TRUE(stalled.send("GET " + base() + "api/state HTTP/1.1\r\nHost: "));
  const std::string bytes = request("api/days");
  bool slowClosed = false;
  int sent = 0;
  // One byte a second; the header limit is far shorter than the request.
  for (; sent < 12 && !slowClosed; ++sent) {
    if (!slow.send(bytes.substr(size_t(sent), 1))) break;
    expectServing();
    slow.receive(milliseconds(1000), &slowClosed);
  }
  EXPECT_TRUE(slowClosed || !slow.connected()) << "after " << sent << " bytes";
  EXPECT_LT(sent, 12);
  bool stalledClosed = false;
  stalled.receive(seconds(2), &stalledClosed);
  EXPECT_TRUE(stalledClosed);
  expectServing();
}

TEST_F(HardeningTest, AHundredConnectionsAtOnceLeaveRoomForAnotherClient) {
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(address()));
    ASSERT_TRUE(crowd.back()->connected()) << i;
    if (i % 2 == 1) crowd.back()->send("GET " + base() + "api/state HTTP/1.1\r\nHo");
  }
  for (int i = 0; i < 10; ++i) expectServing();
  // No connection of the crowd is left hanging: once its request is whole
  // it is answered, unless the service has closed it to make room.
  for (size_t i = 0; i < crowd.size(); ++i) {
    RawConnection& c = *crowd[i];
    std::string rest = i % 2 == 1 ? "st: " + address() + "\r\n\r\n" : request("api/days");
    c.send(rest);
    bool closed = false;
    std::string a = c.receiveSome(64, seconds(5));
    if (a.empty()) c.receive(seconds(5), &closed);
    EXPECT_TRUE(a.rfind("HTTP/1.1 200 OK", 0) == 0 || closed || !c.connected()) << i << ": " << a;
  }
  expectServing();
}

// The page's patience. Under Wine every socket call of every thread goes
// through the one wineserver: with the crowd, the page's answers took
// 30-480 ms there from one run to the next, and longer on a slow stretch of
// the host. There an answer counts while it comes well before the
// dashboard's next poll, two seconds on; the spacing this guards against
// is caught by the native build, which runs the same server.
#ifdef _WIN32
constexpr milliseconds kPagePatience{1500};
#else
constexpr milliseconds kPagePatience{500};
#endif

// More local clients than the service keeps connections, none with the
// token, each asking for "/" in a loop on its kept-alive connection (every
// answer a 404). The page, open before they came, has every request answered
// without waiting for theirs (were answers spaced across all connections,
// each would wait for some 60 others' turns, over a second: past the native
// page's patience); and a page opened meanwhile gets in.
TEST_F(HardeningTest, ClientsLoopingWithoutTheTokenCannotLockThePageOut) {
  const std::string expected = encodeState(monitor->snapshot()).value() + "\n";
  HttpClient page(address(), kPagePatience);
  ASSERT_TRUE(page.get(base() + "api/state").ok());

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.emplace_back([&] {
      HttpClient c(address(), seconds(10));
      while (!stop) {
        auto a = c.get("/");
        if (a.ok() && a.value().status == 404) ++refused;
      }
    });
  }
  while (refused < 200) std::this_thread::sleep_for(milliseconds(5));
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    auto a = page.get(base() + "api/state");
    if (a.ok() && a.value().status == 200 && a.value().body == expected) ++answered;
    std::this_thread::sleep_for(milliseconds(50));  // the page's own spacing is 20 ms
  }
  // A new connection waits its turn among the crowd's, which keep coming
  // back as they give way.
  HttpClient late(address(), seconds(20));
  auto lateAnswer = late.get(base() + "api/state");
  stop = true;
  for (auto& t : crowd) t.join();
  EXPECT_EQ(answered, 40);
  ASSERT_TRUE(lateAnswer.ok()) << lateAnswer.text();
  EXPECT_EQ(lateAnswer.value().status, 200);
}

TEST_F(HardeningTest, ClientsThatLeaveMidAnswerCostNothingElse) {
  fillLarge(200, 100);
  const std::string expected = encodeState(monitor->snapshot()).value() + "\n";
  for (int i = 0; i < 20; ++i) {
    RawConnection c(address());
    ASSERT_TRUE(c.send(request(i % 2 ? "export.csv" : "api/state")));
    EXPECT_FALSE(c.receiveSome(100, seconds(10)).empty());
    c.close();
  }
  auto a = client->get(base() + "api/state");
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.value().body, expected);
}

TEST_F(HardeningTest, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection c(address());
  ASSERT_TRUE(
      c.send(request("api/days") + request("nope") + request("api/days", "Connection: close\r\n")));
  bool closed = false;
  std::string all = c.receive(seconds(5), &closed);
  EXPECT_TRUE(closed);
  size_t first = all.find("HTTP/1.1 200 OK");
  size_t second = all.find("HTTP/1.1 404 Not Found");
  size_t third = all.rfind("HTTP/1.1 200 OK");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(third, std::string::npos);
}

}  // namespace
}  // namespace fm::test
