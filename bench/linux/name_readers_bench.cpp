// The cost of reading names from the packets that carry them, through the
// watcher as a capture hands them over: a DNS answer (with the query it
// answers), a TLS hello of one and of two segments, a QUIC Initial of one
// and of two datagrams (decrypted with Debian's libcrypto). The packets are
// the recordings of tests/fixtures/names.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/dns_message.h"
#include "core/name_watcher.h"
#include "core/names_fixture.h"
#include "core/packet.h"
#include "platform/linux/libcrypto_packet_cipher.h"

namespace fm {
namespace {

using Packets = std::vector<test::RecordedPacket>;

// The client's packets of the recording's nth connection (by local port) that carry data.
Packets clientData(const char* fixture, size_t nth, uint8_t protocol) {
  Packets out;
  std::vector<uint16_t> ports;
  for (test::RecordedPacket& p : test::readNamesFixture(fixture)) {
    ParsedPacket parsed = parsePacket(p.ip.data(), p.ip.size(), p.outbound);
    if (!parsed.ok || !p.outbound || parsed.tuple.Proto != protocol) continue;
    const size_t header = protocol == 6 ? size_t(p.ip[parsed.transport + 12] >> 4) * 4 : 8;
    if (p.ip.size() <= parsed.transport + header) continue;
    size_t index = 0;
    while (index < ports.size() && ports[index] != parsed.tuple.LP) ++index;
    if (index == ports.size()) ports.push_back(parsed.tuple.LP);
    if (index == nth) out.push_back(std::move(p));
  }
  return out;
}

// Hands the packets over in turn, as often as the benchmark runs; each pass
// must end in the name.
void watch(benchmark::State& state, const Packets& packets, const PacketCipher* cipher, size_t take) {
  if (packets.size() < take) {
    state.SkipWithError("recording not found");
    return;
  }
  std::vector<ParsedPacket> parsed;
  for (size_t i = 0; i < take; ++i) {
    parsed.push_back(parsePacket(packets[i].ip.data(), packets[i].ip.size(), packets[i].outbound));
  }
  NameWatcher watcher(cipher);
  std::vector<NameSighting> sightings;
  MonoTime now{std::chrono::hours(1)};
  for (auto _ : state) {
    for (size_t i = 0; i < take; ++i) {
      watcher.look(parsed[i], packets[i].ip.data(), packets[i].ip.size(), packets[i].outbound,
                   now += std::chrono::microseconds(1), sightings);
    }
    if (sightings.empty()) {
      state.SkipWithError("no name");
      return;
    }
    sightings.clear();
  }
  state.SetItemsProcessed(state.iterations());
}

const PacketCipher* systemCipher() {
  static std::unique_ptr<PacketCipher> cipher = [] {
    auto made = makeLibcryptoPacketCipher();
    return made.ok() ? std::move(made.value()) : nullptr;
  }();
  return cipher.get();
}

// dig's query for deep.example.test and dnsmasq's answer: two CNAMEs, one A.
void BM_DnsAnswerWithItsQuery(benchmark::State& state) {
  Packets all = test::readNamesFixture("dns.pcap");
  Packets exchange(all.begin() + 2, all.begin() + std::min<size_t>(4, all.size()));
  watch(state, exchange, nullptr, 2);
}
BENCHMARK(BM_DnsAnswerWithItsQuery);

// The answer alone, without the watcher around it.
void BM_DnsAnswerRead(benchmark::State& state) {
  Packets all = test::readNamesFixture("dns.pcap");
  if (all.size() < 4) {
    state.SkipWithError("recording not found");
    return;
  }
  const test::RecordedPacket& answer = all[3];
  ParsedPacket parsed = parsePacket(answer.ip.data(), answer.ip.size(), false);
  const uint8_t* message = answer.ip.data() + parsed.transport + 8;
  const size_t length = answer.ip.size() - parsed.transport - 8;
  for (auto _ : state) {
    std::optional<DnsAnswer> read = readDnsAnswer(message, length);
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsAnswerRead);

// curl's hello: one segment, read in place.
void BM_TlsHelloOneSegment(benchmark::State& state) { watch(state, clientData("tls.pcap", 0, 6), nullptr, 1); }
BENCHMARK(BM_TlsHelloOneSegment);

// openssl s_client's hello with a 512-byte key share: two segments, put together.
void BM_TlsHelloTwoSegments(benchmark::State& state) { watch(state, clientData("tls.pcap", 1, 6), nullptr, 2); }
BENCHMARK(BM_TlsHelloTwoSegments);

// ngtcp2's Initial: keys derived, header protection removed, 1,200 bytes decrypted.
void BM_QuicInitialOneDatagram(benchmark::State& state) {
  watch(state, clientData("quic.pcap", 0, 17), systemCipher(), 1);
}
BENCHMARK(BM_QuicInitialOneDatagram);

// ngtcp2's hello with a 1024-byte key share: the Initials of two datagrams.
void BM_QuicInitialTwoDatagrams(benchmark::State& state) {
  watch(state, clientData("quic.pcap", 1, 17), systemCipher(), 2);
}
BENCHMARK(BM_QuicInitialTwoDatagrams);

}  // namespace
}  // namespace fm
