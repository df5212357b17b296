// The BPF programs loaded on the machine, with the runs and run time the
// kernel has counted for them (while its statistics are on): for the
// benchmarks that time our programs as the kernel does.
#pragma once

#include <bpf/bpf.h>
#include <unistd.h>

#include <cstdint>

namespace fm::bench {

// Calls seen(info) for every program loaded after the one numbered after
// (the kernel numbers programs as they load), oldest first.
template <typename Seen>
void forEachProgramAfter(uint32_t after, Seen seen) {
  uint32_t id = after;
  while (bpf_prog_get_next_id(id, &id) == 0) {
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t size = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &size) == 0) seen(info);
    close(fd);
  }
}

}  // namespace fm::bench
