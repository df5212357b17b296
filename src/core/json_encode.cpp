// Writing a State in the exact day-file form.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "day_file.h"
#include "utf8.h"

namespace fm {

namespace {

// Bytes written as themselves: printable ASCII but the quote, the backslash
// and the three characters a browser could read as markup.
bool plainAscii(unsigned char c) {
  // Takes an unsigned char because a plain char may be signed, and bytes from 0x80 up would then
  // compare as negative. Those bytes return false here, so they go through the UTF-8 decoder.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendHex4(std::string& out, unsigned value) {
  static const char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

void appendUnsigned(std::string& out, uint64_t value) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Appends to a string it does not own, which must outlive it. Commas and braces are left to the
// callers, and a number that cannot be written is remembered, so the write functions need no error
// returns.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_ += text; }
  void key(std::string_view name) {
    appendJsonString(out_, name);
    out_ += ':';
  }
  void text(std::string_view value) { appendJsonString(out_, value); }
  void count(uint64_t value) { appendUnsigned(out_, value); }
  // Remembers the first field that held NaN or infinity.
  void number(double value, const char* field) {
    // On failure nothing follows the field's colon, so the text is no longer valid JSON and must
    // be discarded.
    if (!appendJsonNumber(out_, value) && failedField_.empty()) failedField_ = field;
  }
  void bytes(const Bytes& b) {
    raw("{\"up\":");
    count(b.Up);
    raw(",\"down\":");
    count(b.Down);
    raw("}");
  }
  const std::string& failedField() const { return failedField_; }

 private:
  std::string& out_;
  std::string failedField_;
};

void writePeers(Writer& w, const PeerTable& peers) {
  // The table is unordered; the file lists keys in byte order (std::string
  // compares bytes as unsigned values).
  std::vector<const PeerTable::value_type*> sorted;
  // Pointers are sorted instead of copies of the entries; they stay valid because the table is not
  // changed during the call.
  sorted.reserve(peers.size());
  for (const auto& entry : peers) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  w.raw("{");
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) w.raw(",");
    w.key(sorted[i]->first);
    w.bytes(sorted[i]->second);
  }
  w.raw("}");
}

// The mixed capitals in the keys are part of the file form, and the decoder looks for these exact
// spellings first.
void writeProcess(Writer& w, const Process& p) {
  w.raw("{\"Key\":");
  w.text(p.Key);
  w.raw(",\"PID\":");
  w.count(p.PID);
  w.raw(",\"Name\":");
  w.text(p.Name);
  w.raw(",\"Path\":");
  w.text(p.Path);
  w.raw(",\"up\":");
  w.count(p.Up);
  w.raw(",\"down\":");
  w.count(p.Down);
  w.raw(",\"upRate\":");
  w.number(p.UpRate, "upRate");
  w.raw(",\"downRate\":");
  w.number(p.DownRate, "downRate");
  w.raw(",\"peers\":");
  writePeers(w, p.Peers);
  w.raw(",\"last\":");
  w.text(p.Last);
  w.raw("}");
}

void writePoint(Writer& w, const Point& p) {
  w.raw("{\"time\":");
  w.text(p.Time);
  w.raw(",\"Up\":");
  // The label only serves the error message and tells a history point from a process's rate.
  w.number(p.Up, "history Up");
  w.raw(",\"Down\":");
  w.number(p.Down, "history Down");
  w.raw("}");
}

}  // namespace

// Copies runs of plain bytes in one append and decodes a single character wherever a run stops.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    size_t run = pos;
    while (run < text.size() && plainAscii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos == text.size()) break;

    const size_t start = pos;
    // Moves pos past the character, so start to pos spans its original bytes.
    const char32_t c = nextUtf8(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029: appendHex4(out, unsigned(c)); break;
      default:
        if (c < 0x20) {
          appendHex4(out, unsigned(c));
        } else if (c == kReplacementCharacter) {
          // Covers both a malformed sequence and a real U+FFFD.
          appendUtf8(out, c);
        } else {
          out.append(text.data() + start, pos - start);
        }
    }
  }
  out += '"';
}

// Returns false for NaN and infinity, which JSON cannot express, and leaves out untouched.
bool appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  if (value == 0) {  // -0 as well
    out += '0';
    return true;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Shortest digits that read back to the same value, as d.ddde±x.
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, size_t(end - buf));
  const size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exponent = 0;
  // Skips the 'e' and the sign, which to_chars writes even for a positive exponent.
  for (char ch : sci.substr(e + 2)) exponent = exponent * 10 + (ch - '0');
  if (sci[e + 1] == '-') exponent = -exponent;

  // Laid out as ECMAScript's Number::toString: value = 0.digits × 10^n.
  const int k = int(digits.size());
  const int n = exponent + 1;
  // 1500 gives digits "15" and n = 4, so two zeros are added.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    // 12.5 gives digits "125" and n = 2: the point goes after the second digit.
    out.append(digits, 0, size_t(n));
    out += '.';
    out.append(digits, size_t(n));
  } else if (-6 < n && n <= 0) {
    // 0.00015 is 1.5e-04, so n = -3 and three zeros precede "15".
    out += "0.";
    out.append(size_t(-n), '0');
    out += digits;
  } else {
    // Reached from 1e21 up (n = 22, "1e+21") and below 1e-6: 1.5e-7 has n = -6 and stays "1.5e-7".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    appendUnsigned(out, uint64_t(std::abs(n - 1)));
  }
  return true;
}

Result<std::string> encodeState(const State& state) {
  // Room for the whole text up front: a large day is megabytes, and growing
  // by doubling would copy it over and over.
  size_t estimate = 512 + state.History.size() * 48;
  // Only a hint: escapes or long texts may exceed it, and the string then grows as usual.
  for (const Process& p : state.Processes)
    estimate += 256 + p.Key.size() + p.Name.size() + p.Path.size() + p.Peers.size() * 48;
  std::string out;
  out.reserve(estimate);
  Writer w(out);
  w.raw("{\"active\":");
  w.raw(state.Active ? "true" : "false");
  w.raw(",\"day\":");
  w.text(state.Day);
  w.raw(",\"seconds\":");
  w.number(state.Seconds, "seconds");
  w.raw(",\"total\":");
  w.bytes(state.Total);
  w.raw(",\"processes\":[");
  for (size_t i = 0; i < state.Processes.size(); ++i) {
    if (i) w.raw(",");
    writeProcess(w, state.Processes[i]);
  }
  w.raw("],\"history\":[");
  for (size_t i = 0; i < state.History.size(); ++i) {
    if (i) w.raw(",");
    writePoint(w, state.History[i]);
  }
  w.raw("],\"status\":");
  w.text(state.Status);
  w.raw(",\"errors\":[");
  for (size_t i = 0; i < state.Errors.size(); ++i) {
    if (i) w.raw(",");
    w.text(state.Errors[i]);
  }
  w.raw("],\"started\":");
  w.text(state.Started);
  w.raw("}");
  // Checked once at the end, so a single bad number refuses the whole state and no partial text is
  // returned.
  if (!w.failedField().empty()) {
    return Error{"cannot write " + w.failedField() + " as JSON: not a finite number"};
  }
  return out;
}

}  // namespace fm
