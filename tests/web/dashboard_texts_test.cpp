// The page the program serves is dashboard/index.html in the words of the
// system it was built for: Windows serves the file as it stands, Linux the
// same file with the texts that name Windows tools replaced by its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "web/dashboard_page.h"

namespace fm {
namespace {

struct SystemText {
  std::string windows;
  std::string linux;
};

const std::vector<SystemText>& systemTexts() {
  static const std::vector<SystemText> texts = {
      {"当前统计会保存，重新打开 EXE 可继续累计当天流量。",
       "当前统计会保存，再次通过 sudo 运行 flowmeridian 可继续累计当天流量。"},
      {"等待网络活动… 如果显示采集错误，请检查驱动和管理员权限。",
       "等待网络活动… 如果显示采集错误，请确认云帆灯塔是通过 sudo 以 root 权限启动的。"},
      {"不认识的进程可以在任务管理器里找到它（右键“打开文件所在的位置”），再用 Windows 安全中心扫描。",
       "不认识的进程可以在终端里用 ps -fp 加它的 PID 查看命令行和所属用户（程序路径见进程详情），"
       "确认不需要后用 kill 加 PID 结束它（属于 root 的用 sudo kill），再用杀毒软件（例如 "
       "clamscan）扫描它的程序文件。"},
      {"开启后，程序当天上传超过上面的阈值、或本月流量达到额度时，会记在“提醒记录”里，并在通知区域弹出通知"
       "（本页面关闭时也会）。",
       "开启后，程序当天上传超过上面的阈值、或本月流量达到额度时，会记在“提醒记录”里；能联系到你的桌面会话"
       "时，还会发出桌面通知（本页面关闭时也会）。"},
  };
  return texts;
}

std::string sourcePage() {
  std::string path =
      (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "dashboard" /
       "index.html")
          .generic_string();
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') path = "Z:" + path;  // where Wine shows the host's files
#endif
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

size_t occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DashboardTexts, TheSourcePageHoldsEachWindowsTextOnce) {
  const std::string source = sourcePage();
  ASSERT_GT(source.size(), 10000u) << "dashboard/index.html not read";
  for (const SystemText& t : systemTexts()) {
    EXPECT_EQ(occurrences(source, t.windows), 1u) << t.windows;
    EXPECT_EQ(occurrences(source, t.linux), 0u) << t.linux;
  }
}

#ifdef _WIN32
TEST(DashboardTexts, WindowsServesThePageByteForByte) {
  const std::string source = sourcePage();
  ASSERT_FALSE(source.empty());
  EXPECT_TRUE(dashboardPage() == source);
}
#else
TEST(DashboardTexts, LinuxServesThePageWithItsOwnTextsAndNothingElseChanged) {
  std::string expected = sourcePage();
  ASSERT_FALSE(expected.empty());
  for (const SystemText& t : systemTexts()) {
    const size_t at = expected.find(t.windows);
    ASSERT_NE(at, std::string::npos) << t.windows;
    expected.replace(at, t.windows.size(), t.linux);
  }
  const std::string_view page = dashboardPage();
  for (const SystemText& t : systemTexts()) {
    EXPECT_EQ(occurrences(page, t.windows), 0u) << t.windows;
    EXPECT_EQ(occurrences(page, t.linux), 1u) << t.linux;
  }
  EXPECT_EQ(page.size(), expected.size());
  EXPECT_TRUE(page == expected);
  // No Windows tool is left for a Linux user to look for.
  for (const char* word : {"EXE", "任务管理器", "Windows 安全中心", "驱动", "通知区域"}) {
    EXPECT_EQ(occurrences(page, word), 0u) << word;
  }
}
#endif

}  // namespace
}  // namespace fm
