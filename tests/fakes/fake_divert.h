// A replacement WinDivert and library loader: flow events and packets are
// fed by the test and handed out by blocking receives, as the driver would.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ip_address.h"
#include "platform/logic/live_capture.h"

namespace fm::test {

class FakeDivert final : public LibraryLoader {
 public:
  // One handle: what its receives hand out, in order.
  struct Item {
    std::array<uint8_t, divert::kAddressSize> address{};
    std::vector<uint8_t> packet;
    std::optional<uint32_t> length;  // the reported length; default packet size
    uint32_t failure = 0;            // non-zero: the receive fails with this code
  };
  class Channel {
   public:
    explicit Channel(FakeDivert& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    void push(Item item);
    // Waits until every item has been taken and the reader waits for more.
    void waitIdle();
    int32_t receive(void* packet, uint32_t packetLength, uint32_t* length, void* address);
    void close();
    bool closed();
    FakeDivert& owner() { return owner_; }
    const std::string& name() const { return name_; }

   private:
    FakeDivert& owner_;
    const std::string name_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool closed_ = false;
    bool waiting_ = false;
  };

  // Only one replacement is in use at a time: the open procedure has no
  // handle to find its replacement by.
  FakeDivert();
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
  // (nothing) or gives the text.
  std::map<std::array<uint8_t, 16>, std::optional<std::string>> formatAnswers;

  // The library's 16-byte form used here: network order, IPv4 as ::ffff:a.b.c.d.
  static std::array<uint8_t, 16> field(const IpAddress& a);
  static Item flowEvent(uint8_t event, uint32_t pid, const std::string& local, uint16_t lp,
                        const std::string& remote, uint16_t rp, uint8_t proto);
  static Item packet(std::vector<uint8_t> bytes, bool outbound);
  static Item failure(uint32_t code);

  Channel flows{*this, "flow"};
  Channel network{*this, "network"};

  // Every call of the library and the loader, in order.
  std::vector<std::string> calls();
  void log(std::string call);
  bool loaded();

  Result<std::string> executablePath() override;
  Module load(const std::string& fullPath) override;
  Procedure procedure(Module module, const char* name) override;
  Status unload(Module module) override;
  uint32_t lastError() override;
  std::string errorText(uint32_t code) override;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  bool loaded_ = false;
};

// An IPv4 packet with a TCP (6) or UDP (17) header, or of another protocol
// with an 8-byte payload; padded with zeros to totalLength when larger.
std::vector<uint8_t> ipv4Packet(const std::string& src, const std::string& dst, uint8_t proto,
                                uint16_t sport, uint16_t dport, size_t totalLength = 0);

}  // namespace fm::test
