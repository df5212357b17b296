// The TCP and UDP owner tables, read through iphlpapi.
#pragma once

#include "platform/logic/connection_seeding.h"

namespace fm {

class IphlpapiOwnerTables final : public OwnerTables {
 public:
  uint32_t tcpTable(uint8_t* buffer, uint32_t* size, uint32_t family, uint32_t tableClass) override;
  uint32_t udpTable(uint8_t* buffer, uint32_t* size, uint32_t family, uint32_t tableClass) override;
};

}  // namespace fm
