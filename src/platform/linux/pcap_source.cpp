#include "platform/linux/pcap_source.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/linux/capture_filter.h"
#include "platform/linux/cooked_frame.h"
#include "platform/linux/kernel_capture_filter.h"
#include "platform/linux/packet_counter.h"

namespace fm {

namespace {

// A frame of a packet that carries no name, with its link header; the
// capture filter keeps the few that can carry one whole.
constexpr uint64_t kSnapshot = 20 + kHeaderBytes;

// The ring bytes a frame of caplen bytes takes: before the packet the
// kernel puts its frame header and the address (80 bytes, aligned), 16
// bytes of room and what libpcap reserves for the link header it writes
// there (24), which caplen counts (20); frames are aligned to 8.
constexpr uint64_t ringSlot(uint64_t caplen) { return (caplen + 100 + 7) & ~uint64_t(7); }
// At a million frames a second the ring takes well over a drain period to
// fill half, let alone to overflow. Whole packets are the few that can carry
// a name, and what this machine sends; the drain comes sooner when the ring
// fills faster (nextDrainIn, from the bytes the frames took).
static_assert(kRingBytes / 2 / ringSlot(kSnapshot) > 2 * 1000 * kDrainPeriod.count(),
              "the ring must hold more than two drain periods at 1 Mpps before it is half full");

std::string handleError(pcap_t* p, int code) {
  std::string text = pcap_statustostr(code);
  const char* detail = pcap_geterr(p);
  if (detail && *detail) text += ": " + std::string(detail);
  return text;
}

}  // namespace

struct PcapSource::Sink {
  PcapSource* source;
  PacketCounter* counter;
  static void onFrame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    Sink* sink = reinterpret_cast<Sink*>(user);
    sink->source->ringBytes_ += ringSlot(h->caplen);
    sink->source->lastFrameMicros_ = int64_t(h->ts.tv_sec) * 1000000 + h->ts.tv_usec;
    sink->counter->frame(bytes, h->caplen, h->len);
  }
};

std::chrono::microseconds nextDrainIn(std::chrono::microseconds span, uint64_t filled) {
  using namespace std::chrono;
  const microseconds period = kDrainPeriod;
  if (filled == 0 || span <= microseconds::zero()) return period;
  // The ring the span took: the frames, and the rest of the blocks that the
  // timeout handed over before they were full, one per timeout at most.
  uint64_t used = filled + uint64_t(span / kBlockTimeout + 1) * kRingBlockBytes;
  // Half the ring at that rate.
  double toHalf = double(span.count()) * double(kRingBytes / 2) / double(used);
  if (toHalf >= double(period.count())) return period;
  // Never a busy loop: a ring filling that fast drops whatever we do.
  return std::max(microseconds(1000), microseconds(int64_t(toHalf)));
}

PcapSource::PcapSource(pcap_t* handle) : handle_(handle) {}

PcapSource::~PcapSource() { pcap_close(handle_); }

Result<std::unique_ptr<PcapSource>> PcapSource::openLive(Filter filter) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_create("any", err);
  if (!p) return Error{err};
  std::unique_ptr<PcapSource> source(new PcapSource(p));
  // libpcap cuts every frame to the snapshot length in user space as well:
  // the filter's return values do the cutting instead.
  pcap_set_snaplen(p, int(20 + kWholeBytes));
  pcap_set_timeout(p, int(kBlockTimeout.count()));
  pcap_set_buffer_size(p, int(kRingBytes));
  pcap_set_immediate_mode(p, 0);  // immediate mode would give up the TPACKET_V3 ring
  int code = pcap_activate(p);
  if (code < 0) return Error{handleError(p, code)};
  if (pcap_set_datalink(p, kLinkSll2) != 0) return Error{pcap_geterr(p)};
  source->linkType_ = pcap_datalink(p);
  // The kernel program asked for where it loads (the counting one, else the
  // one that only cuts), else the classic program. Without either the
  // reader still drops loopback and counts the rest as before, from whole
  // frames, and names are read from every packet.
  if (filter == Filter::Counting) {
    if (auto counts = KernelFlowCounts::attach(pcap_fileno(p))) {
      source->kernelCounts_ = std::move(counts.value());
      source->narrowsHellos_ = true;
    }
  }
  if (!source->narrowsHellos_ && filter != Filter::Classic) {
    source->narrowsHellos_ = attachKernelFilter(pcap_fileno(p)).ok();
  }
  if (!source->narrowsHellos_) {
    if (Result<std::vector<bpf_insn>> filter = captureFilter(source->linkType_)) {
      bpf_program program{u_int(filter.value().size()), filter.value().data()};
      pcap_setfilter(p, &program);
    }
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
  Sink sink{this, &counter};
  int n = pcap_dispatch(handle_, kMostPerDispatch, Sink::onFrame, reinterpret_cast<u_char*>(&sink));
  counter.commit();  // what was handed over before a failure is counted too
  return n < 0 ? -1 : n;
}

uint64_t PcapSource::takeRingBytes() { return std::exchange(ringBytes_, 0); }

std::string PcapSource::errorText() const { return pcap_geterr(handle_); }

uint64_t PcapSource::drops() {
  pcap_stat s{};
  if (pcap_stats(handle_, &s) != 0) return 0;
  return s.ps_drop;
}

}  // namespace fm
