// File stamps on the real file system: what changes them, what does not,
// and reading a file together with the stamp of what was read.
#include "core/file_stamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/file_io.h"
#include "support/temp_folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fm {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

FileStamp stampOf(const std::string& path) {
  auto stamp = stampFile(path);
  EXPECT_TRUE(stamp.ok()) << stamp.text();
  EXPECT_TRUE(stamp.ok() && stamp.value().has_value()) << path;
  return stamp.ok() && stamp.value() ? *stamp.value() : FileStamp{};
}

// Writes over the file in place: the same file, new bytes.
void overwrite(const std::string& path, const std::string& content) {
  std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
  out << content;
}

TEST(FileStamp, NoFileAndNoFolderAreNoStampNotAnError) {
  TempFolder tmp;
  for (const std::string& path : {tmp.at("2025-01-01.json"), tmp.at("absent/2025-01-01.json")}) {
    auto stamp = stampFile(path);
    ASSERT_TRUE(stamp.ok()) << stamp.text();
    EXPECT_FALSE(stamp.value().has_value()) << path;
  }
}

TEST(FileStamp, TheReadGivesTheContentAndTheSameStamp) {
  TempFolder tmp;
  tmp.write("day.json", "{\"day\":\"2025-01-01\"}");
  auto read = readStampedFile(tmp.at("day.json"));
  ASSERT_TRUE(read.ok()) << read.text();
  EXPECT_EQ(read.value().content, "{\"day\":\"2025-01-01\"}");
  EXPECT_EQ(read.value().stamp.size, 20u);
  EXPECT_EQ(read.value().stamp, stampOf(tmp.at("day.json")));
  // Nothing changes by looking.
  EXPECT_EQ(stampOf(tmp.at("day.json")), stampOf(tmp.at("day.json")));
}

// A whole second well in the past. Times are set only to it, so that every
// setting gives the same stamp whatever precision the system keeps.
fs::file_time_type pinnedTime() {
  const auto now = fs::file_time_type::clock::now();
  return std::chrono::floor<std::chrono::seconds>(now) - std::chrono::hours(1);
}

TEST(FileStamp, ANewSizeOrTimeOrFileChangesIt) {
  TempFolder tmp;
  const std::string path = tmp.at("day.json");
  const fs::file_time_type pinned = pinnedTime();
  tmp.write("day.json", "0123456789");
  fs::last_write_time(fs::u8path(path), pinned);
  const FileStamp first = stampOf(path);

  // Other bytes of the same size under the same time: nothing tells.
  overwrite(path, "9876543210");
  fs::last_write_time(fs::u8path(path), pinned);
  EXPECT_EQ(stampOf(path), first);

  // Another time.
  fs::last_write_time(fs::u8path(path), pinned + std::chrono::seconds(3));
  EXPECT_NE(stampOf(path), first);

  // Another size.
  overwrite(path, "01234567890");
  fs::last_write_time(fs::u8path(path), pinned);
  EXPECT_NE(stampOf(path), first);

  // Another file renamed over it, of the same size and time: the way day
  // files are saved.
  overwrite(path, "0123456789");
  fs::last_write_time(fs::u8path(path), pinned);
  ASSERT_EQ(stampOf(path), first);
  ASSERT_TRUE(replaceFileDurably(tmp.at("day.json.tmp"), path, "abcdefghij").ok());
  fs::last_write_time(fs::u8path(path), pinned);
  EXPECT_NE(stampOf(path), first);
}

TEST(FileStamp, AFolderIsNoFileToRead) {
  TempFolder tmp;
  fs::create_directories(fs::u8path(tmp.at("2025-01-01.json")));
  auto read = readStampedFile(tmp.at("2025-01-01.json"));
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.text().find(tmp.at("2025-01-01.json")), std::string::npos) << read.text();
}

TEST(FileStamp, AMissingFileCannotBeRead) {
  TempFolder tmp;
  auto read = readStampedFile(tmp.at("2025-01-01.json"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.text().rfind("open " + tmp.at("2025-01-01.json") + ": ", 0), 0u) << read.text();
}

#ifndef _WIN32
// A pipe with a day file's name has no writer: opening it to read would wait
// for one for ever.
TEST(FileStamp, APipeIsRefusedAtOnce) {
  TempFolder tmp;
  const std::string path = tmp.at("2025-01-01.json");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto stamp = stampFile(path);
  ASSERT_TRUE(stamp.ok() && stamp.value().has_value());
  auto read = readStampedFile(path);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.text(), "read " + path + ": not a regular file");
}
#endif

}  // namespace
}  // namespace fm
