// The library side of the capture against the real system: loading by full
// path, procedure lookup, and the texts a failed start gives the user.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/os/windows/utf16.h"
#include "core/os/windows/windows_error.h"
#include "platform/logic/live_capture.h"
#include "platform/logic/path_name.h"
#include "platform/windows/executable_path.h"
#include "platform/windows/windows_library_loader.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

// GetSystemDirectoryW returns the length without the terminating null, so n can be passed on as
// the text length; the path it gives has no trailing backslash, hence the one added here.
std::string systemLibrary(const char* name) {
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return fromUtf16(folder, n) + "\\" + name;
}

TEST(WindowsLibraryLoader, OwnPathIsThisProgram) {
  WindowsLibraryLoader loader;
  Result<std::string> self = loader.executablePath();
  ASSERT_TRUE(self) << self.text();
  // Ties the test to the built program's file name: renaming the test executable breaks this line.
  EXPECT_EQ(lastPathElement(self.value()), "fm_windows_tests.exe");
  EXPECT_NE(folderOf(self.value()), "");
}

TEST(WindowsLibraryLoader, FindsWhatALibraryHasAndNamesWhatItLacks) {
  WindowsLibraryLoader loader;
  LibraryLoader::Module kernel = loader.load(systemLibrary("kernel32.dll"));
  ASSERT_NE(kernel, nullptr) << loader.errorText(loader.lastError());
  EXPECT_NE(loader.procedure(kernel, "GetTickCount"), nullptr);
  EXPECT_EQ(loader.procedure(kernel, "WinDivertOpen"), nullptr);
  // Must directly follow the failed lookup, since a later system call may replace the thread's
  // last error.
  EXPECT_EQ(loader.lastError(), uint32_t(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(loader.unload(kernel).ok());
}

TEST(WindowsLibraryLoader, MissingLibraryGivesTheSystemsReason) {
  WindowsLibraryLoader loader;
  test::TempFolder folder;
  std::string path = folder.at("WinDivert.dll");
  EXPECT_EQ(loader.load(path), nullptr);
  // Kept in a variable before errorText runs, so the checks below all speak of the code that the
  // failed load left.
  uint32_t code = loader.lastError();
  EXPECT_EQ(code, uint32_t(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(loader.errorText(code), windowsErrorText(ERROR_MOD_NOT_FOUND));
  // "winapi error" begins the text given for a code without a system message, so its absence shows
  // that a real message was found.
  EXPECT_EQ(loader.errorText(code).find("winapi error"), std::string::npos);
}

// This test program's folder holds no WinDivert.dll.
TEST(WindowsCapture, StartWithoutTheLibraryFailsWithTheLoadText) {
  WindowsLibraryLoader loader;
  test::TempFolder folder;
  test::ManualClock clock{2025, 3, 1, 12, 0, 0};
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(folder.path(), clock);
  int seeded = 0;
  // The identify stub returns an empty Identity, and the last callback only counts its calls, so
  // the test can tell whether the start got as far as seeding.
  CaptureServices services{loader, [](uint32_t) { return Identity{}; }, [&] { ++seeded; }};
  Result<StopCapture> r = startCapture(*monitor, services);
  ASSERT_FALSE(r);
  // folderOf keeps the trailing separator, so the library name is appended directly.
  std::string dll = folderOf(runningExecutablePath().value()) + "WinDivert.dll";
  EXPECT_EQ(r.text(), "加载 WinDivert.dll 失败：Failed to load " + dll + ": " +
                          windowsErrorText(ERROR_MOD_NOT_FOUND) + "。请先完整解压 ZIP");
  EXPECT_EQ(seeded, 0);
  // A failed start must also leave the monitor inactive; the flag is read through locked, as the
  // monitor's fields are.
  EXPECT_FALSE(monitor->locked([](Monitor::Fields& f) { return f.active; }));
}

}  // namespace
}  // namespace fm
