#include "platform/linux/kernel_flow_counts.h"

#include <sys/socket.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/system_error_text.h"
#include "platform/linux/kernel_capture_filter.h"

namespace fm {

namespace {

// Entries read (and deleted) by one call.
constexpr uint32_t kBatch = 256;

IpAddress addressOf(const uint8_t* bytes, uint8_t family) {
  return family == 6 ? IpAddress::v6(bytes) : IpAddress::v4(bytes);
}

using FlowKey = KernelFlowCounts::FlowKey;
using FlowValue = KernelFlowCounts::FlowValue;
static_assert(sizeof(FlowKey) == 40 && sizeof(FlowValue) == 24);

// The key as parsePacket makes it from the packet.
FlowCount countOf(const FlowKey& k, const FlowValue& v) {
  const uint16_t sourcePort = uint16_t(k.ports[0] << 8 | k.ports[1]);
  const uint16_t destinationPort = uint16_t(k.ports[2] << 8 | k.ports[3]);
  const bool out = k.outbound != 0;
  FlowCount c;
  c.tuple = Tuple{addressOf(out ? k.source : k.destination, k.family),
                  addressOf(out ? k.destination : k.source, k.family),
                  out ? sourcePort : destinationPort, out ? destinationPort : sourcePort,
                  k.protocol};
  c.outbound = out;
  c.bytes = v.bytes;
  c.packets = v.packets;
  return c;
}

Error systemError(const char* what) { return Error{std::string(what) + systemErrorText(errno)}; }

}  // namespace

Result<std::unique_ptr<KernelFlowCounts>> KernelFlowCounts::attach(int socketFd) {
  Result<std::unique_ptr<BpfProgram>> loaded =
      BpfProgram::load(helloSegmentsProgram(), "count_bytes", nullptr, /*attach=*/false);
  if (!loaded) return loaded.error();
  std::unique_ptr<KernelFlowCounts> counts(new KernelFlowCounts());
  counts->program_ = std::move(loaded.value());
  counts->flows_ = counts->program_->mapFd("flows");
  counts->turn_ = counts->program_->mapFd("turn");
  counts->cpus_ = libbpf_num_possible_cpus();
  if (counts->cpus_ <= 0) return Error{"无法得知处理器数目"};
  counts->keys_.resize(kBatch);
  // Each CPU's copy of an entry, in turn.
  counts->values_.resize(size_t(kBatch) * counts->cpus_);
  if (counts->flows_ < 0 || counts->turn_ < 0) {
    return Error{"BPF 程序缺少计数表"};
  }
  int fd = counts->program_->programFd();
  if (setsockopt(socketFd, SOL_SOCKET, SO_ATTACH_BPF, &fd, sizeof fd) != 0) {
    return systemError("无法挂接 BPF 程序：");
  }
  return counts;
}

Status KernelFlowCounts::turnTo(uint32_t turn) {
  uint32_t first = 0;
  if (bpf_map_update_elem(turn_, &first, &turn, BPF_ANY) != 0) {
    return systemError("无法切换内核计数表：");
  }
  current_ = turn;
  return Status();
}

Status KernelFlowCounts::empty(uint32_t turn, std::vector<FlowCount>& out) {
  // No program counts under this turn any more: what its entries hold is
  // final, and they can go. The current turn's entries stay as they are.
  std::vector<FlowKey>& keys = keys_;
  std::vector<FlowValue>& values = values_;
  std::vector<FlowKey>& gone = gone_;
  gone.clear();
  uint32_t position = 0;
  bool first = true;
  while (true) {
    uint32_t n = kBatch;
    int rc = bpf_map_lookup_batch(flows_, first ? nullptr : &position, &position, keys.data(),
                                  values.data(), &n, nullptr);
    const int error = rc < 0 ? errno : 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (keys[i].turn != turn) continue;
      gone.push_back(keys[i]);
      FlowValue sum{0, 0, 0};
      for (int cpu = 0; cpu < cpus_; ++cpu) {
        sum.bytes += values[size_t(i) * cpus_ + cpu].bytes;
        sum.packets += values[size_t(i) * cpus_ + cpu].packets;
      }
      // An entry made for a connection's first packet of the turn (which
      // the ring got) and nothing since is empty.
      if (sum.packets == 0) continue;
      out.push_back(countOf(keys[i], sum));
      packets_ += sum.packets;
    }
    if (rc < 0 && error != ENOENT) {
      errno = error;
      return systemError("无法读取内核计数表：");
    }
    if (rc < 0) break;
    first = false;
  }
  for (size_t at = 0; at < gone.size(); at += kBatch) {
    uint32_t n = uint32_t(std::min<size_t>(kBatch, gone.size() - at));
    if (bpf_map_delete_batch(flows_, gone.data() + at, &n, nullptr) != 0) {
      return systemError("无法清理内核计数表：");
    }
  }
  return Status();
}

Status KernelFlowCounts::take(Time now, std::vector<FlowCount>& out) {
  if (leftFull_) {
    if (now - leftAt_ < kQuiet) return Status();
    if (Status s = empty(current_ ^ 1, out); !s) return s;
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
