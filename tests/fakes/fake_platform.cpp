/*
 * Plays the system platform for start-up tests: calls are recorded, and results come from fields
 * the test sets beforehand. One mutex guards the records and the stored callbacks, while a
 * condition variable wakes tests waiting for an output line or the way back. Callbacks supplied
 * from outside run with the mutex released, so they can call back into the fake. The stop function
 * and the way back handed out keep a pointer to this object, which must outlive them.
 */
#include "fakes/fake_platform.h"

namespace fm::test {

bool FakePlatform::prepare() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("prepare");
  return allowStart;
}

Result<StopCapture> FakePlatform::startCapture(Monitor& monitor) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("startCapture");
  }
  // The attempt is already logged, but the monitor has not been touched when this fails.
  if (!captureStop) return Error{captureError};
  monitor.captureStarted();
  monitor.setStatus(kStatusCapturing);
  // captureStop is looked up when the stop runs, not copied here, so it must still be set then.
  return StopCapture([this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back("stopCapture");
    }
    return captureStop();
  });
}

Status FakePlatform::randomBytes(uint8_t* out, size_t count) {
  if (randomFails) return Error{"random source unavailable"};
  // A repeatable sequence reduced modulo 256: 11, 48, 85 and so on; index 7 gives 270, stored as
  // 14.
  for (size_t i = 0; i < count; ++i) out[i] = uint8_t(i * 37 + 11);
  return Status();
}

void FakePlatform::openBrowser(const std::string& url) {
  std::lock_guard<std::mutex> lock(mu_);
  browsers_.push_back(url);
}

void FakePlatform::message(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.push_back(text);
}

void FakePlatform::onInterrupt(std::function<void()> deliver) {
  std::lock_guard<std::mutex> lock(mu_);
  deliver_ = std::move(deliver);
}

void FakePlatform::writeOutputLine(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  cv_.notify_all();
}

namespace {

// Its lifetime is the offer: destroying it reports the withdrawal.
class FakeWayBack final : public WayBack {
 public:
  FakeWayBack(std::function<void()> withdrawn, std::function<void(const Notice&)> notified)
      : withdrawn_(std::move(withdrawn)), notified_(std::move(notified)) {}
  ~FakeWayBack() override { withdrawn_(); }
  void notify(const Notice& notice) override { notified_(notice); }

 private:
  std::function<void()> withdrawn_;
  std::function<void(const Notice&)> notified_;
};

}  // namespace

Result<std::unique_ptr<WayBack>> FakePlatform::offerWayBack(WayBackActions actions) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("offerWayBack");
    // A refused offer is still logged, but it stores no actions and wakes no waiter.
    if (!wayBackError.empty()) return Error{wayBackError};
    wayBack_ = std::move(actions);
  }
  cv_.notify_all();
  return std::unique_ptr<WayBack>(std::make_unique<FakeWayBack>(
      [this] {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back("withdrawWayBack");
      },
      [this](const Notice& notice) {
        std::lock_guard<std::mutex> lock(mu_);
        notices_.push_back(notice);
      }));
}

std::vector<Notice> FakePlatform::notices() {
  std::lock_guard<std::mutex> lock(mu_);
  return notices_;
}

WayBackActions FakePlatform::wayBack() {
  std::lock_guard<std::mutex> lock(mu_);
  return wayBack_;
}

bool FakePlatform::waitForWayBack() {
  std::unique_lock<std::mutex> lock(mu_);
  // Only a set stop action counts as an offer. The condition is tested before sleeping, so an
  // earlier offer returns at once.
  return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return bool(wayBack_.stop); });
}

void FakePlatform::interrupt() {
  std::function<void()> deliver;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock and called after it is released, because a handler that used the fake
    // would otherwise deadlock.
    deliver = deliver_;
  }
  if (deliver) deliver();
}

std::string FakePlatform::waitForOutputLine() {
  std::unique_lock<std::mutex> lock(mu_);
  // A program that ended early never writes: give up rather than hang.
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !lines_.empty(); })) return "";
  // The line is not removed, so later calls return the same first line.
  return lines_.front();
}

std::vector<std::string> FakePlatform::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> FakePlatform::messages() {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

std::vector<std::string> FakePlatform::browsers() {
  std::lock_guard<std::mutex> lock(mu_);
  return browsers_;
}

}  // namespace fm::test
