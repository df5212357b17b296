/*
 * Builds the raw bytes of TCP and UDP owner tables from rows written as text, and serves them
 * through a probe-then-read query. ownerTableBytes lays out the rows, and set stores those bytes,
 * or a ready Answer, per table. tcpTable and udpTable both end in answer, which logs the call and
 * picks the table by protocol and family. One mutex guards the stored answers and the log.
 */
#include "fakes/fake_owner_tables.h"

#include <cstring>
#include <stdexcept>

namespace fm::test {

namespace {

// Low byte first whatever the host's order: 258 becomes 02 01 00 00.
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

// High byte first, as in network order: port 443 (0x01BB) becomes 01 BB. The other two bytes are
// non-zero, so reading the whole field as a number gives a wrong port.
void putPort(std::vector<uint8_t>& out, size_t at, uint16_t port) {
  out[at] = uint8_t(port >> 8);
  out[at + 1] = uint8_t(port);
  out[at + 2] = 0xAB;  // never read
  out[at + 3] = 0xCD;
}

void putAddress(std::vector<uint8_t>& out, size_t at, const std::string& text, bool ipv6) {
  IpAddress a = IpAddress::parse(text);
  if (!a.valid()) throw std::invalid_argument("bad address in test row: " + text);
  if (!ipv6) {
    if (!a.isV4()) throw std::invalid_argument("IPv6 address in an IPv4 row: " + text);
    std::memcpy(&out[at], a.bytes(), 4);
    return;
  }
  // An IPv4 address in an IPv6 row takes the mapped form: ten zero bytes, ff ff, then its four
  // bytes.
  if (a.isV4()) {
    std::memset(&out[at], 0, 10);
    out[at + 10] = out[at + 11] = 0xff;
    std::memcpy(&out[at + 12], a.bytes(), 4);
  } else {
    std::memcpy(&out[at], a.bytes(), 16);
  }
}

}  // namespace

std::vector<uint8_t> ownerTableBytes(OwnerTable table, const std::vector<OwnerRow>& rows) {
  size_t rowSize = table == OwnerTable::Tcp4   ? 24
                   : table == OwnerTable::Udp4 ? 12
                   : table == OwnerTable::Tcp6 ? 56
                                               : 28;
  // Two Tcp4 rows take 4 + 2 * 24 = 52 bytes, the second starting at offset 28.
  std::vector<uint8_t> out(4 + rows.size() * rowSize, 0x5A);  // junk in the unread bytes
  put32(out, 0, uint32_t(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const OwnerRow& r = rows[i];
    size_t at = 4 + i * rowSize;
    switch (table) {
      case OwnerTable::Tcp4:
        putAddress(out, at + 4, r.local, false);
        putPort(out, at + 8, r.lp);
        putAddress(out, at + 12, r.remote, false);
        putPort(out, at + 16, r.rp);
        put32(out, at + 20, r.pid);
        break;
      case OwnerTable::Udp4:
        putAddress(out, at, r.local, false);
        putPort(out, at + 4, r.lp);
        put32(out, at + 8, r.pid);
        break;
      case OwnerTable::Tcp6:
        putAddress(out, at, r.local, true);
        putPort(out, at + 20, r.lp);
        putAddress(out, at + 24, r.remote, true);
        putPort(out, at + 44, r.rp);
        put32(out, at + 52, r.pid);
        break;
      case OwnerTable::Udp6:
        putAddress(out, at, r.local, true);
        putPort(out, at + 20, r.lp);
        put32(out, at + 24, r.pid);
        break;
    }
  }
  return out;
}

void FakeOwnerTables::set(OwnerTable table, Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[table] = std::move(answer);
}

void FakeOwnerTables::set(OwnerTable table, const std::vector<OwnerRow>& rows) {
  Answer a;
  // No lock is taken here: the other set locks mu_, which is not recursive.
  a.bytes = ownerTableBytes(table, rows);
  set(table, std::move(a));
}

uint32_t FakeOwnerTables::tcpTable(uint8_t* buffer, uint32_t* size, uint32_t family,
                                   uint32_t tableClass) {
  return answer(true, buffer, size, family, tableClass);
}

uint32_t FakeOwnerTables::udpTable(uint8_t* buffer, uint32_t* size, uint32_t family,
                                   uint32_t tableClass) {
  return answer(false, buffer, size, family, tableClass);
}

uint32_t FakeOwnerTables::answer(bool tcp, uint8_t* buffer, uint32_t* size, uint32_t family,
                                 uint32_t tableClass) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string call = std::string(tcp ? "tcp " : "udp ") + std::to_string(family) + " " +
                     std::to_string(tableClass);
  calls_.push_back(buffer ? call + " read " + std::to_string(*size) : call + " probe");
  // Any family other than kIPv4 selects an IPv6 table.
  OwnerTable table = family == kIPv4 ? (tcp ? OwnerTable::Tcp4 : OwnerTable::Udp4)
                                     : (tcp ? OwnerTable::Tcp6 : OwnerTable::Udp6);
  auto it = answers_.find(table);
  if (it == answers_.end()) return 50;
  const Answer& a = it->second;
  if (buffer == nullptr) {
    *size = a.probeSize.value_or(uint32_t(a.bytes.size()));
    return a.probeResult;
  }
  // A prepared read failure comes before the size check and leaves buffer and size untouched.
  if (a.readResult != 0) return a.readResult;
  // Reports the size needed so that the caller can retry. A probeSize below the real size leads
  // here: with 52 bytes stored and 28 probed, a 28-byte read fails and asks for 52.
  if (*size < a.bytes.size()) {
    *size = uint32_t(a.bytes.size());
    return kInsufficientBuffer;
  }
  std::memcpy(buffer, a.bytes.data(), a.bytes.size());
  return 0;
}

std::vector<std::string> FakeOwnerTables::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

}  // namespace fm::test
