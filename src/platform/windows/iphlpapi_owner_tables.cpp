/*
 * Forwards the owner-table reads to the IP Helper API and returns its error codes unchanged.
 */
#include "platform/windows/iphlpapi_owner_tables.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace fm {

// Unsorted: the order of the rows does not matter to the seeds.
uint32_t IphlpapiOwnerTables::tcpTable(uint8_t* buffer, uint32_t* size, uint32_t family,
                                       uint32_t tableClass) {
  // DWORD is a different type from uint32_t, hence the copy. It is written back on failure too,
  // since a too small buffer is answered with the size needed.
  DWORD cell = *size;
  DWORD result =
      GetExtendedTcpTable(buffer, &cell, FALSE, ULONG(family), TCP_TABLE_CLASS(tableClass), 0);
  *size = cell;
  return result;
}

uint32_t IphlpapiOwnerTables::udpTable(uint8_t* buffer, uint32_t* size, uint32_t family,
                                       uint32_t tableClass) {
  DWORD cell = *size;
  DWORD result =
      GetExtendedUdpTable(buffer, &cell, FALSE, ULONG(family), UDP_TABLE_CLASS(tableClass), 0);
  *size = cell;
  return result;
}

}  // namespace fm
