// The server_name of a TLS ClientHello, read from the first bytes a client
// sent: TLS records on a TCP connection, or bare handshake messages (the
// CRYPTO stream of a QUIC Initial). Reads only the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fm {

// A hello that needs more bytes than this is not waited for.
inline constexpr size_t kMaxHelloBytes = 16 * 1024;

enum class HelloState : uint8_t {
  Incomplete,  // so far a hello; more bytes are needed
  Complete,    // a whole, well-formed hello
  NotHello,    // not a hello, malformed, or larger than kMaxHelloBytes
};

struct HelloRead {
  HelloState state = HelloState::NotHello;
  // The first host_name of the server_name extension, as sent (unchecked);
  // empty when the hello has none. Points into the bytes read or scratch.
  std::string_view serverName;
};

// From the start of a TCP stream: handshake records holding a ClientHello,
// which may span several records. scratch joins the pieces when it does.
HelloRead readTlsClientHello(const uint8_t* data, size_t length, std::vector<uint8_t>& scratch);
// From the start of a handshake message stream.
HelloRead readHandshakeClientHello(const uint8_t* data, size_t length);

}  // namespace fm
