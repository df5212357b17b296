// The library's own address records and their values, embedded at build
// time from tests/fixtures/windivert (see its README).
#pragma once

#include <string_view>

namespace fm {

std::string_view divertRecordsBin();   // address-records.bin
std::string_view divertRecordsText();  // address-records.txt

}  // namespace fm
