#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/packet.h"

namespace fm {
namespace {

// 40-byte TCP segment header plus 1400 bytes of payload behind a plain IPv4 header.
std::vector<uint8_t> ipv4Tcp() {
  std::vector<uint8_t> p(20 + 20 + 1400, 0x5a);
  const uint8_t header[20] = {0x45, 0, 0x05, 0xa0, 0x12, 0x34, 0x40, 0,  64,  6,
                              0,    0, 192,  0,    2,    5,    198,  51, 100, 1};
  std::copy(header, header + 20, p.begin());
  p[20] = 0xc0, p[21] = 0x01;  // port 49153
  p[22] = 0x01, p[23] = 0xbb;  // port 443
  return p;
}

// IPv6 with hop-by-hop (8), destination options (16), routing (24), fragment (8, offset 0) and
// authentication (24) headers, then TCP.
std::vector<uint8_t> ipv6WithExtensions() {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  p[6] = 0;  // hop-by-hop
  p[7] = 64;
  const uint8_t source[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const uint8_t destination[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0,
                                   0,    0,    0,    0,    0,    0,    0, 1};
  std::copy(source, source + 16, p.begin() + 8);
  std::copy(destination, destination + 16, p.begin() + 24);
  auto add = [&p](uint8_t next, uint8_t lengthByte, size_t size) {
    size_t at = p.size();
    p.resize(at + size, 0);
    p[at] = next;
    p[at + 1] = lengthByte;
  };
  add(60, 0, 8);   // hop-by-hop, names destination options
  add(43, 1, 16);  // destination options, names routing
  add(44, 2, 24);  // routing, names fragment
  add(51, 0, 8);   // fragment at offset 0, names authentication
  add(6, 4, 24);   // authentication, names TCP
  size_t tcp = p.size();
  p.resize(tcp + 20 + 1200, 0x5a);
  p[tcp] = 0xc0, p[tcp + 1] = 0x01;
  p[tcp + 2] = 0x01, p[tcp + 3] = 0xbb;
  return p;
}

void run(benchmark::State& state, const std::vector<uint8_t>& packet) {
  if (!parsePacket(packet.data(), packet.size(), true).ok) {
    state.SkipWithError("packet not parsed");
    return;
  }
  bool outbound = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet.data());
    ParsedPacket parsed = parsePacket(packet.data(), packet.size(), outbound);
    benchmark::DoNotOptimize(parsed);
    outbound = !outbound;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ParsePacketIpv4Tcp(benchmark::State& state) { run(state, ipv4Tcp()); }
BENCHMARK(BM_ParsePacketIpv4Tcp);

void BM_ParsePacketIpv6WithExtensions(benchmark::State& state) { run(state, ipv6WithExtensions()); }
BENCHMARK(BM_ParsePacketIpv6WithExtensions);

}  // namespace
}  // namespace fm
