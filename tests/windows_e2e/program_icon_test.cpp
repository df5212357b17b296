// The icon in FlowMeridian.exe: one group with 16, 32 and 48 pixel images,
// drawn in the upload colour of the dashboard page.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "program_process.h"

namespace fm::e2e {
namespace {

// The entries of an icon group as the resource holds them.
#pragma pack(push, 2)
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
struct GroupHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

struct Rgb {
  int r, g, b;
};

// The colour the page draws uploads in ("--up: #rrggbb;").
Rgb pageUploadColour() {
  std::ifstream page(std::filesystem::path(windowsPath(FM_DASHBOARD_PATH)));
  std::stringstream text;
  text << page.rdbuf();
  std::smatch m;
  std::string all = text.str();
  if (!std::regex_search(all, m, std::regex("--up:\\s*#([0-9a-fA-F]{6})\\s*;")))
    return {-1, -1, -1};
  int v = std::stoi(m[1].str(), nullptr, 16);
  return {v >> 16, (v >> 8) & 255, v & 255};
}

TEST(ProgramIcon, TheExeHoldsALighthouseInTheUploadColourAtThreeSizes) {
  HMODULE exe = LoadLibraryExW(windowsPath(FM_PROGRAM_PATH).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);
  const Rgb up = pageUploadColour();
  ASSERT_GE(up.r, 0) << "no upload colour in the page";

  // The first icon group, the one Explorer shows for the file.
  HRSRC group = FindResourceW(exe, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* header = static_cast<const GroupHeader*>(LockResource(LoadResource(exe, group)));
  ASSERT_NE(header, nullptr);
  const auto* entries = reinterpret_cast<const GroupEntry*>(header + 1);
  std::map<int, WORD> ids;
  for (WORD i = 0; i < header->count; ++i) {
    EXPECT_EQ(entries[i].width, entries[i].height);
    EXPECT_EQ(entries[i].bitCount, 32);
    ids[entries[i].width] = entries[i].id;
  }
  ASSERT_EQ(ids.size(), 3u);
  for (int size : {16, 32, 48}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(ids.count(size), 1u);
    HRSRC image = FindResourceW(exe, MAKEINTRESOURCEW(ids[size]), RT_ICON);
    ASSERT_NE(image, nullptr);
    DWORD bytes = SizeofResource(exe, image);
    const auto* info = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(exe, image)));
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->biWidth, size);
    ASSERT_EQ(info->biHeight, 2 * size);  // colour and mask
    ASSERT_EQ(info->biBitCount, 32);
    ASSERT_GE(bytes, sizeof *info + DWORD(size * size * 4));
    const BYTE* pixels = reinterpret_cast<const BYTE*>(info) + info->biSize;
    int opaque = 0, seen = 0;
    for (int i = 0; i < size * size; ++i) {
      const BYTE* p = pixels + 4 * i;  // blue, green, red, alpha
      if (p[3] == 0) continue;
      ++seen;
      EXPECT_EQ((std::array<int, 3>{p[2], p[1], p[0]}), (std::array<int, 3>{up.r, up.g, up.b}))
          << "pixel " << i;
      if (p[3] == 255) ++opaque;
    }
    // A shape, neither empty nor a filled square.
    EXPECT_GT(opaque, size * size / 8);
    EXPECT_LT(seen, size * size * 3 / 4);
  }
  FreeLibrary(exe);
}

}  // namespace
}  // namespace fm::e2e
