/*
 * Takes request targets, paths and queries apart and builds their escaped forms. unescape does the
 * decoding for both paths and query values, and percentEncode goes the other way for escapePath.
 * Splitting comes before decoding in parseTarget and queryValue, so an escaped '?', '&' or '='
 * stays part of the text. cleanPath expects a path that is already decoded, as escaped dots and
 * slashes mean nothing to it.
 */
#include "web/url_path.h"

#include <vector>

namespace fm {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view raw, bool plusIsSpace) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Two digits must follow the '%': "%41" has i + 2 = 2 in a text of 3 and passes, "%4" does
      // not.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hexValue(raw[i + 1]);
      int lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// prefix must be in lower case, since only the characters of text are folded.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decodePath(std::string_view raw) { return unescape(raw, false); }

std::optional<RequestTarget> parseTarget(std::string_view target) {
  RequestTarget out;
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest[0] != '/') {
    size_t schemeEnd = 0;
    if (startsWithNoCase(rest, "http://")) {
      schemeEnd = 7;
    } else if (startsWithNoCase(rest, "https://")) {
      schemeEnd = 8;
    } else {
      return std::nullopt;
    }
    rest.remove_prefix(schemeEnd);
    size_t end = rest.find_first_of("/?");
    out.authority = std::string(rest.substr(0, end));
    if (out.authority.empty()) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = decodePath(rest);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

// "/a//b/../c/" gives "/a/c/": the empty segment is dropped and ".." removes b. A ".." with
// nothing left to remove is ignored, so the result never climbs above the root.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  // Nothing left gives one slash; returning here keeps the next line from adding a second.
  if (out.empty()) return "/";
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // unsigned char keeps the table index within 0 to 15 for bytes from 0x80 up: 0xE4 becomes %E4.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 (c != 0 && keep.find(char(c)) != std::string_view::npos);
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  return percentEncode(path, "-._~!$&'()*+,;=:@/");
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  size_t i = 0;
  while (i <= rawQuery.size()) {
    size_t j = rawQuery.find('&', i);
    if (j == std::string_view::npos) j = rawQuery.size();
    std::string_view pair = rawQuery.substr(i, j - i);
    i = j + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq), true);
    if (!name || *name != key) continue;
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A value that fails to decode does not end the search: "day=%zz&day=5" gives "5". A key
    // without '=' gives an empty text, not nullopt.
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace fm
