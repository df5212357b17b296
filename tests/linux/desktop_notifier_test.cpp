// Desktop notifications on a real desktop: a private session bus and the
// dunst notification server under Xvfb, read back through dunst's history.
#include "platform/linux/desktop_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "desktop_session.h"
#include "platform/linux/notice_message.h"
#include "platform/linux/session_bus_notifications.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using test::NotificationDesk;
using test::ShownNotification;
using test::Spawned;
using test::TempFolder;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Quotes, markup, an ampersand and a line break: the server gets them as
// they are, never through a shell; dunst reads markup in the body, so the
// body reaches it escaped and shows as the text it is.
const std::string kAwkwardTitle = "云帆灯塔 \"提醒\" <b>'x'</b>";
const std::string kAwkwardText =
    "a&b.exe 今天已上传 5.20 GiB，超过提醒阈值 5 GiB\n$(rm -rf /) `x` \\ <i>";

TEST(NoticeMessage, BusTextsAreValidUtf8WithoutNulCutAtACharacter) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"OneDrive.exe 今天已上传", 100, "OneDrive.exe 今天已上传"},
      {std::string("a\0b", 3), 100,
       "a\xEF\xBF\xBD"
       "b"},  // NUL ends a D-Bus string
      {"a\xFF"
       "b",
       100,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xBA", 100, "\xEF\xBF\xBD"},                              // cut short
      {"\xED\xA0\x80", 100, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"云帆", 5, "云"},                                              // never half of 帆
      {"云帆", 6, "云帆"},
      {"ab", 0, ""},
      {"", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(busText(c.in, c.limit), c.out) << c.in;
  EXPECT_EQ(busText(std::string(10000, 'x')).size(), kNoticePartLimit);
}

TEST(NoticeMessage, OnlyWhatTheProgramWritesIsRead) {
  std::optional<NoticeParts> back = readNoticeMessage(noticeMessage(kAwkwardTitle, kAwkwardText));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, kAwkwardTitle);
  EXPECT_EQ(back->text, kAwkwardText);
  back = readNoticeMessage(noticeMessage("", ""));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "");
  EXPECT_EQ(back->text, "");

  const std::string refused[] = {
      "",
      "no separator",
      std::string("a\0b\0c", 5),
      std::string("a\0\xFF", 3),
      std::string("\xC0\x80\0b", 4),
      std::string(kNoticePartLimit + 1, 'x') + std::string(1, '\0'),
      std::string(kNoticeMessageLimit + 1, '\0'),
  };
  for (const std::string& m : refused) EXPECT_FALSE(readNoticeMessage(m)) << m.size();
}

// A desktop of the test's own user, or a reason to skip.
#define DESK_OR_SKIP(desk) \
  if (!(desk).ready()) GTEST_SKIP() << "no desktop: " << (desk).why()

TEST(SessionBusNotifications, ShowsTheTitleAsItIsAndTheBodyAsText) {
  TempFolder folder;
  NotificationDesk desk(folder.path());
  DESK_OR_SKIP(desk);
  SessionBusNotifications bus;
  ASSERT_TRUE(bus.show(desk.busAddress(), kAwkwardTitle, kAwkwardText).ok());
  ASSERT_TRUE(bus.show(desk.busAddress(), "云帆灯塔", "第二条").ok());  // the kept connection
  std::vector<ShownNotification> shown = desk.awaitHistory(2, 10s);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].appName, "云帆灯塔");
  EXPECT_EQ(shown[0].summary, kAwkwardTitle);
  EXPECT_EQ(shown[0].body, escapeBodyMarkup(kAwkwardText));
  EXPECT_EQ(shown[1].summary, "云帆灯塔");
  EXPECT_EQ(shown[1].body, "第二条");
}

TEST(SessionBusNotifications, ALostBusIsConnectedAgainForTheNextNotice) {
  TempFolder folder;
  NotificationDesk desk(folder.path());
  DESK_OR_SKIP(desk);
  SessionBusNotifications bus;
  ASSERT_TRUE(bus.show(desk.busAddress(), "云帆灯塔", "一").ok());
  desk.stopBus();
  EXPECT_FALSE(bus.show(desk.busAddress(), "云帆灯塔", "没有总线").ok());
  ASSERT_TRUE(desk.restartBus()) << desk.why();
  ASSERT_TRUE(bus.show(desk.busAddress(), "云帆灯塔", "二").ok());
  std::vector<ShownNotification> shown = desk.awaitHistory(1, 10s);
  ASSERT_EQ(shown.size(), 1u);  // the new server's
  EXPECT_EQ(shown[0].body, "二");
}

TEST(SessionBusNotifications, NoBusOrNoServerIsAnErrorAtOnce) {
  TempFolder folder;
  SessionBusNotifications bus;
  EXPECT_FALSE(bus.show("unix:path=" + folder.at("nothing-here"), "t", "x").ok());
  EXPECT_FALSE(bus.show("not an address", "t", "x").ok());
  // A bus on which no one serves notifications answers so itself.
  Spawned daemon = Spawned::start({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                   "--address=unix:path=" + folder.at("bus")},
                                  {{"PATH", "/usr/bin:/bin"}}, true);
  if (!daemon.readLine()) GTEST_SKIP() << "no dbus-daemon";
  Status shown = bus.show("unix:path=" + folder.at("bus"), "t", "x");
  EXPECT_FALSE(shown.ok());
  EXPECT_NE(shown.text().find("org.freedesktop.Notifications"), std::string::npos) << shown.text();
  // Texts D-Bus cannot carry are refused before libdbus sees them.
  EXPECT_FALSE(bus.show("unix:path=" + folder.at("bus"), "t", "\xFF").ok());
  EXPECT_FALSE(bus.show("unix:path=" + folder.at("bus"), std::string("a\0b", 3), "x").ok());
}

// The notifier must be made while its process has one thread, which this
// test program (other tests leave threads behind) cannot promise: each case
// below runs it in a fresh copy of the program, driven line by line through
// standard input ("notify<TAB>title<TAB>text", "end") and answering on
// standard output ("child <pid>", "ended <1 when by itself>").
class FreshNotifierProcess {
 public:
  // user as FM_NOTIFIER_AS="uid gid name" (a user served through sudo), or
  // the process's own.
  // prefix: a command that runs the copy (as another user).
  explicit FreshNotifierProcess(std::map<std::string, std::string> env,
                                std::vector<std::string> prefix = {}) {
    env["FM_NOTIFIER_DRIVER"] = "1";
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(),
                {selfPath(), "--gtest_filter=DesktopNotifierDriver.DISABLED_FollowsItsInput",
                 "--gtest_also_run_disabled_tests"});
    process_ = Spawned::start(argv, env, true);
    while (std::optional<std::string> line = process_.readLine()) {
      if (line->rfind("child ", 0) == 0) {
        child_ = pid_t(std::atoi(line->c_str() + 6));
        break;
      }
      if (line->rfind("error ", 0) == 0) {
        error_ = line->substr(6);
        break;
      }
    }
  }
  pid_t child() const { return child_; }
  const std::string& error() const { return error_; }
  void notify(const std::string& title, const std::string& text) {
    std::string line = "notify\t" + escape(title) + "\t" + escape(text);
    process_.writeLine(line);
  }
  // Ends the notifier; true when its child ended by itself.
  bool end() {
    process_.writeLine("end");
    bool byItself = false;
    while (std::optional<std::string> line = process_.readLine()) {
      if (*line == "ended 1") byItself = true;
    }
    EXPECT_EQ(process_.wait(), 0);
    return byItself;
  }

  static std::string selfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string("/proc/self/exe");
  }

  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\n')
        out += "\\n";
      else if (c == '\t')
        out += "\\t";
      else if (c == '\\')
        out += "\\\\";
      else
        out.push_back(c);
    }
    return out;
  }
  static std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        char n = s[++i];
        out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

 private:
  Spawned process_;
  pid_t child_ = -1;
  std::string error_;
};

TEST(DesktopNotifierDriver, DISABLED_FollowsItsInput) {
  if (!std::getenv("FM_NOTIFIER_DRIVER")) GTEST_SKIP() << "run by the tests below only";
  DesktopUser user = desktopUser();
  if (const char* as = std::getenv("FM_NOTIFIER_AS")) {
    char name[64] = {};
    unsigned uid = 0, gid = 0;
    ASSERT_EQ(std::sscanf(as, "%u %u %63s", &uid, &gid, name), 3);
    user = DesktopUser{uid_t(uid), gid_t(gid), name, "/", true};
  }
  Result<std::unique_ptr<DesktopNotifier>> notifier = startDesktopNotifier(user);
  if (!notifier) {
    std::cout << "error " << notifier.text() << std::endl;
    return;
  }
  std::cout << "child " << notifier.value()->child() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "end") break;
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (line.rfind("notify\t", 0) != 0 || b == std::string::npos) continue;
    Notice notice{FreshNotifierProcess::unescape(line.substr(a + 1, b - a - 1)),
                  FreshNotifierProcess::unescape(line.substr(b + 1)), "http://127.0.0.1:1/t/"};
    notifier.value()->notify(notice);
  }
  bool byItself = notifier.value()->finish();
  std::cout << "ended " << (byItself ? 1 : 0) << std::endl;
}

TEST(DesktopNotifier, TheChildShowsEachNoticeOnTheUsersBus) {
  TempFolder folder;
  NotificationDesk desk(folder.path());
  DESK_OR_SKIP(desk);
  FreshNotifierProcess notifier(desk.clientEnvironment());
  ASSERT_GT(notifier.child(), 0) << notifier.error();
  // It holds nothing of the program open (its pipes, a lock), only its
  // socket, with the standard streams on /dev/null.
  std::map<std::string, std::string> open;
  const std::string fds = "/proc/" + std::to_string(notifier.child()) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds))
    open[e.path().filename().string()] = std::filesystem::read_symlink(e.path()).string();
  ASSERT_EQ(open.size(), 4u);
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(open[fd], "/dev/null");
  EXPECT_EQ(open["3"].rfind("socket:", 0), 0u) << open["3"];
  notifier.notify(kAwkwardTitle, kAwkwardText);
  notifier.notify("云帆灯塔", "本月流量已超过月度额度：已用 100.20 GiB，额度 100 GiB");
  EXPECT_TRUE(notifier.end());  // both shown, then gone with the program's end
  std::vector<ShownNotification> shown = desk.awaitHistory(2, 10s);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].appName, "云帆灯塔");
  EXPECT_EQ(shown[0].summary, kAwkwardTitle);
  EXPECT_EQ(shown[0].body, escapeBodyMarkup(kAwkwardText));
  EXPECT_EQ(shown[1].body, "本月流量已超过月度额度：已用 100.20 GiB，额度 100 GiB");
}

TEST(DesktopNotifier, WithoutABusTheNoticesAreDroppedAndTheChildCarriesOn) {
  TempFolder folder;
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"DISPLAY", ":9999"},
      {"XDG_RUNTIME_DIR", folder.path()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.at("no-bus")}};
  FreshNotifierProcess notifier(env);
  ASSERT_GT(notifier.child(), 0) << notifier.error();
  for (int i = 0; i < 50; ++i) notifier.notify("云帆灯塔", "没有人收到 " + std::to_string(i));
  EXPECT_TRUE(notifier.end());  // each failed at once, none held it up
}

TEST(DesktopNotifier, ABusThatNeverAnswersHoldsUpNoNotice) {
  TempFolder folder;
  // Takes connections into its queue and never speaks.
  int mute = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::string path = folder.at("mute-bus");
  ASSERT_LT(path.size(), sizeof at.sun_path);
  path.copy(at.sun_path, path.size());
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(mute, 16), 0);
  FreshNotifierProcess notifier({{"PATH", "/usr/bin:/bin"},
                                 {"DISPLAY", ":9999"},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path}});
  ASSERT_GT(notifier.child(), 0) << notifier.error();
  // Far more than the socket to the child holds: the rest are dropped, and
  // the driver gets to its end (it would hang here if notify waited).
  const std::string text(3000, 'x');
  for (int i = 0; i < 2000; ++i) notifier.notify("云帆灯塔", text);
  EXPECT_FALSE(notifier.end());  // the child, still held by the bus, was ended
  close(mute);
}

// /proc's "Uid:" or "Gid:" line of a process: real, effective, saved, file system.
std::string statusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "";
}

std::string squeezed(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\t' || c == ' ') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(DesktopNotifier, NotMadeInAProcessWithOtherThreads) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  });
  Result<std::unique_ptr<DesktopNotifier>> notifier = startDesktopNotifier(desktopUser());
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
  ASSERT_FALSE(notifier.ok());
  EXPECT_NE(notifier.text().find("线程"), std::string::npos) << notifier.text();
}

TEST(DesktopNotifier, AChildThatCannotBecomeTheUserIsNoNotifier) {
  // A process that is not root, told it serves another user as root: the
  // child cannot give up what it does not have, and says nothing.
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  env["FM_NOTIFIER_AS"] = "4242 4242 someone";
  std::vector<std::string> prefix;
  if (geteuid() == 0) prefix = test::asUser(kNobody, kNogroup);
  FreshNotifierProcess notifier(env, prefix);
  if (notifier.error().empty() && notifier.child() < 0)
    GTEST_SKIP() << "the test program cannot run as nobody";
  EXPECT_EQ(notifier.child(), -1);
  EXPECT_NE(notifier.error().find("无法启动桌面通知："), std::string::npos) << notifier.error();
  EXPECT_NE(notifier.error().find("someone"), std::string::npos) << notifier.error();
}

TEST(DesktopNotifier, ForAUserServedAsRootTheChildIsThatUserAndReachesTheirBusAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as under sudo";
  // Root's own desktop, whose bus must never take the user's notices.
  TempFolder rootFolder;
  NotificationDesk rootDesk(rootFolder.path());
  DESK_OR_SKIP(rootDesk);
  // First the user's session says root's bus is theirs (a process of
  // theirs carrying its address): the notifier, as the user, is refused.
  std::map<std::string, std::string> lying = rootDesk.clientEnvironment();
  std::vector<std::string> sleeper = test::asUser(kNobody, kNogroup);
  sleeper.insert(sleeper.end(), {"sleep", "600"});
  Spawned liar = Spawned::start(sleeper, lying);

  std::map<std::string, std::string> sudoEnv = {{"PATH", "/usr/bin:/bin"}};
  sudoEnv["FM_NOTIFIER_AS"] = std::to_string(kNobody) + " " + std::to_string(kNogroup) + " nobody";
  {
    FreshNotifierProcess notifier(sudoEnv);
    ASSERT_GT(notifier.child(), 0) << notifier.error();
    const std::string ids = std::to_string(kNobody);
    EXPECT_EQ(squeezed(statusLine(notifier.child(), "Uid:")),
              ids + " " + ids + " " + ids + " " + ids);
    EXPECT_EQ(squeezed(statusLine(notifier.child(), "Gid:")),
              std::to_string(kNogroup) + " " + std::to_string(kNogroup) + " " +
                  std::to_string(kNogroup) + " " + std::to_string(kNogroup));
    EXPECT_EQ(squeezed(statusLine(notifier.child(), "Groups:")), std::to_string(kNogroup));
    notifier.notify("云帆灯塔", "不该到 root 那里");
    EXPECT_TRUE(notifier.end());
  }
  EXPECT_TRUE(rootDesk.history().empty());
  liar.kill();

  // Then the user's real session, found among their processes as under sudo.
  TempFolder userFolder;
  NotificationDesk userDesk(userFolder.path(), std::make_pair(kNobody, kNogroup));
  DESK_OR_SKIP(userDesk);
  FreshNotifierProcess notifier(sudoEnv);
  ASSERT_GT(notifier.child(), 0) << notifier.error();
  notifier.notify("云帆灯塔", "给 nobody 的");
  EXPECT_TRUE(notifier.end());
  std::vector<ShownNotification> shown = userDesk.awaitHistory(1, 10s);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, "给 nobody 的");
  EXPECT_TRUE(rootDesk.history().empty());
}

}  // namespace
}  // namespace fm
