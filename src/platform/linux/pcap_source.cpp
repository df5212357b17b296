#include "platform/linux/pcap_source.h"

#include <pcap/pcap.h>

#include "platform/linux/cooked_frame.h"
#include "platform/linux/packet_counter.h"

namespace fm {

namespace {

// Enough for IPv4 with options or IPv6 with a few extension headers, and
// the ports behind them; the counted length comes from the wire length.
constexpr int kSnapshot = 20 + 160;
constexpr int kRingBytes = 64 << 20;
// Frames reach the reader at most this late; a short wait keeps the
// attribution of new connections prompt.
constexpr int kDeliveryMs = 5;

void onFrame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  reinterpret_cast<PacketCounter*>(user)->frame(bytes, h->caplen, h->len);
}

std::string handleError(pcap_t* p, int code) {
  std::string text = pcap_statustostr(code);
  const char* detail = pcap_geterr(p);
  if (detail && *detail) text += ": " + std::string(detail);
  return text;
}

}  // namespace

PcapSource::PcapSource(pcap_t* handle) : handle_(handle) {}

PcapSource::~PcapSource() { pcap_close(handle_); }

Result<std::unique_ptr<PcapSource>> PcapSource::openLive() {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_create("any", err);
  if (!p) return Error{err};
  std::unique_ptr<PcapSource> source(new PcapSource(p));
  pcap_set_snaplen(p, kSnapshot);
  pcap_set_timeout(p, kDeliveryMs);
  pcap_set_buffer_size(p, kRingBytes);
  pcap_set_immediate_mode(p, 0);  // immediate mode would give up the TPACKET_V3 ring
  int code = pcap_activate(p);
  if (code < 0) return Error{handleError(p, code)};
  if (pcap_set_datalink(p, kLinkSll2) != 0) return Error{pcap_geterr(p)};
  source->linkType_ = pcap_datalink(p);
  // Loopback traffic never leaves the kernel: ifindex 1 is the loopback
  // interface of every namespace. The reader drops what the filter lets by.
  bpf_program filter;
  if (pcap_compile(p, &filter, "not ifindex 1 and (ip or ip6)", 1, PCAP_NETMASK_UNKNOWN) == 0) {
    pcap_setfilter(p, &filter);  // without it the reader still drops loopback
    pcap_freecode(&filter);
  }
  if (pcap_setnonblock(p, 1, err) != 0) return Error{err};
  source->readyFd_ = pcap_get_selectable_fd(p);
  return source;
}

Result<std::unique_ptr<PcapSource>> PcapSource::openFile(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (!p) return Error{err};
  std::unique_ptr<PcapSource> source(new PcapSource(p));
  source->linkType_ = pcap_datalink(p);
  return source;
}

int PcapSource::dispatch(PacketCounter& counter) {
  int n = pcap_dispatch(handle_, -1, onFrame, reinterpret_cast<u_char*>(&counter));
  if (n == PCAP_ERROR_BREAK) return -2;
  if (n < 0) return -1;
  return n;
}

void PcapSource::breakLoop() { pcap_breakloop(handle_); }

std::string PcapSource::errorText() const { return pcap_geterr(handle_); }

uint64_t PcapSource::drops() {
  pcap_stat s{};
  if (pcap_stats(handle_, &s) != 0) return 0;
  return s.ps_drop;
}

}  // namespace fm
