/*
 * Tests the reader of the kernel's process events, first on datagrams built by hand and then on
 * real sockets. Datagram lays out the netlink, connector and event structures in a byte vector,
 * small builders fill in the events, and read() passes the bytes to readProcessEvents and turns
 * the result into one line of text to compare. The request test takes a subscription message apart
 * by the same layout. The socket tests need root; they open ProcessEventSocket before they fork,
 * so that the child's events queue up in the socket until waitFor collects them.
 */
#include "platform/linux/process_events.h"

#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace fm {
namespace {

using Kind = ProcessEvent::Kind;

// Datagrams laid out with the kernel's own structures (<linux/netlink.h>,
// <linux/connector.h>, <linux/cn_proc.h>), as the connector sends them:
// one netlink message of type NLMSG_DONE per event.
struct Datagram {
  std::vector<uint8_t> bytes;

  // Appends one message; eventBytes of the event are given as its length.
  Datagram& message(const proc_event& event, size_t eventBytes = sizeof(proc_event),
                    uint16_t type = NLMSG_DONE, uint32_t index = CN_IDX_PROC,
                    uint32_t value = CN_VAL_PROC, uint32_t acknowledge = 0) {
    // A message starts where the one before it ended, padding included, so chained calls build one
    // datagram of several messages.
    size_t at = bytes.size();
    // The length in the header leaves out the padding, while the buffer grows by the aligned size.
    // A whole event of 40 bytes gives 16 + 20 + 40 = 76, already a multiple of 4; 25 bytes of
    // event give 61, and the buffer grows by 64 with three zero bytes at the end.
    size_t length = NLMSG_LENGTH(sizeof(cn_msg) + eventBytes);
    bytes.resize(at + NLMSG_ALIGN(length));
    nlmsghdr header{};
    header.nlmsg_len = uint32_t(length);
    header.nlmsg_type = type;
    cn_msg connector{};
    connector.id.idx = index;
    connector.id.val = value;
    connector.seq = 7;  // the kernel's own count
    connector.ack = acknowledge;
    connector.len = uint16_t(eventBytes);
    std::memcpy(&bytes[at], &header, sizeof header);
    std::memcpy(&bytes[at + NLMSG_HDRLEN], &connector, sizeof connector);
    // The event begins 36 bytes into its message, which does not suit the 8-byte alignment of
    // proc_event, so it is copied as bytes. The bound keeps an eventBytes above the structure's
    // size from reading past the event.
    std::memcpy(&bytes[at + NLMSG_HDRLEN + sizeof connector], &event,
                std::min(eventBytes, sizeof event));
    return *this;
  }
};

// Equal child ids mean a new process, different ones a new thread of childTgid: fork(10, 11, 11)
// reads as "fork:11<10", fork(10, 12, 10) as nothing. Inside this namespace the name hides the
// system call, so the socket tests must write ::fork().
proc_event fork(int parent, int childPid, int childTgid) {
  proc_event e{};
  e.what = proc_event::PROC_EVENT_FORK;
  e.event_data.fork.parent_pid = parent;
  e.event_data.fork.parent_tgid = parent;
  e.event_data.fork.child_pid = childPid;
  e.event_data.fork.child_tgid = childTgid;
  return e;
}

// The process is reported, not the thread that called exec: exec(13, 11) reads as "exec:11".
proc_event exec(int pid, int tgid) {
  proc_event e{};
  e.what = proc_event::PROC_EVENT_EXEC;
  e.event_data.exec.process_pid = pid;
  e.event_data.exec.process_tgid = tgid;
  return e;
}

// The end of a process is the event whose two ids are equal; exit(12, 11) is a thread's end and
// reads as nothing.
proc_event exit(int pid, int tgid) {
  proc_event e{};
  e.what = proc_event::PROC_EVENT_EXIT;
  e.event_data.exit.process_pid = pid;
  e.event_data.exit.process_tgid = tgid;
  e.event_data.exit.exit_code = 0;
  return e;
}

// The event carries just the error. Which request it answers stands in the connector's ack, one
// above the request's own number: an acknowledge of 4322 reads as request 4321.
proc_event answer(uint32_t error) {
  proc_event e{};
  e.what = proc_event::PROC_EVENT_NONE;
  e.event_data.ack.err = error;
  return e;
}

// An event of another kind, by its number in enum what.
proc_event of(uint32_t what) {
  proc_event e{};
  // Copied as bytes because the number need not be one that the enum names, such as 0x400. The ids
  // set below are valid, so an event left out is left out for its kind.
  std::memcpy(&e.what, &what, sizeof what);
  e.event_data.id.process_pid = 77;
  e.event_data.id.process_tgid = 77;
  return e;
}

// Joins the events with spaces, each as kind:pid. A fork adds "<parent" and an answer
// "/request/error", so a refusal of request 9 with EPERM is "answer:0/9/1".
std::string describe(const std::vector<ProcessEvent>& events) {
  std::string out;
  for (const ProcessEvent& e : events) {
    const char* kind = e.kind == Kind::Forked     ? "fork"
                       : e.kind == Kind::Executed ? "exec"
                       : e.kind == Kind::Exited   ? "exit"
                                                  : "answer";
    out += std::string(out.empty() ? "" : " ") + kind + ":" + std::to_string(e.pid);
    if (e.kind == Kind::Forked) out += "<" + std::to_string(e.parent);
    if (e.kind == Kind::Acknowledged) {
      out += "/" + std::to_string(e.request) + "/" + std::to_string(e.error);
    }
  }
  return out;
}

std::string read(const std::vector<uint8_t>& bytes) {
  // A buffer of exactly the datagram's size, so that a read past it is
  // caught by the sanitizers.
  std::vector<uint8_t> copy(bytes);
  std::vector<ProcessEvent> out;
  // The result must be the number of events appended; out starts empty, so it has to equal its
  // size.
  size_t added = readProcessEvents(copy.data(), copy.size(), out);
  EXPECT_EQ(added, out.size());
  return describe(out);
}

TEST(ProcessEvents, ReadsEachKindAndLeavesOutThreads) {
  // Where an event's length is given as a sum, the first 16 bytes are the fields before
  // event_data. 16 + 8 then leaves an exec its two ids, and 16 + 16 ends an exit just before its
  // parent's ids.
  const struct {
    const char* name;
    Datagram datagram;
    const char* want;
  } cases[] = {
      {"a new process", Datagram().message(fork(10, 11, 11)), "fork:11<10"},
      {"a new thread", Datagram().message(fork(10, 12, 10)), ""},
      {"an exec", Datagram().message(exec(11, 11)), "exec:11"},
      {"an exec by a thread: the process", Datagram().message(exec(13, 11)), "exec:11"},
      {"a process ends", Datagram().message(exit(11, 11)), "exit:11"},
      {"a thread ends", Datagram().message(exit(12, 11)), ""},
      {"an answer",
       Datagram().message(answer(0), sizeof(proc_event), NLMSG_DONE, CN_IDX_PROC, CN_VAL_PROC,
                          4322),
       "answer:0/4321/0"},
      {"a refusal",
       Datagram().message(answer(EPERM), sizeof(proc_event), NLMSG_DONE, CN_IDX_PROC, CN_VAL_PROC,
                          10),
       "answer:0/9/1"},
      {"uid, gid, sid, comm, ptrace, coredump",
       Datagram()
           .message(of(proc_event::PROC_EVENT_UID))
           .message(of(proc_event::PROC_EVENT_GID))
           .message(of(proc_event::PROC_EVENT_SID))
           .message(of(proc_event::PROC_EVENT_COMM))
           .message(of(proc_event::PROC_EVENT_PTRACE))
           .message(of(proc_event::PROC_EVENT_COREDUMP)),
       ""},
      {"several in one datagram",
       Datagram().message(fork(1, 20, 20)).message(exec(20, 20)).message(exit(20, 20)),
       "fork:20<1 exec:20 exit:20"},
      // Older kernels' events are shorter; only the fields read must be there.
      {"an exit without its parent's ids", Datagram().message(exit(30, 30), 16 + 16), "exit:30"},
      {"an exec of the fields read alone", Datagram().message(exec(31, 31), 16 + 8), "exec:31"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.datagram.bytes), c.want) << c.name;
}

TEST(ProcessEvents, SkipsWhatIsShortMalformedOrOfAnotherSender) {
  // A valid message of 76 bytes that would read as "fork:40<1"; the cases below damage copies of
  // it, so an empty result comes from the damage alone.
  std::vector<uint8_t> good = Datagram().message(fork(1, 40, 40)).bytes;
  // Overwrites four bytes. At offset 0 that is nlmsg_len, so the header can claim 0, 15, 80 or
  // 2^32-1 bytes while the buffer keeps its 76; rounding the last of these up to 4 in 32 bits
  // would give 0.
  auto with = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> b = good;
    std::memcpy(&b[at], &value, sizeof value);
    return b;
  };
  auto cut = [&](size_t size) { return std::vector<uint8_t>(good.begin(), good.begin() + size); };
  // This field has two bytes, so the cases that change it write a uint16_t; with() would also
  // overwrite the two bytes after it.
  const size_t lengthAt = NLMSG_HDRLEN + offsetof(cn_msg, len);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {"nothing", {}, ""},
      {"less than a netlink header", cut(NLMSG_HDRLEN - 1), ""},
      {"a netlink header alone", cut(NLMSG_HDRLEN), ""},
      {"cut inside the connector header", cut(NLMSG_HDRLEN + 10), ""},
      {"cut inside the event", cut(good.size() - 4), ""},
      {"a netlink length below its header", with(0, NLMSG_HDRLEN - 1), ""},
      {"a netlink length of zero", with(0, 0), ""},
      {"a netlink length past the datagram", with(0, uint32_t(good.size() + 4)), ""},
      {"a netlink length of 2^32-1", with(0, 0xFFFFFFFFu), ""},
      {"a connector length past the message",
       [&] {
         std::vector<uint8_t> b = good;
         // Claims 41 bytes of event where the netlink message has room for 40.
         uint16_t n = uint16_t(sizeof(proc_event) + 1);
         std::memcpy(&b[lengthAt], &n, sizeof n);
         return b;
       }(),
       ""},
      {"a connector length shorter than the fork's fields",
       [&] {
         std::vector<uint8_t> b = good;
         // A fork's four ids need 16 + 16 bytes, and 28 stop before child_tgid. The bytes are
         // still in the buffer, so this shows that the connector's length is what counts.
         uint16_t n = 16 + 12;
         std::memcpy(&b[lengthAt], &n, sizeof n);
         return b;
       }(),
       ""},
      {"another connector",
       Datagram().message(fork(1, 41, 41), sizeof(proc_event), NLMSG_DONE, CN_IDX_PROC + 1).bytes,
       ""},
      {"another value",
       Datagram()
           .message(fork(1, 42, 42), sizeof(proc_event), NLMSG_DONE, CN_IDX_PROC, CN_VAL_PROC + 1)
           .bytes,
       ""},
      {"a netlink error message",
       Datagram().message(fork(1, 43, 43), sizeof(proc_event), NLMSG_ERROR).bytes, ""},
      {"a netlink no-op", Datagram().message(fork(1, 44, 44), sizeof(proc_event), NLMSG_NOOP).bytes,
       ""},
      {"a process id of zero", Datagram().message(fork(1, 0, 0)).bytes, ""},
      {"a negative process id", Datagram().message(exec(-5, -5)).bytes, ""},
      {"an unknown kind", Datagram().message(of(0x00000400)).bytes, ""},
      {"a good one after a message that claims too much",
       [&] {
         std::vector<uint8_t> b =
             Datagram().message(fork(1, 45, 45)).message(fork(1, 46, 46)).bytes;
         // The first message claims 153 of 152 bytes. Where the next one starts is then unknown,
         // so reading ends and the valid second message is not reported either.
         uint32_t n = uint32_t(b.size() + 1);
         std::memcpy(&b[0], &n, sizeof n);
         return b;
       }(),
       ""},
      {"a good one before a cut one",
       [&] {
         std::vector<uint8_t> b =
             Datagram().message(fork(1, 47, 47)).message(fork(1, 48, 48)).bytes;
         // The second message still claims 76 bytes but has 68 left. The first was complete and
         // must be kept.
         b.resize(b.size() - 8);
         return b;
       }(),
       "fork:47<1"},
      {"the last message without its alignment padding",
       [&] {
         std::vector<uint8_t> b = Datagram().message(exec(49, 49), 16 + 8 + 1).bytes;
         // The message is 61 bytes long and would be padded to 64. A step by the aligned length
         // goes past the end here, which must neither lose the event nor cause a read beyond the
         // buffer.
         b.resize(NLMSG_LENGTH(sizeof(cn_msg) + 16 + 8 + 1));
         return b;
       }(),
       "exec:49"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.bytes), c.want) << c.name;
}

TEST(ProcessEvents, RequestIsOneConnectorMessageWithTheOperation) {
  for (bool listen : {true, false}) {
    std::vector<uint8_t> b = processEventsRequest(listen, 77, 1234);
    ASSERT_EQ(b.size(), NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t)));
    nlmsghdr header;
    std::memcpy(&header, b.data(), sizeof header);
    EXPECT_EQ(header.nlmsg_len, b.size());
    EXPECT_EQ(header.nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(header.nlmsg_pid, 1234u);
    cn_msg connector;
    std::memcpy(&connector, b.data() + NLMSG_HDRLEN, sizeof connector);
    EXPECT_EQ(connector.id.idx, unsigned(CN_IDX_PROC));
    EXPECT_EQ(connector.id.val, unsigned(CN_VAL_PROC));
    // The request's number travels in ack; the kernel's answer brings it back plus one.
    EXPECT_EQ(connector.ack, 77u);
    EXPECT_EQ(connector.len, sizeof(uint32_t));
    uint32_t operation;
    std::memcpy(&operation, b.data() + NLMSG_HDRLEN + sizeof connector, sizeof operation);
    EXPECT_EQ(operation, uint32_t(listen ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE));
  }
}

// Takes events until one matches or two seconds pass; all taken go to seen.
template <class Match>
bool waitFor(ProcessEventSocket& events, Match match, std::vector<ProcessEvent>* seen = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<ProcessEvent> got;
  while (std::chrono::steady_clock::now() < deadline) {
    got.clear();
    if (!events.take(got)) return false;
    // Done before the search, so seen also gets the events that follow the match in the same
    // batch.
    if (seen) seen->insert(seen->end(), got.begin(), got.end());
    for (const ProcessEvent& e : got) {
      if (match(e)) return true;
    }
    pollfd p{events.fd(), POLLIN, 0};
    // Waits at most 50 ms, so that the deadline is checked again even when no event comes.
    poll(&p, 1, 50);
  }
  return false;
}

TEST(ProcessEventSocket, TellsOfAForkTheExecThatFollowsAndTheEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "the process events need CAP_NET_ADMIN";
  auto opened = ProcessEventSocket::open();
  ASSERT_TRUE(opened) << opened.text();
  ProcessEventSocket& events = *opened.value();
  pid_t child = ::fork();
  if (child == 0) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  // The child has ended before the first event is taken, so its three events must have waited in
  // the socket.
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<ProcessEvent> seen;
  EXPECT_TRUE(waitFor(
      events,
      [child](const ProcessEvent& e) { return e.kind == Kind::Exited && e.pid == uint32_t(child); },
      &seen));
  std::string ofChild;
  for (const ProcessEvent& e : seen) {
    // Other processes on the machine raise events too, and answers carry no child's pid; both are
    // left out here.
    if (e.pid == uint32_t(child)) ofChild += describe({e}) + " ";
  }
  std::string id = std::to_string(child);
  EXPECT_EQ(ofChild,
            "fork:" + id + "<" + std::to_string(getpid()) + " exec:" + id + " exit:" + id + " ");
}

// Every listener sees every answer: a second socket's subscription is
// answered with its own number, which the first one sees too.
TEST(ProcessEventSocket, TwoListenersAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "the process events need CAP_NET_ADMIN";
  auto first = ProcessEventSocket::open();
  ASSERT_TRUE(first) << first.text();
  auto second = ProcessEventSocket::open();
  ASSERT_TRUE(second) << second.text();
  EXPECT_TRUE(waitFor(*first.value(), [](const ProcessEvent& e) {
    return e.kind == Kind::Acknowledged && e.request != 0 && e.error == 0;
  }));
  // Closing one listener must not end the events of the other, which the fork below checks.
  second.value().reset();
  pid_t child = ::fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(waitFor(*first.value(), [child](const ProcessEvent& e) {
    return e.kind == Kind::Forked && e.pid == uint32_t(child);
  }));
}

}  // namespace
}  // namespace fm
