// A range's programs as CSV, under the rules of the day export: byte-order
// mark, LF records, formula-safe outside texts, the same quoting.
#pragma once

#include <cstdint>
#include <string>

#include "web/csv_export.h"
#include "web/range_summary.h"

namespace fm {

// The page's byte format: "1023 B", "1.50 KiB", up to TiB, halves up.
std::string formatAmount(uint64_t bytes);

// "FlowMeridian-<from>_<to>.csv"
std::string rangeCsvFileName(const std::string& from, const std::string& to);

// The mark straight to the sink, then the header record and one record per
// program in the summary's order, buffered.
void writeRangeCsv(const RangeSummary& summary, const ByteSink& sink);

}  // namespace fm
