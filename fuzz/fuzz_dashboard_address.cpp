// The dashboard address file's text as a second start reads it from the
// runtime folder: whatever passes is exactly an address this program writes.
//
// Input: the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "platform/logic/dashboard_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = fm::parseDashboardAddress(text);
  if (!url) return 0;
  FM_FUZZ_CHECK(fm::dashboardAddressText(*url) == text);
  FM_FUZZ_CHECK(url->rfind("http://127.0.0.1:", 0) == 0);
  FM_FUZZ_CHECK(url->back() == '/');
  for (char c : *url) FM_FUZZ_CHECK(c > ' ' && c < 0x7f);
  FM_FUZZ_CHECK(fm::parseDashboardAddress(fm::dashboardAddressText(*url)) == url);
  return 0;
}
