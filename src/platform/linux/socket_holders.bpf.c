// Walks every open file of every process once, in the kernel, and writes
// one record per socket: its inode and the id of the process holding it, as
// the reading process's own pid namespace numbers it. Reading the same from
// /proc costs a readlink per open file, ten times as much.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "kernel_types.bpf.h"

#define FM_TYPE_MASK 0170000
#define FM_SOCKET 0140000

struct inode {
  unsigned short i_mode;
  unsigned long i_ino;
} __attribute__((preserve_access_index));

struct file {
  struct inode *f_inode;
} __attribute__((preserve_access_index));

struct seq_file;

struct bpf_iter_meta {
  struct seq_file *seq;
} __attribute__((preserve_access_index));

struct bpf_iter__task_file {
  struct bpf_iter_meta *meta;
  struct task_struct *task;
  __u32 fd;
  struct file *file;
} __attribute__((preserve_access_index));

// Laid out as the reader's Record (kernel_file_tables.cpp).
struct holder {
  __u64 inode;
  __u32 pid;
  __u32 unused;
};

char LICENSE[] SEC("license") = "Dual BSD/GPL";

SEC("iter/task_file")
int socket_holders(struct bpf_iter__task_file *ctx) {
  struct task_struct *task = ctx->task;
  struct file *file = ctx->file;
  if (!task || !file) return 0;
  struct inode *inode = file->f_inode;
  if (!inode || (inode->i_mode & FM_TYPE_MASK) != FM_SOCKET) return 0;

  // The iterator shows only the tasks of the reader's namespace; their ids
  // there sit at the reader's level of each pid.
  struct task_struct *reader = bpf_get_current_task_btf();
  unsigned int level = BPF_CORE_READ(reader, thread_pid, level);
  struct pid *pid = BPF_CORE_READ(task, group_leader, thread_pid);
  if (!pid || BPF_CORE_READ(pid, level) < level) return 0;
  const char *numbers = (const char *)pid + bpf_core_field_offset(struct pid, numbers);
  struct upid id;
  if (bpf_probe_read_kernel(&id, sizeof id, numbers + level * sizeof(struct upid))) return 0;

  struct holder h = {inode->i_ino, (__u32)id.nr, 0};
  bpf_seq_write(ctx->meta->seq, &h, sizeof h);
  return 0;
}
