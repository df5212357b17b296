// DNS messages as a resolver's socket receives them: the query reader and the
// answer reader (compression, CNAME chains, counts that lie), and the text of
// the names they give.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/dns_message.h"
#include "core/host_name.h"
#include "fuzz_check.h"

namespace {

// A name's text is a host name already: checking it again changes nothing.
void checkName(const fm::DnsName& name) {
  FM_FUZZ_CHECK(name.length >= 1 && name.length <= fm::DnsName::kMaxWire);
  FM_FUZZ_CHECK(name.wire[name.length - 1] == 0);
  if (std::optional<std::string> text = fm::dnsNameText(name)) {
    FM_FUZZ_CHECK(!text->empty() && text->size() <= fm::kMaxHostName);
    FM_FUZZ_CHECK(fm::hostName(*text) == *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (std::optional<fm::DnsQuery> query = fm::readDnsQuery(data, size)) checkName(query->name);
  std::optional<fm::DnsAnswer> answer = fm::readDnsAnswer(data, size);
  if (!answer) return 0;
  checkName(answer->asked);
  FM_FUZZ_CHECK(answer->addresses.size() <= fm::DnsAnswer::kMaxAddresses);
  for (const fm::IpAddress& a : answer->addresses) FM_FUZZ_CHECK(a.valid());
  // The answer a shorter message gives never holds more addresses: the
  // records past the cut are not there.
  if (size > 12) {
    const std::vector<uint8_t> cut(data, data + size - 1);
    std::optional<fm::DnsAnswer> shorter = fm::readDnsAnswer(cut.data(), cut.size());
    if (shorter) FM_FUZZ_CHECK(shorter->addresses.size() <= answer->addresses.size());
  }
  return 0;
}
