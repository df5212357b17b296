// The packet cipher on Windows: the system's BCrypt (bcrypt.dll).
#pragma once

#include <memory>

#include "core/packet_cipher.h"
#include "core/result.h"

namespace fm {

// Fails with the system's text when a provider cannot be opened.
Result<std::unique_ptr<PacketCipher>> makeBcryptPacketCipher();

}  // namespace fm
