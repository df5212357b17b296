// The live capture's filter where the kernel can load it: how much of each
// packet the ring keeps (a socket filter returns that many bytes). Packets
// that can carry a name are kept whole: DNS both ways, UDP datagrams sent
// with a long header (QUIC Initials), and of a TCP connection opened here
// (its SYN seen) the segments it sends with payload while its hello may
// still be coming: the first 16 KiB, within 2 seconds. Of everything else
// the headers; loopback and what is not IP not at all. The same rules as
// capture_filter.h's classic program, but for TCP, which that one cannot
// narrow to a connection's first segments.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "capture_sizes.h"

#define FM_HELLO_NS (FM_HELLO_SECONDS * 1000ULL * 1000 * 1000)
#define FM_TCP 6
#define FM_UDP 17
#define FM_SYN 0x02
#define FM_ACK 0x10

// A connection as its segments sent carry it: source and destination
// addresses (IPv4 in the first four bytes of each), then the ports.
struct connection {
  __u8 source[16];
  __u8 destination[16];
  __u8 ports[4];
  __u32 family;
};

struct opening {
  __u64 since;  // the SYN, kernel monotonic time
  __u32 sent;   // payload bytes kept so far
  __u32 unused;
};

// As many connections as the names side puts hellos together for; the
// least recently used give way.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, FM_HELLO_CONNECTIONS);
  __type(key, struct connection);
  __type(value, struct opening);
} hellos SEC(".maps");

SEC("socket")
int keep_bytes(struct __sk_buff *skb) {
  if (skb->ifindex == 1) return 0;  // loopback: never leaves the kernel
  struct connection c = {};
  __u8 protocol;
  __u32 transport, total;
  // On the cooked capture's socket the packet starts at its IP header.
  if (skb->protocol == bpf_htons(ETH_P_IP)) {
    __u8 ip[20];
    if (bpf_skb_load_bytes(skb, 0, ip, sizeof ip) != 0) return FM_HEADER_BYTES;
    transport = (__u32)(ip[0] & 0x0f) * 4;
    total = (__u32)ip[2] << 8 | ip[3];
    if (((ip[6] & 0x1f) | ip[7]) != 0) return FM_HEADER_BYTES;  // a later fragment
    protocol = ip[9];
    __builtin_memcpy(c.source, ip + 12, 4);
    __builtin_memcpy(c.destination, ip + 16, 4);
    c.family = 4;
  } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
    __u8 ip[40];
    if (bpf_skb_load_bytes(skb, 0, ip, sizeof ip) != 0) return FM_HEADER_BYTES;
    transport = 40;
    total = 40 + ((__u32)ip[4] << 8 | ip[5]);
    protocol = ip[6];
    __builtin_memcpy(c.source, ip + 8, 16);
    __builtin_memcpy(c.destination, ip + 24, 16);
    c.family = 6;
  } else {
    return 0;
  }
  if (protocol != FM_TCP && protocol != FM_UDP) return FM_HEADER_BYTES;
  // Of UDP the ports and the first payload byte, of TCP the ports, data
  // offset and flags.
  __u8 t[14] = {};
  if (transport < 20 || transport > 60) return FM_HEADER_BYTES;
  if (protocol == FM_TCP) {
    if (bpf_skb_load_bytes(skb, transport, t, 14) != 0) return FM_HEADER_BYTES;
  } else if (bpf_skb_load_bytes(skb, transport, t, 9) != 0) {
    return FM_HEADER_BYTES;
  }
  if ((t[0] == 0 && t[1] == 53) || (t[2] == 0 && t[3] == 53)) return FM_WHOLE_BYTES;
  if (skb->pkt_type != PACKET_OUTGOING) return FM_HEADER_BYTES;
  if (protocol == FM_UDP) return (t[8] & 0xc0) == 0xc0 ? FM_WHOLE_BYTES : FM_HEADER_BYTES;
  __builtin_memcpy(c.ports, t, 4);
  const __u8 flags = t[13];
  if ((flags & (FM_SYN | FM_ACK)) == FM_SYN) {
    struct opening o = {bpf_ktime_get_ns(), 0, 0};
    bpf_map_update_elem(&hellos, &c, &o, BPF_ANY);
    return FM_HEADER_BYTES;
  }
  const __u32 headers = transport + (__u32)(t[12] >> 4) * 4;
  if (total <= headers) return FM_HEADER_BYTES;
  struct opening *o = bpf_map_lookup_elem(&hellos, &c);
  if (!o) return FM_HEADER_BYTES;
  if (bpf_ktime_get_ns() - o->since >= FM_HELLO_NS || o->sent >= FM_HELLO_BYTES) {
    bpf_map_delete_elem(&hellos, &c);
    return FM_HEADER_BYTES;
  }
  __sync_fetch_and_add(&o->sent, total - headers);
  return FM_HELLO_SEGMENT_BYTES;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
