// The text files of /proc: socket tables (/proc/net/tcp and the like),
// /proc/<pid>/stat, the exe link's target, the numbers /proc names folders
// with, /proc/self/mountinfo and the NSpid line of /proc/<pid>/status.
//
// Input: one byte choosing the reader, then the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/proc_net_tables.h"

namespace {

void socketTable(std::string_view text, uint8_t protocol) {
  std::vector<fm::SocketRow> rows;
  fm::parseProcNetTable(text, protocol, rows);
  for (const fm::SocketRow& row : rows) {
    FM_FUZZ_CHECK(row.tuple.Proto == protocol);
    FM_FUZZ_CHECK(row.tuple.Local.valid() && row.tuple.Remote.valid());
  }
  if (rows.empty()) return;
  // A connection that is in the table is found as itself.
  const auto best = fm::bestSocketFor(rows, rows.back().tuple);
  FM_FUZZ_CHECK(best && best->tuple == rows.back().tuple);
}

void statText(std::string_view text) {
  const auto start = fm::startTimeFromStat(text);
  if (start) {
    const size_t close = text.rfind(')');
    FM_FUZZ_CHECK(close != std::string_view::npos);
    // The digits after the ')' (leading zeros aside) are the number.
    FM_FUZZ_CHECK(text.find(std::to_string(*start), close) != std::string_view::npos);
  }
}

void linkTarget(std::string_view text) {
  const std::string valid = fm::validUtf8(text);
  FM_FUZZ_CHECK(fm::validUtf8(valid) == valid);
  const std::string name = fm::programName(valid);
  FM_FUZZ_CHECK(!name.empty());
  FM_FUZZ_CHECK(name == "/" || name.find('/') == std::string::npos);
}

void decimalId(std::string_view text) {
  uint32_t id = 0;
  if (!fm::parseDecimalId(text, id)) return;
  FM_FUZZ_CHECK(!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos);
  std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
  FM_FUZZ_CHECK(digits == std::to_string(id));
}

void mountInfo(std::string_view text) {
  const auto root = fm::cgroup2RootFromMountInfo(text);
  // Unescaping only ever shortens.
  if (root) FM_FUZZ_CHECK(!root->empty() && root->size() <= text.size());
}

void pidLevel(std::string_view text) {
  const auto level = fm::pidLevelFromStatus(text);
  if (level) FM_FUZZ_CHECK(text.find("NSpid:") != std::string_view::npos && *level < text.size());
}

void waitTime(std::string_view text) {
  const auto waited = fm::waitTimeFromSchedstat(text);
  // Digits alone, and all of the second number.
  if (waited) {
    std::string_view second = text.substr(text.find(' ') + 1);
    FM_FUZZ_CHECK(std::to_string(*waited) == second.substr(0, second.find(' ')));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0:
      socketTable(text, 6);
      break;
    case 1:
      socketTable(text, 17);
      break;
    case 2:
      statText(text);
      break;
    case 3:
      linkTarget(text);
      break;
    case 4:
      decimalId(text);
      break;
    case 5:
      mountInfo(text);
      break;
    case 6:
      pidLevel(text);
      break;
    default:
      waitTime(text);
      break;
  }
  return 0;
}
