#include "platform/linux/kernel_flow_counts.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/system_error_text.h"
#include "platform/linux/kernel_capture_filter.h"

namespace fm {

namespace {

IpAddress addressOf(const uint8_t* bytes, uint8_t family) {
  return family == 6 ? IpAddress::v6(bytes) : IpAddress::v4(bytes);
}

using FlowKey = KernelFlowCounts::FlowKey;
using FlowSlot = KernelFlowCounts::FlowSlot;
static_assert(sizeof(FlowKey) == 40 && sizeof(FlowSlot) == 64);

// The key as parsePacket makes it from the packet.
FlowCount countOf(const FlowKey& k, uint64_t bytes, uint64_t packets) {
  const uint16_t sourcePort = uint16_t(k.ports[0] << 8 | k.ports[1]);
  const uint16_t destinationPort = uint16_t(k.ports[2] << 8 | k.ports[3]);
  const bool out = k.outbound != 0;
  FlowCount c;
  c.tuple = Tuple{addressOf(out ? k.source : k.destination, k.family),
                  addressOf(out ? k.destination : k.source, k.family),
                  out ? sourcePort : destinationPort, out ? destinationPort : sourcePort,
                  k.protocol};
  c.outbound = out;
  c.bytes = bytes;
  c.packets = packets;
  return c;
}

Error systemError(const char* what) { return Error{std::string(what) + systemErrorText(errno)}; }

struct MapShape {
  uint32_t valueSize = 0;
  uint32_t entries = 0;
};

MapShape shapeOf(int fd) {
  bpf_map_info info{};
  uint32_t length = sizeof info;
  if (fd < 0 || bpf_obj_get_info_by_fd(fd, &info, &length) != 0) return {};
  return {info.value_size, info.max_entries};
}

// A mapped array's values, as the kernel lays them out (each rounded up to
// 8 bytes) in whole pages; null when it cannot be mapped.
void* mapValues(int fd, size_t bytes) {
  void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : at;
}

size_t pagesFor(size_t bytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

Result<std::unique_ptr<KernelFlowCounts>> KernelFlowCounts::attach(int socketFd) {
  Result<std::unique_ptr<BpfProgram>> loaded =
      BpfProgram::load(helloSegmentsProgram(), "count_bytes", nullptr, /*attach=*/false);
  if (!loaded) return loaded.error();
  std::unique_ptr<KernelFlowCounts> counts(new KernelFlowCounts());
  counts->program_ = std::move(loaded.value());
  const int flows = counts->program_->mapFd("flows");
  const int claims = counts->program_->mapFd("claims");
  counts->turn_ = counts->program_->mapFd("turn");
  const MapShape slots = shapeOf(flows), listed = shapeOf(claims);
  const uint32_t perTurn = slots.entries / 2;
  if (counts->turn_ < 0 || slots.valueSize != sizeof(FlowSlot) || perTurn == 0 ||
      listed.valueSize != sizeof(uint64_t) || listed.entries != 2 * (perTurn + 1)) {
    return Error{"BPF 程序缺少计数表"};
  }
  counts->perTurn_ = perTurn;
  counts->slotsBytes_ = pagesFor(size_t(slots.entries) * sizeof(FlowSlot));
  counts->claimsBytes_ = pagesFor(size_t(listed.entries) * sizeof(uint64_t));
  counts->slots_ = static_cast<FlowSlot*>(mapValues(flows, counts->slotsBytes_));
  if (!counts->slots_) return systemError("无法映射内核计数表：");
  counts->claims_ = static_cast<uint64_t*>(mapValues(claims, counts->claimsBytes_));
  if (!counts->claims_) return systemError("无法映射内核计数表：");
  int fd = counts->program_->programFd();
  if (setsockopt(socketFd, SOL_SOCKET, SO_ATTACH_BPF, &fd, sizeof fd) != 0) {
    return systemError("无法挂接 BPF 程序：");
  }
  return counts;
}

KernelFlowCounts::~KernelFlowCounts() {
  if (slots_) munmap(slots_, slotsBytes_);
  if (claims_) munmap(claims_, claimsBytes_);
}

Status KernelFlowCounts::turnTo(uint32_t turn) {
  uint32_t first = 0;
  if (bpf_map_update_elem(turn_, &first, &turn, BPF_ANY) != 0) {
    return systemError("无法切换内核计数表：");
  }
  current_ = turn;
  return Status();
}

void KernelFlowCounts::empty(uint32_t turn, std::vector<FlowCount>& out) {
  // No program counts under this turn any more: what its slots hold is
  // final, and they are emptied for its next time. The current turn's
  // slots stay as they are.
  std::atomic_thread_fence(std::memory_order_acquire);
  uint64_t* list = claims_ + size_t(turn) * (perTurn_ + 1);
  FlowSlot* half = slots_ + size_t(turn) * perTurn_;
  const uint64_t claimed = std::min<uint64_t>(list[0], perTurn_);
  for (uint64_t i = 0; i < claimed; ++i) {
    const uint64_t at = list[1 + i];
    if (at >= perTurn_) continue;
    FlowSlot& slot = half[at];
    // A slot claimed for a connection's first packet of the turn (which
    // the ring got) and nothing since is empty.
    if (slot.packets != 0) {
      out.push_back(countOf(slot.key, slot.bytes, slot.packets));
      packets_ += slot.packets;
    }
    std::memset(&slot, 0, sizeof slot);
  }
  list[0] = 0;
  // The emptied slots are in place before the programs are turned to them.
  std::atomic_thread_fence(std::memory_order_release);
}

Status KernelFlowCounts::take(Time now, std::vector<FlowCount>& out) {
  if (leftFull_) {
    if (now - leftAt_ < kQuiet) return Status();
    empty(current_ ^ 1, out);
    leftFull_ = false;
  }
  uint32_t other = current_ ^ 1;
  if (Status s = turnTo(other); !s) return s;
  leftFull_ = true;
  leftAt_ = now;
  return Status();
}
Status KernelFlowCounts::takeAll(std::vector<FlowCount>& out) {
  // Two turns, each once the one before is quiet: the first takes what
  // the turn left last holds, the second what the current one does.
  for (int i = 0; i < 2; ++i) {
    auto due = leftAt_ + kQuiet;
    auto now = std::chrono::steady_clock::now();
    if (leftFull_ && now < due) std::this_thread::sleep_for(due - now);
    if (Status s = take(std::chrono::steady_clock::now(), out); !s) return s;
  }
  return Status();
}

}  // namespace fm
