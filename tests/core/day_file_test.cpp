/*
 * Checks how the path of the history folder is built from two base folders, the second used when
 * the first is empty, and how a day becomes a file name. The expected paths are put together with
 * the platform's own separator, so the same tests hold on each system.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/day_file.h"

namespace fm {
namespace {

const std::string sep(1, char(std::filesystem::path::preferred_separator));

// Puts separators only between parts; a test that wants an absolute path adds the leading one
// itself.
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

TEST(DataFolder, UnderLocalAppData) {
  EXPECT_EQ(dataFolder(sep + joined({"home", "u", "local"}), "cache"),
            sep + joined({"home", "u", "local", "FlowMeridian", "history"}));
}

TEST(DataFolder, CleanedOfDoubledAndTrailingSeparators) {
  // Doubled separators, a "." part and a trailing separator must all vanish, or one folder could
  // have several spellings.
  const std::string messy = sep + "home" + sep + sep + "u" + sep + "." + sep + "local" + sep;
  EXPECT_EQ(dataFolder(messy, ""), sep + joined({"home", "u", "local", "FlowMeridian", "history"}));
}

TEST(DataFolder, CacheFolderWhenLocalAppDataIsEmpty) {
  EXPECT_EQ(dataFolder("", joined({"c", "cache"})),
            joined({"c", "cache", "FlowMeridian", "history"}));
  // With both bases empty the result is a relative path, without a leading separator.
  EXPECT_EQ(dataFolder("", ""), joined({"FlowMeridian", "history"}));
}

TEST(DataFolder, KeepsNonAsciiNamesAndUsesThePlatformSeparator) {
  EXPECT_EQ(dataFolder(joined({"用户", "张三"}), ""),
            joined({"用户", "张三", "FlowMeridian", "history"}));
  // Forward slashes are separators on every system we build for.
  EXPECT_EQ(dataFolder("a/b", ""), joined({"a", "b", "FlowMeridian", "history"}));
}

TEST(DayFile, NameIsTheDayWithJsonAppended) {
  EXPECT_EQ(dayFileName("2025-01-04"), "2025-01-04.json");
}

}  // namespace
}  // namespace fm
