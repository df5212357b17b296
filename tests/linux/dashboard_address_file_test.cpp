// The dashboard address file against the folders and files a second start
// may really meet in the runtime folder.
#include "platform/linux/dashboard_address_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/system_error_text.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kept without a newline: the file holds this text plus "\n", and a read gives it back with the
// newline taken off.
const std::string kUrl = "http://127.0.0.1:40001/00ff00ff/";

// Uses the effective ids because they own the files this process creates, so the owner checks pass
// unless a test changes the owner itself.
DesktopUser me() {
  DesktopUser u;
  u.uid = geteuid();
  u.gid = getegid();
  u.name = "u";
  return u;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type but keeps the sticky and set-id bits. The struct starts zeroed, so a missing file gives 0,
// which cannot pass for 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A runtime folder as the system makes one: the user's, mode 0700.
struct Runtime {
  test::TempFolder folder;
  // Members are initialised in the order declared, so folder must stay above path, and path above
  // file.
  std::string path = folder.at("run");
  std::string file = path + "/flowmeridian.url";
  Runtime() {
    fs::create_directory(path);
    // The umask also cuts the mode of a new directory (022 would leave 0755), so the mode is set
    // explicitly.
    chmod(path.c_str(), 0700);
  }
};

TEST(DashboardAddressFile, WrittenForTheUserAloneAndGoneAtItsEnd) {
  // A mask of 0 would let through any extra bits asked for at creation; 0277 would turn a
  // requested 0600 into 0400. Only a mode set apart from the umask passes all four.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    Runtime run;
    // The umask belongs to the whole process, so it is changed only around the write and put back
    // before any assertion can leave the test.
    mode_t before = umask(mask);
    auto written = writeDashboardAddress(run.path, me(), kUrl);
    umask(before);
    ASSERT_TRUE(written.ok()) << written.text();
    EXPECT_EQ(modeOf(run.file), 0600u);  // whatever the umask
    EXPECT_EQ(run.folder.read("run/flowmeridian.url"), kUrl + "\n");
    EXPECT_FALSE(fs::exists(run.file + ".tmp"));
    EXPECT_EQ(readDashboardAddress(run.path, me()), kUrl);
    // Destroying the object that the write returned is what removes the file.
    written.value().reset();
    EXPECT_FALSE(fs::exists(run.file));
    EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);
  }
}

TEST(DashboardAddressFile, ALaterAddressReplacesAnEarlierOneWhole) {
  Runtime run;
  run.folder.write("run/flowmeridian.url.tmp", "half");  // a write cut short
  run.folder.write("run/flowmeridian.url", "http://127.0.0.1:9/old/\n");
  auto written = writeDashboardAddress(run.path, me(), kUrl);
  ASSERT_TRUE(written.ok()) << written.text();
  EXPECT_EQ(readDashboardAddress(run.path, me()), kUrl);
  EXPECT_FALSE(fs::exists(run.file + ".tmp"));
}

TEST(DashboardAddressFile, NotWrittenIntoAFolderOthersMayChange) {
  Runtime run;
  // Each mode lets the group or others write. 01777 adds the sticky bit, which does not make the
  // folder acceptable.
  for (mode_t mode : {mode_t(0777), mode_t(0770), mode_t(0703), mode_t(01777)}) {
    SCOPED_TRACE(mode);
    chmod(run.path.c_str(), mode);
    auto written = writeDashboardAddress(run.path, me(), kUrl);
    ASSERT_FALSE(written.ok());
    // The owner could write here in every one of these modes, so EPERM comes from the check of the
    // folder, not from a failed open.
    EXPECT_EQ(written.text(),
              "无法记下监控页面的地址：" + run.path + ": " + systemErrorText(EPERM));
    EXPECT_FALSE(fs::exists(run.file));
    // Nor is one there believed.
    chmod(run.path.c_str(), 0700);
    // The file itself is good (own, 0600, whole), which leaves the folder's mode as the only
    // ground for refusal.
    run.folder.write("run/flowmeridian.url", kUrl + "\n");
    chmod(run.file.c_str(), 0600);
    chmod(run.path.c_str(), mode);
    EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);
    fs::remove(run.file);
  }
  // With the target private again, only the link itself can be the reason for the refusal.
  chmod(run.path.c_str(), 0700);
  // A folder that is a link to another is not followed.
  fs::create_directory_symlink(run.path, run.folder.at("link"));
  EXPECT_FALSE(writeDashboardAddress(run.folder.at("link"), me(), kUrl).ok());
  auto missing = writeDashboardAddress(run.folder.at("missing"), me(), kUrl);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.text(),
            "无法记下监控页面的地址：" + run.folder.at("missing") + ": " + systemErrorText(ENOENT));
}

TEST(DashboardAddressFile, OnlyTheUsersOwnPrivateFileIsBelieved) {
  Runtime run;
  auto plant = [&](const std::string& text, mode_t mode) {
    // Removed first because an earlier 0400 file would refuse to be overwritten when the tests run
    // without root.
    fs::remove(run.file);
    run.folder.write("run/flowmeridian.url", text);
    chmod(run.file.c_str(), mode);
  };
  plant(kUrl + "\n", 0600);
  EXPECT_EQ(readDashboardAddress(run.path, me()), kUrl);
  plant(kUrl + "\n", 0400);
  EXPECT_EQ(readDashboardAddress(run.path, me()), kUrl);
  // One bit for the group or others is enough to refuse, whether it is read (0640) or write
  // (0602).
  for (mode_t mode : {mode_t(0644), mode_t(0640), mode_t(0602), mode_t(0660)}) {
    SCOPED_TRACE(mode);
    plant(kUrl + "\n", mode);
    EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);
  }
  plant("http://evil.example/\n", 0600);
  EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);
  // The closing newline marks a complete write; without it a shortened address could pass for a
  // whole one.
  plant(kUrl, 0600);  // cut short
  EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);
  plant(std::string(8192, 'a'), 0600);
  EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);

  // A link to a good file elsewhere is not followed.
  fs::remove(run.file);
  run.folder.write("elsewhere", kUrl + "\n");
  chmod(run.folder.at("elsewhere").c_str(), 0600);
  fs::create_symlink(run.folder.at("elsewhere"), run.file);
  EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);

  // A pipe in its place cannot hold the start.
  fs::remove(run.file);
  // Opening a pipe to read normally blocks until a writer comes, and none does here, so a blocking
  // open would hang the test before the time check below.
  ASSERT_EQ(mkfifo(run.file.c_str(), 0600), 0);
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  fs::remove(run.file);
  fs::create_directory(run.file);
  EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);
}

TEST(DashboardAddressFile, SomeoneElsesFileIsNotBelieved) {
  if (geteuid() != 0) GTEST_SKIP() << "跳过：需要 root 才能把文件交给另一个用户";
  Runtime run;
  run.folder.write("run/flowmeridian.url", kUrl + "\n");
  chmod(run.file.c_str(), 0600);
  // Root can read the file whatever its owner, so a refusal here can only come from the ownership
  // check.
  ASSERT_EQ(chown(run.file.c_str(), 3300000, 3300000), 0);
  EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);
  // Nor someone else's folder, even with the user's own file in it.
  ASSERT_EQ(chown(run.file.c_str(), 0, 0), 0);
  ASSERT_EQ(chown(run.path.c_str(), 3300000, 3300000), 0);
  EXPECT_EQ(readDashboardAddress(run.path, me()), std::nullopt);
  EXPECT_FALSE(writeDashboardAddress(run.path, me(), kUrl).ok());
}

TEST(DashboardAddressFile, WrittenThroughSudoItIsTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "跳过：需要 root 才能为另一个用户写文件";
  Runtime run;
  DesktopUser user{3400000, 3400000, "u", "/home/u", true};
  ASSERT_EQ(chown(run.path.c_str(), user.uid, user.gid), 0);
  // The process is root while the user is 3400000, so the file has to be handed over; left with
  // root as owner it would fail the checks below.
  auto written = writeDashboardAddress(run.path, user, kUrl);
  ASSERT_TRUE(written.ok()) << written.text();
  struct stat st {};
  ASSERT_EQ(lstat(run.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid);
  EXPECT_EQ(st.st_gid, user.gid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readDashboardAddress(run.path, user), kUrl);
  written.value().reset();
  EXPECT_FALSE(fs::exists(run.file));
}

TEST(DashboardAddressFile, ASecondStartWaitsForAnAddressStillToComeUntilTheLimit) {
  Runtime run;
  // Lives outside the thread because the file goes when its owner does: a local there would delete
  // the address as soon as it was written.
  std::unique_ptr<DashboardAddressFile> written;
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    auto w = writeDashboardAddress(run.path, me(), kUrl);
    if (w) written = std::move(w.value());
  });
  EXPECT_EQ(awaitDashboardAddress(run.path, me(), 2000ms), kUrl);
  // The thread assigns written without a lock, so it must be joined before the reset. That reset
  // removes the file, leaving the second wait nothing to find.
  later.join();
  written.reset();
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(awaitDashboardAddress(run.path, me(), 500ms), std::nullopt);
  auto took = std::chrono::steady_clock::now() - asked;
  // The lower bound sits a little under the 500 ms limit to allow for timing; the upper one leaves
  // room for a slow machine.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2s);
}

TEST(DashboardAddressFile, TheLockHoldersStartClearsAnAddressLeftBehind) {
  Runtime run;
  run.folder.write("run/flowmeridian.url", "http://127.0.0.1:9/dead/\n");
  // Takes just the folder: no object in this process owns the leftover file, so nothing else here
  // would remove it.
  removeStaleDashboardAddress(run.path);
  EXPECT_FALSE(fs::exists(run.file));
  removeStaleDashboardAddress(run.path);  // nothing there: nothing to do
}

}  // namespace
}  // namespace fm
