// A TCP connection as its process closes it: close() and shutdown() move
// it to FIN_WAIT1 (or from CLOSE_WAIT to LAST_ACK), always in the context
// of the process that holds it. A connection closed within milliseconds of
// its first packet has by then left the tables (or stays in time-wait with
// no owner), so this is the last place its process can be seen.
#include "connection_history.bpf.h"

#define FM_FIN_WAIT1 4
#define FM_LAST_ACK 9

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(tcp_closing, const struct sock *sk, const int oldstate, const int newstate) {
  if (newstate != FM_FIN_WAIT1 && newstate != FM_LAST_ACK) return 0;
  if (sk->sk_protocol != FM_TCP) return 0;
  struct connection_key key = {};
  if (!fm_connection_of(sk, FM_TCP, &key)) return 0;
  __u32 pid = fm_current_process();
  int before;
  if (pid) fm_remember(&key, pid, &before);
  return 0;
}
