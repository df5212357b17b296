// The IP bytes and packets of every socket of one network namespace, per
// remote address, counted where each packet passes the root cgroup: its
// sends as they leave IP (before the device cuts them into segments), its
// receipts as they reach the socket. Each socket remembers the process that
// made it; an accepted socket inherits its listener's. Nothing is ever
// dropped or changed: every program returns 1.
//
// Nothing here needs more than Linux 6.1.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "kernel_types.bpf.h"

#define FM_COUNTED_SOCKETS 65536

// Set by the loader before loading (the verifier then knows them as
// constants); laid out as the reader's Monitor. The monitor's network
// namespace (its cookie) and its pid namespace: the level it sits at and
// its inode number.
struct monitor {
  __u64 network;
  __u32 pid_level;
  __u32 pid_namespace;
};

const volatile struct monitor monitor = {};

// Laid out as the reader's Owner (kernel_socket_counts.cpp). pid is 0 for
// a socket made before the load or by the kernel, or by a process the
// monitor cannot see.
struct owner {
  __u64 started;  // the process's start, nanoseconds after boot
  __u64 network;  // the socket's network namespace, its cookie
  // The socket's cookie, kept from its first packet on (a helper call less
  // a packet); never a listener's, whose accepted sockets get a copy of its
  // storage.
  __u64 cookie;
  __u32 pid;
  // Flags, each raised by a locked addition (which orders it before the
  // read of the other on x86): the first packet and the close may meet on
  // two CPUs, and one of them must then see the other's.
  __u32 counted;   // the socket has entries in counts
  __u32 released;  // its process has closed it
  __u32 unused;
  char command[FM_COMMAND_BYTES];
};

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
  __type(key, int);
  __type(value, struct owner);
} owners SEC(".maps");

// Laid out as the reader's Key and CountValue. remote is IPv6, an IPv4
// address IPv4-mapped; a socket has one protocol and the packet's IP
// version shows in the address, so both stay out of the key (a shorter
// key hashes faster) and go into the entry.
struct count_key {
  __u64 cookie;
  __u8 remote[16];
};

// Sends and receipts of a socket are mostly counted on different CPUs at
// once, and every count reads the key: the two pairs of counters are each
// in a cache line of their own, whatever the entry's alignment.
struct count {
  __u64 started;
  __u32 pid;
  __u8 protocol;
  __u8 family;  // the packets' IP version, 4 or 6
  __u16 unused;
  char command[FM_COMMAND_BYTES];
  __u8 apart_from_key[32];
  __u64 bytes_up;
  __u64 packets_up;
  __u8 apart[64];
  __u64 bytes_down;
  __u64 packets_down;
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, FM_COUNTED_SOCKETS);
  __type(key, struct count_key);
  __type(value, struct count);
} counts SEC(".maps");

// What found no room in counts; read and summed per CPU by the reader.
struct overflow {
  __u64 bytes_up;
  __u64 bytes_down;
  __u64 packets_up;
  __u64 packets_down;
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct overflow);
} overflow SEC(".maps");

// Cookies of closed sockets that have entries in counts: the reader
// deletes those once it has read them for the last time. No more of them
// can be waiting than counts holds entries.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, FM_COUNTED_SOCKETS);
  __type(key, __u64);
  __type(value, __u8);
} released SEC(".maps");

char LICENSE[] SEC("license") = "Dual BSD/GPL";

// The running process's id as the monitor's pid namespace numbers it; 0
// for a kernel thread or a process outside that namespace.
static __always_inline __u32 fm_current_process(struct task_struct *leader) {
  struct pid *pid = BPF_CORE_READ(leader, thread_pid);
  if (!pid || BPF_CORE_READ(pid, level) < monitor.pid_level) return 0;
  const char *numbers = (const char *)pid + bpf_core_field_offset(struct pid, numbers);
  struct upid id;
  if (bpf_probe_read_kernel(&id, sizeof id, numbers + monitor.pid_level * sizeof(struct upid))) {
    return 0;
  }
  if (BPF_CORE_READ(id.ns, ns.inum) != monitor.pid_namespace) return 0;
  return (__u32)id.nr;
}

SEC("cgroup/sock_create")
int socket_made(struct bpf_sock *ctx) {
  // Sockets of other namespaces get their storage (marking them as not
  // counted) only with their first packet off loopback, if ever.
  __u64 network = bpf_get_netns_cookie(ctx);
  if (network != monitor.network) return 1;
  struct owner *o = bpf_sk_storage_get(&owners, ctx, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!o) return 1;
  o->network = network;
  struct task_struct *task = bpf_get_current_task_btf();
  if (BPF_CORE_READ(task, flags) & FM_KERNEL_THREAD) return 1;
  // The process's first thread, as /proc/<pid>/stat describes a process.
  struct task_struct *leader = BPF_CORE_READ(task, group_leader);
  o->pid = fm_current_process(leader);
  o->started = BPF_CORE_READ(leader, start_boottime);
  BPF_CORE_READ_STR_INTO(&o->command, leader, comm);
  return 1;
}

SEC("cgroup/sock_release")
int socket_closed(struct bpf_sock *ctx) {
  struct owner *o = bpf_sk_storage_get(&owners, ctx, 0, 0);
  if (!o) return 1;
  __sync_fetch_and_add(&o->released, 1);
  if (o->counted) {
    __u8 yes = 1;
    __u64 cookie = o->cookie ? o->cookie : bpf_get_socket_cookie(ctx);
    bpf_map_update_elem(&released, &cookie, &yes, BPF_ANY);
  }
  return 1;
}

// The network namespace of a socket made before the load (or by the
// kernel), found once and kept in its storage. Packet programs get no
// helper for it on 6.1, so it is read from the kernel's socket itself
// (which sk is), as far as its namespace pointer.
static __always_inline struct owner *fm_owner_found_late(struct bpf_sock *sk) {
  __u64 head[16];
  __u32 at = bpf_core_field_offset(struct sock, __sk_common.skc_net.net);
  if (at > sizeof head - sizeof(__u64) || at % sizeof(__u64)) return 0;
  if (bpf_probe_read_kernel(head, at + sizeof(__u64), sk)) return 0;
  struct net *net = (struct net *)head[at / sizeof(__u64)];
  struct owner found = {};
  found.network = BPF_CORE_READ(net, net_cookie);
  return bpf_sk_storage_get(&owners, sk, &found, BPF_SK_STORAGE_GET_F_CREATE);
}

// Bytes of the IP and transport headers that each segment of a packet cut
// into segments carries again.
static __always_inline __u32 fm_repeated_headers(struct __sk_buff *skb, __u32 transport,
                                                 __u8 protocol) {
  if (protocol == FM_UDP) return transport + 8;
  if (protocol != FM_TCP) return transport;
  __u8 offset;
  if (bpf_skb_load_bytes(skb, transport + 12, &offset, 1)) return transport;
  return transport + (__u32)(offset >> 4) * 4;
}

static __always_inline void fm_count(struct __sk_buff *skb, int up) {
  if (skb->ifindex == 1) return;  // loopback
  // Always a full socket here (a request's packets come with its
  // listener's).
  struct bpf_sock *sk = skb->sk;
  if (!sk) return;
  // The socket's storage first: it leaves out a socket of another
  // namespace at once, and holds the cookie of one of this namespace.
  struct owner *o = bpf_sk_storage_get(&owners, sk, 0, 0);
  if (!o) o = fm_owner_found_late(sk);
  if (!o || o->network != monitor.network) return;

  // In cgroup_skb the packet starts at its IP header, which is read in
  // place where the kernel has it in one piece (a helper call costs more).
  struct count_key key = {};
  __u8 protocol, family;
  __u8 copy[40];
  __u8 *ip = (__u8 *)(long)skb->data;
  if ((void *)(ip + 40) > (void *)(long)skb->data_end) {
    ip = copy;
    if (bpf_skb_load_bytes(skb, 0, copy, skb->len >= 40 ? 40 : 20)) return;
  }
  __u32 transport;
  __u8 version = ip[0] >> 4;
  if (version == 4) {
    transport = (__u32)(ip[0] & 0x0f) * 4;
    protocol = ip[9];
    __u8 *remote = up ? ip + 16 : ip + 12;
    if (remote[0] == 127) return;
    key.remote[10] = 0xff;
    key.remote[11] = 0xff;
    __builtin_memcpy(&key.remote[12], remote, 4);
    family = 4;
  } else if (version == 6 && skb->len >= 40) {
    __u8 *remote = up ? ip + 24 : ip + 8;
    __builtin_memcpy(key.remote, remote, 16);
    __u64 high, low;
    __builtin_memcpy(&high, key.remote, 8);
    __builtin_memcpy(&low, key.remote + 8, 8);
    if (high == 0 && low == __builtin_bswap64(1)) return;  // ::1
    family = 6;
    transport = 40;
    __u8 next = ip[6];
    // Hop-by-hop, routing and destination options come before the
    // transport header; more than a few are not looked through.
    for (int i = 0; i < 4 && (next == 0 || next == 43 || next == 60); ++i) {
      __u8 ext[2];
      if (bpf_skb_load_bytes(skb, transport, ext, 2)) return;
      next = ext[0];
      transport += ((__u32)ext[1] + 1) * 8;
    }
    protocol = next;
  } else {
    return;
  }

  // A packet the stack built for the device (or the receiving side put
  // together) to cut: each segment on the wire has its own headers.
  __u32 segments = skb->gso_segs > 1 ? skb->gso_segs : 1;
  __u64 bytes = skb->len;
  key.cookie = o->cookie;
  if (!key.cookie) {
    key.cookie = bpf_get_socket_cookie(skb);
    if (sk->state != BPF_TCP_LISTEN) o->cookie = key.cookie;
  }
  if (segments > 1) {
    bytes += (__u64)(segments - 1) * fm_repeated_headers(skb, transport, protocol);
  }

  struct count *c = bpf_map_lookup_elem(&counts, &key);
  if (c) {
    __sync_fetch_and_add(up ? &c->bytes_up : &c->bytes_down, bytes);
    __sync_fetch_and_add(up ? &c->packets_up : &c->packets_down, segments);
    return;
  }
  struct count fresh = {};
  fresh.started = o->started;
  fresh.pid = o->pid;
  fresh.protocol = protocol;
  fresh.family = family;
  __builtin_memcpy(fresh.command, o->command, FM_COMMAND_BYTES);
  if (up) {
    fresh.bytes_up = bytes;
    fresh.packets_up = segments;
  } else {
    fresh.bytes_down = bytes;
    fresh.packets_down = segments;
  }
  if (bpf_map_update_elem(&counts, &key, &fresh, BPF_NOEXIST) == 0) {
    if (!o->counted) __sync_fetch_and_add(&o->counted, 1);
    // A closed socket still sends and receives (its FIN, say): its new
    // entry is to be deleted too.
    if (o->released) {
      __u8 yes = 1;
      bpf_map_update_elem(&released, &key.cookie, &yes, BPF_ANY);
    }
    return;
  }
  // Another CPU made the entry first, or counts is full.
  c = bpf_map_lookup_elem(&counts, &key);
  if (c) {
    __sync_fetch_and_add(up ? &c->bytes_up : &c->bytes_down, bytes);
    __sync_fetch_and_add(up ? &c->packets_up : &c->packets_down, segments);
    return;
  }
  __u32 first = 0;
  struct overflow *lost = bpf_map_lookup_elem(&overflow, &first);
  if (!lost) return;
  // Per CPU, yet a receipt may interrupt a send on the same CPU.
  __sync_fetch_and_add(up ? &lost->bytes_up : &lost->bytes_down, bytes);
  __sync_fetch_and_add(up ? &lost->packets_up : &lost->packets_down, segments);
}

SEC("cgroup_skb/egress")
int packet_sent(struct __sk_buff *skb) {
  fm_count(skb, 1);
  return 1;
}

SEC("cgroup_skb/ingress")
int packet_received(struct __sk_buff *skb) {
  fm_count(skb, 0);
  return 1;
}
