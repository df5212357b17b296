// The capture filter: how two classic programs are joined (run by libpcap's
// own interpreter), and what the kernel keeps of real traffic between two
// network namespaces when the live capture runs the kernel program or the
// classic one.
#include "platform/linux/capture_filter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/cooked_frame.h"
#include "platform/linux/packet_counter.h"
#include "platform/linux/pcap_source.h"
#include "support/monitor_fixture.h"

namespace fm {
namespace {

using namespace std::chrono_literals;

std::vector<bpf_insn> compiled(const char* expression, int keep) {
  pcap_t* dead = pcap_open_dead(kLinkSll2, keep);
  bpf_program p{};
  EXPECT_EQ(pcap_compile(dead, &p, expression, 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
  std::vector<bpf_insn> out(p.bf_insns, p.bf_insns + p.bf_len);
  pcap_freecode(&p);
  pcap_close(dead);
  return out;
}

// An SLL2 frame around an IPv4 packet of the given protocol and ports (or
// an ARP frame when protocol is 0), with the first payload byte given.
std::vector<uint8_t> frame(uint8_t protocol, uint16_t sport, uint16_t dport, uint8_t packetType,
                           uint8_t firstPayloadByte = 0, size_t payload = 100) {
  std::vector<uint8_t> f(20, 0);
  f[0] = 0x08;
  f[1] = protocol ? 0x00 : 0x06;  // IPv4 or ARP
  f[7] = 2;  // ifindex 2
  f[9] = 1;  // Ethernet
  f[10] = packetType;
  if (!protocol) {
    f.resize(20 + 28);
    return f;
  }
  size_t transport = protocol == 6 ? 20 : 8;
  size_t total = 20 + transport + payload;
  std::vector<uint8_t> ip(total, 0);
  ip[0] = 0x45;
  ip[2] = uint8_t(total >> 8);
  ip[3] = uint8_t(total);
  ip[8] = 64;
  ip[9] = protocol;
  ip[12] = 192, ip[13] = 0, ip[14] = 2, ip[15] = 1;
  ip[16] = 192, ip[17] = 0, ip[18] = 2, ip[19] = 2;
  ip[20] = uint8_t(sport >> 8), ip[21] = uint8_t(sport);
  ip[22] = uint8_t(dport >> 8), ip[23] = uint8_t(dport);
  if (protocol == 6) ip[32] = 5 << 4;  // data offset: 20 bytes
  if (payload > 0) ip[20 + transport] = firstPayloadByte;
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

u_int run(const std::vector<bpf_insn>& program, const std::vector<uint8_t>& f) {
  return bpf_filter(program.data(), f.data(), u_int(f.size()), u_int(f.size()));
}

TEST(CaptureFilter, WhatTheFirstRejectsGoesOnToTheSecond) {
  auto joined = joinFilters(compiled("udp port 53", 1000), compiled("ip", 100));
  ASSERT_TRUE(joined.ok()) << joined.text();
  constexpr uint8_t kIn = 0, kOut = 4;
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    u_int keep;
  } cases[] = {
      {"an answer", frame(17, 53, 40000, kIn), 1000},
      {"a query", frame(17, 40000, 53, kOut), 1000},
      {"other UDP", frame(17, 40000, 9000, kOut), 100},
      {"TCP to port 53 is not the first's", frame(6, 40000, 53, kOut), 100},
      {"neither: ARP", frame(0, 0, 0, kIn), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(run(joined.value(), c.frame), c.keep) << c.what;
}

TEST(CaptureFilter, RefusesProgramsItCannotJoin) {
  std::vector<bpf_insn> fromAccumulator = {bpf_insn{uint16_t(BPF_RET | BPF_A), 0, 0, 0}};
  EXPECT_FALSE(joinFilters(fromAccumulator, compiled("ip", 100)).ok());
  EXPECT_FALSE(joinFilters({}, compiled("ip", 100)).ok());
  std::vector<bpf_insn> huge(4000, bpf_insn{uint16_t(BPF_LD | BPF_IMM), 0, 0, 0});
  huge.push_back(bpf_insn{uint16_t(BPF_RET | BPF_K), 0, 0, 0});
  EXPECT_FALSE(joinFilters(huge, huge).ok());  // more than the kernel takes
}

TEST(CaptureFilter, KeepsWholeWhatCanCarryANameAndTheHeadersOfTheRest) {
  auto filter = captureFilter(kLinkSll2);
  ASSERT_TRUE(filter.ok()) << filter.text();
  constexpr uint8_t kIn = 0, kOut = 4;
  const u_int whole = kWholeBytes, hello = kHelloSegmentBytes, headers = kHeaderBytes;
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    u_int keep;
  } cases[] = {
      {"a DNS answer", frame(17, 53, 40000, kIn), whole},
      {"a DNS query", frame(17, 40000, 53, kOut), whole},
      {"DNS over TCP", frame(6, 53, 40000, kIn, 0), whole},
      {"DNS over TCP sent", frame(6, 40000, 53, kOut, 0), whole},
      {"a QUIC long header sent", frame(17, 40000, 443, kOut, 0xc3), whole},
      {"a QUIC short header sent", frame(17, 40000, 443, kOut, 0x43), headers},
      {"a long header received", frame(17, 443, 40000, kIn, 0xc3), headers},
      {"a TCP segment sent with payload", frame(6, 40000, 443, kOut, 0x16), hello},
      {"one the kernel has yet to cut", frame(6, 40000, 443, kOut, 0x16, 60000), hello},
      {"a TCP segment sent without payload", frame(6, 40000, 443, kOut, 0, 0), headers},
      {"a TCP segment received", frame(6, 443, 40000, kIn, 0x16), headers},
      {"ARP", frame(0, 0, 0, kIn), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(run(filter.value(), c.frame), c.keep) << c.what;
  std::vector<uint8_t> loopback = frame(17, 53, 40000, kIn);
  loopback[7] = 1;  // ifindex 1
  EXPECT_EQ(run(filter.value(), loopback), 0u);
}

// ---- in the kernel, on real traffic ----

int run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Namespaces {
 public:
  Namespaces()
      : a_("fm-flt-a-" + std::to_string(getpid())), b_("fm-flt-b-" + std::to_string(getpid())) {}
  ~Namespaces() {
    run("ip netns del " + a_);
    run("ip netns del " + b_);
  }
  bool make() {
    for (const std::string& s : {
             "ip netns add " + a_,
             "ip netns add " + b_,
             "ip link add fmflt0 netns " + a_ + " address 02:00:00:00:00:01 type veth peer name" +
                 " fmflt1 netns " + b_ + " address 02:00:00:00:00:02",
             "ip -n " + a_ + " addr add 192.0.2.1/24 dev fmflt0",
             "ip -n " + b_ + " addr add 192.0.2.2/24 dev fmflt1",
             "ip -n " + a_ + " addr add fd00:f10e::1/64 dev fmflt0 nodad",
             "ip -n " + b_ + " addr add fd00:f10e::2/64 dev fmflt1 nodad",
             "ip -n " + a_ + " link set fmflt0 up",
             "ip -n " + b_ + " link set fmflt1 up",
             // A segment a packet: kept whole, each holds all of its data.
             "ip -n " + a_ + " link set fmflt0 gso_max_segs 1 gso_max_size 1500",
             // Neighbours known from the start: a packet that waited for
             // one to be found would come out in the next case.
             "ip -n " + a_ + " neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev fmflt0",
             "ip -n " + a_ + " neigh add fd00:f10e::2 lladdr 02:00:00:00:00:02 dev fmflt0",
             "ip -n " + b_ + " neigh add 192.0.2.1 lladdr 02:00:00:00:00:01 dev fmflt1",
             "ip -n " + b_ + " neigh add fd00:f10e::1 lladdr 02:00:00:00:00:01 dev fmflt1",
         }) {
      if (run(s) != 0) return false;
    }
    return true;
  }
  // Runs f on a thread in the namespace.
  template <class F>
  auto in(bool monitorSide, F f) {
    std::string name = monitorSide ? a_ : b_;
    return std::async(std::launch::async, [name, f]() mutable {
      int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
      close(fd);
      return f();
    });
  }

 private:
  std::string a_, b_;
};

sockaddr_storage endpoint(bool v6, bool monitorSide, uint16_t port, socklen_t& n) {
  sockaddr_storage s{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, monitorSide ? "fd00:f10e::1" : "fd00:f10e::2", &a->sin6_addr);
    n = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, monitorSide ? "192.0.2.1" : "192.0.2.2", &a->sin_addr);
    n = sizeof(sockaddr_in);
  }
  return s;
}

int bound(bool v6, bool monitorSide, int type, uint16_t port) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t n;
  sockaddr_storage s = endpoint(v6, monitorSide, port, n);
  if (bind(fd, reinterpret_cast<sockaddr*>(&s), n) != 0) std::abort();
  return fd;
}

struct Sent {
  const char* what;
  bool v6;
  bool tcp;
  bool fromMonitorSide;  // else to it
  uint16_t fromPort, toPort;
  uint8_t firstByte;
  bool whole;
};

// Sends ten datagrams (or 30,000 bytes over one TCP connection) of the case
// to a socket that takes them, so that no error comes back.
void send(Namespaces& ns, const Sent& c) {
  constexpr size_t kDatagram = 1200, kStream = 30000;
  const int type = c.tcp ? SOCK_STREAM : SOCK_DGRAM;
  int receiver = ns.in(!c.fromMonitorSide, [&] {
                     int fd = bound(c.v6, !c.fromMonitorSide, type, c.toPort);
                     if (c.tcp) listen(fd, 4);
                     return fd;
                   }).get();
  ns.in(c.fromMonitorSide, [&] {
      int fd = bound(c.v6, c.fromMonitorSide, type, c.fromPort);
      socklen_t n;
      sockaddr_storage to = endpoint(c.v6, !c.fromMonitorSide, c.toPort, n);
      std::vector<char> data(c.tcp ? kStream : kDatagram, 'd');
      data[0] = char(c.firstByte);
      if (c.tcp) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), n) != 0) std::abort();
        int peer = accept(receiver, nullptr, nullptr);
        for (size_t off = 0; off < data.size();) {
          ssize_t n = write(fd, data.data() + off, data.size() - off);
          if (n <= 0) std::abort();
          off += size_t(n);
        }
        char buf[65536];
        for (size_t got = 0; got < data.size();) {
          ssize_t n = read(peer, buf, sizeof buf);
          if (n <= 0) std::abort();
          got += size_t(n);
        }
        close(peer);
      } else {
        for (int i = 0; i < 10; ++i) {
          sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), n);
        }
      }
      close(fd);
      return 0;
    }).get();
  std::this_thread::sleep_for(50ms);  // the last ACKs and FINs too
  close(receiver);
}

// Sends each kind of packet in turn and looks at the ring bytes its frames
// took.
void keepsWholeOnlyWhatCanCarryAName(Namespaces& ns, PcapSource& source) {
  test::MonitorFixture m;
  PacketCounter counter(*m.monitor, source.linkType(), nullptr);
  // Drains until nothing more comes for a while (a block is handed over
  // within two block timeouts).
  auto drain = [&] {
    for (int quiet = 0; quiet < 10;) {
      int n = source.dispatch(counter);
      ASSERT_GE(n, 0) << source.errorText();
      if (n == 0) {
        ++quiet;
        std::this_thread::sleep_for(5ms);
      } else {
        quiet = 0;
      }
    }
  };
  const Sent cases[] = {
      {"DNS queries", false, false, true, 40000, 53, 0, true},
      {"DNS answers", false, false, false, 53, 40001, 0, true},
      {"QUIC long headers sent", false, false, true, 40002, 443, 0xc3, true},
      {"QUIC long headers sent over IPv6", true, false, true, 40003, 443, 0xc3, true},
      {"QUIC short headers sent", false, false, true, 40004, 443, 0x43, false},
      {"long headers received", false, false, false, 443, 40005, 0xc3, false},
      {"other datagrams received", true, false, false, 9000, 40006, 0, false},
      {"TCP payload sent", false, true, true, 40007, 443, 0x16, true},
      {"TCP payload sent over IPv6", true, true, true, 40008, 443, 0x16, true},
      {"TCP payload received", false, true, false, 40009, 9001, 0x16, false},
      {"TCP payload received over IPv6", true, true, false, 40010, 9002, 0x16, false},
  };
  for (const Sent& c : cases) {
    drain();
    source.takeRingBytes();
    uint64_t before = counter.framesSeen();
    send(ns, c);
    drain();
    uint64_t frames = counter.framesSeen() - before;
    uint64_t ring = source.takeRingBytes();
    ASSERT_GT(frames, 0u) << c.what;
    if (c.whole && c.tcp && source.narrowsHellos()) {
      // The connection's first 16 KiB whole, the rest as far as the headers.
      EXPECT_GE(ring, 16384u) << c.what << ": " << frames << " frames";
      EXPECT_LT(ring, 30000u) << c.what << ": " << frames << " frames";
    } else if (c.whole) {
      // Every byte of the data sent, its headers too, sat in the ring.
      EXPECT_GE(ring, c.tcp ? 30000u : 10u * 1200) << c.what << ": " << frames << " frames";
    } else {
      // Each frame as far as its headers: far less than one datagram or
      // segment of the data each.
      EXPECT_LE(ring, frames * (20 + kHeaderBytes + 128)) << c.what << ": " << frames << " frames";
      EXPECT_LT(ring, c.tcp ? 30000u : 10u * 1200) << c.what;
    }
  }
  EXPECT_EQ(source.drops(), 0u);
}

// Both filters: the kernel program keeps of a connection's TCP segments
// sent only its first 16 KiB whole, the classic one every payload sent.
TEST(CaptureFilter, TheKernelKeepsWholeOnlyThePacketsThatCanCarryAName) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "跳过：网络命名空间测试需要 root 权限 (ip netns needs root)";
  }
  Namespaces ns;
  ASSERT_TRUE(ns.make());
  for (bool kernelProgram : {true, false}) {
    SCOPED_TRACE(kernelProgram ? "the kernel program" : "the classic program");
    std::string failure;
    std::unique_ptr<PcapSource> opened = ns.in(true, [&failure, kernelProgram] {
                                            auto live = PcapSource::openLive(
                                                kernelProgram ? PcapSource::Filter::Kernel
                                                              : PcapSource::Filter::Classic);
                                            if (!live) failure = live.text();
                                            return live ? std::move(live.value()) : nullptr;
                                          }).get();
    ASSERT_TRUE(opened) << failure;
    // This kernel loads programs (the machine's and CI's alike).
    EXPECT_EQ(opened->narrowsHellos(), kernelProgram);
    keepsWholeOnlyWhatCanCarryAName(ns, *opened);
  }
}

}  // namespace
}  // namespace fm

namespace fm {
namespace {

// A live capture and what it counted, drained as the capture drains it:
// the ring's frames, then what the kernel counted in their stead.
struct Counted {
  test::MonitorFixture m;
  std::unique_ptr<PcapSource> source;
  std::unique_ptr<PacketCounter> counter;
  std::vector<FlowCount> flows;

  Counted(Namespaces& ns, PcapSource::Filter filter) {
    source = ns.in(true, [filter] {
                 auto live = PcapSource::openLive(filter);
                 return live ? std::move(live.value()) : nullptr;
               }).get();
    if (source) counter = std::make_unique<PacketCounter>(*m.monitor, source->linkType(), nullptr);
  }
  // One drain; false on a failure.
  bool drain() {
    if (source->dispatch(*counter) < 0) return false;
    KernelFlowCounts* kernel = source->kernelCounts();
    if (!kernel) return true;
    flows.clear();
    if (!kernel->take(std::chrono::steady_clock::now(), flows)) return false;
    for (const FlowCount& f : flows) counter->counted(f.tuple, f.bytes, f.outbound);
    counter->commit();
    return true;
  }
  bool drainAll() {
    for (int quiet = 0; quiet < 10; ++quiet) {
      if (!drain()) return false;
      std::this_thread::sleep_for(5ms);
    }
    if (KernelFlowCounts* kernel = source->kernelCounts()) {
      flows.clear();
      if (!kernel->takeAll(flows)) return false;
      for (const FlowCount& f : flows) counter->counted(f.tuple, f.bytes, f.outbound);
    }
    counter->flush();
    return true;
  }
  uint64_t kernelPackets() const {
    return source->kernelCounts() ? source->kernelCounts()->packets() : 0;
  }
};

// Every remote address's bytes each way, whoever they were counted for.
std::map<std::string, std::pair<uint64_t, uint64_t>> perPeer(test::MonitorFixture& m) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  for (const auto& [key, p] : m.fields().processes) {
    for (const auto& [peer, bytes] : p.Peers) {
      out[peer].first += bytes.Up;
      out[peer].second += bytes.Down;
    }
  }
  return out;
}

// The counting capture beside the ring's, on the same namespaces.
class KernelBesideRing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "跳过：网络命名空间测试需要 root 权限 (ip netns needs root)";
    }
    ASSERT_TRUE(ns.make());
    ring = std::make_unique<Counted>(ns, PcapSource::Filter::Kernel);
    kernel = std::make_unique<Counted>(ns, PcapSource::Filter::Counting);
    ASSERT_TRUE(ring->source && kernel->source);
    // This kernel loads programs (the machine's and CI's alike).
    ASSERT_NE(kernel->source->kernelCounts(), nullptr);
    ASSERT_EQ(ring->source->kernelCounts(), nullptr);
  }
  Namespaces ns;
  std::unique_ptr<Counted> ring, kernel;
};

// The counting filter beside the ring's: both captures see the same
// packets, so whatever the kernel counted in the ring's stead must come to
// exactly what the ring handed the other one, peer by peer and both ways,
// while the packets that carry names still reach the ring whole. A stream
// of datagrams sent while the reader takes turn after turn shows that none
// is lost between two turns.
TEST_F(KernelBesideRing, WhatTheKernelCountsComesToWhatTheRingWouldHaveHad) {
  Counted& ring = *this->ring;
  Counted& kernel = *this->kernel;

  const Sent cases[] = {
      {"DNS queries", false, false, true, 41000, 53, 0, true},
      {"QUIC long headers sent", false, false, true, 41002, 443, 0xc3, true},
      {"QUIC short headers sent", false, false, true, 41004, 443, 0x43, false},
      {"datagrams received over IPv6", true, false, false, 9000, 41006, 0, false},
      {"TCP payload sent", false, true, true, 41007, 443, 0x16, true},
      {"TCP payload sent over IPv6", true, true, true, 41008, 443, 0x16, true},
      {"TCP payload received", false, true, false, 41009, 9001, 0x16, false},
  };
  for (const Sent& c : cases) {
    ring.source->takeRingBytes();
    kernel.source->takeRingBytes();
    send(ns, c);
    ASSERT_TRUE(ring.drain() && kernel.drain()) << c.what;
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ring.drain() && kernel.drain()) << c.what;
    // What can carry a name still reached the ring whole: every such
    // datagram, a connection's first 16 KiB sent.
    const uint64_t ringBytes = kernel.source->takeRingBytes();
    if (c.whole) {
      EXPECT_GE(ringBytes, c.tcp ? 16384u : 10u * 1200) << c.what;
    }
  }

  // Turn after turn while datagrams flow, on a connected socket and on
  // one that sends to two peers.
  constexpr int kDatagrams = 20000;
  constexpr size_t kPayload = 100;
  // Taken in for nothing to answer with errors.
  int receivers[2] = {ns.in(false, [] { return bound(false, false, SOCK_DGRAM, 9100); }).get(),
                      ns.in(false, [] { return bound(true, false, SOCK_DGRAM, 9101); }).get()};
  for (int fd : receivers) {
    int big = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  }
  auto before = perPeer(ring.m);
  std::atomic<bool> sent{false};
  std::future<void> sender = ns.in(true, [&] {
    int one = bound(false, true, SOCK_DGRAM, 41100);
    socklen_t n;
    sockaddr_storage to = endpoint(false, false, 9100, n);
    sockaddr_storage to6 = endpoint(true, false, 9101, n);
    int six = bound(true, true, SOCK_DGRAM, 41101);
    char data[kPayload] = {'d'};
    for (int i = 0; i < kDatagrams; ++i) {
      sendto(one, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
      sendto(six, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&to6), sizeof(sockaddr_in6));
      if (i % 500 == 0) std::this_thread::sleep_for(1ms);
    }
    close(one);
    close(six);
    sent = true;
  });
  while (!sent) {
    ASSERT_TRUE(ring.drain() && kernel.drain());
    std::this_thread::sleep_for(2ms);
  }
  sender.get();
  ASSERT_TRUE(ring.drainAll() && kernel.drainAll());
  for (int fd : receivers) close(fd);

  EXPECT_EQ(ring.source->drops(), 0u);
  EXPECT_EQ(kernel.source->drops(), 0u);
  // The peers of the traffic sent here (the links' own chatter, from ::
  // say, may fall before one capture opened and after the other).
  auto want = perPeer(ring.m);
  auto got = perPeer(kernel.m);
  for (const char* peer : {"192.0.2.2", "fd00:f10e::2"}) {
    EXPECT_EQ(got[peer], want[peer]) << peer;
  }
  // And the stream was every datagram sent, with its IP and UDP headers.
  EXPECT_EQ(want["192.0.2.2"].first - before["192.0.2.2"].first, kDatagrams * (kPayload + 28));
  EXPECT_EQ(want["fd00:f10e::2"].first - before["fd00:f10e::2"].first,
            kDatagrams * (kPayload + 48));
  EXPECT_GT(kernel.kernelPackets(), uint64_t(kDatagrams));
  std::printf("counted in the kernel: %llu packets; through its ring: %llu frames; the ring's "
              "own capture: %llu frames\n",
              (unsigned long long)kernel.kernelPackets(),
              (unsigned long long)kernel.counter->framesSeen(),
              (unsigned long long)ring.counter->framesSeen());
}

// More connections at once than the kernel's table can count: the ones
// that find no room go to the ring, as without the table, and nothing is
// lost or counted twice.
TEST_F(KernelBesideRing, ConnectionsBeyondWhatTheKernelCanHoldAreCountedThroughTheRing) {
  Counted& ring = *this->ring;
  Counted& kernel = *this->kernel;
  constexpr int kConnections = 10000, kEach = 3;
  constexpr size_t kPayload = 100;
  int receiver = ns.in(false, [] { return bound(false, false, SOCK_DGRAM, 9200); }).get();
  int big = 64 << 20;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  auto before = perPeer(ring.m);
  // All in one turn: no drain until every datagram is out.
  ns.in(true, [&] {
      socklen_t n;
      sockaddr_storage to = endpoint(false, false, 9200, n);
      char data[kPayload] = {'d'};
      for (int i = 0; i < kConnections; ++i) {
        int fd = bound(false, true, SOCK_DGRAM, uint16_t(20000 + i));
        for (int k = 0; k < kEach; ++k) {
          sendto(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&to), n);
        }
        close(fd);
      }
      return 0;
    }).get();
  ASSERT_TRUE(ring.drainAll() && kernel.drainAll());
  close(receiver);

  EXPECT_EQ(ring.source->drops(), 0u);
  EXPECT_EQ(kernel.source->drops(), 0u);
  auto want = perPeer(ring.m);
  EXPECT_EQ(perPeer(kernel.m)["192.0.2.2"], want["192.0.2.2"]);
  EXPECT_EQ(want["192.0.2.2"].first - before["192.0.2.2"].first,
            uint64_t(kConnections) * kEach * (kPayload + 28));
  // The kernel counted some of the later datagrams, and not all of them.
  EXPECT_GT(kernel.kernelPackets(), 0u);
  EXPECT_LT(kernel.kernelPackets(), uint64_t(kConnections) * (kEach - 1));
}

}  // namespace
}  // namespace fm
