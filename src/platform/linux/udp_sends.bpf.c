// Every UDP datagram a process sends, as it sends it (after the kernel has
// bound the socket, so its port is known): a socket used for one name
// lookup is closed before its first packet comes out of the capture ring.
#include "connection_history.bpf.h"

// What the socket's last datagram found written down. Its next ones, of
// the same connection by the same process, need no look into the table
// until the entry is due to be written again: the look (a hash of the
// whole key) was most of a run. (Two sockets can share a key only when
// bound alike with SO_REUSEPORT; the last user of either is then one of
// the two, as before.)
struct last_written {
  struct connection_key key;
  __u32 pid;
  __u32 tick;  // the entry's
};

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct last_written);
} last_written SEC(".maps");

static __always_inline int fm_same_connection(const struct connection_key *a,
                                              const struct connection_key *b) {
  const __u64 *x = (const __u64 *)a, *y = (const __u64 *)b;
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]) | (x[4] ^ y[4])) == 0;
}

SEC("tp_btf/sock_send_length")
int BPF_PROG(udp_sending, struct sock *sk, int ret, int flags) {
  if (ret <= 0 || !sk || sk->sk_protocol != FM_UDP) return 0;
  struct connection_key key = {};
  if (!fm_connection_of(sk, FM_UDP, &key)) return 0;
  __u32 pid = fm_current_process();
  if (!pid) return 0;
  struct last_written *last = bpf_sk_storage_get(&last_written, sk, 0, 0);
  if (last && last->pid == pid && (__u32)bpf_jiffies64() - last->tick < FM_REWRITE_TICKS &&
      fm_same_connection(&last->key, &key)) {
    return 0;
  }
  int before;
  __u32 tick = fm_remember(&key, pid, &before);
  if (!tick) return 0;
  if (last) {
    __builtin_memcpy(&last->key, &key, sizeof key);
    last->pid = pid;
    last->tick = tick;
  } else if (before) {
    // A socket's first datagram makes no storage: most sockets that send
    // one (a name lookup's) send no other. One that sends again gets it.
    struct last_written first = {.pid = pid, .tick = tick};
    __builtin_memcpy(&first.key, &key, sizeof key);
    bpf_sk_storage_get(&last_written, sk, &first, BPF_SK_STORAGE_GET_F_CREATE);
  }
  return 0;
}
