// Prepared TCP and UDP owner tables, and the bytes of such tables.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/logic/connection_seeding.h"

namespace fm::test {

// One row as a test writes it; addresses as text. In an IPv6 table an IPv4
// address is written in the mapped form ::ffff:a.b.c.d.
struct OwnerRow {
  std::string local;
  uint16_t lp = 0;
  std::string remote;  // TCP only
  uint16_t rp = 0;     // TCP only
  uint32_t pid = 0;
};

// The table as the system lays it out: row count, then the rows. The bytes
// that are not to be read (states, scope ids, the upper half of port
// fields) hold junk.
std::vector<uint8_t> ownerTableBytes(OwnerTable table, const std::vector<OwnerRow>& rows);

class FakeOwnerTables final : public OwnerTables {
 public:
  struct Answer {
    std::vector<uint8_t> bytes;
    uint32_t probeResult = kInsufficientBuffer;
    std::optional<uint32_t> probeSize;  // the size the probe reports; default bytes.size()
    uint32_t readResult = 0;
  };
  // A table without an answer fails its probe with ERROR_NOT_SUPPORTED.
  void set(OwnerTable table, Answer answer);
  void set(OwnerTable table, const std::vector<OwnerRow>& rows);

  uint32_t tcpTable(uint8_t* buffer, uint32_t* size, uint32_t family, uint32_t tableClass) override;
  uint32_t udpTable(uint8_t* buffer, uint32_t* size, uint32_t family, uint32_t tableClass) override;

  // Every call: "tcp 2 5 probe", "tcp 2 5 read 100", ...
  std::vector<std::string> calls();

 private:
  uint32_t answer(bool tcp, uint8_t* buffer, uint32_t* size, uint32_t family, uint32_t tableClass);
  std::mutex mu_;
  std::map<OwnerTable, Answer> answers_;
  std::vector<std::string> calls_;
};

}  // namespace fm::test
