// The QUIC Initial reader's cases over Debian's libcrypto.
#include "platform/linux/libcrypto_packet_cipher.h"

#include "core/quic_initial_cases.h"

namespace fm {

Result<std::unique_ptr<PacketCipher>> makeTestedCipher() { return makeLibcryptoPacketCipher(); }

}  // namespace fm
