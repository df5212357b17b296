/*
 * Cuts names out of paths by looking at characters only, with no file system call. One function
 * peels the path from both ends until the last element is left, the other keeps everything up to
 * the last separator.
 */
#include "platform/logic/path_name.h"

namespace fm {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the leading volume name: "C:" or "\\server\share".
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return 2;
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
    size_t i = 3;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    // A share name must follow: in "\\srv\data\x" i stops at 5 and j at 10, so 10 characters are
    // the volume.
    if (i + 1 < p.size() && !isSeparator(p[i + 1])) {
      size_t j = i + 1;
      while (j < p.size() && !isSeparator(p[j])) ++j;
      return j;
    }
  }
  return 0;
}

}  // namespace

std::string lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeLength(path));
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  // Nothing is left of a bare volume such as "C:\" either.
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string folderOf(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  return std::string(path.substr(0, i));
}

}  // namespace fm
