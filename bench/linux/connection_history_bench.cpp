// What remembering connections costs every other program on the machine:
// one UDP datagram sent over loopback, without and with the programs that
// watch sends and closes attached.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/linux/kernel_connection_history.h"

namespace fm {
namespace {

void sendDatagrams(benchmark::State& state) {
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof to;
  if (bind(receiver, reinterpret_cast<sockaddr*>(&to), n) != 0 ||
      getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &n) != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  char data[64] = {};
  char sink[64];
  for (auto _ : state) {
    if (sendto(sender, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      state.SkipWithError("the datagram was not sent");
      break;
    }
    // Keeps the receiver's queue from filling: the kernel would drop.
    recv(receiver, sink, sizeof sink, MSG_DONTWAIT);
  }
  close(sender);
  close(receiver);
}

void BM_UdpSendUnwatched(benchmark::State& state) { sendDatagrams(state); }
BENCHMARK(BM_UdpSendUnwatched);

void BM_UdpSendWatched(benchmark::State& state) {
  auto history = KernelConnectionHistory::open();
  if (!history || !history.value()->watchesUdp()) {
    std::string why = history ? "the UDP part cannot be loaded here" : history.text();
    state.SkipWithError(why.c_str());
    return;
  }
  sendDatagrams(state);
}
BENCHMARK(BM_UdpSendWatched);

}  // namespace
}  // namespace fm
