// identify against the real kernel32 queries.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/logic/path_name.h"
#include "platform/logic/process_identity.h"
#include "platform/windows/executable_path.h"
#include "platform/windows/kernel32_process_queries.h"

namespace fm {
namespace {

TEST(Kernel32Identify, OwnProcess) {
  Kernel32ProcessQueries queries;
  DWORD pid = GetCurrentProcessId();
  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
  // Joins the two 32-bit halves of the creation time: high 1 and low 2 give 4294967298. The cast
  // must come before the shift, because shifting a 32-bit value by 32 is undefined.
  uint64_t whole = uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime;
  Result<std::string> self = runningExecutablePath();
  ASSERT_TRUE(self) << self.text();

  Identity id = identify(queries, pid);
  // The creation time in the key keeps a process apart from a later one that is given the same id.
  EXPECT_EQ(id.Key, std::to_string(pid) + ":" + std::to_string(whole));
  EXPECT_EQ(id.PID, pid);
  EXPECT_EQ(id.Path, self.value());
  // A null inside the path would mean that the buffer's terminator was counted as text.
  EXPECT_EQ(id.Path.find('\0'), std::string::npos);
  EXPECT_EQ(id.Name, "fm_windows_tests.exe");
  EXPECT_EQ(identify(queries, pid), id);
}

TEST(Kernel32Identify, ChildProcessHasItsOwnKeyAndName) {
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  // CreateProcessW may write into its command line, so it needs a modifiable buffer and not a
  // literal.
  std::wstring line = L"cmd.exe /c exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Started suspended, so the child cannot run its "exit 0" and vanish before it is identified.
  ASSERT_TRUE(CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE,
                             CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  Kernel32ProcessQueries queries;
  Identity child = identify(queries, pi.dwProcessId);
  FILETIME created, exited, kernel, user;
  // The result is kept and asserted only after the cleanup: a failing ASSERT returns at once and
  // would leave the suspended child and its handles behind.
  bool timed = GetProcessTimes(pi.hProcess, &created, &exited, &kernel, &user);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  ASSERT_TRUE(timed);
  uint64_t whole = uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime;
  EXPECT_EQ(child.Key, std::to_string(pi.dwProcessId) + ":" + std::to_string(whole));
  EXPECT_EQ(child.Name, "cmd.exe");
  EXPECT_EQ(lastPathElement(child.Path), "cmd.exe");
}

TEST(Kernel32Identify, ProcessThatCannotBeOpened) {
  Kernel32ProcessQueries queries;
  // Process ids are multiples of 4; this one is far beyond any in use.
  uint32_t pid = 0xFFFFFFF0u;
  Identity id = identify(queries, pid);
  // With no creation time to read, the key ends in "unknown", the name is built from the id
  // (0xFFFFFFF0 is 4294967280) and the path stays empty.
  EXPECT_EQ(id, (Identity{"pid:4294967280:unknown", pid, "进程 4294967280（路径不可读取）", ""}));
}

}  // namespace
}  // namespace fm
