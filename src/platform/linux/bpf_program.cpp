#include "platform/linux/bpf_program.h"

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "core/system_error_text.h"

namespace fm {

namespace {

// libbpf would print its progress to standard error, where the user would
// read it as a fault: a program that cannot load only costs speed, and
// the capture's filter has its classic form.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

Error failure(const char* step, int code) {
  return Error{std::string(step) + "：" + systemErrorText(code < 0 ? -code : code)};
}

}  // namespace

Result<std::unique_ptr<BpfProgram>> BpfProgram::load(std::string_view object, const char* program,
                                                     Status (*configure)(BpfProgram&),
                                                     bool attach) {
  libbpf_set_print(quiet);
  std::unique_ptr<BpfProgram> p(new BpfProgram());
  p->object_ = bpf_object__open_mem(object.data(), object.size(), nullptr);
  if (!p->object_) return failure("无法打开 BPF 程序", errno);
  if (int rc = bpf_object__load(p->object_); rc != 0) return failure("无法加载 BPF 程序", rc);
  if (configure) {
    Status s = configure(*p);
    if (!s) return Error{s.text()};
  }
  bpf_program* entry = bpf_object__find_program_by_name(p->object_, program);
  if (!entry) return Error{std::string("BPF 程序中找不到 ") + program};
  p->programFd_ = bpf_program__fd(entry);
  if (!attach) return p;
  p->link_ = bpf_program__attach(entry);
  if (!p->link_) return failure("无法挂接 BPF 程序", errno);
  return p;
}

BpfProgram::~BpfProgram() {
  // Detached before the object closes, so that no program runs on maps
  // that are going away.
  if (link_) bpf_link__destroy(link_);
  if (object_) bpf_object__close(object_);
}

int BpfProgram::linkFd() const { return bpf_link__fd(link_); }

int BpfProgram::mapFd(const char* name) const {
  bpf_map* map = bpf_object__find_map_by_name(object_, name);
  return map ? bpf_map__fd(map) : -1;
}

}  // namespace fm
