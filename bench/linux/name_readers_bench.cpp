// The cost of reading names from the packets that carry them, through the
// watcher as a capture hands them over: a DNS answer (with the query it
// answers), a TLS hello of one and of two segments, a QUIC Initial of one
// and of two datagrams (decrypted with Debian's libcrypto). The packets are
// the recordings of tests/fixtures/names. And what the names side adds to
// the Linux packet counter's counting of packets that carry none.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/dns_message.h"
#include "core/name_watcher.h"
#include "core/names_fixture.h"
#include "core/packet.h"
#include "platform/linux/cooked_frame.h"
#include "platform/linux/libcrypto_packet_cipher.h"
#include "platform/linux/packet_counter.h"
#include "platform/logic/capture_names.h"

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

// What the names side adds to the Linux packet counter where most packets
// go: a batch of 1024 frames of 8 TCP connections past their hellos (data
// segments of 76 bytes sent, ACKs received), counted without (0) and with
// (1) the names side.
std::vector<std::vector<uint8_t>> establishedFrames() {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 1024; ++i) {
    const bool out = i % 2 == 0;
    const int connection = (i / 2) % 8;
    const size_t payload = out ? 76 : 0;
    std::vector<uint8_t> f(20 + 20 + 32 + payload, 0);
    f[0] = 0x08;              // IPv4
    f[7] = 2;                 // ifindex 2
    f[9] = 1;                 // Ethernet
    f[10] = out ? 4 : 0;      // sent, or received
    uint8_t* ip = f.data() + 20;
    const size_t total = f.size() - 20;
    ip[0] = 0x45;
    ip[2] = uint8_t(total >> 8), ip[3] = uint8_t(total);
    ip[8] = 64, ip[9] = 6;
    const uint8_t here[4] = {192, 0, 2, 1}, there[4] = {198, 51, 100, 7};
    std::memcpy(ip + 12, out ? here : there, 4);
    std::memcpy(ip + 16, out ? there : here, 4);
    const uint16_t local = uint16_t(40000 + connection), remote = 443;
    const uint16_t from = out ? local : remote, to = out ? remote : local;
    ip[20] = uint8_t(from >> 8), ip[21] = uint8_t(from);
    ip[22] = uint8_t(to >> 8), ip[23] = uint8_t(to);
    ip[32] = 8 << 4;  // 32 bytes of TCP header, with timestamps
    ip[33] = 0x10;    // ACK
    frames.push_back(std::move(f));
  }
  return frames;
}

void BM_CountEstablishedFrames(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> frames = establishedFrames();
  SystemClock clock;
  auto monitor = Monitor::newMonitor("/nonexistent/fm-bench-history", clock);
  CaptureNames names(systemCipher(), clock);
  PacketCounter counter(*monitor, kLinkSll2, nullptr, state.range(0) ? &names : nullptr);
  auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    counter.setNow(now += std::chrono::milliseconds(50));
    for (const std::vector<uint8_t>& f : frames) {
      counter.frame(f.data(), uint32_t(f.size()), uint32_t(f.size()));
    }
    counter.commit();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(frames.size()));
}
BENCHMARK(BM_CountEstablishedFrames)->Arg(0)->Arg(1);

}  // namespace
}  // namespace fm
