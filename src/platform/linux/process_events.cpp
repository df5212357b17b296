#include "platform/linux/process_events.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/system_error_text.h"

namespace fm {

namespace {

// struct cn_msg without its data, and the head of struct proc_event, as
// <linux/connector.h> and <linux/cn_proc.h> lay them out; read with memcpy,
// since the event follows the 20-byte connector header unaligned.
struct ConnectorHeader {
  uint32_t index;
  uint32_t value;
  uint32_t sequence;
  uint32_t acknowledge;
  uint16_t length;  // of the data that follows
  uint16_t flags;
};
static_assert(sizeof(ConnectorHeader) == sizeof(cn_msg));
static_assert(offsetof(ConnectorHeader, length) == offsetof(cn_msg, len));

// what, cpu and the timestamp; the event's own fields follow.
constexpr size_t kEventHead = 16;
static_assert(offsetof(proc_event, event_data) == kEventHead);
// Offsets of the fields read, within the event's own fields.
static_assert(offsetof(proc_event, event_data.fork.parent_tgid) - kEventHead == 4);
static_assert(offsetof(proc_event, event_data.fork.child_pid) - kEventHead == 8);
static_assert(offsetof(proc_event, event_data.fork.child_tgid) - kEventHead == 12);
static_assert(offsetof(proc_event, event_data.exec.process_tgid) - kEventHead == 4);
static_assert(offsetof(proc_event, event_data.exit.process_pid) - kEventHead == 0);
static_assert(offsetof(proc_event, event_data.exit.process_tgid) - kEventHead == 4);

// The kinds of event read (enum what of struct proc_event).
constexpr uint32_t kAnswer = 0x00000000;
constexpr uint32_t kFork = 0x00000001;
constexpr uint32_t kExec = 0x00000002;
constexpr uint32_t kExit = 0x80000000;

uint32_t word(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// One connector message (the payload of one netlink message).
bool readEvent(const uint8_t* data, size_t size, ProcessEvent& event) {
  ConnectorHeader header;
  if (size < sizeof header) return false;
  std::memcpy(&header, data, sizeof header);
  if (header.index != CN_IDX_PROC || header.value != CN_VAL_PROC) return false;
  if (header.length > size - sizeof header || header.length < kEventHead) return false;
  const uint8_t* fields = data + sizeof header + kEventHead;
  const size_t available = header.length - kEventHead;
  auto has = [available](size_t bytes) { return available >= bytes; };
  // Process ids are positive; a thread's events carry its own id beside
  // its process's.
  auto process = [](uint32_t pid, uint32_t tgid) { return pid == tgid && int32_t(tgid) > 0; };
  switch (word(data + sizeof header)) {
    case kAnswer:
      if (!has(4)) return false;
      event = {ProcessEvent::Kind::Acknowledged, 0, 0, header.acknowledge - 1, word(fields)};
      return true;
    case kFork:
      if (!has(16) || !process(word(fields + 8), word(fields + 12))) return false;
      event = {ProcessEvent::Kind::Forked, word(fields + 12), word(fields + 4), 0, 0};
      return true;
    case kExec:
      // The thread that ran exec has become the process's only one.
      if (!has(8) || int32_t(word(fields + 4)) <= 0) return false;
      event = {ProcessEvent::Kind::Executed, word(fields + 4), 0, 0, 0};
      return true;
    case kExit:
      if (!has(8) || !process(word(fields), word(fields + 4))) return false;
      event = {ProcessEvent::Kind::Exited, word(fields + 4), 0, 0, 0};
      return true;
    default:
      return false;
  }
}

// The kernel's fixed inode numbers of the initial namespaces.
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDu;
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;

bool inInitialNamespace(const char* link, ino_t initial) {
  struct stat st {};
  return stat(link, &st) == 0 && st.st_ino == initial;
}

struct OpenedSocket {
  int fd = -1;
  uint32_t portId = 0;
  int error = 0;  // when fd < 0
};

OpenedSocket subscribedSocket() {
  OpenedSocket s;
  s.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (s.fd < 0) {
    s.error = errno;
    return s;
  }
  auto fail = [&s] {
    s.error = errno;
    close(s.fd);
    s.fd = -1;
    return s;
  };
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  self.nl_groups = CN_IDX_PROC;
  socklen_t length = sizeof self;
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(s.fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    return fail();
  }
  s.portId = self.nl_pid;
  // A burst of process starts (a parallel build) must not overrun it: each
  // event takes about a kilobyte of the receive buffer.
  int bytes = 4 << 20;
  if (setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    // Without the right to exceed the system's limit, as much as it allows.
    (void)setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  std::vector<uint8_t> request = processEventsRequest(true, s.portId, s.portId);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != ssize_t(request.size())) {
    return fail();
  }
  return s;
}

// The same from a thread of the process's own network namespace, for a
// caller that has moved to another: the kernel's end of the connector is in
// the initial namespace alone. The socket stays of the namespace it was
// made in.
OpenedSocket subscribedSocketInProcessNetwork() {
  OpenedSocket s;
  try {
    std::thread([&s] {
      int ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        s.error = errno;
        if (ns >= 0) close(ns);
        return;
      }
      close(ns);
      s = subscribedSocket();
    }).join();
  } catch (const std::system_error& e) {
    s.error = e.code().value();
  }
  return s;
}

}  // namespace

size_t readProcessEvents(const uint8_t* data, size_t size, std::vector<ProcessEvent>& out) {
  size_t added = 0;
  size_t at = 0;
  while (size - at >= NLMSG_HDRLEN) {
    nlmsghdr header;
    std::memcpy(&header, data + at, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - at) break;
    // The connector sends each message as the last of its kind.
    ProcessEvent event;
    if (header.nlmsg_type == NLMSG_DONE &&
        readEvent(data + at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN, event)) {
      out.push_back(event);
      ++added;
    }
    size_t step = NLMSG_ALIGN(size_t(header.nlmsg_len));
    if (step >= size - at) break;
    at += step;
  }
  return added;
}

std::vector<uint8_t> processEventsRequest(bool listen, uint32_t number, uint32_t portId) {
  const uint32_t operation = listen ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE;
  ConnectorHeader connector{CN_IDX_PROC, CN_VAL_PROC, number, number, sizeof operation, 0};
  nlmsghdr header{};
  header.nlmsg_len = uint32_t(NLMSG_HDRLEN + sizeof connector + sizeof operation);
  header.nlmsg_type = NLMSG_DONE;
  header.nlmsg_seq = number;
  header.nlmsg_pid = portId;
  std::vector<uint8_t> bytes(header.nlmsg_len);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, &connector, sizeof connector);
  std::memcpy(bytes.data() + NLMSG_HDRLEN + sizeof connector, &operation, sizeof operation);
  return bytes;
}

Result<std::unique_ptr<ProcessEventSocket>> ProcessEventSocket::open() {
  const std::string failed = "无法订阅内核的进程事件：";
  if (!inInitialNamespace("/proc/self/ns/pid", kInitialPidNamespace) ||
      !inInitialNamespace("/proc/self/ns/user", kInitialUserNamespace)) {
    return Error{failed + "不在初始的进程或用户命名空间中"};
  }
  struct stat thread {
  }, process{};
  bool elsewhere = stat("/proc/thread-self/ns/net", &thread) == 0 &&
                   stat("/proc/self/ns/net", &process) == 0 && thread.st_ino != process.st_ino;
  OpenedSocket s = elsewhere ? subscribedSocketInProcessNetwork() : subscribedSocket();
  if (s.fd < 0) return Error{failed + systemErrorText(s.error)};
  std::unique_ptr<ProcessEventSocket> events(new ProcessEventSocket(s.fd, s.portId));
  // Every listener sees every answer: this one carries the number sent,
  // the socket's own port id.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<ProcessEvent> received;
  while (true) {
    received.clear();
    if (!events->take(received)) return Error{failed + systemErrorText(errno)};
    for (const ProcessEvent& e : received) {
      if (e.kind != ProcessEvent::Kind::Acknowledged || e.request != s.portId) continue;
      if (e.error != 0) return Error{failed + systemErrorText(int(e.error))};
      return events;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error{failed + "内核没有回应"};
    pollfd p{events->fd(), POLLIN, 0};
    poll(&p, 1, int(left.count()));  // EINTR only shortens the wait
  }
}

ProcessEventSocket::~ProcessEventSocket() {
  // The kernel makes the events while anyone listens, for every process on
  // the machine: say that this listener has gone. Nothing to do if it fails.
  std::vector<uint8_t> request = processEventsRequest(false, portId_, portId_);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  (void)sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel);
  close(fd_);
}

long ProcessEventSocket::receive() {
  while (true) {
    sockaddr_nl from{};
    iovec io{buffer_.data(), buffer_.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    ssize_t n = recvmsg(fd_, &message, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno == ENOBUFS) {  // the kernel dropped some; the socket goes on
        ++lost_;
        continue;
      }
      return -1;
    }
    // Only the kernel speaks for the connector; a cut datagram is of no use.
    if (from.nl_pid != 0 || (message.msg_flags & MSG_TRUNC) || n == 0) continue;
    return long(n);
  }
}

bool ProcessEventSocket::take(std::vector<ProcessEvent>& out) {
  // A storm of events is taken in parts, so that the caller gets on.
  for (int datagrams = 0; datagrams < kMostPerTake; ++datagrams) {
    long n = receive();
    if (n < 0) return false;
    if (n == 0) return true;
    readProcessEvents(buffer_.data(), size_t(n), out);
  }
  return true;
}

}  // namespace fm
