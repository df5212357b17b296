/*
 * Checks CSV output from single fields up to a whole exported day. Two protections are tested
 * apart and then together: csvSafe puts an apostrophe before texts a spreadsheet would take as
 * formulas, and CsvRecordWriter adds the quotes that CSV itself needs. The writer gathers bytes in
 * a buffer and hands them to a callback, so its output is complete only after flush.
 */
#include "web/csv_export.h"

#include <gtest/gtest.h>

#include <vector>

namespace fm {
namespace {

std::string record(std::initializer_list<std::string_view> fields) {
  std::string out;
  CsvRecordWriter w([&](std::string_view b) { out.append(b); });
  w.write(fields);
  // Without the flush a short record would still sit in the buffer and out would stay empty.
  w.flush();
  return out;
}

TEST(CsvSafe, PrefixesFormulaStartsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"=1+1", "'=1+1"},
      {"+86 10", "'+86 10"},
      {"-rm", "'-rm"},
      {"@home", "'@home"},
      {"  =x", "'  =x"},
      {"\t\r\n-x", "'\t\r\n-x"},
      {"a=b", "a=b"},
      {"chrome.exe", "chrome.exe"},
      {"", ""},
      {"   ", "   "},
      {" \t", " \t"},
      {"\v=x", "\v=x"},         // only space, tab, CR and LF are skipped
      {"\xC2\xA0=x", "\xC2\xA0=x"},
      {"'=x", "'=x"},
      {"＝1", "＝1"},  // the full-width sign is not a formula start
      {"192.0.2.1", "192.0.2.1"},
      {"无法解析", "无法解析"},
  };
  // The apostrophe goes before the leading blanks, not before the sign: "  =x" becomes "'  =x".
  // Blanks with no sign after them stay as they are, and so does a text that already starts with
  // an apostrophe.
  for (const Case& c : cases) EXPECT_EQ(csvSafe(c.in), c.out) << c.in;
}

TEST(CsvRecord, QuotesOnlyWhatTheRulesName) {
  struct Case {
    std::string field, written;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"inner space", "inner space"},
      {"trailing ", "trailing "},
      {"x\xE3\x80\x80", "x\xE3\x80\x80"},
      {"'=x", "'=x"},
      {"\xE2\x80\x8B" "zero width", "\xE2\x80\x8B" "zero width"},  // U+200B is no White_Space
      {"\xE1\xA0\x8E" "mvs", "\xE1\xA0\x8E" "mvs"},                  // U+180E neither
      {"\xE2\x80\x8C", "\xE2\x80\x8C"},                              // U+200C neither
  };
  // A quote inside a field is doubled and the field then wrapped, so a lone quote is written as
  // four. Backslash and dot are quoted only when they are the whole field, and white space at the
  // end needs no quotes.
  for (const Case& c : cases) EXPECT_EQ(record({c.field}), c.written + "\n") << c.field;
}

TEST(CsvRecord, QuotesEveryWhiteSpaceStart) {
  const char* const starts[] = {
      " ",            "\t",           "\n",           "\v",           "\f",
      "\r",           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
      "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  auto quoted = [](std::string_view field) {
    std::string out = "\"";
    out.append(field);
    out.append("\"\n");
    return out;
  };
  for (const char* start : starts) {
    std::string field = start;
    // Only the first character decides, so each start is tried before an ordinary letter and then
    // alone.
    field += 'x';
    EXPECT_EQ(record({field}), quoted(field)) << testing::PrintToString(field);
    // A text of white space alone keeps its quotes too.
    EXPECT_EQ(record({start}), quoted(start)) << testing::PrintToString(field);
  }
}

TEST(CsvRecord, SeparatesWithCommasAndEndsWithLineFeed) {
  // Empty fields are written as nothing between their commas, without quotes, so an empty last
  // field leaves the record ending in a comma.
  EXPECT_EQ(record({"a", "", "b,c", ""}), "a,,\"b,c\",\n");
}

TEST(CsvSeconds, RoundsToTheNearestWithHalvesToEven) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {3599.5, "3600"}, {2.5, "2"},   {0.4, "0"},         {0.5, "0"},       {1.5, "2"},
      {0, "0"},         {86400, "86400"}, {3599.4999, "3599"}, {12345.51, "12346"},
      {1e17, "100000000000000000"},
  };
  // Halves go to the even neighbour: 2.5 falls to 2, while 1.5 rises to 2 and 3599.5 to 3600.
  // Large values are written out in full, without an exponent.
  for (const Case& c : cases) EXPECT_EQ(formatWholeSeconds(c.in), c.out) << c.in;
}

TEST(CsvWriter, HandsOnFullBuffersAndTheRestAtFlush) {
  std::vector<size_t> pieces;
  std::string all;
  CsvRecordWriter w([&](std::string_view b) {
    pieces.push_back(b.size());
    all.append(b);
  });
  std::string expected;
  const std::string longField(5000, 'x');
  // The records come to 36,889 bytes, counting the long field in record 7. At least two full
  // pieces must be out before the flush, so the test holds only while kBufferSize is at most
  // 18,444.
  for (int i = 0; i < 3000; ++i) {
    w.write({"row", std::to_string(i), i == 7 ? longField : "y"});
    expected += "row," + std::to_string(i) + "," + (i == 7 ? longField : "y") + "\n";
  }
  EXPECT_TRUE(pieces.size() >= 2);
  size_t before = pieces.size();
  w.flush();
  EXPECT_EQ(pieces.size(), before + 1);
  // Full pieces are cut at the buffer's size and not at the ends of records, so a record may be
  // split between two of them. Only the last piece may be shorter.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], CsvRecordWriter::kBufferSize);
  EXPECT_LE(pieces.back(), CsvRecordWriter::kBufferSize);
  EXPECT_EQ(all, expected);
  w.flush();  // nothing left: nothing handed on
  EXPECT_EQ(pieces.size(), before + 1);
}

Process withPeers(std::string name, std::string path, uint64_t up, uint64_t down, PeerTable peers) {
  Process p;
  // Copies the name, so it must come before the move into p.Name two lines below, which leaves
  // name unspecified.
  p.Key = name;
  p.PID = 7;
  p.Name = std::move(name);
  p.Path = std::move(path);
  p.Up = up;
  p.Down = down;
  p.Peers = std::move(peers);
  return p;
}

TEST(CsvExport, WritesTheMarkDirectlyThenBufferedRecords) {
  State s;
  s.Day = "2025-01-04";
  s.Seconds = 2.5;
  // With the apostrophe in front, " +1" no longer starts with white space and is written without
  // quotes. The blank name further down gets no apostrophe and is quoted instead.
  s.Processes.push_back(withPeers(" +1", "/bin/a", 10, 20,
                                  {{"-1.2.3.4", {1, 2}}, {"192.0.2.9", {3, 4}}, {"10.0.0.1", {6, 14}}}));
  // A process without peers gets no line, since each line stands for one peer.
  s.Processes.push_back(withPeers("lonely", "", 0, 0, {}));
  s.Processes.push_back(withPeers("  ", "\xE3\x80\x80p", 5, 6, {{"其他地址（超过100个）", {5, 6}}}));
  std::vector<std::string> pieces;
  writeCsvExport(s, [&](std::string_view b) { pieces.emplace_back(b); });
  // The mark is a piece of its own; the header and all records of this small day share the second,
  // handed on at the end. Peers come out in text order, not in the order given above, and 2.5
  // seconds are written as 2.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "\xEF\xBB\xBF");
  EXPECT_EQ(pieces[1],
            "日期,监控秒数,进程,PID,路径,上传字节,下载字节,远端IP,远端上传字节,远端下载字节\n"
            "2025-01-04,2,' +1,7,/bin/a,10,20,'-1.2.3.4,1,2\n"
            "2025-01-04,2,' +1,7,/bin/a,10,20,10.0.0.1,6,14\n"
            "2025-01-04,2,' +1,7,/bin/a,10,20,192.0.2.9,3,4\n"
            "2025-01-04,2,\"  \",7,\"\xE3\x80\x80p\",5,6,其他地址（超过100个）,5,6\n");
}

TEST(CsvExport, ADayWithoutPeersIsMarkAndHeaderOnly) {
  State s;
  s.Day = "2025-01-04";
  s.Processes.push_back(withPeers("idle", "", 0, 0, {}));
  std::string out;
  writeCsvExport(s, [&](std::string_view b) { out.append(b); });
  // The idle process leaves no trace, but the header is written all the same.
  EXPECT_EQ(out,
            "\xEF\xBB\xBF"
            "日期,监控秒数,进程,PID,路径,上传字节,下载字节,远端IP,远端上传字节,远端下载字节\n");
  EXPECT_EQ(csvFileName("2025-01-04"), "FlowMeridian-2025-01-04.csv");
}

}  // namespace
}  // namespace fm
