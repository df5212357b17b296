/*
 * Turns one day's state into CSV text. The export walks processes and their peers, passes names,
 * paths and addresses through the formula guard, and hands each record to the writer. The writer
 * quotes fields where needed and collects bytes in a fixed-size buffer that it empties into the
 * sink, so a final flush must follow the last record.
 */
#include "web/csv_export.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace fm {

namespace {

// Whether the text begins with a character of Unicode's White_Space
// property, matched on its UTF-8 encoding.
bool startsWithWhiteSpace(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = uint8_t(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  auto has = [&](std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; };
  if (has("\xC2\x85") || has("\xC2\xA0") || has("\xE1\x9A\x80")) return true;  // U+0085 U+00A0 U+1680
  if (s.size() >= 3 && uint8_t(s[0]) == 0xE2 && uint8_t(s[1]) == 0x80) {
    unsigned char t = uint8_t(s[2]);
    if (t >= 0x80 && t <= 0x8A) return true;  // U+2000 to U+200A
    if (t == 0xA8 || t == 0xA9 || t == 0xAF) return true;  // U+2028 U+2029 U+202F
  }
  return has("\xE2\x81\x9F") || has("\xE3\x80\x80");  // U+205F U+3000
}

}  // namespace

std::string csvSafe(std::string_view text) {
  // The apostrophe goes before the blanks, not after them: " =1+1" becomes "' =1+1". A text of
  // blanks alone, or an empty one, is returned unchanged.
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && std::string_view("=+-@").find(text[i]) != std::string_view::npos) {
    std::string out = "'";
    out += text;
    return out;
  }
  return std::string(text);
}

std::string formatWholeSeconds(double seconds) {
  // to_chars rounds the exact binary value, ties to even, like "%.0f" in
  // the C library, and does not depend on the platform's printf.
  char buf[512];
  // 2.5 gives "2" and 3.5 gives "4". The largest double has 309 digits before the point, so the
  // buffer is large enough.
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 0);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

bool csvFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // A field of just a backslash and a full stop is quoted because PostgreSQL's COPY can take it
  // bare as the end of the data.
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return startsWithWhiteSpace(field);
}

CsvRecordWriter::CsvRecordWriter(ByteSink sink) : sink_(std::move(sink)) {
  buffer_.reserve(kBufferSize);
}

void CsvRecordWriter::put(std::string_view bytes) {
  while (!bytes.empty()) {
    // The buffer is never full here, so n is at least 1 and the loop advances. With 4090 bytes
    // held and 10 arriving, 6 fill the buffer, it is flushed, and 4 start the next.
    size_t n = std::min(bytes.size(), kBufferSize - buffer_.size());
    buffer_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (buffer_.size() == kBufferSize) flush();
  }
}

void CsvRecordWriter::write(std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) put(',');
    first = false;
    if (!csvFieldNeedsQuotes(field)) {
      put(field);
      continue;
    }
    put('"');
    size_t start = 0;
    for (size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', start)) {
      // Copies up to and including the quote, then adds a second one: a"b is written as "a""b".
      put(field.substr(start, q + 1 - start));
      put('"');
      start = q + 1;
    }
    put(field.substr(start));
    put('"');
  }
  put('\n');
}

void CsvRecordWriter::flush() {
  if (buffer_.empty()) return;
  // The sink gets a view of the buffer, which is cleared right after, so it must use or copy the
  // bytes before returning.
  sink_(buffer_);
  buffer_.clear();
}

std::string csvFileName(std::string_view day) {
  std::string name = "FlowMeridian-";
  name += day;
  name += ".csv";
  return name;
}

void writeCsvExport(const State& state, const ByteSink& sink) {
  sink("\xEF\xBB\xBF");
  CsvRecordWriter out(sink);
  out.write({"日期", "监控秒数", "进程", "PID", "路径", "上传字节", "下载字节", "远端IP", "远端上传字节",
             "远端下载字节"});
  const std::string seconds = formatWholeSeconds(state.Seconds);
  std::vector<const PeerTable::value_type*> peers;
  for (const Process& p : state.Processes) {
    if (p.Peers.empty()) continue;
    const std::string name = csvSafe(p.Name);
    const std::string path = csvSafe(p.Path);
    const std::string pid = std::to_string(p.PID);
    const std::string up = std::to_string(p.Up);
    const std::string down = std::to_string(p.Down);
    // Peers in byte order of their keys, as in the day file, so that an
    // export reads the same every time.
    peers.clear();
    for (const auto& entry : p.Peers) peers.push_back(&entry);
    std::sort(peers.begin(), peers.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : peers) {
      // The process totals repeat on each of its peers' records, so adding up those columns counts
      // them more than once. The temporary strings last until write returns, which is long enough
      // for the views on them.
      out.write({state.Day, seconds, name, pid, path, up, down, csvSafe(entry->first),
                 std::to_string(entry->second.Up), std::to_string(entry->second.Down)});
    }
  }
  // The writer has no destructor that flushes; without this the last partly filled buffer would be
  // lost.
  out.flush();
}

}  // namespace fm
