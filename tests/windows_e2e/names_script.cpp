/*
 * Builds the list of flow events and packets to play from three embedded recordings. Each
 * recording is cut into IP packets, each packet is reduced to a connection key seen from the
 * client, and the first outbound packet of a key yields a flow event. Within a recording the
 * events all precede the packets.
 */
#include "names_script.h"

#include <algorithm>
#include <string_view>

#include "core/ip_address.h"
#include "recorded_names.h"

namespace fm::e2e {

namespace {

struct Key {
  IpAddress local, remote;
  uint16_t lp = 0, rp = 0;
  uint8_t proto = 0;
  bool operator==(const Key&) const = default;
};

uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// The IP packets of a classic pcap file of Ethernet frames. Read here rather
// than by the program's parser, so that a misreading there cannot agree with
// the double.
std::vector<std::vector<uint8_t>> ipPackets(std::string_view file) {
  std::vector<std::vector<uint8_t>> out;
  // A pcap file header is 24 bytes; only the little-endian microsecond form with link type 1,
  // Ethernet, is read, and anything else gives no packets.
  if (file.size() < 24 || le32(file, 0) != 0xa1b2c3d4 || le32(file, 20) != 1) return out;
  for (size_t at = 24; at + 16 <= file.size();) {
    const size_t captured = le32(file, at + 8), frame = at + 16;
    // Moved on before the checks, so that skipping a frame that is not IP still reaches the next
    // record.
    at = frame + captured;
    if (at > file.size() || captured < 14 + 40) break;
    const uint16_t type = uint16_t(uint8_t(file[frame + 12]) << 8 | uint8_t(file[frame + 13]));
    if (type != 0x0800 && type != 0x86dd) continue;
    out.emplace_back(file.begin() + frame + 14, file.begin() + at);
  }
  return out;
}

// The recordings' client is this machine: 192.0.2.1 and 2001:db8::1. Their
// packets carry no IPv4 options and no IPv6 extension headers.
Key keyOf(const std::vector<uint8_t>& ip, bool& outbound) {
  const bool v4 = ip[0] >> 4 == 4;
  const IpAddress src = v4 ? IpAddress::v4(&ip[12]) : IpAddress::v6(&ip[8]);
  const IpAddress dst = v4 ? IpAddress::v4(&ip[16]) : IpAddress::v6(&ip[24]);
  // The low four bits count 32-bit words: 5 means the ports start at byte 20.
  const size_t ports = v4 ? size_t(ip[0] & 15) * 4 : 40;
  const uint16_t sp = uint16_t(ip[ports] << 8 | ip[ports + 1]);
  const uint16_t dp = uint16_t(ip[ports + 2] << 8 | ip[ports + 3]);
  outbound = src == IpAddress::parse("192.0.2.1") || src == IpAddress::parse("2001:db8::1");
  const uint8_t proto = v4 ? ip[9] : ip[6];
  // Both directions give the same key: a packet from client port 50000 to port 53 and its answer
  // both have lp 50000 and rp 53.
  return outbound ? Key{src, dst, sp, dp, proto} : Key{dst, src, dp, sp, proto};
}

}  // namespace

std::vector<NamesStep> namesSteps(uint32_t selfPid) {
  std::vector<NamesStep> steps;
  for (std::string_view recording :
       {namesRecordingDns(), namesRecordingTls(), namesRecordingQuic()}) {
    std::vector<NamesStep> packets;
    std::vector<Key> opened;
    for (std::vector<uint8_t>& ip : ipPackets(recording)) {
      bool outbound = false;
      const Key k = keyOf(ip, outbound);
      // Inbound packets announce nothing, and the list of opened keys starts empty for each
      // recording.
      if (outbound && std::find(opened.begin(), opened.end(), k) == opened.end()) {
        opened.push_back(k);
        steps.push_back({{}, test::flowRecord(1, selfPid, k.local, k.lp, k.remote, k.rp, k.proto)});
      }
      const bool v6 = ip[0] >> 4 == 6;
      // The bytes are moved out here, so the version has to be read before.
      packets.push_back({std::move(ip), test::packetRecord(outbound, v6)});
    }
    for (NamesStep& p : packets) steps.push_back(std::move(p));
  }
  return steps;
}

}  // namespace fm::e2e
