// The packet cipher on Linux: Debian's libcrypto (OpenSSL 3).
#pragma once

#include <memory>

#include "core/packet_cipher.h"
#include "core/result.h"

namespace fm {

// Fails with libcrypto's text when it lacks one of the algorithms.
Result<std::unique_ptr<PacketCipher>> makeLibcryptoPacketCipher();

}  // namespace fm
