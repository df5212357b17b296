#include "platform/logic/dashboard_address.h"

#include <gtest/gtest.h>

#include <string>

namespace fm {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUrl = "http://127.0.0.1:51234/" + kToken + "/";

TEST(DashboardAddress, WhatIsWrittenReadsBack) {
  EXPECT_EQ(dashboardAddressText(kUrl), kUrl + "\n");
  EXPECT_EQ(parseDashboardAddress(dashboardAddressText(kUrl)), kUrl);
  EXPECT_EQ(parseDashboardAddress("http://127.0.0.1:1/a/\n"), "http://127.0.0.1:1/a/");
  EXPECT_EQ(parseDashboardAddress("http://127.0.0.1:65535/f/\n"), "http://127.0.0.1:65535/f/");
}

// A second start opens what passes in the browser: only the program's own
// kind of address may.
TEST(DashboardAddress, AnythingElseIsRefused) {
  const char* cases[] = {
      "",
      "\n",
      "http://127.0.0.1:51234/abc/",      // no line feed: cut short
      "http://127.0.0.1:51234/abc/\n\n",  // more than one line
      "http://127.0.0.1:51234/abc/\nextra\n",
      "https://127.0.0.1:51234/abc/\n",
      "http://127.0.0.2:51234/abc/\n",  // not this machine's loopback address
      "http://localhost:51234/abc/\n",
      "http://127.0.0.1.evil.example:80/abc/\n",
      "http://127.0.0.1@evil.example/abc/\n",
      "http://127.0.0.1/abc/\n",  // no port
      "http://127.0.0.1:/abc/\n",
      "http://127.0.0.1:0/abc/\n",
      "http://127.0.0.1:051234/abc/\n",
      "http://127.0.0.1:65536/abc/\n",
      "http://127.0.0.1:99999/abc/\n",
      "http://127.0.0.1:123456/abc/\n",
      "http://127.0.0.1:-1/abc/\n",
      "http://127.0.0.1:80//\n",  // no token
      "http://127.0.0.1:80/\n",
      "http://127.0.0.1:80/abc\n",   // no closing slash
      "http://127.0.0.1:80/ABC/\n",  // the token is lower-case hex
      "http://127.0.0.1:80/abg/\n",
      "http://127.0.0.1:80/ab/c/\n",
      "http://127.0.0.1:80/ab%2f/\n",
      "http://127.0.0.1:80/ab/?x=1\n",
      "http://127.0.0.1:80/ab/#x\n",
      "http://127.0.0.1:80/../\n",
      " http://127.0.0.1:80/ab/\n",
      "http://127.0.0.1:80/ab/ \n",
      "http://127.0.0.1:80/ab/\r\n",
      "file:///etc/passwd\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseDashboardAddress(text), std::nullopt);
  }
  EXPECT_EQ(parseDashboardAddress(std::string("http://127.0.0.1:80/a\0b/\n", 24)), std::nullopt);
  // A token far longer than any the web service makes.
  EXPECT_EQ(parseDashboardAddress("http://127.0.0.1:80/" + std::string(257, 'a') + "/\n"),
            std::nullopt);
  EXPECT_NE(parseDashboardAddress("http://127.0.0.1:80/" + std::string(256, 'a') + "/\n"),
            std::nullopt);
}

}  // namespace
}  // namespace fm
