// The bytes of tests/fixtures/windivert/address-records.bin, embedded at build
// time: six address records written by the library's own definition.
#pragma once

#include <string_view>

namespace fm {

std::string_view divertAddressRecords();

}  // namespace fm
