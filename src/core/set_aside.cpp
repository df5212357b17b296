/*
 * Renames a file to a timestamped name beside it, trying numbered names while the rename fails and
 * the timestamped name exists.
 */
#include "core/set_aside.h"

#include <filesystem>

#include "core/file_io.h"

namespace fm {

namespace {

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

std::string stampDigits(const CivilTime& c) {
  std::string s = dayText(c) + clockText(c);
  std::string digits;
  for (char ch : s)
    if (ch >= '0' && ch <= '9') digits += ch;
  return digits;
}

}  // namespace

Result<std::string> setFileAside(const std::string& path, const CivilTime& now) {
  std::string aside = path + ".corrupt-" + stampDigits(now);
  Status moved = renameNoReplace(path, aside);
  // A failure while aside does not exist has some other cause than a taken name, so no suffix is
  // tried; otherwise the suffixes stop at -99.
  for (int n = 2; !moved && n < 100 && fileExists(aside); ++n) {
    std::string next = aside + "-" + std::to_string(n);
    moved = renameNoReplace(path, next);
    if (moved) aside = next;
  }
  if (!moved) return Error{moved.text()};
  return aside;
}

}  // namespace fm
