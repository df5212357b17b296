// The QUIC Initial reader's cases over the system's BCrypt (under Wine here).
#include "platform/windows/bcrypt_packet_cipher.h"

#include "core/quic_initial_cases.h"

namespace fm {

Result<std::unique_ptr<PacketCipher>> makeTestedCipher() { return makeBcryptPacketCipher(); }

}  // namespace fm
