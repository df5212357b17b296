/*
 * Checks the decision made before the program starts, by running prepareStart against a scripted
 * system and comparing its call log, its messages and the handle it hands back. Rights come first:
 * without them the program is relaunched elevated and this process ends. With them a named mutex
 * tells a first instance, which goes on and keeps the handle, from a second, which asks the
 * running one to open and then ends.
 */
#include "platform/logic/start_checks.h"

#include <gtest/gtest.h>

#include <vector>

namespace fm {
namespace {

// Prepared answers for the start checks, recording every call.
class FakeStartSystem final : public StartSystem {
 public:
  // The defaults describe an elevated first instance, so each test sets just the answers that
  // differ.
  bool admin = true;
  std::string path = "D:\\Tools\\FlowMeridian\\FlowMeridian.exe";
  intptr_t shellResult = 42;
  // A made-up handle that is never dereferenced; closeHandle logs it in decimal, so 0x1234 appears
  // as "close 4660".
  MutexResult mutex{reinterpret_cast<Handle>(uintptr_t(0x1234)), 0};
  bool runningAnswers = false;
  std::vector<std::string> calls;
  std::vector<std::string> messages;

  bool isAdmin() override {
    calls.push_back("admin?");
    return admin;
  }
  std::string executablePath() override {
    calls.push_back("path");
    return path;
  }
  intptr_t relaunchElevated(const std::string& file, const std::string& folder) override {
    calls.push_back("runas " + file + " in " + folder);
    return shellResult;
  }
  MutexResult createMutex(const std::string& name) override {
    calls.push_back("mutex " + name);
    return mutex;
  }
  void closeHandle(Handle h) override {
    calls.push_back("close " + std::to_string(reinterpret_cast<uintptr_t>(h)));
  }
  bool askRunningInstanceToOpen(std::chrono::milliseconds limit) override {
    calls.push_back("ask running within " + std::to_string(limit.count()) + " ms");
    return runningAnswers;
  }
  // Error texts and messages stay out of the call log, so the expected call lists hold neither.
  std::string errorText(uint32_t code) override { return "text of " + std::to_string(code); }
  void message(const std::string& text) override { messages.push_back(text); }
};

TEST(PrepareStart, WithoutRightsRelaunchesElevatedAndEnds) {
  struct Case {
    intptr_t shellResult;
    bool toldToElevate;
  };
  // 32 and below: refused at the prompt (5), no such file (2), failure (0).
  for (Case c : {Case{33, false}, Case{42, false}, Case{32, true}, Case{5, true}, Case{0, true}}) {
    SCOPED_TRACE(c.shellResult);
    FakeStartSystem sys;
    sys.admin = false;
    sys.shellResult = c.shellResult;
    StartSystem::Handle kept = nullptr;
    EXPECT_FALSE(prepareStart(sys, kept));
    // The list ends at the relaunch: no mutex is created on this path, so the elevated copy cannot
    // find one held by this process. The folder is the path up to and including its last
    // backslash.
    EXPECT_EQ(sys.calls,
              (std::vector<std::string>{"admin?", "path",
                                        "runas D:\\Tools\\FlowMeridian\\FlowMeridian.exe in "
                                        "D:\\Tools\\FlowMeridian\\"}));
    std::vector<std::string> want;
    if (c.toldToElevate)
      want.push_back("需要管理员权限才能采集进程网络流量。请右键 EXE，选择“以管理员身份运行”。");
    EXPECT_EQ(sys.messages, want);
    EXPECT_EQ(kept, nullptr);
  }
}

TEST(PrepareStart, WithoutOwnPathTheRelaunchStillTriesAndFails) {
  FakeStartSystem sys;
  sys.admin = false;
  sys.path = "";
  sys.shellResult = 2;
  StartSystem::Handle kept = nullptr;
  EXPECT_FALSE(prepareStart(sys, kept));
  // An empty path yields an empty folder too, hence the two spaces. The relaunch result of 2 then
  // leads to the one message.
  EXPECT_EQ(sys.calls.back(), "runas  in ");
  EXPECT_EQ(sys.messages.size(), 1u);
}

TEST(PrepareStart, ElevatedFirstInstanceKeepsTheMutex) {
  FakeStartSystem sys;
  sys.mutex.lastError = 0;
  StartSystem::Handle kept = nullptr;
  EXPECT_TRUE(prepareStart(sys, kept));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"admin?", "mutex Local\\FlowMeridian-2026"}));
  EXPECT_EQ(kept, sys.mutex.handle);  // the first asks no one
  EXPECT_TRUE(sys.messages.empty());
}

TEST(PrepareStart, AnyOtherLastErrorThan183StillCountsAsFirst) {
  FakeStartSystem sys;
  // The handle is valid here, so a non-zero last error alone must not stop the start.
  sys.mutex.lastError = 5;
  StartSystem::Handle kept = nullptr;
  EXPECT_TRUE(prepareStart(sys, kept));
  EXPECT_EQ(kept, sys.mutex.handle);
}

TEST(PrepareStart, SecondInstanceWhoseFirstDoesNotAnswerIsToldAndClosesItsHandle) {
  FakeStartSystem sys;
  sys.mutex.lastError = 183;
  StartSystem::Handle kept = nullptr;
  EXPECT_FALSE(prepareStart(sys, kept));
  EXPECT_EQ(
      sys.messages,
      std::vector<std::string>{
          "云帆灯塔已经在运行。请在已打开的浏览器中查看，或在任务管理器中结束旧实例后重开。"});
  // The order matters: the running instance is asked first, with a limit of 2000 ms, and the
  // handle to the mutex is closed last. It is closed whether or not an answer came, and the
  // caller's handle stays null.
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"admin?", "mutex Local\\FlowMeridian-2026",
                                                 "ask running within 2000 ms", "close 4660"}));
  EXPECT_EQ(kept, nullptr);
}

TEST(PrepareStart, SecondInstanceWhoseFirstOpensItsPageEndsSilently) {
  FakeStartSystem sys;
  sys.mutex.lastError = 183;
  sys.runningAnswers = true;
  StartSystem::Handle kept = nullptr;
  EXPECT_FALSE(prepareStart(sys, kept));
  EXPECT_TRUE(sys.messages.empty());
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"admin?", "mutex Local\\FlowMeridian-2026",
                                                 "ask running within 2000 ms", "close 4660"}));
  EXPECT_EQ(kept, nullptr);
}

TEST(PrepareStart, MutexThatCannotBeMadeIsReported) {
  FakeStartSystem sys;
  // A null handle is reported as a failure, with the text for its last error, 6.
  sys.mutex = {nullptr, 6};
  StartSystem::Handle kept = nullptr;
  EXPECT_FALSE(prepareStart(sys, kept));
  EXPECT_EQ(sys.messages, std::vector<std::string>{"无法创建单实例锁：text of 6"});
  // With the mutex as the last call, no running instance is asked and no null handle is closed.
  EXPECT_EQ(sys.calls.back(), "mutex Local\\FlowMeridian-2026");
}

}  // namespace
}  // namespace fm
