// One day's figures as CSV for spreadsheets: one record per process and
// remote address, outside texts made safe from formula interpretation.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/state.h"

namespace fm {

// Where written bytes go: the answer's body.
using ByteSink = std::function<void(std::string_view)>;

// Prefixes an apostrophe when the text, leading blanks aside, starts with
// = + - or @, so that a spreadsheet does not take it for a formula.
std::string csvSafe(std::string_view text);

// The nearest whole number without a decimal point, exact halves to even.
std::string formatWholeSeconds(double seconds);

// True when the field must be written between double quotes.
bool csvFieldNeedsQuotes(std::string_view field);

// Writes CSV records (comma separated, LF after each) through a buffer of
// kBufferSize bytes that goes to the sink whenever it fills and at flush().
class CsvRecordWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit CsvRecordWriter(ByteSink sink);
  void write(std::initializer_list<std::string_view> fields);
  void flush();

 private:
  void put(std::string_view bytes);
  void put(char c) { put(std::string_view(&c, 1)); }

  ByteSink sink_;
  std::string buffer_;
};

// "FlowMeridian-<day>.csv"
std::string csvFileName(std::string_view day);

// The whole export: byte-order mark straight to the sink, then the header
// record and one record per process and peer, buffered.
void writeCsvExport(const State& state, const ByteSink& sink);

}  // namespace fm
