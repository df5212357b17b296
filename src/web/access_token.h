// The secret part of the service's path, and comparing against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "web/web_service.h"

namespace fm {

inline constexpr size_t kAccessTokenBytes = 24;

// Lower-case hexadecimal, two characters per byte, high nibble first.
std::string hexText(const uint8_t* bytes, size_t count);

// 24 bytes from the random source as 48 hexadecimal characters; the
// source's error text on failure.
Result<std::string> makeAccessToken(const RandomSource& random);

// Equal texts, in a time that depends only on the lengths, so that the
// token cannot be guessed one character at a time.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace fm
