#include "platform/linux/folder_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/linux/proc_files.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

std::set<std::string> namesOf(FolderReader& reader, const std::string& path, bool& ok) {
  std::set<std::string> names;
  size_t calls = 0;
  FolderHandle folder = FolderHandle::open(path);
  EXPECT_TRUE(folder.ok()) << path;
  ok = reader.forEach(folder.fd(), [&](const char* name) {
    names.insert(name);
    ++calls;
  });
  EXPECT_EQ(calls, names.size()) << "a name handed out twice";
  return names;
}

TEST(FolderReader, ListsEveryNameOfAFolderLargerThanItsBuffer) {
  TempFolder big;
  std::set<std::string> made;
  // Long names, so that the records fill the buffer several times over.
  for (int i = 0; i < 600; ++i) made.insert(std::string(200, 'n') + std::to_string(i));
  // Only "." and ".." are left out.
  made.insert(".hidden");
  made.insert("..twice");
  for (const std::string& name : made) big.write(name, "");
  TempFolder small;
  small.write("one", "");

  FolderReader reader;
  bool ok = false;
  EXPECT_EQ(namesOf(reader, big.path(), ok), made);
  EXPECT_TRUE(ok);
  // The buffer kept from the last folder holds nothing of it for the next.
  EXPECT_EQ(namesOf(reader, small.path(), ok), std::set<std::string>{"one"});
  EXPECT_TRUE(ok);
}

TEST(FolderReader, FailsOnAHandleThatIsNoFolder) {
  TempFolder folder;
  folder.write("file", "text");
  int fd = open(folder.at("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FolderReader reader;
  size_t names = 0;
  EXPECT_FALSE(reader.forEach(fd, [&](const char*) { ++names; }));
  EXPECT_EQ(names, 0u);
  close(fd);
}

}  // namespace
}  // namespace fm
