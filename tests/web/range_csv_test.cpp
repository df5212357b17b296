// The range export's records and the byte amounts it shares with the page.
#include "web/range_csv.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

// The unit is chosen before rounding: 1048575 bytes is just under 1024 KiB, so it stays in KiB
// although it rounds to 1024.00. TiB is the largest unit, so 2^64-1 bytes over 2^40 reads as
// 16777216.00 TiB.
TEST(RangeCsv, AmountsReadAsThePageWritesThem) {
  const uint64_t KiB = 1024, GiB = KiB * KiB * KiB, TiB = GiB * KiB;
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1152, "1.13 KiB"},  // 1.125: the half goes up
      {1048575, "1024.00 KiB"},
      {1048576, "1.00 MiB"},
      {5 * GiB, "5.00 GiB"},
      {2048 * TiB, "2048.00 TiB"},
      {1024 * TiB, "1024.00 TiB"},
      {UINT64_MAX, "16777216.00 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatAmount(bytes), text) << bytes;
}

// The rows must come out in the order given, not sorted again. Leading blanks do not hide a
// formula sign: space, tab and @ still get the apostrophe.
TEST(RangeCsv, ProgramsInTheSummaryOrderWithSafeQuotedTexts) {
  auto label = [](std::string name, std::string path) {
    return std::make_shared<const ProgramLabel>(
        ProgramLabel{"", std::move(name), std::move(path), true});
  };
  RangeSummary s;
  s.programs = {
      RangeProgram{label(" \t@evil", R"(C:\a "b"\c.exe)"), Bytes{2048, 0}, 3},
      RangeProgram{label("say \"hi\"", "/opt/x,y/bin"), Bytes{5, 1536}, 1},
      RangeProgram{label("进程 8848（路径不可读取）", ""), Bytes{0, 0}, 12},
  };
  std::string out;
  // The writer hands its output to a callback, possibly in pieces, so the test joins them before
  // comparing the whole text.
  writeRangeCsv(s, [&](std::string_view bytes) { out.append(bytes); });
  EXPECT_EQ(out, "\xEF\xBB\xBF"
                 "程序,路径,上传字节,下载字节,上传,下载,出现天数\n"
                 "' \t@evil,\"C:\\a \"\"b\"\"\\c.exe\",2048,0,2.00 KiB,0 B,3\n"
                 "\"say \"\"hi\"\"\",\"/opt/x,y/bin\",5,1536,5 B,1.50 KiB,1\n"
                 "进程 8848（路径不可读取）,,0,0,0 B,0 B,12\n");
  EXPECT_EQ(rangeCsvFileName("2025-01-01", "2025-01-31"), "FlowMeridian-2025-01-01_2025-01-31.csv");
}

}  // namespace
}  // namespace fm
