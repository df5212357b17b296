// The kernel's types as the BPF programs read them: only the fields some
// program reads (libbpf fits their offsets to the running kernel's types
// at load time, so a field declared here and read by no program costs
// nothing), and the few constants of the kernel's own headers they need.
#pragma once

#include <linux/bpf.h>

#define FM_TCP 6
#define FM_UDP 17
#define FM_KERNEL_THREAD 0x00200000 /* PF_KTHREAD */
#define FM_COMMAND_BYTES 16         /* TASK_COMM_LEN */

struct in6_addr {
  __u8 s6_addr[16];
};

struct ns_common {
  unsigned int inum;
} __attribute__((preserve_access_index));

struct pid_namespace {
  struct ns_common ns;
} __attribute__((preserve_access_index));

struct upid {
  int nr;
  struct pid_namespace *ns;
};

struct pid {
  unsigned int level;
  struct upid numbers[1];
} __attribute__((preserve_access_index));

struct task_struct {
  unsigned int flags;
  struct task_struct *group_leader;
  struct pid *thread_pid;
  __u64 start_boottime;
  char comm[FM_COMMAND_BYTES];
} __attribute__((preserve_access_index));

struct net {
  struct ns_common ns;
  __u64 net_cookie;
} __attribute__((preserve_access_index));

typedef struct {
  struct net *net;
} __attribute__((preserve_access_index)) possible_net_t;

struct sock_common {
  possible_net_t skc_net;
  __be32 skc_daddr;
  __be32 skc_rcv_saddr;
  __be16 skc_dport;
  __u16 skc_num;
  unsigned short skc_family;
  struct in6_addr skc_v6_daddr;
  struct in6_addr skc_v6_rcv_saddr;
} __attribute__((preserve_access_index));

struct sock {
  struct sock_common __sk_common;
  __u16 sk_protocol;
} __attribute__((preserve_access_index));
