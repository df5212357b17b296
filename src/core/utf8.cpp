/*
 * Decodes and encodes UTF-8 one code point at a time. nextUtf8 takes the sequence length and the
 * second byte's range from the lead byte, then shifts in six bits per continuation byte;
 * appendUtf8 splits a value the same way, choosing the length by its size. Both put U+FFFD in
 * place of what is invalid.
 */
#include "utf8.h"

namespace fm {

namespace {

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

char32_t nextUtf8(std::string_view text, size_t& pos) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // The allowed range of the second byte depends on the lead: this is what
  // rules out overlong forms, surrogates and values beyond U+10FFFF.
  size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
    value = lead & 0x1F;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (inRange(lead, 0xF0, 0xF4)) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacementCharacter;
  }
  size_t i = pos + 1;
  for (size_t k = 1; k < length; ++k, ++i) {
    if (i >= text.size() || !inRange(at(i), lo, hi)) {
      // pos stays on the byte that did not fit, which the next call reads as a lead: E2 82 41
      // gives U+FFFD, then A.
      pos = i;
      return kReplacementCharacter;
    }
    value = (value << 6) | (at(i) & 0x3F);
    // Only the second byte's range is ever narrowed.
    lo = 0x80;
    hi = 0xBF;
  }
  pos = i;
  return value;
}

void appendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: its top bits are 3, its low six 0x29.
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace fm
