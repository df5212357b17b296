#include "platform/linux/capture_filter.h"

#include <memory>
#include <string>

namespace fm {

namespace {

// The kernel takes at most this many instructions (BPF_MAXINSNS).
constexpr size_t kMostInstructions = 4096;

// A program that the handle is closed after: libpcap compiles for a link
// type and a snapshot length, which every accepting return gives.
Result<std::vector<bpf_insn>> compile(int linkType, uint32_t keep, const char* expression) {
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> dead(pcap_open_dead(linkType, int(keep)), pcap_close);
  if (!dead) return Error{"pcap_open_dead"};
  bpf_program program;
  if (pcap_compile(dead.get(), &program, expression, 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return Error{pcap_geterr(dead.get())};
  }
  std::vector<bpf_insn> out(program.bf_insns, program.bf_insns + program.bf_len);
  pcap_freecode(&program);
  return out;
}

}  // namespace

Result<std::vector<bpf_insn>> joinFilters(const std::vector<bpf_insn>& first,
                                          const std::vector<bpf_insn>& second) {
  if (first.empty() || second.empty()) return Error{"empty filter"};
  if (first.size() + second.size() > kMostInstructions) return Error{"filter too long"};
  std::vector<bpf_insn> out = first;
  for (size_t i = 0; i < out.size(); ++i) {
    bpf_insn& op = out[i];
    if (BPF_CLASS(op.code) != BPF_RET) continue;
    if (BPF_RVAL(op.code) != BPF_K) return Error{"filter returns the accumulator"};
    if (op.k != 0) continue;
    // Jumps only go forward, so second, placed after every instruction of
    // first, is reached from anywhere in it; an unconditional jump's offset
    // is 32 bits wide.
    op = bpf_insn{uint16_t(BPF_JMP | BPF_JA), 0, 0, uint32_t(first.size() - i - 1)};
  }
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

Result<std::vector<bpf_insn>> captureFilter(int linkType) {
  Result<std::vector<bpf_insn>> whole = compile(linkType, kWholeBytes, kNamesFilter);
  if (!whole) return Error{whole.text()};
  Result<std::vector<bpf_insn>> hellos = compile(linkType, kHelloSegmentBytes, kHelloFilter);
  if (!hellos) return Error{hellos.text()};
  Result<std::vector<bpf_insn>> headers = compile(linkType, kHeaderBytes, kHeaderFilter);
  if (!headers) return Error{headers.text()};
  Result<std::vector<bpf_insn>> named = joinFilters(whole.value(), hellos.value());
  if (!named) return Error{named.text()};
  return joinFilters(named.value(), headers.value());
}

}  // namespace fm
