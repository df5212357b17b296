// A replacement WinDivert library and loader that behaves like the driver
// (tests/fixtures/windivert/README.md): two handles with no order between
// them, bounded queues that drop silently, blocking receives that fail with
// the driver's codes, batch receives, shutdown, and closes that can hang.
// Its records are the library's own bytes (fakes/divert_records.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ip_address.h"
#include "fakes/divert_records.h"
#include "platform/logic/live_capture.h"

namespace fm::test {

// The double's WinDivertHelperFormatIPv6Address; usable without a
// FakeDivert (then without its chosen answers).
int32_t formatDivertAddress(const void* field, char* text, uint32_t textLength);

class FakeDivert final : public LibraryLoader {
 public:
  // Every wait of the double gives up after this, so that a broken program
  // fails its test instead of hanging it.
  static constexpr std::chrono::seconds kWait{20};

  // What one receive hands out.
  struct Item {
    DivertRecord address{};
    std::vector<uint8_t> packet;
    // WinDivertRecv's reported length; default what was copied. Batch
    // receives report what they packed.
    std::optional<uint32_t> length;
    // Non-zero: the receive hands over the item's packet and address, then
    // fails with this code (122 with a cut packet is the driver's truncation).
    // Such an item comes alone, never inside a batch.
    uint32_t failure = 0;
    // Runs when a receive takes the item, before the receive returns.
    std::function<void()> taken;
  };

  enum class Closing {
    AtOnce,
    // While a receive waits on the handle, unless WinDivertShutdown came
    // first: the hang reported on some systems.
    HangsWhileReceiving,
    HangsForever,
  };

  // One handle and its queue.
  class Channel {
   public:
    // The driver's default queue until WinDivertSetParam or the test changes it.
    Channel(FakeDivert& owner, std::string name, bool flowLayer);

    // Queues as the driver does: false when dropped (queue full, or the
    // handle shut down or closed). Nobody but the test learns of a drop.
    bool push(Item item);
    // Until every item was taken and a receiver waits for more (or the
    // handle is shut down or closed); false when that did not come in time.
    bool waitIdle(std::chrono::steady_clock::duration timeout = kWait);
    bool closed();
    // While paused, receives wait even though items are queued, as when
    // the reader falls behind; shutdown and close end the pause.
    void pause();
    void resume();

    // The queue's limits; WinDivertSetParam sets them too.
    void setQueueLimits(uint64_t packets, uint64_t bytes);
    uint64_t queueLengthLimit();
    uint64_t queueSizeLimit();
    // Kept but not applied: aging packets out would make tests depend on
    // how fast the machine runs them.
    uint64_t queueTimeLimit();
    uint64_t dropped();
    // The packets handed out by each successful receive, in order.
    std::vector<size_t> batches();
    // At most this many packets per WinDivertRecvEx (the library's most is 255).
    void setBatchCap(size_t packets);
    void setClosing(Closing closing);
    // What the receive in progress fails with when the handle is closed.
    void setAbortCode(uint32_t code);

    // The library's procedures on this handle.
    int32_t receive(void* packet, uint32_t packetLength, uint32_t* length, void* address);
    int32_t receiveBatch(void* packets, uint32_t packetsLength, uint32_t* received, uint64_t flags,
                         void* addresses, uint32_t* addressesLength, void* overlapped);
    int32_t setParam(int32_t param, uint64_t value);
    int32_t shutdown(int32_t how);
    int32_t close();
    // Lets hanging closes finish; later closes return at once.
    void release();

    FakeDivert& owner() { return owner_; }
    const std::string& name() const { return name_; }

   private:
    // Waits for something to hand out and takes up to most items whose
    // packets fit in room bytes (the first always); 0, or the failure code.
    uint32_t await(std::vector<Item>& out, size_t most, uint64_t room);

    FakeDivert& owner_;
    const std::string name_;
    const bool flowLayer_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    uint64_t queuedBytes_ = 0;
    uint64_t lengthLimit_;
    uint64_t sizeLimit_;
    uint64_t timeLimit_;
    uint64_t dropped_ = 0;
    std::vector<size_t> batches_;
    size_t batchCap_;
    Closing closing_ = Closing::AtOnce;
    uint32_t abortCode_;
    int waiting_ = 0;  // receives blocked for want of an item
    bool paused_ = false;
    bool shut_ = false;
    bool closeCalled_ = false;
    bool closed_ = false;
    bool released_ = false;

  };

  // A connection played through both handles: its packets go to the packet
  // queue at once, its FLOW_ESTABLISHED to the flow queue some time later.
  struct Connection {
    uint32_t pid = 0;
    std::string local;
    uint16_t localPort = 0;
    std::string remote;
    uint16_t remotePort = 0;
    uint8_t protocol = 6;
    struct Packet {
      size_t size = 0;  // the whole IP packet; at least its headers
      bool outbound = true;
    };
    std::vector<Packet> packets;
    // How long after the first packets the event is queued; no event at all
    // when unset.
    std::optional<std::chrono::milliseconds> establishedAfter{std::chrono::milliseconds(0)};
    // The last this many packets are queued only after the connection's
    // FLOW_DELETED (queued right after its FLOW_ESTABLISHED) was taken.
    size_t afterDeleted = 0;
  };

  // Only one replacement is in use at a time: the open and format
  // procedures have no handle to find their replacement by.
  FakeDivert();
  // Lets hanging closes go and waits for the capture to let go of the library.
  ~FakeDivert() override;
  FakeDivert(const FakeDivert&) = delete;
  FakeDivert& operator=(const FakeDivert&) = delete;

  // Set up before the start.
  std::string exePath = "C:\\Program Files\\FlowMeridian\\FlowMeridian.exe";
  std::optional<std::string> exePathError;
  uint32_t loadFailure = 0;       // non-zero: loading fails with this code
  std::set<std::string> missing;  // procedures the library lacks
  uint32_t openFlowFailure = 0;   // non-zero: that open fails with this code
  uint32_t openNetworkFailure = 0;
  // Address fields (the library's 16-byte form) whose formatting fails
  // (nothing) or gives the text, written without a NUL if it fills the buffer.
  std::map<std::array<uint8_t, 16>, std::optional<std::string>> formatAnswers;

  static std::array<uint8_t, 16> field(const IpAddress& a) { return divertField(a); }
  static Item flowEvent(uint8_t event, uint32_t pid, const std::string& local, uint16_t lp,
                        const std::string& remote, uint16_t rp, uint8_t proto);
  // A packet and its record; the family from the packet's version.
  static Item packet(std::vector<uint8_t> bytes, bool outbound);
  // The packet cut to its first keep bytes, and the receive fails with 122.
  static Item truncated(std::vector<uint8_t> bytes, bool outbound, size_t keep);
  static Item failure(uint32_t code);

  Channel flows{*this, "flow", true};
  Channel network{*this, "network", false};

  void play(const Connection& connection);
  // Until every timed item was queued and both handles are idle.
  bool waitQuiet(std::chrono::steady_clock::duration timeout = kWait);

  // Lets every hanging close finish.
  void releaseCloses();
  // Until the library is unloaded and no call is inside the double.
  bool waitUnloaded(std::chrono::steady_clock::duration timeout = kWait);

  // Every call of the library and the loader, in order (not the receives).
  std::vector<std::string> calls();
  void log(std::string call);
  bool loaded();

  Result<std::string> executablePath() override;
  Module load(const std::string& fullPath) override;
  Procedure procedure(Module module, const char* name) override;
  Status unload(Module module) override;
  uint32_t lastError() override;
  std::string errorText(uint32_t code) override;

  // Counts the calls inside the double, which must end before it goes.
  class Call {
   public:
    explicit Call(FakeDivert& d);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    FakeDivert& d_;
  };

 private:
  // Runs actions at their time on a thread of its own.
  class Scheduler {
   public:
    ~Scheduler() { stop(); }
    void at(std::chrono::steady_clock::time_point when, std::function<void()> action);
    bool waitEmpty(std::chrono::steady_clock::duration timeout);
    void stop();

   private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool loaded_ = false;
  int inside_ = 0;
  Scheduler scheduler_;
};

// An IPv4 packet with a TCP (6) or UDP (17) header, or of another protocol
// with an 8-byte payload; padded with zeros to totalLength when larger.
std::vector<uint8_t> ipv4Packet(const std::string& src, const std::string& dst, uint8_t proto,
                                uint16_t sport, uint16_t dport, size_t totalLength = 0);
// The same over IPv6 (a 40-byte header).
std::vector<uint8_t> ipv6Packet(const std::string& src, const std::string& dst, uint8_t proto,
                                uint16_t sport, uint16_t dport, size_t totalLength = 0);

}  // namespace fm::test
