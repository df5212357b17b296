// Captured IP packets: the header parser and the fallback key for what it
// refuses, read in both directions.
#include <cstddef>
#include <cstdint>

#include "core/packet.h"
#include "fuzz_check.h"

namespace {

using fm::IpAddress;
using fm::Tuple;

void checkAddressText(const IpAddress& a) {
  if (a.valid()) FM_FUZZ_CHECK(IpAddress::parse(a.text()) == a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fm::ParsedPacket out = fm::parsePacket(data, size, true);
  const fm::ParsedPacket in = fm::parsePacket(data, size, false);

  // The direction only swaps the two ends.
  FM_FUZZ_CHECK(out.ok == in.ok);
  FM_FUZZ_CHECK(out.tuple.Local == in.tuple.Remote && out.tuple.Remote == in.tuple.Local);
  FM_FUZZ_CHECK(out.tuple.LP == in.tuple.RP && out.tuple.RP == in.tuple.LP);
  FM_FUZZ_CHECK(out.tuple.Proto == in.tuple.Proto);
  if (out.ok) {
    FM_FUZZ_CHECK(out.tuple.Proto == 6 || out.tuple.Proto == 17);
    FM_FUZZ_CHECK(out.tuple.Local.valid() && out.tuple.Remote.valid());
  } else {
    FM_FUZZ_CHECK(out.tuple.LP == 0 && out.tuple.RP == 0);
  }
  checkAddressText(out.tuple.Local);
  checkAddressText(out.tuple.Remote);

  // The fallback keeps the addresses it could read and never a port.
  const Tuple unknown = fm::unknownPacket(data, size, true);
  FM_FUZZ_CHECK(unknown.LP == 0 && unknown.RP == 0);
  if (out.tuple.Local.valid()) {
    FM_FUZZ_CHECK(unknown.Local == out.tuple.Local && unknown.Remote == out.tuple.Remote);
    FM_FUZZ_CHECK(unknown.Proto == out.tuple.Proto);
  } else {
    FM_FUZZ_CHECK(!unknown.Local.valid() && !unknown.Remote.valid() && unknown.Proto == 255);
  }
  return 0;
}
