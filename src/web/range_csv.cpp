/*
 * Writes a range summary as CSV, giving each amount twice: as an exact byte count and in the
 * rounded form of formatAmount.
 */
#include "web/range_csv.h"

#include <charconv>
#include <cmath>

namespace fm {

std::string formatAmount(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  // The same steps in the same floating point as the page, so that both
  // show one amount alike.
  double value = double(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  const int decimals = unit == 0 ? 0 : 2;
  const double scale = unit == 0 ? 1 : 100;
  // Rounded here, so that to_chars only prints: 1030 bytes are 1.00586 KiB, and floor(100.586 +
  // 0.5) / 100 gives 1.01. The unit is already chosen by then, so 1048575 bytes show as "1024.00
  // KiB".
  const double rounded = std::floor(value * scale + 0.5) / scale;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, decimals);
  std::string out(buf, r.ptr);
  out += ' ';
  out += kUnits[unit];
  return out;
}

std::string rangeCsvFileName(const std::string& from, const std::string& to) {
  return "FlowMeridian-" + from + "_" + to + ".csv";
}

void writeRangeCsv(const RangeSummary& summary, const ByteSink& sink) {
  sink("\xEF\xBB\xBF");
  CsvRecordWriter out(sink);
  out.write({"程序", "路径", "上传字节", "下载字节", "上传", "下载", "出现天数"});
  for (const RangeProgram& p : summary.programs) {
    // Only the name and path are outside texts; the other fields are made from numbers.
    out.write({csvSafe(p.label->Name), csvSafe(p.label->Path), std::to_string(p.bytes.Up),
               std::to_string(p.bytes.Down), formatAmount(p.bytes.Up),
               formatAmount(p.bytes.Down), std::to_string(p.days)});
  }
  out.flush();
}

}  // namespace fm
