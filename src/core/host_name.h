// Host names as the traffic gives them (DNS answers, TLS and QUIC hellos):
// text from the network, kept only in one narrow form.
#pragma once

#include <string>
#include <string_view>

namespace fm {

inline constexpr size_t kMaxHostName = 253;

// The lower-case form of a host name of 1 to 253 ASCII letters, digits,
// hyphens and dots; empty for any other text, which is dropped, never
// escaped into something else.
std::string hostName(std::string_view text);

}  // namespace fm
