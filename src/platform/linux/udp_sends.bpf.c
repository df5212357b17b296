// Every UDP datagram a process sends, as it sends it (after the kernel has
// bound the socket, so its port is known): a socket used for one name
// lookup is closed before its first packet comes out of the capture ring.
#include "connection_history.bpf.h"

SEC("tp_btf/sock_send_length")
int BPF_PROG(udp_sending, struct sock *sk, int ret, int flags) {
  if (ret <= 0 || !sk || sk->sk_protocol != FM_UDP) return 0;
  struct connection_key key = {};
  if (!fm_connection_of(sk, FM_UDP, &key)) return 0;
  __u32 pid = fm_current_process();
  if (pid) fm_remember(&key, pid);
  return 0;
}
