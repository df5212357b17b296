// Request targets, URL paths and queries: decoding, cleaning and escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fm {

struct RequestTarget {
  std::string path;       // decoded
  std::string rawQuery;   // after "?", still encoded
  std::string authority;  // host and port of an absolute target, else empty
};

// Splits an origin-form ("/path?query") or absolute-form
// ("http://host/path?query") target; nullopt when it is neither or its path
// holds a broken percent escape.
std::optional<RequestTarget> parseTarget(std::string_view target);

// Decodes %XX escapes; nullopt on a broken escape. '+' stays itself.
std::optional<std::string> decodePath(std::string_view raw);

// The clean form of a path: rooted, no empty, "." or ".." segments, the
// trailing slash kept when there was one.
std::string cleanPath(std::string_view path);

// Every byte of text but letters, digits and those in keep as %XX.
std::string percentEncode(std::string_view text, std::string_view keep);

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path);

// The first value of the query parameter key, decoded ('+' is a space);
// pairs with a broken escape or a ';' are skipped as if absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace fm
