/*
 * Turns small kernel text files and links into strings, and picks single values out of such text.
 * The readers touch the file system and report failure through their result, while the parsers
 * work on text passed in, so they can run on any string. The line and field parsers consume a view
 * from its front, which makes the order of their calls matter. A FolderHandle owns one descriptor;
 * the functions that take a folder number only borrow it and leave it open.
 */
#include "platform/linux/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/system_error_text.h"

namespace fm {

Result<std::string> readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + systemErrorText(errno)};
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      int err = errno;
      close(fd);
      return Error{"read " + path + ": " + systemErrorText(err)};
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

// Reads straight into out, sized to limit beforehand and cut afterwards to what arrived. A longer
// file is cut at limit and still returns true. A failed open leaves out as it was, while a failed
// read empties it.
bool readFileAt(int folder, const char* name, std::string& out, size_t limit) {
  int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(limit);
  size_t have = 0;
  bool ok = true;
  while (have < limit) {
    ssize_t n = read(fd, out.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    have += size_t(n);
  }
  close(fd);
  out.resize(ok ? have : 0);
  return ok;
}

bool readLinkAt(int folder, const char* name, std::string& out) {
  char buf[4097];
  // readlinkat writes no terminating zero, so the returned length alone bounds the target.
  ssize_t n = readlinkat(folder, name, buf, sizeof buf);
  // A target that fills the buffer may have been cut: Linux paths are at
  // most 4096 bytes, so this only happens for a path that cannot be used.
  if (n < 0 || size_t(n) >= sizeof buf) return false;
  out.assign(buf, size_t(n));
  return true;
}

bool parseDecimalId(std::string_view text, uint32_t& id) {
  // Ten digits at most keep the 64-bit sum from overflowing before the range check: 4294967295
  // passes, 4294967296 does not. Leading zeros are accepted.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  id = uint32_t(v);
  return true;
}

bool parseDecimal64(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t next = value * 10 + uint64_t(c - '0');
    // A wrapped product no longer divides back: for 18446744073709551616 the last step gives 0,
    // and 0 / 10 is not 1844674407370955161. On failure value keeps the digits read so far.
    if (next / 10 != value) return false;
    value = next;
  }
  return true;
}

bool procSelfPid(uint32_t& pid) {
  std::string target;
  FolderHandle proc = FolderHandle::open("/proc");
  return proc.ok() && readLinkAt(proc.fd(), "self", target) && parseDecimalId(target, pid) &&
         pid != 0;
}

namespace {

// The next line of text, taken off its front.
std::string_view takeLine(std::string_view& text) {
  // Without a newline the rest of the text is the line and text becomes empty, which ends the
  // callers' loops.
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// The next field separated by spaces, taken off the front of the line.
std::string_view takeField(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// A path as mountinfo writes it: space, tab, newline and backslash as a
// backslash and three octal digits.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  auto octal = [&](size_t j) { return j < s.size() && s[j] >= '0' && s[j] <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // "\040" becomes 4 << 3 = 32, a space. A backslash without three octal digits after it is
    // copied as it stands.
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += char(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> cgroup2RootFromMountInfo(std::string_view mountinfo) {
  while (!mountinfo.empty()) {
    std::string_view line = takeLine(mountinfo);
    // id, parent, device, root, mount point, options, optional fields, then
    // " - " and the file system type.
    size_t dash = line.find(" - ");
    // The optional fields vary in number, so the type is found from the separator, not by
    // counting. Spaces inside paths are escaped and cannot imitate it.
    if (dash == std::string_view::npos) continue;
    std::string_view after = line.substr(dash + 3);
    if (takeField(after) != "cgroup2") continue;
    std::string_view before = line.substr(0, dash);
    for (int skipped = 0; skipped < 3; ++skipped) takeField(before);
    std::string_view root = takeField(before);
    std::string_view point = takeField(before);
    // A mount with another root shows only a subtree, so the search goes on.
    if (root == "/" && !point.empty()) return unescapeMountPath(point);
  }
  return std::nullopt;
}

namespace {

// As the kernel writes one: no leading zero.
std::optional<uint64_t> schedstatNumber(std::string_view digits) {
  uint64_t value = 0;
  if ((digits.size() > 1 && digits[0] == '0') || !parseDecimal64(digits, value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<uint64_t> waitTimeFromSchedstat(std::string_view schedstat) {
  size_t first = schedstat.find(' ');
  // The first number is checked although it is not returned. The second needs a space after it, or
  // a cut number could pass for a whole one: "120 4567 8" gives 4567, "120 45" nothing.
  if (first == std::string_view::npos || !schedstatNumber(schedstat.substr(0, first))) {
    return std::nullopt;
  }
  std::string_view rest = schedstat.substr(first + 1);
  size_t second = rest.find(' ');
  if (second == std::string_view::npos) return std::nullopt;  // cut short
  return schedstatNumber(rest.substr(0, second));
}

std::optional<uint32_t> pidLevelFromStatus(std::string_view status) {
  while (!status.empty()) {
    std::string_view line = takeLine(status);
    if (line.substr(0, 6) != "NSpid:") continue;
    line.remove_prefix(6);
    uint32_t levels = 0;
    for (;;) {
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      size_t end = line.find_first_of(" \t");
      uint32_t id = 0;
      // One malformed id rejects the whole line, since a partial count would give a wrong depth.
      if (!parseDecimalId(line.substr(0, end), id)) return std::nullopt;
      ++levels;
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    // Without an id the subtraction below would wrap around. "NSpid: 4321 17" has two ids and
    // gives 1.
    if (levels == 0) return std::nullopt;
    return levels - 1;
  }
  return std::nullopt;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) close(fd_);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& o) noexcept {
  // Moving a handle onto itself would otherwise close its descriptor and lose it.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FolderHandle FolderHandle::open(const std::string& path) {
  // O_DIRECTORY makes the open fail for anything but a folder; the handle then holds -1, which
  // ok() reports and the destructor skips.
  return FolderHandle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

FolderHandle FolderHandle::openAt(int folder, const char* name) {
  return FolderHandle(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace fm
