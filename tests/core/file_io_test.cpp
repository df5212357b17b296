/*
 * Checks the file operations that saved data rests on: making folder chains, replacing a file by
 * way of a temporary, reading, listing and renaming without overwriting. Each test works in its
 * own TempFolder and compares what is on disk afterwards, including what a failure must leave
 * untouched. Error texts are checked by operation and path, since the system's message differs
 * between platforms. Where POSIX and Windows have different rules, kPosix selects the expectation.
 */
#include "core/file_io.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fm {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Permission bits mean something only on POSIX; on Windows the one thing to
// check is that a written file is not read-only.
constexpr bool kPosix = fs::path::preferred_separator == '/';

fs::path native(const std::string& utf8) {
  // Going through u8string marks the bytes as UTF-8. A path built from a plain string would be
  // read in the local code page on Windows, and names such as 历史 could turn into others.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

fs::perms bits(const std::string& path) {
  // The mask keeps the set-ID and sticky bits along with the ordinary ones, so an exact comparison
  // also notices those.
  return fs::status(native(path)).permissions() & fs::perms::mask;
}

void setBits(const std::string& path, fs::perms perms) { fs::permissions(native(path), perms); }

// An error text of the form "<operation> <paths>: <system message>".
void expectFailure(const Status& status, const std::string& prefix) {
  // A failed ASSERT here returns from this helper only, and the calling test goes on. The last
  // check wants more than two characters after the prefix, so that an error without a system
  // message is noticed.
  ASSERT_FALSE(status.ok()) << "expected a failure starting with " << prefix;
  EXPECT_EQ(status.text().rfind(prefix, 0), 0u) << status.text();
  EXPECT_GT(status.text().size(), prefix.size() + 2) << status.text();
}

// Whether a new file in the folder is really refused; it is not for root,
// nor on Windows, where a folder's read-only mark blocks nothing.
bool refusesNewFiles(const std::string& folder) {
  const std::string probe = joinPath(folder, "probe");
  std::ofstream out(native(probe));
  if (!out) return true;
  out.close();
  fs::remove(native(probe));
  return false;
}

TEST(FileIo, WriteMakesTheFolderChainAndAPrivateFile) {
  TempFolder tmp;
  const std::string top = joinPath(tmp.path(), "FlowMeridian");
  const std::string middle = joinPath(top, "历史");
  const std::string folder = joinPath(middle, "history");
  ASSERT_TRUE(makeFolders(folder).ok());
  EXPECT_TRUE(fs::is_directory(native(folder)));

  const std::string target = joinPath(folder, "2025-01-04.json");
  // The temporary and the target are in the same folder, so the last step is a rename within it.
  // On success the temporary's name is gone.
  const Status written = replaceFileDurably(target + ".tmp", target, R"({"day":"2025-01-04"})");
  ASSERT_TRUE(written.ok()) << written.text();
  EXPECT_EQ(tmp.read("FlowMeridian/历史/history/2025-01-04.json"), R"({"day":"2025-01-04"})");
  EXPECT_FALSE(fs::exists(native(target + ".tmp")));
  if (kPosix) {
    // Every folder made on the way is private to its owner, not just the innermost.
    for (const std::string& f : {top, middle, folder}) {
      EXPECT_EQ(bits(f), fs::perms::owner_all) << f;
    }
    EXPECT_EQ(bits(target), fs::perms::owner_read | fs::perms::owner_write);
  } else {
    EXPECT_NE(bits(target) & fs::perms::owner_write, fs::perms::none);
  }
}

// A replacement of the folder flush that records what it was asked for, and
// then flushes for real.
struct RecordedFlushes {
  std::vector<std::string> folders;
  std::optional<std::string> failAt;
  FolderFlush flush() {
    // The returned function holds a pointer to this object, which must outlive the call it is
    // passed to. The folder is recorded before the failure is given, so the list includes the one
    // that failed.
    return [this](const std::string& folder) {
      folders.push_back(folder);
      if (failAt && folder == *failAt) return Status(Error{"sync " + folder + ": Input/output error"});
      return flushFolder(folder);
    };
  }
};

TEST(FileIo, EachNewFoldersParentIsFlushedAfterIt) {
  TempFolder tmp;
  const std::string top = joinPath(tmp.path(), "FlowMeridian");
  const std::string folder = joinPath(joinPath(top, "历史"), "history");
  RecordedFlushes recorded;
  ASSERT_TRUE(makeFolders(folder, recorded.flush()).ok());
  EXPECT_TRUE(fs::is_directory(native(folder)));
  if (kPosix) {
    // Three folders are made, and after each one its parent is flushed, from the outermost inward.
    // On POSIX a new folder's entry lives in its parent, so without that flush the entry could be
    // lost in a crash.
    EXPECT_EQ(recorded.folders, (std::vector<std::string>{tmp.path(), top, joinPath(top, "历史")}));
  } else {
    EXPECT_TRUE(recorded.folders.empty());  // the file system journals new folders itself
  }

  // Folders that exist already are not flushed again; only the new one's parent is.
  recorded.folders.clear();
  ASSERT_TRUE(makeFolders(joinPath(folder, "new"), recorded.flush()).ok());
  ASSERT_TRUE(makeFolders(folder, recorded.flush()).ok());
  if (kPosix) {
    EXPECT_EQ(recorded.folders, std::vector<std::string>{folder});
  }
}

TEST(FileIo, AFailedFlushOfAParentFailsTheMaking) {
  if (!kPosix) GTEST_SKIP() << "Windows needs no flush of a new folder's parent";
  TempFolder tmp;
  const std::string top = joinPath(tmp.path(), "a");
  RecordedFlushes recorded;
  // Making "a" flushes the temporary folder, which works. Making "b" flushes "a", which fails, so
  // "c" is never tried.
  recorded.failAt = top;
  Status made = makeFolders(joinPath(joinPath(top, "b"), "c"), recorded.flush());
  EXPECT_EQ(made.text(), "sync " + top + ": Input/output error");
  // It stops there: nothing more is made before the failure is reported.
  EXPECT_EQ(recorded.folders, (std::vector<std::string>{tmp.path(), top}));
  EXPECT_FALSE(fs::exists(native(joinPath(joinPath(top, "b"), "c"))));
}

TEST(FileIo, MakeFoldersAcceptsExistingFolders) {
  TempFolder tmp;
  const std::string folder = joinPath(tmp.path(), "a");
  EXPECT_TRUE(makeFolders(tmp.path()).ok());
  EXPECT_TRUE(makeFolders(folder).ok());
  EXPECT_TRUE(makeFolders(folder).ok());
  // A separator at the end must not be taken for one more folder with an empty name.
  EXPECT_TRUE(makeFolders(joinPath(folder, "b") + "/").ok());
  EXPECT_TRUE(fs::is_directory(native(joinPath(folder, "b"))));
}

TEST(FileIo, MakeFoldersThroughAFileFails) {
  TempFolder tmp;
  tmp.write("file", "x");
  const std::string file = tmp.at("file");
  // The error names the first path that stands in the way, the file itself, not the deeper folder
  // that was asked for.
  expectFailure(makeFolders(joinPath(joinPath(file, "a"), "b")), "mkdir " + file + ": ");
  EXPECT_EQ(tmp.read("file"), "x");
}

TEST(FileIo, WriteReplacesTargetAndLeftoverTemporary) {
  TempFolder tmp;
  tmp.write("d.json", "old content, longer than the new one");
  // Both old contents are longer than the new one, so writing over either without cutting it to
  // length would leave a tail behind "new".
  tmp.write("d.json.tmp", "left by a failed write, longer still than the rest");
  const Status written = replaceFileDurably(tmp.at("d.json.tmp"), tmp.at("d.json"), "new");
  ASSERT_TRUE(written.ok()) << written.text();
  EXPECT_EQ(tmp.read("d.json"), "new");
  EXPECT_FALSE(tmp.exists("d.json.tmp"));
  if (kPosix) {
    EXPECT_EQ(bits(tmp.at("d.json")), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(FileIo, WriteOfNothingGivesAnEmptyFile) {
  TempFolder tmp;
  ASSERT_TRUE(replaceFileDurably(tmp.at("e.tmp"), tmp.at("e"), "").ok());
  EXPECT_TRUE(tmp.exists("e"));
  EXPECT_EQ(tmp.read("e"), "");
}

TEST(FileIo, WriteIntoAMissingFolderFails) {
  TempFolder tmp;
  const std::string target = joinPath(tmp.at("missing"), "d.json");
  // Writing does not make folders: the caller needs makeFolders first. The failure comes at the
  // opening of the temporary.
  expectFailure(replaceFileDurably(target + ".tmp", target, "x"), "open " + target + ".tmp: ");
}

// The new content is written in full before the rename is refused, so the failure shows at the
// last step and the folder's content is not touched.
TEST(FileIo, TargetThatIsAFolderIsLeftAlone) {
  TempFolder tmp;
  tmp.write("d.json/inner", "kept");
  const std::string target = tmp.at("d.json");
  const std::string temporary = target + ".tmp";
  expectFailure(replaceFileDurably(temporary, target, "new"),
                "rename " + temporary + " " + target + ": ");
  EXPECT_EQ(tmp.read("d.json/inner"), "kept");
  EXPECT_EQ(tmp.read("d.json.tmp"), "new");  // the temporary stays behind
}

TEST(FileIo, ReadOnlyTargetFollowsTheSystemsRule) {
  TempFolder tmp;
  tmp.write("d.json", "old");
  const std::string target = tmp.at("d.json");
  setBits(target, fs::perms::owner_read);
  const Status written = replaceFileDurably(target + ".tmp", target, "new");
  if (kPosix) {
    // A rename replaces the name; the old file's own bits do not matter.
    EXPECT_TRUE(written.ok()) << written.text();
    EXPECT_EQ(tmp.read("d.json"), "new");
  } else {
    expectFailure(written, "rename " + target + ".tmp " + target + ": ");
    EXPECT_EQ(tmp.read("d.json"), "old");
    // Windows will not delete a read-only file, so the write permission is given back before the
    // temporary folder goes away.
    setBits(target, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(FileIo, UnwritableFolderFailsAndKeepsTheOldFile) {
  TempFolder tmp;
  tmp.write("h/d.json", "old");
  const std::string folder = tmp.at("h");
  // Read and execute let the owner list and enter the folder but not create files in it, so the
  // temporary cannot be opened.
  setBits(folder, fs::perms::owner_read | fs::perms::owner_exec);
  if (!refusesNewFiles(folder)) {
    setBits(folder, fs::perms::owner_all);
    GTEST_SKIP() << "this user may write into a read-only folder";
  }
  const std::string target = joinPath(folder, "d.json");
  const Status written = replaceFileDurably(target + ".tmp", target, "new");
  // The permissions come back before the checks, so a failed check cannot leave a locked folder
  // behind.
  setBits(folder, fs::perms::owner_all);
  expectFailure(written, "open " + target + ".tmp: ");
  EXPECT_EQ(tmp.read("h/d.json"), "old");
}

#ifdef _WIN32
TEST(FileIo, LockedTargetFailsAndKeepsTheOldFile) {
  TempFolder tmp;
  tmp.write("d.json", "old");
  const std::string target = tmp.at("d.json");
  // Opened without sharing, as another program might hold it.
  HANDLE h = CreateFileW(native(target).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const Status written = replaceFileDurably(target + ".tmp", target, "new");
  // The handle must stay open during the replacement, and must be closed before the read below,
  // which its lack of sharing would block too.
  CloseHandle(h);
  expectFailure(written, "rename " + target + ".tmp " + target + ": ");
  EXPECT_EQ(tmp.read("d.json"), "old");
}
#endif

TEST(FileIo, ReadWholeFile) {
  TempFolder tmp;
  std::string every;
  // Every byte value once, including NUL, line ends and 0x1a, which a file opened in text mode on
  // Windows could change or stop at.
  for (int i = 0; i < 256; ++i) every += char(i);
  std::string big(200000, 'x');
  tmp.write("bytes", every);
  tmp.write("big", big);
  tmp.write("empty", "");
  Result<std::string> r = readWholeFile(tmp.at("bytes"));
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.value(), every);
  EXPECT_EQ(readWholeFile(tmp.at("big")).value(), big);
  EXPECT_EQ(readWholeFile(tmp.at("empty")).value(), "");
  expectFailure(readWholeFile(tmp.at("missing")).status(), "open " + tmp.at("missing") + ": ");
}

TEST(FileIo, ListFolderSortsNamesByBytes) {
  TempFolder tmp;
  // The expected order is by byte value, not by language: digits, capitals, small letters, then 云,
  // whose first byte in UTF-8 is 0xe4. A name that begins another comes before it, so the .json
  // file precedes its .json.tmp.
  for (const char* name : {"b.json", "2025-01-10.json", "云.json", "2025-01-09.json", "B", "a",
                           "2025-01-09.json.tmp"}) {
    tmp.write(name, "x");
  }
  // A subfolder is listed by its own name, and what it holds is not.
  tmp.write("z/inner", "x");
  Result<std::vector<std::string>> names = listFolder(tmp.path());
  ASSERT_TRUE(names.ok()) << names.text();
  EXPECT_EQ(names.value(),
            (std::vector<std::string>{"2025-01-09.json", "2025-01-09.json.tmp", "2025-01-10.json",
                                      "B", "a", "b.json", "z", "云.json"}));

  ASSERT_TRUE(makeFolders(tmp.at("empty")).ok());
  EXPECT_TRUE(listFolder(tmp.at("empty")).value().empty());
  expectFailure(listFolder(tmp.at("missing")).status(), "open " + tmp.at("missing") + ": ");
}

TEST(FileIo, RenameNoReplace) {
  TempFolder tmp;
  tmp.write("from", "moved");
  ASSERT_TRUE(renameNoReplace(tmp.at("from"), tmp.at("to")).ok());
  EXPECT_FALSE(tmp.exists("from"));
  EXPECT_EQ(tmp.read("to"), "moved");

  tmp.write("other", "other");
  // An existing target makes the rename fail, where a plain POSIX rename would replace it
  // silently. Both files must keep their content.
  expectFailure(renameNoReplace(tmp.at("other"), tmp.at("to")),
                "rename " + tmp.at("other") + " " + tmp.at("to") + ": ");
  EXPECT_EQ(tmp.read("other"), "other");
  EXPECT_EQ(tmp.read("to"), "moved");
}

TEST(FileIo, JoinPathUsesThePlatformSeparator) {
  const std::string sep(1, char(fs::path::preferred_separator));
  EXPECT_EQ(joinPath("a", "b.json"), "a" + sep + "b.json");
  // A separator already at the end is not doubled, and an empty folder adds none, since "/b.json"
  // would be a path from the root.
  EXPECT_EQ(joinPath("a" + sep, "b.json"), "a" + sep + "b.json");
  EXPECT_EQ(joinPath("", "b.json"), "b.json");
}

}  // namespace
}  // namespace fm
