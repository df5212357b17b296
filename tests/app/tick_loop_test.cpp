#include "app/tick_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/day_file.h"
#include "support/monitor_fixture.h"
#include "web/web_service.h"

namespace fm::test {
namespace {

using namespace std::chrono_literals;

// Records the order of the shutdown steps.
struct Journal {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu);
    return steps;
  }
};

class RecordingServer final : public WebService {
 public:
  explicit RecordingServer(Journal& j) : journal_(j) {}
  const std::string& listenAddress() const override { return text_; }
  const std::string& basePath() const override { return text_; }
  const std::string& url() const override { return text_; }
  void start(Monitor&, QuitQueue&, const std::string&, WebShared) override {}
  void close() override { journal_.add("close server"); }

 private:
  Journal& journal_;
  std::string text_;
};

struct Loop : MonitorFixture {
  QuitQueue quit;
  Journal journal;
  RecordingServer server{journal};
  std::thread thread;

  void run(StopCapture stop, std::chrono::milliseconds period = 5ms,
           std::function<void()> everyTick = nullptr) {
    thread = std::thread([this, stop = std::move(stop), period, everyTick] {
      runTickLoop(TickLoopParts{*monitor, quit, stop, &server,
                                [this](const std::string& text) { journal.add("message " + text); },
                                period, everyTick});
      journal.add("returned");
    });
  }
  void join() { thread.join(); }
  bool dayFileWritten() { return folder.exists(dayFile("2025-01-04")); }
};

TEST(TickLoop, StopBeforeTheFifteenthTickSavesOnceInOrder) {
  Loop loop;
  loop.run([&] {
    loop.journal.add(loop.dayFileWritten() ? "stop capture after save" : "stop capture");
    return Status();
  }, 200ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(loop.dayFileWritten());
  loop.quit.put();
  loop.quit.put();  // a second request is dropped: the shutdown runs once
  loop.join();
  EXPECT_TRUE(loop.dayFileWritten());
  EXPECT_EQ(loop.journal.all(),
            (std::vector<std::string>{"stop capture", "close server", "returned"}));
}

// A clock a second further on at every reading, so that every tick's sample
// adds a point to the history: the points in a day file count the ticks
// before its save. 2025-01-04 10:00:00 at UTC+8, as the other tests' clock.
class SecondPerReadingClock final : public Clock {
 public:
  SecondPerReadingClock() {
    now_.wall = WallTime(std::chrono::seconds(unixFromCivil(2025, 1, 4, 2, 0, 0)));
    now_.mono = MonoTime(std::chrono::hours(1000));
  }
  Instant now() override {
    std::lock_guard<std::mutex> lock(mu_);
    now_.wall += std::chrono::seconds(1);
    now_.mono += std::chrono::seconds(1);
    return now_;
  }
  CivilTime local(WallTime t) override { return civilFromUnix(unixSeconds(t), 8 * 3600); }

 private:
  std::mutex mu_;
  Instant now_;
};

TEST(TickLoop, TheStepOfEveryTickRunsAfterTheSampleAndNotInTheShutdown) {
  SecondPerReadingClock clock;  // a point of history at every sample
  Loop loop;
  loop.monitor = Monitor::newMonitor(loop.folder.at("history"), clock);
  loop.monitor->captureStarted();
  std::atomic<size_t> steps{0};
  std::atomic<size_t> stepsAtStopCapture{0};
  std::atomic<bool> sampledFirst{true};
  loop.run(
      [&] {
        stepsAtStopCapture = steps.load();
        return Status();
      },
      5ms,
      [&] {
        // Each step sees the sample of its own tick already taken.
        if (loop.fields().history.size() != steps + 1) sampledFirst = false;
        ++steps;
      });
  while (steps < 3) std::this_thread::sleep_for(1ms);
  loop.quit.put();
  loop.join();
  EXPECT_TRUE(sampledFirst);
  EXPECT_GE(steps, 3u);
  EXPECT_EQ(steps, stepsAtStopCapture);
}

TEST(TickLoop, SavesWithTheFifteenthTickAndNotBefore) {
  SecondPerReadingClock clock;  // outlives the loop's Monitor
  Loop loop;
  loop.monitor = Monitor::newMonitor(loop.folder.at("history"), clock);
  loop.monitor->captureStarted();
  // Points in the day file just before the stop's own save, and the ticks by then.
  std::optional<size_t> savedPoints;
  size_t ticksAtStop = 0;
  loop.run([&] {
    if (loop.dayFileWritten()) {
      Result<State> saved = decodeState(loop.folder.read(loop.dayFile("2025-01-04")));
      if (saved) savedPoints = saved.value().History.size();
    }
    ticksAtStop = loop.fields().history.size();
    return Status();
  }, 10ms);

  // Until the 16th tick, noting how far the loop was when the file appeared.
  size_t ticks = 0;
  std::optional<size_t> ticksWhenWritten;
  for (int i = 0; i < 20000 && ticks < 16; ++i) {
    bool written = loop.dayFileWritten();
    ticks = loop.fields().history.size();  // read after: it only grows
    if (written && !ticksWhenWritten) ticksWhenWritten = ticks;
    if (ticks < 16) std::this_thread::sleep_for(1ms);
  }
  loop.quit.put();
  loop.join();
  ASSERT_GE(ticks, 16u);
  if (ticksWhenWritten) {
    EXPECT_GE(*ticksWhenWritten, size_t(kTicksPerSave));
  }

  // The loop's own save of its latest 15th tick, while it still ran. (The
  // history keeps 120 points, itself a multiple of 15.)
  ASSERT_TRUE(savedPoints.has_value()) << "no save by tick " << ticksAtStop;
  EXPECT_GE(*savedPoints, size_t(kTicksPerSave));
  EXPECT_EQ(*savedPoints % kTicksPerSave, 0u) << *savedPoints << " ticks before the save";
  EXPECT_LE(*savedPoints, ticksAtStop);
  EXPECT_EQ(loop.journal.all(), (std::vector<std::string>{"close server", "returned"}));
}

TEST(TickLoop, EachTickSamples) {
  TempFolder folder;
  SystemClock clock;
  auto monitor = Monitor::newMonitor(folder.path(), clock);
  monitor->captureStarted();
  QuitQueue quit;
  std::thread t([&] { runTickLoop(TickLoopParts{*monitor, quit, nullptr, nullptr, nullptr, 2ms}); });
  for (int i = 0; i < 5000 && monitor->snapshot().History.size() < 5; ++i)
    std::this_thread::sleep_for(1ms);
  quit.put();
  t.join();
  EXPECT_GE(monitor->snapshot().History.size(), 5u);
  EXPECT_GT(monitor->snapshot().Seconds, 0);
}

TEST(TickLoop, FailedSavesReachTheErrorListOnceAndTheMessageBoxAtExit) {
  Loop loop;
  loop.folder.write("history", "a file where the folder should be");
  loop.run(nullptr, 1ms);
  for (int i = 0; i < 5000 && loop.fields().errors.empty(); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(60ms);  // several more failing saves
  loop.quit.put();
  loop.join();
  auto errors = loop.fields().errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("保存历史失败：", 0), 0u) << errors[0];
  auto steps = loop.journal.all();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].rfind("message 退出时保存数据失败：", 0), 0u) << steps[0];
  EXPECT_EQ(steps[1], "close server");
}

}  // namespace
}  // namespace fm::test
