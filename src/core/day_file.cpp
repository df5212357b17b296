// Where the day files lie and what they are called.
#include <filesystem>

#include "day_file.h"

namespace fm {

namespace {

namespace fs = std::filesystem;

// Paths travel as UTF-8 text; std::filesystem would read a plain string in
// the Windows code page.
fs::path fromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string toUtf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string dataFolder(const std::string& localAppData, const std::string& cacheFolder) {
  const std::string& base = localAppData.empty() ? cacheFolder : localAppData;
  fs::path folder = fromUtf8(base) / "FlowMeridian" / "history";
  return toUtf8(folder.lexically_normal().make_preferred());
}

std::string dayFileName(const std::string& day) { return day + ".json"; }

}  // namespace fm
