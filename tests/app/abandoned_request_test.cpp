// The program ends after its final save even while a request is stuck
// reading a stored day that never finishes (a FIFO with a silent writer).
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "app/program.h"
#include "fakes/fake_platform.h"
#include "support/blocking_file.h"
#include "support/http_client.h"
#include "support/temp_folder.h"

namespace fm::test {
namespace {

using namespace std::chrono_literals;

TEST(AbandonedRequest, TheProgramEndsAfterItsFinalSaveWhileARequestIsStuck) {
#ifdef _WIN32
  GTEST_SKIP() << "a file that blocks its reader is made with a FIFO";
#else
  TempFolder folder;
  FakePlatform platform;
  SystemClock clock;
  platform.folder = folder.at("history");
  BlockingFile stuckDay(folder.at("history/2020-01-01.json"));
  ASSERT_TRUE(stuckDay.made());
  auto exit = std::async(std::launch::async, [&] { return runProgram(platform, clock); });

  std::smatch m;
  std::string line = platform.waitForOutputLine();
  static const std::regex form("^云帆灯塔： http://(127\\.0\\.0\\.1:[0-9]+)(/[0-9a-f]{48}/)$");
  ASSERT_TRUE(std::regex_match(line, m, form)) << line;
  const std::string address = m[1], base = m[2];

  auto stuck = std::async(std::launch::async, [&] {
    HttpClient client(address, 60s);
    return client.get(base + "api/history?day=2020-01-01");
  });
  ASSERT_TRUE(stuckDay.readerInside());
  HttpClient page(address);
  auto state = page.get(base + "api/state");
  ASSERT_TRUE(state.ok()) << state.text();

  platform.interrupt();
  ASSERT_EQ(exit.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(exit.get(), 0);
  EXPECT_TRUE(folder.exists("history/" + dayText(clock.local(clock.now().wall)) + ".json"));
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stuck.get().ok());  // closed without an answer
  EXPECT_TRUE(platform.messages().empty());
  stuckDay.release();  // the abandoned read ends; its answer goes nowhere
#endif
}

}  // namespace
}  // namespace fm::test
