/*
 * Turns address text into bytes and back. parse picks the IPv4 or IPv6 reader by whether a colon
 * is present, and the IPv6 reader hands a dotted tail to the IPv4 one. Both readers must use up
 * the whole text, and any error gives the invalid address. writeText writes into the caller's
 * buffer, and text wraps it in a string.
 */
#include "ip_address.h"

#include <cstring>

namespace fm {

namespace {

// Parses dotted decimal into out; every part 0..255 without leading zeros.
bool parseV4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    unsigned value = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + unsigned(s[i] - '0');
      // Checked at each digit, so value cannot overflow on long input: 256 fails on its value,
      // 0000 on its fourth digit.
      if (value > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;
    out[part++] = uint8_t(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseV6(std::string_view s, uint8_t out[16]) {
  uint16_t groups[8] = {};
  int count = 0;
  // Groups are collected without a hole, and gap remembers where the zeros go; -1 means no "::"
  // was seen.
  int gap = -1;  // group index where "::" stands
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
    if (i == s.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    if (count >= 8) return false;
    // An embedded IPv4 tail takes the last two groups.
    size_t end = s.find(':', i);
    std::string_view token = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
    if (token.find('.') != std::string_view::npos) {
      // The dotted tail must be last and needs two free groups, so at most six may come before it.
      if (end != std::string_view::npos || count > 6) return false;
      uint8_t v4bytes[4];
      if (!parseV4(token, v4bytes)) return false;
      groups[count++] = uint16_t(v4bytes[0] << 8 | v4bytes[1]);
      groups[count++] = uint16_t(v4bytes[2] << 8 | v4bytes[3]);
      i = s.size();
      break;
    }
    if (token.empty() || token.size() > 4) return false;
    unsigned value = 0;
    for (char c : token) {
      int h = hexValue(c);
      if (h < 0) return false;
      value = value * 16 + unsigned(h);
    }
    groups[count++] = uint16_t(value);
    if (end == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = end + 1;
    // A second colon right after a group's own is "::", allowed once; a third leaves an empty
    // token and fails above.
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (gap < 0 && count != 8) return false;
  // Here "::" must stand for at least one zero group, so eight written groups leave no room for
  // it.
  if (gap >= 0 && count > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    std::memcpy(full, groups, sizeof full);
  } else {
    // For "1::2:3" gap is 1 and count 3, so tail is 2: group 0 gets 1, groups 6 and 7 get 2 and 3,
    // and the rest stay zero.
    int tail = count - gap;
    for (int k = 0; k < gap; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[gap + k];
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = uint8_t(full[k] >> 8);
    out[2 * k + 1] = uint8_t(full[k]);
  }
  return true;
}

}  // namespace

IpAddress IpAddress::parse(std::string_view text) {
  uint8_t bytes[16];
  if (text.find(':') == std::string_view::npos) {
    if (parseV4(text, bytes)) return v4(bytes);
    return IpAddress();
  }
  if (parseV6(text, bytes)) return v6(bytes);
  return IpAddress();
}

// No terminating zero is written, so callers must use the returned length.
size_t IpAddress::writeText(char* out) const {
  static const char digits[] = "0123456789abcdef";
  char* p = out;
  if (kind_ == Kind::V4) {
    for (int k = 0; k < 4; ++k) {
      unsigned v = bytes_[k];
      if (v >= 100) *p++ = char('0' + v / 100);
      if (v >= 10) *p++ = char('0' + v / 10 % 10);
      *p++ = char('0' + v % 10);
      if (k < 3) *p++ = '.';
    }
    return size_t(p - out);
  }
  if (kind_ != Kind::V6) return 0;
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = uint16_t(bytes_[2 * k] << 8 | bytes_[2 * k + 1]);
  // The longest run of two or more zero groups; the first of equal runs.
  int bestStart = -1, bestLen = 1;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) ++k;
    // bestLen starts at 1 and must be beaten, so a lone zero group is written as 0 and the first
    // of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (k - start > bestLen) {
      bestStart = start;
      bestLen = k - start;
    }
  }
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      *p++ = ':';
      *p++ = ':';
      // The loop's own step adds the last one, landing on the group after the run.
      k += bestLen - 1;
      continue;
    }
    // The group after the run gets no colon, as "::" already ends in one.
    if (k > 0 && k != bestStart + bestLen) *p++ = ':';
    unsigned v = g[k];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (v >> shift) & 0xf;
      // Leading zeros are skipped, but the last digit is written regardless, so a zero group still
      // gives "0".
      if (nibble || started || shift == 0) {
        *p++ = digits[nibble];
        started = true;
      }
    }
  }
  return size_t(p - out);
}

std::string IpAddress::text() const {
  char buf[48];
  return std::string(buf, writeText(buf));
}


}  // namespace fm
