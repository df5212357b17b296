// Live capture through WinDivert: loading the library from the program's own
// folder, the flow and packet handles, the three capture tasks and the stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/monitor.h"
#include "core/packet_cipher.h"
#include "core/result.h"
#include "platform/logic/divert_api.h"
#include "platform/logic/done_signal.h"
#include "platform/logic/seed_builder.h"
#include "platform/platform.h"

namespace fm {

// The system services around the library: the program's own path, loading
// and unloading by full path, procedure lookup, and the thread's last error.
class LibraryLoader {
 public:
  using Module = void*;
  using Procedure = void (*)();
  virtual ~LibraryLoader() = default;
  // The full path of the running executable; on failure the system's text.
  virtual Result<std::string> executablePath() = 0;
  // nullptr on failure, the reason in lastError().
  virtual Module load(const std::string& fullPath) = 0;
  // nullptr when the library has no such procedure, the reason in lastError().
  virtual Procedure procedure(Module module, const char* name) = 0;
  virtual Status unload(Module module) = 0;
  // The calling thread's last-error code; read right after a failed call,
  // the library's own calls included.
  virtual uint32_t lastError() = 0;
  // The system's message text for an error code.
  virtual std::string errorText(uint32_t code) = 0;
};

// One started capture; written before the tasks start, only read afterwards.
struct capture {
  LibraryLoader::Module dll = nullptr;
  divert::Handle network = nullptr;
  divert::Handle flows = nullptr;
  divert::RecvFn recv = nullptr;
  divert::CloseFn close = nullptr;
  divert::FormatIPv6AddressFn format = nullptr;
  divert::SetParamFn set = nullptr;
  // Present from 2.1 on; null where the library lacks them.
  divert::ShutdownFn shutdown = nullptr;
  divert::RecvExFn recvEx = nullptr;
};

// What the capture calls besides the library. All of it must outlive the
// capture, that is, until its stop has returned.
struct CaptureServices {
  LibraryLoader& library;
  IdentifyFn identify;
  std::function<void()> seedConnections;
  std::chrono::steady_clock::duration reseedPeriod = std::chrono::seconds(2);
  // The stop gives up waiting for the library after this long: on some
  // systems a close hangs, and the final save must not wait for it.
  std::chrono::steady_clock::duration stopDeadline = std::chrono::seconds(2);
  // Decrypts QUIC Initials for their names; without one (the system could
  // not provide it) those names are not read, all others still are.
  const PacketCipher* cipher = nullptr;
};

inline constexpr const char* kDivertLibraryName = "WinDivert.dll";

// On success the Monitor is marked capturing and the stop operation returned;
// on failure nothing stays open or loaded.
Result<StopCapture> startCapture(Monitor& monitor, const CaptureServices& services);

// The error a stop returns when the library did not let go in time.
inline constexpr const char* kStopTimedOut = "采集未能按时停止";

// The reader tasks; each returns only after its receive has failed.
void readFlows(Monitor& monitor, DoneSignal& done, const capture& c, LibraryLoader& library,
               const IdentifyFn& identify);
// The packet reader also reads the names the packets carry (cipher may be null).
void readPackets(Monitor& monitor, DoneSignal& done, const capture& c, LibraryLoader& library,
                 const PacketCipher* cipher);

}  // namespace fm
