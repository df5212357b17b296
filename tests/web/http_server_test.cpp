// The server's limits, with short times so that each shows quickly.
#include "web/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace fm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::HttpClient;
using test::RawConnection;

// Where the slow handlers of a test wait: each takes one permit to go on.
class Gate {
 public:
  // A handler is counted as started before it waits, so a test can know it is inside while no
  // permit exists. The wait gives up the mutex, which lets further handlers enter and raise
  // inside_; most_ thus keeps the largest number that were inside together, waiting ones included.
  void pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++started_;
    ++inside_;
    most_ = std::max(most_, inside_);
    // One condition variable serves both the handlers waiting for a permit and the test waiting on
    // a count. Waking a single waiter could pick one whose condition still fails, so all are woken
    // and each checks its own.
    cv_.notify_all();
    cv_.wait(lock, [this] { return permits_ > 0; });
    --permits_;
    --inside_;
    ++returned_;
    cv_.notify_all();
  }
  // Permits add up and stay until taken, so a release before any handler arrives lets a later one
  // straight through.
  void release(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  // Waits until at least n handlers have started (or returned); false after 10 s.
  bool started(int n) { return waitFor([&] { return started_ >= n; }); }
  // Counts handlers that have left the gate; their answer is built after that, so a true result
  // doesn't mean the answer exists yet.
  bool returned(int n) { return waitFor([&] { return returned_ >= n; }); }
  int startedCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  int most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }

 private:
  // The condition runs with mu_ held and so reads the counters directly. It must not call
  // startedCount() or most(), which lock the same non-recursive mutex. A condition that already
  // holds returns true without waiting.
  template <class F>
  bool waitFor(F done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, seconds(10), done);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // All are guarded by mu_. started_ and returned_ only grow, permits_ is used up, and inside_
  // equals started_ minus returned_ whenever the mutex is free.
  int permits_ = 0, started_ = 0, inside_ = 0, most_ = 0, returned_ = 0;
};

// Runs a real server on a thread of its own while the test talks to it over sockets. A test calls
// start() first, since server is null until then, and picks the handler's behaviour by the path it
// requests.
class HttpServerTest : public ::testing::Test {
 protected:
  // Paths beginning "/slow" are slow requests and wait at the gate;
  // "/trusted" answers as a request that carried the token does.
  void start(ServerLimits limits) {
    auto opened = HttpServer::listenLoopback(limits);
    ASSERT_TRUE(opened.ok()) << opened.text();
    server = std::move(opened.value());
    thread = std::thread([this] {
      servingThread = std::this_thread::get_id();
      // The second callback tells serve() which requests are slow. It tests the same "/slow"
      // prefix as the handler, so the requests that block at the gate are exactly those declared
      // slow; keep the two in step.
      served = server->serve(
          [this](const HttpRequest& r) {
            HttpResponse a;
            if (r.path == "/big") {
              a.body.assign(bigSize, 'b');
            } else if (r.path == "/after") {
              a.body = "after";
              a.afterWrite = [this] { ++afterWrites; };
            } else if (r.path.rfind("/slow", 0) == 0) {
              // Counted before the gate, so a slow handler on the wrong thread is recorded even
              // though it would then block there.
              if (std::this_thread::get_id() == servingThread) ++slowOnServingThread;
              gate.pass();
              a.body = "slow=" + r.path;
            } else {
              a.trusted = r.path == "/trusted";
              // Echoes what the server parsed. The space after the path lets a test search for
              // "path=/a " without matching a longer path that begins the same.
              a.body = "path=" + r.path + " host=" + r.host;
            }
            return a;
          },
          [](const HttpRequest& r) { return r.path.rfind("/slow", 0) == 0; });
      // Set after served has been assigned. served itself is a plain object written by this
      // thread, so tests read it after joining.
      serveReturned = true;
    });
    // The serving thread's id is known before any request is handled.
    while (servingThread == std::thread::id()) std::this_thread::yield();
  }

  // close() makes serve() return, without which the join would not end. A test may already have
  // closed the server and joined the thread: joinable() skips the second join, and closing twice
  // is allowed.
  void TearDown() override {
    if (server) server->close();
    if (thread.joinable()) thread.join();
    // Abandoned handlers still wait at the gate, which goes with the test.
    gate.release(1000);
    gate.returned(gate.startedCount());
  }

  // extra holds whole header lines, each with its own "\r\n"; the last "\r\n" is the empty line
  // that ends the header.
  std::string request(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
  }

  // Answers arriving on c until it has count of them (each begins "HTTP/1.1").
  static std::string answers(RawConnection& c, size_t count, milliseconds limit = seconds(10)) {
    // Returns whatever has come when the count is reached, the deadline passes or the connection
    // is gone, so callers must check the text. A piece may also bring more answers than asked for;
    // those are in this result and a later call won't see them.
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Counts over all the text so far rather than piece by piece, so a status line split between
    // two reads, such as "HTTP/1" and ".1 200", is still found.
    auto found = [&] {
      size_t n = 0;
      for (size_t at = all.find("HTTP/1.1 "); at != std::string::npos;
           at = all.find("HTTP/1.1 ", at + 1)) {
        ++n;
      }
      return n;
    };
    while (found() < count && std::chrono::steady_clock::now() < deadline) {
      std::string piece = c.receiveSome(4096, milliseconds(200));
      // An empty piece by itself may just mean that nothing came within 200 ms, as while an answer
      // waits its turn; it ends the loop only if the connection is gone too.
      if (piece.empty() && !c.connected()) break;
      all += piece;
    }
    return all;
  }

  // Declared first and therefore destroyed last of these members, after the server and the thread
  // object.
  Gate gate;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  // Starts as the id of no thread, the value start() spins on until the serving thread has stored
  // its own.
  std::atomic<std::thread::id> servingThread{};
  std::atomic<int> slowOnServingThread{0};
  Status served;
  std::atomic<bool> serveReturned{false};
  std::atomic<int> afterWrites{0};
  // 64 MiB, far more than socket buffers usually take, so the server can't finish writing "/big"
  // to a client that doesn't read.
  size_t bigSize = 64u << 20;
};

TEST_F(HttpServerTest, TheHeaderTimerIsSetAgainForEveryRequest) {
  ServerLimits limits;
  // Request 2 goes out at least 500 ms after the first, past the 400 ms limit, so a timer running
  // from the connection's start would cut it. The idle limit is kept long so that the 250 ms
  // pauses can't be what closes the connection.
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
  // Ten silent connections compete for four places, so room for the client has to come from
  // closing some of them.
  for (int i = 0; i < 10; ++i)
    idle.push_back(std::make_unique<RawConnection>(server->localAddress()));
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
  // Bytes already buffered still arrive after the cut, so some data is expected. A complete answer
  // would be longer than bigSize, as its header counts too.
  EXPECT_LT(got.size(), bigSize);
}

TEST_F(HttpServerTest, AnswersBeginAtLeastTheSpacingApart) {
  ServerLimits limits;
  limits.answerSpacing = milliseconds(200);
  start(limits);
  RawConnection c(server->localAddress());
  // Four requests at once: their answers come one turn after another.
  ASSERT_TRUE(c.send(request("/1") + request("/2") + request("/3") + request("/4")));
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::string all;
  auto begin = std::chrono::steady_clock::now();
  while (arrivals.size() < 4 && std::chrono::steady_clock::now() - begin < seconds(10)) {
    std::string piece = c.receiveSome(4096, seconds(5));
    if (piece.empty()) break;
    all += piece;
    // Recounted over the whole text, since a piece may hold part of an answer or several. Each
    // newly counted answer gets the present time, so answers that arrive together get almost equal
    // times and the spacing check below fails.
    size_t answers = 0;
    for (size_t at = all.find("HTTP/1.1 200"); at != std::string::npos;
         at = all.find("HTTP/1.1 200", at + 1))
      ++answers;
    while (arrivals.size() < answers) arrivals.push_back(std::chrono::steady_clock::now());
  }
  // Four answers have three gaps: 3 x 200 ms is 600 ms from first to last, of which 570 ms is
  // demanded.
  ASSERT_EQ(arrivals.size(), 4u) << all;
  // A little under the spacing, for the clocks' granularity.
  EXPECT_GE(arrivals[3] - arrivals[0], milliseconds(3 * 190));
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

  // A target in absolute form: the handler should see the path without its query.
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
  // The client can have the whole answer before the server gets to afterWrite, so this allows it
  // up to about a second.
  for (int i = 0; i < 100 && afterWrites == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(afterWrites, 1);
}

TEST_F(HttpServerTest, CloseEndsServingQuietlyAndAgainIsHarmless) {
  start({});
  RawConnection c(server->localAddress());
  // The header is left unfinished, so the server is closed while a request is still being read.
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

TEST_F(HttpServerTest, ASlowRequestRunsOnAWorkerWhileOtherConnectionsAreAnswered) {
  start({});
  RawConnection slow(server->localAddress());
  ASSERT_TRUE(slow.send(request("/slow/1")));
  // Makes sure the handler is inside before the others ask. It has no permit yet, so were it
  // holding up the serving thread, "/quick" would run into the client's 5 s limit.
  ASSERT_TRUE(gate.started(1));
  HttpClient other(server->localAddress(), seconds(5));
  for (int i = 0; i < 3; ++i) {
    auto a = other.get("/quick");
    ASSERT_TRUE(a.ok()) << a.text();
    EXPECT_EQ(a.value().body, "path=/quick host=" + server->localAddress());
  }
  gate.release(1);
  EXPECT_NE(answers(slow, 1).find("slow=/slow/1"), std::string::npos);
  EXPECT_EQ(slowOnServingThread, 0);
}

TEST_F(HttpServerTest, AtMostTheWorkerCountRunAtOnceAndTheRestWait) {
  ServerLimits limits;
  limits.workers = 2;
  start(limits);
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server->localAddress()));
    ASSERT_TRUE(clients.back()->send(request("/slow/" + std::to_string(i))));
  }
  ASSERT_TRUE(gate.started(2));
  std::this_thread::sleep_for(milliseconds(300));  // room for a third, were there one
  EXPECT_EQ(gate.startedCount(), 2);
  // One permit frees one of the two handlers, whichever wakes first, and its worker can take the
  // third request. The two permits after that let the remaining two out.
  gate.release(1);
  ASSERT_TRUE(gate.started(3));
  gate.release(2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(answers(*clients[size_t(i)], 1).find("slow=/slow/" + std::to_string(i)),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(gate.most(), 2);
}

TEST_F(HttpServerTest, PipelinedAnswersKeepTheirOrderAroundASlowOne) {
  start({});
  // The permit is given beforehand, so the slow handler passes without a wait and only the order
  // of the answers is tested.
  gate.release(1);
  RawConnection c(server->localAddress());
  ASSERT_TRUE(c.send(request("/a") + request("/slow/b") + request("/c")));
  std::string all = answers(c, 3);
  size_t a = all.find("path=/a "), b = all.find("slow=/slow/b"), last = all.find("path=/c ");
  ASSERT_NE(a, std::string::npos) << all;
  ASSERT_NE(b, std::string::npos) << all;
  ASSERT_NE(last, std::string::npos) << all;
  EXPECT_LT(a, b);
  EXPECT_LT(b, last);
}

TEST_F(HttpServerTest, CloseAbandonsRunningSlowRequestsAndDropsQueuedOnes) {
  ServerLimits limits;
  limits.workers = 1;
  start(limits);
  RawConnection running(server->localAddress());
  RawConnection queued(server->localAddress());
  ASSERT_TRUE(running.send(request("/slow/running")));
  ASSERT_TRUE(gate.started(1));
  ASSERT_TRUE(queued.send(request("/slow/queued")));
  std::this_thread::sleep_for(milliseconds(100));  // queued behind the first

  // Serving ends although a handler is still inside.
  auto served = std::async(std::launch::async, [this] {
    server->close();
    thread.join();
  });
  ASSERT_EQ(served.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(serveReturned);
  EXPECT_TRUE(this->served.ok()) << this->served.text();
  for (RawConnection* c : {&running, &queued}) {
    bool closed = false;
    EXPECT_EQ(c->receive(seconds(5), &closed), "");
    EXPECT_TRUE(closed);
  }

  // The abandoned handler ends when it may; its answer goes nowhere and
  // the queued request never runs.
  gate.release(10);
  ASSERT_TRUE(gate.returned(1));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(gate.startedCount(), 1);
}

TEST_F(HttpServerTest, AnswersAreSpacedPerConnectionNotAcrossConnections) {
  ServerLimits limits;
  // Longer than the other client's 2 s limit, so if the spacing held across connections, "/o"
  // would time out behind "/e2".
  limits.answerSpacing = seconds(3);
  start(limits);
  RawConnection eager(server->localAddress());
  ASSERT_TRUE(eager.send(request("/e1") + request("/e2")));
  ASSERT_NE(answers(eager, 1).find("path=/e1 "), std::string::npos);
  // The eager connection's second answer waits for its turn; another
  // connection does not wait behind it.
  HttpClient other(server->localAddress(), seconds(2));
  auto a = other.get("/o");
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.value().body, "path=/o host=" + server->localAddress());
  EXPECT_NE(answers(eager, 1).find("path=/e2 "), std::string::npos);
}

TEST_F(HttpServerTest, AConnectionWaitingForItsTurnGivesWayToANewOne) {
  ServerLimits limits;
  limits.connections = 4;
  // Far longer than the test takes, so each connection's "/second" is still waiting for its turn
  // when the newcomer arrives and all four places are taken.
  limits.answerSpacing = seconds(30);
  start(limits);
  std::vector<std::unique_ptr<RawConnection>> eager;
  for (int i = 0; i < 4; ++i) {
    eager.push_back(std::make_unique<RawConnection>(server->localAddress()));
    ASSERT_TRUE(eager.back()->send(request("/first") + request("/second")));
    ASSERT_NE(answers(*eager.back(), 1).find("path=/first "), std::string::npos) << i;
  }
  HttpClient late(server->localAddress(), seconds(5));
  auto a = late.get("/late");
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.value().body, "path=/late host=" + server->localAddress());
  bool closed = false;
  eager.front()->receive(seconds(2), &closed);
  EXPECT_TRUE(closed);  // the longest waiting
}

TEST_F(HttpServerTest, ConnectionsThatNeverCarriedTheTokenGiveWayFirst) {
  ServerLimits limits;
  limits.connections = 3;
  start(limits);
  HttpClient page(server->localAddress(), seconds(5));
  ASSERT_TRUE(page.get("/trusted").ok());
  // Both others waited less long than the page, and still go first.
  std::this_thread::sleep_for(milliseconds(50));
  RawConnection first(server->localAddress());
  ASSERT_TRUE(first.send(request("/x")));
  ASSERT_FALSE(answers(first, 1).empty());
  RawConnection second(server->localAddress());
  ASSERT_TRUE(second.send(request("/y")));
  ASSERT_FALSE(answers(second, 1).empty());

  // The page, first and second fill the three places. Were the first newcomer to leave, its place
  // would be free for the next one and second would have no need to give way.
  std::vector<std::unique_ptr<HttpClient>> newcomers;  // open till the end
  for (RawConnection* gone : {&first, &second}) {
    newcomers.push_back(std::make_unique<HttpClient>(server->localAddress(), seconds(5)));
    ASSERT_TRUE(newcomers.back()->get("/n").ok());
    bool closed = false;
    gone->receive(seconds(2), &closed);
    EXPECT_TRUE(closed);
  }
  // The page's connection is the same one still: the client reconnects
  // only when it sees the close.
  auto again = page.get("/trusted");
  ASSERT_TRUE(again.ok()) << again.text();
}

TEST_F(HttpServerTest, ASharedTurnGoesToTheConnectionAnsweredLeastRecently) {
  ServerLimits limits;
  // With no spacing per connection, the shared trusted turns alone set the pace.
  limits.answerSpacing = milliseconds(0);
  limits.trustedSpacing = milliseconds(100);
  start(limits);
  // Eight trusted clients that ask without pause; each gets a turn in
  // about eight.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 8; ++i) {
    pollers.emplace_back([&] {
      HttpClient c(server->localAddress(), seconds(10));
      while (!stop) {
        if (!c.get("/trusted").ok()) continue;
        std::lock_guard<std::mutex> lock(mu);
        arrivals.push_back(std::chrono::steady_clock::now());
      }
    });
  }
  HttpClient page(server->localAddress(), seconds(10));
  ASSERT_TRUE(page.get("/trusted").ok());
  // Nine connections at one turn per 100 ms need about 900 ms for a round, so 1500 ms leaves the
  // page as the one answered longest ago.
  std::this_thread::sleep_for(milliseconds(1500));  // every poller answered since
  auto asked = std::chrono::steady_clock::now();
  auto a = page.get("/trusted");
  auto answered = std::chrono::steady_clock::now();
  stop = true;
  for (auto& t : pollers) t.join();
  ASSERT_TRUE(a.ok()) << a.text();
  size_t between = 0;
  // Read without the mutex, as the pollers have been joined. Each comparison adds 0 or 1.
  for (auto t : arrivals) between += t > asked && t < answered;
  // At most the turn under way, where in arrival order it would be about
  // seven.
  EXPECT_LE(between, 1u);
}

TEST_F(HttpServerTest, ConnectionsNeverTrustedTakeNoSharedTurn) {
  ServerLimits limits;
  limits.answerSpacing = milliseconds(0);
  limits.trustedSpacing = seconds(3);
  start(limits);
  RawConnection page(server->localAddress());
  ASSERT_TRUE(page.send(request("/trusted")));
  ASSERT_FALSE(answers(page, 1).empty());
  // Two requests, of which one answer is awaited: the other stays queued for a shared turn while
  // the stranger asks. The stranger's 1 s limit is below the 3 s spacing, so having to take such a
  // turn would fail it.
  ASSERT_TRUE(page.send(request("/trusted") + request("/trusted")));
  ASSERT_FALSE(answers(page, 1).empty());  // one shared turn taken, the next 3 s away
  HttpClient stranger(server->localAddress(), seconds(1));
  for (int i = 0; i < 3; ++i) {
    auto a = stranger.get("/refused");
    ASSERT_TRUE(a.ok()) << i << ": " << a.text();
  }
}

// serve() runs on the test's own thread here, so it has to notice the earlier close by itself;
// nothing could close the server later.
TEST(HttpServerClose, BeforeServingMakesServeReturnAtOnce) {
  auto opened = HttpServer::listenLoopback();
  ASSERT_TRUE(opened.ok());
  opened.value()->close();
  EXPECT_TRUE(opened.value()->serve([](const HttpRequest&) { return HttpResponse{}; }).ok());
}

}  // namespace
}  // namespace fm
