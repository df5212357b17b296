// The first bytes a TCP client sent, as the TLS hello reader sees them, and
// the same bytes as bare handshake messages (a QUIC CRYPTO stream).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tls_client_hello.h"
#include "fuzz_check.h"

namespace {

bool within(std::string_view name, const uint8_t* begin, size_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  return name.empty() || (p >= begin && p + name.size() <= begin + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> scratch;
  const fm::HelloRead read = fm::readTlsClientHello(data, size, scratch);
  if (read.state != fm::HelloState::Complete) FM_FUZZ_CHECK(read.serverName.empty());
  // The name lies in the bytes read, or in the pieces joined from them.
  FM_FUZZ_CHECK(within(read.serverName, data, size) ||
                within(read.serverName, scratch.data(), scratch.size()));
  FM_FUZZ_CHECK(read.serverName.size() <= 0xffff);

  // An incomplete hello is incomplete at every cut before it, and a whole
  // one stays whole, with its name, whatever follows it.
  if (read.state == fm::HelloState::Incomplete && size > 0) {
    std::vector<uint8_t> other;
    FM_FUZZ_CHECK(fm::readTlsClientHello(data, size / 2, other).state == fm::HelloState::Incomplete);
  }
  if (read.state == fm::HelloState::Complete && size < fm::kMaxHelloBytes) {
    std::vector<uint8_t> longer(data, data + size);
    longer.push_back(0x17);
    std::vector<uint8_t> other;
    const fm::HelloRead again = fm::readTlsClientHello(longer.data(), longer.size(), other);
    FM_FUZZ_CHECK(again.state == fm::HelloState::Complete && again.serverName == read.serverName);
  }

  const fm::HelloRead bare = fm::readHandshakeClientHello(data, size);
  FM_FUZZ_CHECK(within(bare.serverName, data, size));
  if (bare.state == fm::HelloState::Incomplete && size > 0) {
    FM_FUZZ_CHECK(fm::readHandshakeClientHello(data, size - 1).state == fm::HelloState::Incomplete);
  }
  return 0;
}
