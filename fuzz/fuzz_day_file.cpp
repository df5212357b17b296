// Day files as anyone may have left them: whatever the decoder accepts must
// write out and read back as the same State, and that text must be stable.
// The decoding for totals accepts and refuses the same texts, and gives the
// same State but for the peers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/day_file.h"
#include "fuzz_check.h"

namespace {

using fm::Process;
using fm::State;

bool samePeers(const fm::PeerTable& a, const fm::PeerTable& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, bytes] : a) {
    auto found = b.find(key);
    if (found == b.end() || !(found->second == bytes)) return false;
  }
  return true;
}

// Every field the day file holds (a process's prev is never written).
bool sameProcess(const Process& a, const Process& b) {
  return a.Key == b.Key && a.PID == b.PID && a.Name == b.Name && a.Path == b.Path && a.Up == b.Up &&
         a.Down == b.Down && a.UpRate == b.UpRate && a.DownRate == b.DownRate &&
         samePeers(a.Peers, b.Peers) && a.Last == b.Last;
}

bool sameState(const State& a, const State& b) {
  if (a.Processes.size() != b.Processes.size()) return false;
  for (size_t i = 0; i < a.Processes.size(); ++i) {
    if (!sameProcess(a.Processes[i], b.Processes[i])) return false;
  }
  return a.Active == b.Active && a.Day == b.Day && a.Seconds == b.Seconds && a.Total == b.Total &&
         a.History == b.History && a.Status == b.Status && a.Errors == b.Errors &&
         a.Started == b.Started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = fm::decodeState(text);
  auto totals = fm::decodeStateWithoutPeers(text);
  FM_FUZZ_CHECK(totals.ok() == first.ok());
  if (!first.ok()) {
    FM_FUZZ_CHECK(!first.text().empty());
    FM_FUZZ_CHECK(totals.text() == first.text());
    return 0;
  }
  State withoutPeers = first.value();
  for (Process& p : withoutPeers.Processes) p.Peers.clear();
  FM_FUZZ_CHECK(sameState(totals.value(), withoutPeers));
  // The parser refuses numbers beyond a double, so every decoded one is finite.
  auto written = fm::encodeState(first.value());
  FM_FUZZ_CHECK(written.ok());
  auto second = fm::decodeState(written.value());
  FM_FUZZ_CHECK(second.ok());
  FM_FUZZ_CHECK(sameState(first.value(), second.value()));
  auto rewritten = fm::encodeState(second.value());
  FM_FUZZ_CHECK(rewritten.ok() && rewritten.value() == written.value());
  return 0;
}
