// What the two programs that remember connections and their processes
// share: the map they fill and how they number processes.
#pragma once

#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "kernel_types.bpf.h"

#define FM_AF_INET 2
#define FM_AF_INET6 10

// Laid out as the reader's ConnectionKey and ConnectionRecord. Addresses are
// IPv6; IPv4 ones are written IPv4-mapped, the unspecified address of
// either family as all zeros.
struct connection_key {
  __u8 local[16];
  __u8 remote[16];
  __u16 local_port;
  __u16 remote_port;
  __u8 protocol;
  __u8 unused[3];
} __attribute__((aligned(8)));  // compared a word at a time

// started and command are the process's (its first thread's), as
// /proc/<pid>/stat shows them: they still name it once it has been reaped.
struct connection_user {
  __u64 seen_at;  // CLOCK_MONOTONIC, in nanoseconds
  __u64 started;  // nanoseconds after boot
  __u32 pid;
  char command[FM_COMMAND_BYTES];
  __u32 seen_tick;  // the kernel's jiffies then, their low 32 bits
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 8192);
  __type(key, struct connection_key);
  __type(value, struct connection_user);
} connections SEC(".maps");

// Set by the reader after loading. Only sockets of the reader's network
// namespace are recorded (the same connection key means another
// connection elsewhere). Process ids are the initial pid namespace's, or
// else those of the namespace with this device and inode (processes of
// other namespaces are then not recorded).
struct numbering {
  __u64 namespace_device;
  __u64 namespace_inode;
  __u32 initial;
  __u32 network_namespace;
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct numbering);
} numbering SEC(".maps");

char LICENSE[] SEC("license") = "Dual BSD/GPL";

static __always_inline void fm_put_v4(__u8 out[16], __be32 address) {
  if (address == 0) return;  // stays all zeros
  out[10] = 0xff;
  out[11] = 0xff;
  __builtin_memcpy(&out[12], &address, 4);
}

static __always_inline struct numbering *fm_numbering(void) {
  __u32 first = 0;
  return bpf_map_lookup_elem(&numbering, &first);
}

// The socket's connection as the packets show it; false for a socket of
// another network namespace or family, or one never bound.
static __always_inline int fm_connection_of(const struct sock *sk, __u8 protocol,
                                            struct connection_key *key) {
  struct numbering *n = fm_numbering();
  if (!n || sk->__sk_common.skc_net.net->ns.inum != n->network_namespace) return 0;
  key->protocol = protocol;
  key->local_port = sk->__sk_common.skc_num;
  if (key->local_port == 0) return 0;
  key->remote_port = bpf_ntohs(sk->__sk_common.skc_dport);
  unsigned short family = sk->__sk_common.skc_family;
  if (family == FM_AF_INET) {
    fm_put_v4(key->local, sk->__sk_common.skc_rcv_saddr);
    fm_put_v4(key->remote, sk->__sk_common.skc_daddr);
    return 1;
  }
  if (family == FM_AF_INET6) {
    __builtin_memcpy(key->local, sk->__sk_common.skc_v6_rcv_saddr.s6_addr, 16);
    __builtin_memcpy(key->remote, sk->__sk_common.skc_v6_daddr.s6_addr, 16);
    return 1;
  }
  return 0;
}

// The process running now, as the reader numbers it; 0 for a process the
// reader cannot see. (A kernel thread is refused where an entry is
// written: one helper call fewer on every datagram sent.)
static __always_inline __u32 fm_current_process(void) {
  struct numbering *n = fm_numbering();
  if (!n) return 0;
  if (n->initial) return (__u32)(bpf_get_current_pid_tgid() >> 32);
  struct bpf_pidns_info ids;
  if (bpf_get_ns_current_pid_tgid(n->namespace_device, n->namespace_inode, &ids, sizeof ids)) {
    return 0;
  }
  return ids.tgid;
}

// Writes down that pid (the running process) uses the connection now; an
// entry of the same pid written less than FM_REWRITE_TICKS ago is left as
// it is, to spare the map the writes. That age is counted in the kernel's
// ticks: this runs on every datagram sent, and reading the exact clock on
// each cost it a third of its time (the coarse one is refused here). It is
// a quarter to two and a half seconds, by the kernel's tick rate, well
// within the reader's ten.
#define FM_REWRITE_TICKS 250
// Returns the tick the connection's entry for pid was written at, now or
// before (*before then says which); 0 when none was written (a kernel
// thread's).
static __always_inline __u32 fm_remember(const struct connection_key *key, __u32 pid,
                                         int *before) {
  const __u32 tick = (__u32)bpf_jiffies64();
  struct connection_user *known = bpf_map_lookup_elem(&connections, key);
  *before = known && known->pid == pid && tick - known->seen_tick < FM_REWRITE_TICKS;
  if (*before) return known->seen_tick;
  struct task_struct *task = bpf_get_current_task_btf();
  if (task->flags & FM_KERNEL_THREAD) return 0;
  struct connection_user user = {};
  user.seen_at = bpf_ktime_get_ns();
  user.seen_tick = tick;
  user.pid = pid;
  struct task_struct *leader = task->group_leader;
  user.started = BPF_CORE_READ(leader, start_boottime);
  BPF_CORE_READ_STR_INTO(&user.command, leader, comm);
  bpf_map_update_elem(&connections, key, &user, BPF_ANY);
  return tick;
}
