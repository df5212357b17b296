// A test-only WinDivert.dll: answers the five procedures the program calls
// from the script in divert_script.h. Built in the test tree only; never
// part of the release.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "divert_script.h"

namespace {

using fm::e2e::kFlows;
using fm::e2e::kPackets;

// One handle: closing it wakes and fails its receive.
struct Channel {
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  size_t next = 0;
};

Channel flowChannel, packetChannel;
// Set once the flow reader came back after the last event, so every flow is
// stored before the first packet is handed over.
HANDLE flowsTaken = CreateEventW(nullptr, TRUE, FALSE, nullptr);

// The 16-byte form of an address in this library: network order, IPv4 in
// the mapped form.
void putAddress(uint8_t* out, const char* text) {
  in_addr v4;
  std::memset(out, 0, 16);
  if (inet_pton(AF_INET, text, &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
  } else {
    inet_pton(AF_INET6, text, out);
  }
}

void putLittle16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void putBig16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void fillFlow(const fm::e2e::ScriptedFlow& f, uint8_t* address) {
  std::memset(address, 0, 80);
  address[9] = f.event;
  uint32_t pid = f.pid == fm::e2e::kSelf ? GetCurrentProcessId() : f.pid;
  std::memcpy(address + 32, &pid, 4);
  putAddress(address + 36, f.local);
  putAddress(address + 52, f.remote);
  putLittle16(address + 68, f.lp);
  putLittle16(address + 70, f.rp);
  address[72] = f.proto;
}

// Writes the IP packet of p into out (at least p.length bytes, zeroed).
void fillPacket(const fm::e2e::ScriptedPacket& p, uint8_t* out) {
  in_addr s4, d4;
  size_t transport;
  if (inet_pton(AF_INET, p.src, &s4) == 1 && inet_pton(AF_INET, p.dst, &d4) == 1) {
    out[0] = 0x45;
    putBig16(out + 2, uint16_t(p.length));
    out[8] = 64;
    out[9] = p.proto;
    std::memcpy(out + 12, &s4, 4);
    std::memcpy(out + 16, &d4, 4);
    transport = 20;
  } else {
    out[0] = 0x60;
    putBig16(out + 4, uint16_t(p.length - 40));
    out[6] = p.proto;
    out[7] = 64;
    inet_pton(AF_INET6, p.src, out + 8);
    inet_pton(AF_INET6, p.dst, out + 24);
    transport = 40;
  }
  putBig16(out + transport, p.sport);
  putBig16(out + transport + 2, p.dport);
}

BOOL failClosed() {
  SetLastError(ERROR_OPERATION_ABORTED);
  return FALSE;
}

}  // namespace

extern "C" {

__declspec(dllexport) HANDLE
    WinDivertOpen(const char* filter, int32_t layer, int16_t priority, uint64_t flags) {
  // The address helpers below need Winsock; this is the first call, and
  // not in DllMain, where starting it is not allowed.
  static bool winsock = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)winsock;
  // Only the two handles the program is meant to open: sniffing, receive-only.
  if (priority == 0 && flags == 5) {
    if (layer == 2 && std::strcmp(filter, "true") == 0) return &flowChannel;
    if (layer == 0 && std::strcmp(filter, "!loopback") == 0) return &packetChannel;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return INVALID_HANDLE_VALUE;
}

__declspec(dllexport) BOOL
    WinDivertRecv(HANDLE handle, void* packet, UINT packetLength, UINT* received, void* address) {
  uint8_t* addr = static_cast<uint8_t*>(address);
  if (handle == &flowChannel) {
    if (flowChannel.next < std::size(kFlows)) {
      fillFlow(kFlows[flowChannel.next++], addr);
      *received = 0;
      return TRUE;
    }
    SetEvent(flowsTaken);
    WaitForSingleObject(flowChannel.closed, INFINITE);
    return failClosed();
  }
  if (handle != &packetChannel || packet == nullptr || packetLength != 65575) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE ready[] = {packetChannel.closed, flowsTaken};
  if (WaitForMultipleObjects(2, ready, FALSE, INFINITE) == WAIT_OBJECT_0) return failClosed();
  if (packetChannel.next < std::size(kPackets)) {
    const fm::e2e::ScriptedPacket& p = kPackets[packetChannel.next++];
    std::memset(packet, 0, p.length);
    fillPacket(p, static_cast<uint8_t*>(packet));
    std::memset(addr, 0, 80);
    addr[10] = p.outbound ? 0x02 : 0x00;
    *received = p.reportedEmpty ? 0 : p.length;
    return TRUE;
  }
  WaitForSingleObject(packetChannel.closed, INFINITE);
  return failClosed();
}

__declspec(dllexport) BOOL WinDivertSetParam(HANDLE, int32_t, uint64_t) { return TRUE; }

__declspec(dllexport) BOOL
    WinDivertHelperFormatIPv6Address(const UINT* address, char* text, UINT textLength) {
  return inet_ntop(AF_INET6, address, text, textLength) != nullptr;
}

__declspec(dllexport) BOOL WinDivertClose(HANDLE handle) {
  if (handle != &flowChannel && handle != &packetChannel) return FALSE;
  SetEvent(static_cast<Channel*>(handle)->closed);
  return TRUE;
}

}  // extern "C"
