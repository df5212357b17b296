// The live capture's filter where the kernel can load it: how much of each
// packet the ring keeps (a socket filter returns that many bytes). Packets
// that can carry a name are kept whole: DNS both ways, UDP datagrams sent
// with a long header (QUIC Initials), and of a TCP connection opened here
// (its SYN seen) the segments it sends with payload while its hello may
// still be coming: the first 16 KiB, within 2 seconds. Of everything else
// the headers; loopback and what is not IP not at all. The same rules as
// capture_filter.h's classic program, but for TCP, which that one cannot
// narrow to a connection's first segments.
//
// count_bytes, the capture's first choice, does the same but counts in the
// kernel what would be kept for its headers only: the IP bytes of each TCP
// and UDP connection's packets, per direction, under the reader's current
// turn; the reader takes a turn's counts once no program can still be
// counting under it. Such a packet does not go into the ring at all, but
// the first of a connection that the previous turn did not count does, so
// that the reader meets every connection as soon as without the tables
// (and a connection the reader has met costs no copy at each turn). So do the
// packets the reader's other work needs: the opening, closing and resets
// of TCP connections, and what a connection opened here receives while its
// hello may still come (the names side watches for the server speaking
// first).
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
#define FM_FIN 0x01
#define FM_RST 0x04

// Buffers and keys are aligned to words: the compiler copies a byte array
// it cannot prove aligned a byte at a time, and the copies of addresses
// then made up most of a run.
#define FM_WORDS __attribute__((aligned(8)))

// A connection and direction as the packet carries it: source and
// destination addresses (IPv4 in the first four bytes of each), then the
// ports. Laid out as the reader's FlowKey (kernel_flow_counts.cpp); the
// key of a connection's hello too, as its segments sent carry it.
struct flow_key {
  __u8 source[16];
  __u8 destination[16];
  __u8 ports[4];  // source, destination
  __u8 protocol;
  __u8 outbound;
  __u8 family;  // 4 or 6
  __u8 unused;
} FM_WORDS;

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
  __type(key, struct flow_key);
  __type(value, struct opening);
} hellos SEC(".maps");

// What the filter found out about a TCP or UDP packet.
struct seen {
  struct flow_key c;  // as in the packet
  __u32 total;        // its IP length
  __u32 headers;      // of IP and TCP (TCP only)
  __u8 flags;  // TCP's
  __u8 first;  // UDP: the first payload byte
  __u8 dns;    // from or to port 53
};

// Returned by fm_parse for a TCP or UDP packet that is not a later
// fragment: a size to keep is still to be chosen.
#define FM_PARSED 0xffffffffu

static __always_inline __u32 fm_parse(struct __sk_buff *skb, struct seen *s) {
  if (skb->ifindex == 1) return 0;  // loopback: never leaves the kernel
  struct flow_key *c = &s->c;
  __u8 protocol;
  __u32 transport, total;
  // On the cooked capture's socket the packet starts at its IP header.
  // Of UDP the ports and the first payload byte, of TCP the ports, data
  // offset and flags. Most packets have an IPv4 header without options:
  // one load then takes both headers (every helper call counts).
  __u8 t[16] FM_WORDS = {};
  int loaded = 0;
  if (skb->protocol == bpf_htons(ETH_P_IP)) {
    __u8 ip[40] FM_WORDS;
    if (bpf_skb_load_bytes(skb, 0, ip, 34) == 0) {
      loaded = (ip[0] & 0x0f) == 5;
    } else if (bpf_skb_load_bytes(skb, 0, ip, 20) != 0) {
      return FM_HEADER_BYTES;
    }
    if (loaded) __builtin_memcpy(t, ip + 20, 14);
    transport = (__u32)(ip[0] & 0x0f) * 4;
    total = (__u32)ip[2] << 8 | ip[3];
    if (((ip[6] & 0x1f) | ip[7]) != 0) return FM_HEADER_BYTES;  // a later fragment
    protocol = ip[9];
    __builtin_memcpy(c->source, ip + 12, 4);
    __builtin_memcpy(c->destination, ip + 16, 4);
    c->family = 4;
  } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
    __u8 ip[40] FM_WORDS;
    if (bpf_skb_load_bytes(skb, 0, ip, sizeof ip) != 0) return FM_HEADER_BYTES;
    transport = 40;
    total = 40 + ((__u32)ip[4] << 8 | ip[5]);
    protocol = ip[6];
    __builtin_memcpy(c->source, ip + 8, 16);
    __builtin_memcpy(c->destination, ip + 24, 16);
    c->family = 6;
  } else {
    return 0;
  }
  if (protocol != FM_TCP && protocol != FM_UDP) return FM_HEADER_BYTES;
  if (transport < 20 || transport > 60) return FM_HEADER_BYTES;
  if (loaded) {
    // Both headers came with the first load.
  } else if (protocol == FM_TCP) {
    if (bpf_skb_load_bytes(skb, transport, t, 14) != 0) return FM_HEADER_BYTES;
  } else if (bpf_skb_load_bytes(skb, transport, t, 9) != 0) {
    return FM_HEADER_BYTES;
  }
  __builtin_memcpy(c->ports, t, 4);
  c->protocol = protocol;
  c->outbound = skb->pkt_type == PACKET_OUTGOING;
  s->total = total;
  s->dns = (t[0] == 0 && t[1] == 53) || (t[2] == 0 && t[3] == 53);
  if (protocol == FM_TCP) {
    s->flags = t[13];
    s->headers = transport + (__u32)(t[12] >> 4) * 4;
  } else {
    s->first = t[8];
  }
  return FM_PARSED;
}

// The size to keep of a parsed packet. (The packet's direction comes as a
// value: the verifier refuses a pointer into the packet's fields that the
// compiler may keep across the calls.)
static __always_inline __u32 fm_keep_parsed(int outbound, struct seen *s) {
  if (s->dns) return FM_WHOLE_BYTES;
  if (!outbound) return FM_HEADER_BYTES;
  if (s->c.protocol == FM_UDP) return (s->first & 0xc0) == 0xc0 ? FM_WHOLE_BYTES : FM_HEADER_BYTES;
  struct flow_key *c = &s->c;
  if ((s->flags & (FM_SYN | FM_ACK)) == FM_SYN) {
    struct opening o = {bpf_ktime_get_ns(), 0, 0};
    bpf_map_update_elem(&hellos, c, &o, BPF_ANY);
    return FM_HEADER_BYTES;
  }
  if (s->total <= s->headers) return FM_HEADER_BYTES;
  struct opening *o = bpf_map_lookup_elem(&hellos, c);
  if (!o) return FM_HEADER_BYTES;
  if (bpf_ktime_get_ns() - o->since >= FM_HELLO_NS || o->sent >= FM_HELLO_BYTES) {
    bpf_map_delete_elem(&hellos, c);
    return FM_HEADER_BYTES;
  }
  __sync_fetch_and_add(&o->sent, s->total - s->headers);
  return FM_HELLO_SEGMENT_BYTES;
}

SEC("socket")
int keep_bytes(struct __sk_buff *skb) {
  struct seen s = {};
  __u32 keep = fm_parse(skb, &s);
  return keep == FM_PARSED ? fm_keep_parsed(skb->pkt_type == PACKET_OUTGOING, &s) : keep;
}


// A slot's states: a run that finds it empty claims it, fills in the key,
// and only then makes it ready for the runs of other CPUs to match.
#define FM_EMPTY 0
#define FM_CLAIMED 1
#define FM_READY 2

// Laid out as the reader's FlowSlot: one cache line.
struct flow_slot {
  struct flow_key key;
  __u64 bytes;
  __u64 packets;
  __u32 state;
  // A run has found in this turn that the connection's hello is no longer
  // awaited: its data need not be looked up again until the next. A
  // connection opened anew under the same key this soon (its last one
  // closed by the peer) may lose its hello's name, never a byte.
  __u32 checked;
};

// Connection directions counted in one turn (a turn lasts a drain, 50 ms);
// the packets of any more go to the ring, as without the table. A power
// of two.
#define FM_COUNTED_FLOWS 8192
// Slots a key is looked for in, from the one its hash names on.
#define FM_PROBES 8

// The counts of both turns, a half each: the current one's, and what the
// previous one left until the reader has taken it. The reader maps both
// into its memory and reads the slots a turn claimed from claims, so that
// taking a turn costs no system call and no walk over empty slots (a hash
// table's batch reads walked every bucket, and cost the reader a third of
// its time). Slots are shared by all CPUs: a connection's packets are sent
// from its program's CPU and its acknowledgements arrive on another, so
// the counts are added atomically.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, 2 * FM_COUNTED_FLOWS);
  __type(key, __u32);
  __type(value, struct flow_slot);
} flows SEC(".maps");

// For each turn, its count of claimed slots, then their numbers in the
// turn's half, in the order they were claimed.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, 2 * (FM_COUNTED_FLOWS + 1));
  __type(key, __u32);
  __type(value, __u64);
} claims SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} turn SEC(".maps");

// The key's first slot: its five words mixed by odd multipliers.
static __always_inline __u32 fm_slot_of(const struct flow_key *k) {
  const __u64 *w = (const __u64 *)k;
  __u64 h = w[0] * 0x9e3779b97f4a7c15ULL;
  h ^= w[1] * 0xc2b2ae3d27d4eb4fULL;
  h ^= w[2] * 0x165667b19e3779f9ULL;
  h ^= w[3] * 0xd6e8feb86659fd93ULL;
  h ^= w[4] * 0xff51afd7ed558ccdULL;
  h ^= h >> 29;
  h *= 0x94d049bb133111ebULL;
  return (__u32)(h >> 32) & (FM_COUNTED_FLOWS - 1);
}

static __always_inline int fm_same_key(const struct flow_key *a, const struct flow_key *b) {
  const __u64 *x = (const __u64 *)a, *y = (const __u64 *)b;
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]) | (x[4] ^ y[4])) == 0;
}

// Claims slot (number at in its half) for key, and lists it among the
// turn's claims; false when another CPU's run took it first.
static __always_inline int fm_claim(struct flow_slot *slot, __u32 at, __u32 half,
                                    const struct flow_key *key, __u32 data) {
  if (__sync_val_compare_and_swap(&slot->state, FM_EMPTY, FM_CLAIMED) != FM_EMPTY) return 0;
  __builtin_memcpy(&slot->key, key, sizeof *key);
  slot->checked = data;
  // Atomic, so that the key is in place before a match can be made.
  __sync_fetch_and_add(&slot->state, FM_READY - FM_CLAIMED);
  __u32 counted = half * (FM_COUNTED_FLOWS + 1);
  __u64 *count = bpf_map_lookup_elem(&claims, &counted);
  if (!count) return 1;
  // At most a turn's slots are ever claimed in it.
  __u64 position = __sync_fetch_and_add(count, 1);
  if (position >= FM_COUNTED_FLOWS) return 1;
  __u32 listed = counted + 1 + (__u32)position;
  __u64 *entry = bpf_map_lookup_elem(&claims, &listed);
  if (entry) *entry = at;
  return 1;
}

// The key's slot in a turn's half, looked for from its first slot on, or
// null; then *empty is the first empty slot met (null if none), *emptyAt
// its number in the half. Open addressing with no deletions within a turn:
// the key is in none of the slots past the first empty one.
static __always_inline struct flow_slot *fm_find(__u32 half, __u32 start,
                                                 const struct flow_key *key,
                                                 struct flow_slot **empty, __u32 *emptyAt) {
  *empty = NULL;
#pragma unroll
  for (__u32 i = 0; i < FM_PROBES; ++i) {
    __u32 at = (start + i) & (FM_COUNTED_FLOWS - 1);
    __u32 index = half * FM_COUNTED_FLOWS + at;
    struct flow_slot *slot = bpf_map_lookup_elem(&flows, &index);
    if (!slot) return NULL;
    __u32 state = *(volatile __u32 *)&slot->state;
    barrier();
    if (state == FM_READY && fm_same_key(&slot->key, key)) return slot;
    if (state == FM_EMPTY) {
      *empty = slot;
      *emptyAt = at;
      return NULL;
    }
  }
  return NULL;
}

SEC("socket")
int count_bytes(struct __sk_buff *skb) {
  struct seen s = {};
  __u32 keep = fm_parse(skb, &s);
  if (keep != FM_PARSED) return keep;
  const __u32 type = skb->pkt_type;
  const int outbound = type == PACKET_OUTGOING;
  // What the reader would drop unread is not counted either; the opening,
  // closing and resets of TCP connections go to the ring.
  if (s.dns || type == PACKET_OTHERHOST ||
      (s.c.protocol == FM_TCP && (s.flags & (FM_SYN | FM_FIN | FM_RST))) ||
      (s.c.protocol == FM_UDP && outbound && (s.first & 0xc0) == 0xc0)) {
    return fm_keep_parsed(outbound, &s);
  }
  __u32 first = 0;
  __u32 *now = bpf_map_lookup_elem(&turn, &first);
  if (!now) return FM_HEADER_BYTES;
  const __u32 half = *now & 1;
  const struct flow_key *key = &s.c;
  const __u32 start = fm_slot_of(key);
  struct flow_slot *empty;
  __u32 emptyAt = 0;
  struct flow_slot *n = fm_find(half, start, key, &empty, &emptyAt);
  // TCP data, while the connection's hello may still come, goes to the
  // ring: sent, kept whole; received, for the names side to see the server
  // speak first.
  const int data = s.c.protocol == FM_TCP && s.total > s.headers;
  if (data && !(n && n->checked)) {
    if (outbound) {
      keep = fm_keep_parsed(outbound, &s);
      if (keep != FM_HEADER_BYTES) return keep;
    } else {
      // The connection as its own segments carry it.
      struct flow_key sent = {};
      __builtin_memcpy(sent.source, s.c.destination, 16);
      __builtin_memcpy(sent.destination, s.c.source, 16);
      sent.ports[0] = s.c.ports[2];
      sent.ports[1] = s.c.ports[3];
      sent.ports[2] = s.c.ports[0];
      sent.ports[3] = s.c.ports[1];
      sent.protocol = FM_TCP;
      sent.outbound = 1;
      sent.family = s.c.family;
      if (bpf_map_lookup_elem(&hellos, &sent)) return FM_HEADER_BYTES;
    }
    if (n) n->checked = 1;
  }
  // The first of this turn claims a slot; when none is free (or another
  // CPU took the free one first), the packet goes to the ring.
  if (!n) {
    if (!empty || !fm_claim(empty, emptyAt, half, key, data)) return FM_HEADER_BYTES;
    // A connection the previous turn did not count goes to the ring, for
    // the reader to meet as soon as without the table; one it counted, the
    // reader has met. (The previous turn's half may be being emptied by the
    // reader meanwhile: a slot half cleared can only make a connection look
    // new, which costs a packet in the ring, never a count.)
    struct flow_slot *before;
    __u32 beforeAt;
    if (!fm_find(half ^ 1, start, key, &before, &beforeAt)) return FM_HEADER_BYTES;
    n = empty;
  }
  __sync_fetch_and_add(&n->bytes, skb->len);
  __sync_fetch_and_add(&n->packets, 1);
  return 0;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
