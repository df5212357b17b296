#include "platform/linux/sock_diag_tables.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/system_error_text.h"

namespace fm {

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The older TCP request, the only one whose dump may cover both families.
struct BothFamiliesRequest {
  nlmsghdr header;
  inet_diag_req body;
};

IpAddress addressOf(int family, const __be32 words[4]) {
  uint8_t bytes[16];
  std::memcpy(bytes, words, 16);
  return family == AF_INET ? IpAddress::v4(bytes) : IpAddress::v6(bytes);
}

void putAddress(const IpAddress& a, __be32 words[4]) {
  std::memset(words, 0, 16);
  std::memcpy(words, a.bytes(), a.size());
}

Error diagError(int err) { return Error{"sock_diag: " + systemErrorText(err)}; }

// The kernel's error answer as an errno; INT_MIN is none and has no negation.
int errnoOf(int code) { return code == INT_MIN ? EPROTO : -code; }

// The message after h, with left counting the bytes from h on. NLMSG_NEXT
// would step past the end after a last message cut short of its padding,
// leaving a size_t count wrapped round.
const nlmsghdr* nextMessage(const nlmsghdr* h, size_t& left) {
  const size_t step = NLMSG_ALIGN(h->nlmsg_len);
  if (step >= left) {
    left = 0;
    return h;
  }
  left -= step;
  return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const uint8_t*>(h) + step);
}

}  // namespace

DiagBatch readDiagAnswers(const uint8_t* bytes, size_t length, uint32_t seq, uint16_t requestType,
                          uint8_t protocol, std::vector<SocketRow>& out) {
  DiagBatch batch;
  auto finish = [&](DiagBatch::End end, int error) {
    batch.end = end;
    batch.error = error;
    return batch;
  };
  size_t left = length;
  for (auto* h = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(h, left);
       h = nextMessage(h, left)) {
    if (h->nlmsg_seq != seq) continue;  // left over from an abandoned exchange
    batch.answered = true;
    if (h->nlmsg_type == NLMSG_DONE) {
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
        int code = *static_cast<const int*>(NLMSG_DATA(h));
        if (code < 0) return finish(DiagBatch::kRefused, errnoOf(code));
      }
      return finish(DiagBatch::kFinished, 0);
    }
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
        return finish(DiagBatch::kFinished, EPROTO);
      }
      int code = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (code == 0) return finish(DiagBatch::kFinished, 0);
      return finish(DiagBatch::kRefused, errnoOf(code));
    }
    // Answers carry the request's type.
    if (h->nlmsg_type != requestType) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->idiag_family != AF_INET && m->idiag_family != AF_INET6) continue;
    SocketRow row;
    row.tuple.Local = addressOf(m->idiag_family, m->id.idiag_src);
    row.tuple.Remote = addressOf(m->idiag_family, m->id.idiag_dst);
    row.tuple.LP = ntohs(m->id.idiag_sport);
    row.tuple.RP = ntohs(m->id.idiag_dport);
    row.tuple.Proto = protocol;
    row.inode = m->idiag_inode;
    row.cookie = uint64_t(m->id.idiag_cookie[1]) << 32 | m->id.idiag_cookie[0];
    row.state = m->idiag_state;
    out.push_back(row);
  }
  return batch;
}

Result<std::unique_ptr<SockDiagTables>> SockDiagTables::open() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return diagError(errno);
  // A kernel that never answers must not hold a reader forever.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return std::unique_ptr<SockDiagTables>(new SockDiagTables(fd));
}

SockDiagTables::SockDiagTables(int fd) : fd_(fd), buffer_(256 * 1024) {}

SockDiagTables::~SockDiagTables() { close(fd_); }

Status SockDiagTables::list(TableKind kind, std::vector<SocketRow>& out) {
  if (kind.family == AF_UNSPEC) {
    if (kind.protocol == IPPROTO_TCP && bothFamilies_) {
      BothFamiliesRequest req{};
      req.header.nlmsg_len = sizeof req;
      req.header.nlmsg_type = TCPDIAG_GETSOCK;
      req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      req.header.nlmsg_seq = ++seq_;
      req.body.idiag_states = ~0U;
      size_t before = out.size();
      refused_ = false;
      Status s = exchange(&req, sizeof req, req.header.nlmsg_seq, IPPROTO_TCP, out);
      // Any other failure may leave the dump running on this socket: it is
      // the answer, as for any table.
      if (s || !refused_) return s;
      // A kernel that refuses the older request: one dump per family from
      // now on, which costs only time.
      out.resize(before);
      bothFamilies_ = false;
    }
    return listEachFamily(*this, kind.protocol, out);
  }
  DiagRequest req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.header.nlmsg_seq = ++seq_;
  req.body.sdiag_family = uint8_t(kind.family);
  req.body.sdiag_protocol = kind.protocol;
  req.body.idiag_states = ~0U;
  return exchange(&req, sizeof req, req.header.nlmsg_seq, kind.protocol, out);
}

std::optional<SocketRow> SockDiagTables::find(const Tuple& tuple) {
  if (!tuple.Local.valid() || tuple.Local.kind() != tuple.Remote.kind()) return std::nullopt;
  if (tuple.Proto != IPPROTO_TCP && tuple.Proto != IPPROTO_UDP) return std::nullopt;
  DiagRequest req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.header.nlmsg_seq = ++seq_;
  req.body.sdiag_family = tuple.Local.isV4() ? AF_INET : AF_INET6;
  req.body.sdiag_protocol = tuple.Proto;
  req.body.idiag_states = ~0U;
  inet_diag_sockid& id = req.body.id;
  // The UDP lookup reads the request from the packet's side: source is the
  // remote end. The TCP lookup reads it from the socket's side.
  bool fromRemote = tuple.Proto == IPPROTO_UDP;
  putAddress(fromRemote ? tuple.Remote : tuple.Local, id.idiag_src);
  putAddress(fromRemote ? tuple.Local : tuple.Remote, id.idiag_dst);
  id.idiag_sport = htons(fromRemote ? tuple.RP : tuple.LP);
  id.idiag_dport = htons(fromRemote ? tuple.LP : tuple.RP);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<SocketRow> rows;
  // Not found comes back as an error answer: no socket.
  if (!exchange(&req, sizeof req, req.header.nlmsg_seq, tuple.Proto, rows).ok() ||
      rows.empty()) {
    return std::nullopt;
  }
  return rows.front();
}

Status SockDiagTables::exchange(const void* request, size_t length, uint32_t seq,
                                uint8_t protocol, std::vector<SocketRow>& out) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (sendto(fd_, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    if (errno != EINTR) return diagError(errno);
  }
  bool dump = (static_cast<const nlmsghdr*>(request)->nlmsg_flags & NLM_F_DUMP) != 0;
  bool answered = false;
  while (true) {
    ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return diagError(errno);
    }
    if (n == 0) return diagError(ECONNRESET);
    DiagBatch batch = readDiagAnswers(buffer_.data(), size_t(n), seq,
                                      static_cast<const nlmsghdr*>(request)->nlmsg_type,
                                      protocol, out);
    if (batch.end != DiagBatch::kNotYet) {
      if (batch.end == DiagBatch::kRefused) refused_ = true;
      return batch.error ? Status(diagError(batch.error)) : Status();
    }
    answered = answered || batch.answered;
    // An exact lookup answers with one message and no end marker.
    if (!dump && answered) return Status();
  }
}

}  // namespace fm
