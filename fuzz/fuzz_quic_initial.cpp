// UDP datagrams as a QUIC client's first ones: the Initial reader over
// Debian's libcrypto (header, lengths, header protection, decryption), and
// the frames of a decrypted Initial with the hello they carry.
//
// Input: one byte choosing the reader (even: a whole datagram, odd: the
// frames of a decrypted payload), then its bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/byte_assembly.h"
#include "core/packet_cipher.h"
#include "core/quic_initial.h"
#include "core/tls_client_hello.h"
#include "fuzz_check.h"
#include "platform/linux/libcrypto_packet_cipher.h"

namespace {

const fm::PacketCipher* cipher = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto made = fm::makeLibcryptoPacketCipher();
  FM_FUZZ_CHECK(made.ok());
  cipher = made.value().release();  // lives as long as the fuzzer
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool frames = data[0] & 1;
  // Copied to exactly its size, so that any read past it is caught.
  const std::vector<uint8_t> bytes(data + 1, data + size);
  fm::ByteAssembly crypto(fm::kMaxHelloBytes);
  if (frames) {
    (void)fm::readQuicInitialFrames(bytes.data(), bytes.size(), crypto);
  } else {
    fm::QuicKeyCache keys;
    std::vector<uint8_t> scratch;
    const fm::QuicRead read = fm::readQuicInitials(*cipher, bytes.data(), bytes.size(), keys, scratch, crypto);
    if (read == fm::QuicRead::NotInitial) FM_FUZZ_CHECK(scratch.size() <= bytes.size());
  }
  FM_FUZZ_CHECK(crypto.contiguous() <= fm::kMaxHelloBytes);
  const fm::HelloRead hello = fm::readHandshakeClientHello(crypto.data(), crypto.contiguous());
  if (hello.state != fm::HelloState::Complete) FM_FUZZ_CHECK(hello.serverName.empty());
  return 0;
}
