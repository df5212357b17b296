// Counts captured frames into the Monitor, exactly as every packet reader
// does: parsePacket (or unknownPacket), then record with the whole IP
// length. With owner requests, the packets of a connection not met before
// wait (briefly) until the flow reader has looked its owner up, so that a
// connection shorter than one look at the tables is still attributed.
#pragma once

#include <chrono>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/monitor.h"
#include "platform/linux/owner_requests.h"

namespace fm {

class PacketCounter {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // A connection's owner is asked again after this long, so that a reused
  // connection key finds its new owner.
  static constexpr std::chrono::seconds kSettledFor{3};
  // Packets never wait longer than this for an answer.
  static constexpr std::chrono::milliseconds kMaxWait{1000};
  static constexpr size_t kMaxWaitingPackets = 200000;

  // requests may be null: every packet is then counted at once.
  PacketCounter(Monitor& monitor, int linkType, OwnerRequests* requests)
      : monitor_(monitor), linkType_(linkType), requests_(requests) {}

  // The time used for this batch of frames; set before each batch.
  void setNow(Time now) { now_ = now; }
  void frame(const uint8_t* data, uint32_t caplen, uint32_t wireLength);
  // Counts the packets whose owner question has been answered.
  void takeAnswers();
  // Counts packets that waited too long and forgets old answers.
  void expire();
  // Counts every waiting packet.
  void flush();

  size_t waitingPackets() const { return waitingPackets_; }
  uint64_t framesSeen() const { return frames_; }

 private:
  struct Waiting {
    uint64_t bytes;
    bool outbound;
  };
  void release(const Tuple& tuple);

  Monitor& monitor_;
  const int linkType_;
  OwnerRequests* const requests_;
  Time now_{};
  Time lastPrune_{};
  std::unordered_map<Tuple, Time, TupleHash> settled_;
  std::unordered_map<Tuple, std::vector<Waiting>, TupleHash> waiting_;
  std::deque<std::pair<Time, Tuple>> asked_;
  std::vector<Tuple> answers_;
  size_t waitingPackets_ = 0;
  uint64_t frames_ = 0;
};

}  // namespace fm
