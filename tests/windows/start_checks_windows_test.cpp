// The real calls of the start checks that can run unattended.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/shell_start_system.h"

namespace fm {
namespace {

TEST(ShellStartSystem, SecondMutexOfTheSameNameReportsAlreadyExists) {
  ShellStartSystem system;
  // A name of this test's own, so a running program is not disturbed.
  std::string name = "Local\\FlowMeridian-test-" + std::to_string(GetCurrentProcessId());
  StartSystem::MutexResult first = system.createMutex(name);
  ASSERT_NE(first.handle, nullptr) << system.errorText(first.lastError);
  EXPECT_NE(first.lastError, 183u);
  StartSystem::MutexResult second = system.createMutex(name);
  ASSERT_NE(second.handle, nullptr);
  EXPECT_EQ(second.lastError, 183u);
  system.closeHandle(second.handle);
  system.closeHandle(first.handle);
  StartSystem::MutexResult again = system.createMutex(name);
  EXPECT_NE(again.lastError, 183u);  // gone once every handle was closed
  system.closeHandle(again.handle);
}

TEST(ShellStartSystem, BadMutexNameIsAFailureWithItsText) {
  ShellStartSystem system;
  // The local namespace has no sub-folders.
  StartSystem::MutexResult r = system.createMutex("Local\\no\\such\\folder");
  EXPECT_EQ(r.handle, nullptr);
  EXPECT_NE(r.lastError, 0u);
  EXPECT_FALSE(system.errorText(r.lastError).empty());
}

}  // namespace
}  // namespace fm
