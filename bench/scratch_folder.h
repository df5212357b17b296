// A folder of its own under the temporary folder for one benchmark, removed
// with its files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace fm {

struct ScratchFolder {
  std::filesystem::path path;
  explicit ScratchFolder(const std::string& prefix) {
    std::error_code ec;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int n = 0; n < 1000; ++n) {
      auto candidate = std::filesystem::temp_directory_path(ec) /
                       (prefix + std::to_string(stamp) + "-" + std::to_string(n));
      if (std::filesystem::create_directory(candidate, ec)) {
        path = candidate;
        return;
      }
    }
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  bool ok() const { return !path.empty(); }
};

}  // namespace fm
