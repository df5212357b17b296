// Datagrams as the kernel's process events connector sends them: netlink
// messages, each a connector message with one process event.
//
// Input: the received bytes.
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/process_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer that ends where the datagram does, so that any read past it
  // is caught.
  std::vector<uint8_t> bytes(data, data + size);
  std::vector<fm::ProcessEvent> events = {fm::ProcessEvent()};  // appended to, never cleared
  const size_t added = fm::readProcessEvents(bytes.data(), bytes.size(), events);
  FM_FUZZ_CHECK(events.size() == 1 + added);
  // Each event takes a netlink header, a connector header and the event's
  // head (16 bytes) with at least one field.
  FM_FUZZ_CHECK(added * (NLMSG_HDRLEN + sizeof(cn_msg) + 16 + 4) <= size);
  for (size_t i = 1; i < events.size(); ++i) {
    const fm::ProcessEvent& e = events[i];
    if (e.kind == fm::ProcessEvent::Kind::Acknowledged) {
      FM_FUZZ_CHECK(e.pid == 0);
    } else {
      // Process ids are positive numbers of the kernel's pid_t.
      FM_FUZZ_CHECK(e.pid > 0 && e.pid <= 0x7FFFFFFFu);
      FM_FUZZ_CHECK(e.request == 0 && e.error == 0);
    }
  }
  return 0;
}
