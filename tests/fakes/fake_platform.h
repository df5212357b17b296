// A whole replacement of the system platform for tests of the start-up
// order: answers are set by the test, calls are recorded.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fm::test {

class FakePlatform final : public Platform {
 public:
  bool allowStart = true;
  std::string folder;
  // Empty: capture fails with captureError.
  std::function<Status()> captureStop;
  std::string captureError = "加载 WinDivert.dll 失败：测试中没有驱动";
  bool randomFails = false;
  // Set: the way back cannot be offered, with this text.
  std::string wayBackError;

  bool prepare() override;
  std::string dataFolder() override { return folder; }
  Result<StopCapture> startCapture(Monitor& monitor) override;
  Status randomBytes(uint8_t* out, size_t count) override;
  void openBrowser(const std::string& url) override;
  void message(const std::string& text) override;
  void onInterrupt(std::function<void()> deliver) override;
  void writeOutputLine(const std::string& line) override;
  // Records "offerWayBack", and "withdrawWayBack" when the result ends.
  Result<std::unique_ptr<WayBack>> offerWayBack(WayBackActions actions) override;

  // Delivers a console interrupt as the system would.
  void interrupt();
  // Waits until a line reaches standard output and returns it (empty after
  // 30 seconds without one).
  std::string waitForOutputLine();

  std::vector<std::string> calls();
  std::vector<std::string> messages();
  std::vector<std::string> browsers();
  // The actions of the way back last offered, as the system's icon would
  // call them (empty before the offer).
  WayBackActions wayBack();
  // Waits until the way back has been offered (false after 30 seconds).
  bool waitForWayBack();
  // The notices given through the way back, in order.
  std::vector<Notice> notices();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_, messages_, browsers_, lines_;
  std::function<void()> deliver_;
  WayBackActions wayBack_;
  std::vector<Notice> notices_;
};

}  // namespace fm::test
