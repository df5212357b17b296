// Our own declarations of the five WinDivert 2.x procedures we call and of
// the bytes of its 80-byte address record that we read. The library is
// loaded at run time; these types describe what GetProcAddress returns.
// 64-bit Windows has a single calling convention, so none is spelled out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fm::divert {

using Handle = void*;

// A failed open returns the handle with all bits set.
inline Handle invalidHandle() { return reinterpret_cast<Handle>(~uintptr_t(0)); }

using OpenFn = Handle (*)(const char* filter, int32_t layer, int16_t priority, uint64_t flags);
using RecvFn = int32_t (*)(Handle handle, void* packet, uint32_t packetLength,
                           uint32_t* receivedLength, void* address);
using SetParamFn = int32_t (*)(Handle handle, int32_t param, uint64_t value);
using FormatIPv6AddressFn = int32_t (*)(const void* address, char* text, uint32_t textLength);
using CloseFn = int32_t (*)(Handle handle);
// From 2.1 on, and so looked up but not required: wakes blocked receivers,
// which then drain the queue and fail with kErrorNoData.
using ShutdownFn = int32_t (*)(Handle handle, int32_t how);
// Up to kMaxBatch packets a call, packed without gaps into packets; the
// address records one per packet, addressesLength in bytes (in: room, out:
// count times kAddressSize). flags 0, overlapped null.
using RecvExFn = int32_t (*)(Handle handle, void* packets, uint32_t packetsLength,
                             uint32_t* receivedLength, uint64_t flags, void* addresses,
                             uint32_t* addressesLength, void* overlapped);

inline constexpr int32_t kLayerNetwork = 0;
inline constexpr int32_t kLayerFlow = 2;
inline constexpr uint64_t kFlagSniff = 1;
inline constexpr uint64_t kFlagRecvOnly = 4;
inline constexpr int32_t kParamQueueLength = 0;
inline constexpr int32_t kParamQueueTime = 1;
inline constexpr int32_t kParamQueueSize = 2;
inline constexpr int32_t kShutdownBoth = 3;
inline constexpr uint32_t kMaxBatch = 255;
// Each queue's limits, the driver's largest but for the time.
inline constexpr uint64_t kQueueLength = 16384;
inline constexpr uint64_t kQueueSize = 32u << 20;
inline constexpr uint64_t kQueueTime = 2000;
// Receive failures with a meaning of their own.
inline constexpr uint32_t kErrorInsufficientBuffer = 122;  // the packet was truncated
inline constexpr uint32_t kErrorNoData = 232;              // shut down and drained
// The largest packet the library hands over: 40 header bytes plus 65535.
inline constexpr uint32_t kMtuMax = 40 + 65535;

// The address record: 80 bytes, multi-byte fields little-endian. Only the
// bytes below are read; the flow fields hold addresses in the library's own
// 16-byte form, which only its formatting procedure interprets.
inline constexpr size_t kAddressSize = 80;
inline constexpr size_t kEventAt = 9;
inline constexpr size_t kFlagsAt = 10;
inline constexpr uint8_t kOutboundBit = 0x02;
inline constexpr size_t kProcessIdAt = 32;
inline constexpr size_t kLocalAddrAt = 36;
inline constexpr size_t kRemoteAddrAt = 52;
inline constexpr size_t kLocalPortAt = 68;
inline constexpr size_t kRemotePortAt = 70;
inline constexpr size_t kProtocolAt = 72;
inline constexpr size_t kAddressFieldSize = 16;

inline constexpr uint8_t kEventFlowEstablished = 1;
inline constexpr uint8_t kEventFlowDeleted = 2;

// Length of the text buffer handed to the formatting procedure.
inline constexpr uint32_t kAddressTextSize = 64;

}  // namespace fm::divert
