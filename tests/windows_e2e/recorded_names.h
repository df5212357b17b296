// The name readers' recordings (tests/fixtures/names), embedded at build time
// in the test-only WinDivert.dll that plays them.
#pragma once

#include <string_view>

namespace fm {

std::string_view namesRecordingDns();   // dns.pcap
std::string_view namesRecordingTls();   // tls.pcap
std::string_view namesRecordingQuic();  // quic.pcap

}  // namespace fm
