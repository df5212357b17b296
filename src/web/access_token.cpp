/*
 * Makes the access token by writing random bytes as hexadecimal text, and compares texts without
 * stopping at the first difference.
 */
#include "web/access_token.h"

namespace fm {

std::string hexText(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // The byte 0xA7 gives "a" (10), then "7".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

Result<std::string> makeAccessToken(const RandomSource& random) {
  uint8_t bytes[kAccessTokenBytes] = {};
  Status s = random(bytes, sizeof bytes);
  if (!s.ok()) return Error{s.text()};
  return hexText(bytes, sizeof bytes);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Gathers the differing bits of every pair; volatile keeps the compiler from ending the loop
  // early.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (uint8_t(a[i]) ^ uint8_t(b[i]));
  return diff == 0;
}

}  // namespace fm
