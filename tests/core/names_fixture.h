// The packets of the name readers' recordings (tests/fixtures/names, made by
// make_fixtures.sh): classic pcap files of Ethernet frames, read back as the
// IP packets a capture hands over, with their direction.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/ip_address.h"

namespace fm::test {

struct RecordedPacket {
  std::vector<uint8_t> ip;
  bool outbound = false;  // sent by the recording's client
};

inline std::string namesFixturePath(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "names" / name)
      .string();
}

// The client's addresses in the recordings.
inline bool fromClient(const IpAddress& source) {
  return source == IpAddress::parse("192.0.2.1") || source == IpAddress::parse("2001:db8::1");
}

// Empty when the file cannot be read; frames other than IPv4 and IPv6 are skipped.
inline std::vector<RecordedPacket> readNamesFixture(const std::string& name) {
  std::ifstream in(namesFixturePath(name), std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le32 = [&](size_t at) {
    return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
           uint32_t(file[at + 3]) << 24;
  };
  std::vector<RecordedPacket> packets;
  constexpr uint32_t kMagic = 0xa1b2c3d4;  // microsecond stamps, little-endian
  constexpr uint32_t kEthernet = 1;
  if (file.size() < 24 || le32(0) != kMagic || le32(20) != kEthernet) return packets;
  for (size_t at = 24; at + 16 <= file.size();) {
    const size_t captured = le32(at + 8);
    const size_t frame = at + 16;
    at = frame + captured;
    if (at > file.size() || captured < 14 + 20) break;
    const uint16_t type = uint16_t(file[frame + 12] << 8 | file[frame + 13]);
    if (type != 0x0800 && type != 0x86dd) continue;
    RecordedPacket p;
    p.ip.assign(file.begin() + frame + 14, file.begin() + at);
    const bool v4 = type == 0x0800;
    if (!v4 && p.ip.size() < 40) continue;
    const IpAddress source = v4 ? IpAddress::v4(&p.ip[12]) : IpAddress::v6(&p.ip[8]);
    p.outbound = fromClient(source);
    packets.push_back(std::move(p));
  }
  return packets;
}

}  // namespace fm::test
