// A running web service over a real Monitor, a temporary data folder and a
// hand-driven clock, reached through a real HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/monitor.h"
#include "core/quit_queue.h"
#include "support/http_client.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "web/request_handler.h"
#include "web/web_service.h"

namespace fm::test {

// What the handler is given, over a real Monitor and data folder, for the
// tests that ask the handler's own questions without a server.
struct HandlerRig {
  TempFolder folder;
  ManualClock clock{2025, 1, 4, 10, 0, 0};
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(folder.at("history"), clock);
  HandlerContext context;

  HandlerRig() {
    context.listenAddress = "127.0.0.1:4321";
    context.basePath = "/0102030405060708090a0b0c0d0e0f101112131415161718/";
    context.monitor = monitor.get();
    context.dataFolder = folder.at("history");
  }
};

// The Content-Security-Policy of every answer under the secret path.
inline const char* const kCsp =
    "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

// The four headers of every answer under the secret path, each once.
inline void expectSecurityHeaders(const HttpAnswer& a, const std::string& what) {
  EXPECT_EQ(a.header("Cache-Control"), "no-store") << what;
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(a.header("Content-Security-Policy"), kCsp) << what;
  EXPECT_EQ(a.count("X-Content-Type-Options"), 1u) << what;
}

// A refusal under the secret path: the error form and the four headers.
inline void expectErrorForm(const HttpAnswer& a, int status, const std::string& text,
                     const std::string& what) {
  EXPECT_EQ(a.status, status) << what;
  EXPECT_EQ(a.body, text + "\n") << what;
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << what;
  expectSecurityHeaders(a, what);
}

// Fills with 1, 2, 3, ...: the token is then known in advance.
inline Status countingRandom(uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = uint8_t(i + 1);
  return Status();
}

class WebServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor = Monitor::newMonitor(dataFolder(), clock);
    auto opened = WebService::open(countingRandom);
    ASSERT_TRUE(opened.ok()) << opened.text();
    web = std::move(opened.value());
    web->start(*monitor, quit, dataFolder());
    client = std::make_unique<HttpClient>(web->listenAddress());
  }

  void TearDown() override {
    client.reset();
    if (web) web->close();
  }

  // Absent until a test writes into it.
  std::string dataFolder() const { return folder.at("history"); }
  std::string base() const { return web->basePath(); }
  std::string address() const { return web->listenAddress(); }

  HttpAnswer get(const std::string& subPath) {
    auto answer = client->get(base() + subPath);
    EXPECT_TRUE(answer.ok()) << answer.text();
    return answer.ok() ? answer.value() : HttpAnswer{};
  }

  HttpAnswer call(HttpCall c) {
    auto answer = client->send(c);
    EXPECT_TRUE(answer.ok()) << answer.text();
    return answer.ok() ? answer.value() : HttpAnswer{};
  }

  // A stop request is queued just after its answer has gone out, so both
  // checks give it a moment.
  bool stopArrives() {
    return quit.takeUntil(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  bool noStopArrives() {
    return !quit.takeUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  }

  TempFolder folder;
  ManualClock clock{2025, 1, 4, 10, 0, 0};
  std::unique_ptr<Monitor> monitor;
  QuitQueue quit;
  std::unique_ptr<WebService> web;
  std::unique_ptr<HttpClient> client;
};

}  // namespace fm::test
