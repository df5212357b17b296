// A stored day whose file never finishes reading: a FIFO with a writer that
// sends nothing, as a hung network drive would behave. The page, the figures
// and the stop are answered all the same, and closing does not wait for it.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/day_file.h"
#include "support/blocking_file.h"
#include "web_test_fixture.h"

namespace fm::test {
namespace {

using namespace std::chrono_literals;

TEST_F(WebServiceTest, AStoredDayThatNeverFinishesReadingHoldsUpNoOtherAnswer) {
#ifdef _WIN32
  GTEST_SKIP() << "a file that blocks its reader is made with a FIFO";
#else
  BlockingFile blocking(folder.at("history/2025-01-02.json"));
  ASSERT_TRUE(blocking.made());
  folder.write("history/2025-01-03.json", encodeState(monitor->snapshot()).value());

  auto stuck = std::async(std::launch::async, [this] {
    HttpClient own(address(), 30s);
    return own.get(base() + "api/history?day=2025-01-02");
  });
  ASSERT_TRUE(blocking.readerInside());

  EXPECT_EQ(get("").status, 200);
  EXPECT_EQ(get("api/state").body, encodeState(monitor->snapshot()).value() + "\n");
  // The other worker still reads the folder and other days.
  EXPECT_EQ(get("api/days").body, "[\"2025-01-02\",\"2025-01-03\",\"2025-01-04\"]\n");
  EXPECT_EQ(get("api/history?day=2025-01-03").status, 200);
  HttpCall stop;
  stop.method = "POST";
  stop.target = base() + "stop";
  EXPECT_EQ(call(stop).body, "ok");
  EXPECT_TRUE(stopArrives());

  // Closing abandons the read: it returns at once and the connection closes.
  auto closed = std::async(std::launch::async, [this] { web->close(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stuck.get().ok());
  // The read ends now; its answer goes nowhere.
  blocking.release();
#endif
}

}  // namespace
}  // namespace fm::test
