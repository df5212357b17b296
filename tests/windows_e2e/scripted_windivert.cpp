// A test-only WinDivert.dll that plays the script of divert_script.h in real
// time, behaving as the driver does: two handles with a queue each and no
// order between them, silent drops when a queue is full, blocking receives,
// and the close that hangs while a receive is in progress. Built in the test
// tree only; never part of the release.
//
// FM_SCRIPTED_DIVERT_2_2 builds the library as of 2.2 (with WinDivertShutdown
// and WinDivertRecvEx; its close hangs unless the handle was shut down
// first); without it, as of 2.0 (neither; its close never returns while a
// receive is in progress). FM_SCRIPTED_DIVERT_NAMES builds a 2.2 that plays
// recorded DNS, TLS and QUIC traffic instead (names_script.h).
//
// When FM_SCRIPTED_DIVERT_LOG names a file, what the program asked of the
// library is appended to it, one line per call of interest.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "divert_script.h"
#include "fakes/divert_records.h"
#include "names_script.h"
#include "scripted_records.h"

namespace {

using namespace fm::e2e;
using fm::test::DivertRecord;

#ifdef FM_SCRIPTED_DIVERT_2_2
constexpr bool kHasShutdown = true;
#else
constexpr bool kHasShutdown = false;
#endif

constexpr int32_t kLayerNetwork = 0, kLayerFlow = 2;
constexpr size_t kRecordSize = sizeof(DivertRecord);
// The driver's defaults until the program sets its own, and its maxima.
constexpr uint64_t kDefaultLength = 4096, kDefaultBytes = 4u << 20, kDefaultTimeMs = 2000;
constexpr uint64_t kMaxLength = 16384, kMaxBytes = 32u << 20, kMaxTimeMs = 16000;

class Lock {
 public:
  explicit Lock(SRWLOCK& l) : l_(l) { AcquireSRWLockExclusive(&l_); }
  ~Lock() { ReleaseSRWLockExclusive(&l_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  SRWLOCK& l_;
};

SRWLOCK logLock = SRWLOCK_INIT;

void logCall(const std::string& line) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"FM_SCRIPTED_DIVERT_LOG", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  Lock lock(logLock);
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(f, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(f);
}

std::string number(uint64_t v) { return std::to_string(v); }
const char* yesNo(bool b) { return b ? "yes" : "no"; }

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

struct Item {
  std::vector<uint8_t> packet;  // empty for a flow event
  DivertRecord address;
  ULONGLONG queuedAt;
};

// One open handle. Its queue is bounded like the driver's: past the length,
// the bytes or the age limit, packets are dropped without notice.
struct Channel {
  explicit Channel(const char* n) : name(n) {}
  const char* name;
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  std::deque<Item> queue;
  uint64_t queuedBytes = 0;
  uint64_t maxLength = kDefaultLength, maxBytes = kDefaultBytes, maxTimeMs = kDefaultTimeMs;
  bool shutDown = false;  // receives drain the queue, then fail
  bool closing = false;   // new receives fail; the close may wait for those inside
  bool closed = false;
  int receiving = 0;  // threads inside a receive
  uint64_t dropped = 0, recvCalls = 0, recvExCalls = 0, handed = 0, noData = 0;

  void dropExpired(ULONGLONG now) {
    while (!queue.empty() && now - queue.front().queuedAt > maxTimeMs) {
      queuedBytes -= queue.front().packet.size();
      queue.pop_front();
      ++dropped;
    }
  }
};

// The handles ever opened. They are never freed: a thread may still be
// inside a receive on one when the program ends.
SRWLOCK handlesLock = SRWLOCK_INIT;
std::vector<Channel*>* handles = new std::vector<Channel*>();
Channel* currentFlows = nullptr;
Channel* currentPackets = nullptr;
bool playing = false;

Channel* channelOf(HANDLE h) {
  Lock lock(handlesLock);
  for (Channel* c : *handles)
    if (c == h) return c;
  return nullptr;
}

void put(Channel* c, Item item) {
  if (c == nullptr) return;
  Lock lock(c->lock);
  // A shut down or closing handle takes nothing new.
  if (c->shutDown || c->closing || c->closed) return;
  item.queuedAt = GetTickCount64();
  c->dropExpired(item.queuedAt);
  if (c->queue.size() >= c->maxLength || c->queuedBytes + item.packet.size() > c->maxBytes) {
    ++c->dropped;
    return;
  }
  c->queuedBytes += item.packet.size();
  c->queue.push_back(std::move(item));
  WakeAllConditionVariable(&c->changed);
}

Item flowItem(const ScriptStep& s) {
  const ScriptedConnection& c = kConnections[s.connection];
  uint32_t pid = c.pid == kSelf ? GetCurrentProcessId() : c.pid;
  uint8_t event = s.kind == ScriptStep::kEstablished ? 1 : 2;
  return Item{{}, connectionFlowRecord(c, event, pid), 0};
}

Item packetItem(const ScriptStep& s) {
  return Item{ipPacket(s.packet),
              fm::test::packetRecord(s.packet.outbound, isIpv6Text(s.packet.src)), 0};
}

#ifdef FM_SCRIPTED_DIVERT_NAMES
// The names version plays the recorded traffic of names_script.h in place of
// the script, a step every 2 ms.
void playNames() {
  size_t packets = 0, events = 0;
  for (NamesStep& s : namesSteps(GetCurrentProcessId())) {
    Sleep(2);
    const bool packet = !s.packet.empty();
    Channel* target;
    {
      Lock lock(handlesLock);
      target = packet ? currentPackets : currentFlows;
    }
    put(target, Item{std::move(s.packet), s.address, 0});
    ++(packet ? packets : events);
  }
  logCall("played packets=" + number(packets) + " events=" + number(events));
}
#endif

// Plays the script from the moment the packet handle opens, each step into
// the queue of the handle open for its layer at that moment.
void playScript() {
#ifdef FM_SCRIPTED_DIVERT_NAMES
  return playNames();
#endif
  std::vector<ScriptStep> steps = scriptSteps();
  const ULONGLONG start = GetTickCount64();
  size_t packets = 0, events = 0;
  for (const ScriptStep& s : steps) {
    for (ULONGLONG now = GetTickCount64(); now < start + s.atMs; now = GetTickCount64())
      Sleep(DWORD(start + s.atMs - now));
    Channel* target;
    {
      Lock lock(handlesLock);
      target = s.kind == ScriptStep::kPacket ? currentPackets : currentFlows;
    }
    if (s.kind == ScriptStep::kPacket) {
      put(target, packetItem(s));
      ++packets;
    } else {
      put(target, flowItem(s));
      ++events;
    }
  }
  logCall("played packets=" + number(packets) + " events=" + number(events));
}

DWORD WINAPI play(void* module) {
  playScript();
  // Lets go of the reference taken for this thread: the program may unload
  // the library while the script still plays.
  FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

// The receive of both procedures: blocks until an item is queued, then hands
// over as many as the room allows, at least one.
BOOL receive(HANDLE h, uint8_t* packets, UINT packetsLength, UINT* received, uint8_t* addresses,
             UINT addressRoom, UINT* addressesLength, bool batch) {
  Channel* c = channelOf(h);
  if (c == nullptr) return fail(ERROR_INVALID_HANDLE);
  if ((packets == nullptr && packetsLength > 0) || addressRoom == 0)
    return fail(ERROR_INVALID_PARAMETER);
  Lock lock(c->lock);
  if (c->closing || c->closed) return fail(ERROR_INVALID_HANDLE);
  ++(batch ? c->recvExCalls : c->recvCalls);
  ++c->receiving;
  auto leave = [c](DWORD code) {
    --c->receiving;
    WakeAllConditionVariable(&c->changed);  // a close may wait for this
    if (code == ERROR_NO_DATA) ++c->noData;
    return code;
  };
  while (true) {
    c->dropExpired(GetTickCount64());
    if (!c->queue.empty()) break;
    if (c->closed) return fail(leave(ERROR_OPERATION_ABORTED));
    if (c->shutDown) return fail(leave(ERROR_NO_DATA));
    SleepConditionVariableSRW(&c->changed, &c->lock, INFINITE, 0);
  }
  UINT used = 0, count = 0;
  bool truncated = false;
  while (count < addressRoom && !c->queue.empty()) {
    const Item& item = c->queue.front();
    size_t n = item.packet.size();
    if (used + n > packetsLength) {
      if (count > 0) break;  // the next call takes it
      n = packetsLength;
      truncated = true;
    }
    if (n > 0) std::memcpy(packets + used, item.packet.data(), n);
    if (addresses) std::memcpy(addresses + count * kRecordSize, item.address.data(), kRecordSize);
    used += UINT(n);
    ++count;
    c->queuedBytes -= item.packet.size();
    c->queue.pop_front();
    if (truncated) break;
  }
  c->handed += count;
  if (received) *received = used;
  if (addressesLength) *addressesLength = UINT(count * kRecordSize);
  DWORD code = leave(truncated ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
  return code == ERROR_SUCCESS ? TRUE : fail(code);
}

}  // namespace

extern "C" {

__declspec(dllexport) HANDLE
    WinDivertOpen(const char* filter, int32_t layer, int16_t priority, uint64_t flags) {
  // Only the two handles the program is meant to open: sniffing, receive-only.
  const char* name = nullptr;
  if (filter && priority == 0 && flags == 5) {
    if (layer == kLayerFlow && std::strcmp(filter, "true") == 0) name = "flow";
    if (layer == kLayerNetwork && std::strcmp(filter, "!loopback") == 0) name = "network";
  }
  if (name == nullptr) {
    logCall("refused layer=" + number(uint32_t(layer)) + " priority=" + number(uint16_t(priority)) +
            " flags=" + number(flags));
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* c = new Channel(name);
  bool startPlay = false;
  {
    Lock lock(handlesLock);
    handles->push_back(c);
    if (layer == kLayerFlow) {
      currentFlows = c;
    } else {
      startPlay = !playing;
      playing = true;
      currentPackets = c;
    }
  }
  logCall(std::string("open handle=") + name);
  HMODULE self = nullptr;
  if (startPlay && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                      reinterpret_cast<LPCWSTR>(&play), &self)) {
    HANDLE player = CreateThread(nullptr, 0, play, self, 0, nullptr);
    if (player) {
      CloseHandle(player);
    } else {
      FreeLibrary(self);
    }
  }
  return c;
}

__declspec(dllexport) BOOL
    WinDivertRecv(HANDLE handle, void* packet, UINT packetLength, UINT* received, void* address) {
  return receive(handle, static_cast<uint8_t*>(packet), packetLength, received,
                 static_cast<uint8_t*>(address), 1, nullptr, false);
}

#ifdef FM_SCRIPTED_DIVERT_2_2
__declspec(dllexport) BOOL WinDivertRecvEx(HANDLE handle, void* packets, UINT packetsLength,
                                           UINT* received, uint64_t flags, void* addresses,
                                           UINT* addressesLength, OVERLAPPED* overlapped) {
  // Overlapped receives are the driver's too, but not what the program is
  // meant to use.
  if (flags != 0 || overlapped != nullptr) return fail(ERROR_INVALID_PARAMETER);
  constexpr UINT kBatchMax = 255;
  UINT room = addressesLength ? *addressesLength / UINT(kRecordSize) : 1;
  if (room > kBatchMax) room = kBatchMax;
  return receive(handle, static_cast<uint8_t*>(packets), packetsLength, received,
                 static_cast<uint8_t*>(addresses), room, addressesLength, true);
}

__declspec(dllexport) BOOL WinDivertShutdown(HANDLE handle, int32_t how) {
  Channel* c = channelOf(handle);
  if (c == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (how < 1 || how > 3) return fail(ERROR_INVALID_PARAMETER);
  Lock lock(c->lock);
  if (c->closing || c->closed) return fail(ERROR_INVALID_HANDLE);
  logCall(std::string("shutdown handle=") + c->name + " how=" + number(uint32_t(how)) +
          " queued=" + number(c->queue.size()));
  if (how & 1) {  // receiving; sending is not ours to stop
    c->shutDown = true;
    WakeAllConditionVariable(&c->changed);
  }
  return TRUE;
}
#endif

__declspec(dllexport) BOOL WinDivertSetParam(HANDLE handle, int32_t param, uint64_t value) {
  Channel* c = channelOf(handle);
  if (c == nullptr) return fail(ERROR_INVALID_HANDLE);
  const uint64_t maxima[] = {kMaxLength, kMaxTimeMs, kMaxBytes};
  if (param < 0 || param > 2 || value == 0 || value > maxima[param])
    return fail(ERROR_INVALID_PARAMETER);
  Lock lock(c->lock);
  (param == 0 ? c->maxLength : param == 1 ? c->maxTimeMs : c->maxBytes) = value;
  logCall(std::string("param handle=") + c->name + " param=" + number(uint32_t(param)) +
          " value=" + number(value));
  return TRUE;
}

__declspec(dllexport) BOOL
    WinDivertHelperFormatIPv6Address(const UINT* address, char* text, UINT textLength) {
  if (address == nullptr || text == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // The text with its NUL, or nothing written when they do not fit.
  std::string out = fm::test::divertFieldText(reinterpret_cast<const uint8_t*>(address));
  if (out.size() >= textLength) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(text, out.c_str(), out.size() + 1);
  return TRUE;
}

__declspec(dllexport) BOOL WinDivertClose(HANDLE handle) {
  Channel* c = channelOf(handle);
  if (c == nullptr) return fail(ERROR_INVALID_HANDLE);
  Lock lock(c->lock);
  if (c->closing || c->closed) return fail(ERROR_INVALID_HANDLE);
  c->closing = true;
  const bool shutFirst = c->shutDown;
  logCall(std::string("close handle=") + c->name + " shutdown-first=" + yesNo(shutFirst) +
          " receiving=" + yesNo(c->receiving > 0) + " recv=" + number(c->recvCalls) + " recvex=" +
          number(c->recvExCalls) + " handed=" + number(c->handed) + " nodata=" + number(c->noData) +
          " dropped=" + number(c->dropped) + " queued=" + number(c->queue.size()));
  if (!kHasShutdown && c->receiving > 0) {
    // Never returns, as reported of this version.
    while (true) SleepConditionVariableSRW(&c->changed, &c->lock, INFINITE, 0);
  }
  if (!shutFirst) {
    // Waits for the receivers to leave, which nothing here makes them do.
    while (c->receiving > 0) SleepConditionVariableSRW(&c->changed, &c->lock, INFINITE, 0);
  }
  c->closed = true;
  c->queue.clear();
  c->queuedBytes = 0;
  WakeAllConditionVariable(&c->changed);  // a receive still inside fails: aborted
  {
    Lock handlesLocked(handlesLock);
    if (currentFlows == c) currentFlows = nullptr;
    if (currentPackets == c) currentPackets = nullptr;
  }
  return TRUE;
}

}  // extern "C"
