// Counts captured frames into the Monitor, exactly as every packet reader
// does: parsePacket (or unknownPacket), then record with the whole IP
// length. With owner requests, the packets of a connection not met before
// wait (briefly) until the flow reader has looked its owner up, so that a
// connection shorter than one look at the tables is still attributed.
// With the names side, each packet that can carry a name is looked into
// as well, and the names seen go to the Monitor after their batch.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/monitor.h"
#include "platform/linux/owner_requests.h"
#include "platform/logic/capture_names.h"

namespace fm {

// The hash and equality of connection keys that the counter uses, fast on
// a key the parser has just written. The parser writes a key's addresses
// four bytes (or sixteen) at a time, and the key is read back at once.
// Loads of the same four bytes take them straight from the stores still in
// flight; a wider load that spans two of them waits until both have reached
// the cache, a stall of a dozen cycles each, for every packet. So keys are
// hashed and compared in words of four bytes, combined by arithmetic (which
// the compiler does not fuse back into wide loads), field by field, never
// over the padding.
namespace key_words {

inline uint32_t word(const IpAddress& a, int i) {
  uint32_t w;
  std::memcpy(&w, a.bytes() + 4 * i, 4);
  return w;
}

inline uint64_t addressHash(const IpAddress& a) {
  return word(a, 0) + word(a, 1) * 0x9e3779b97f4a7c15ULL + word(a, 2) * 0xc2b2ae3d27d4eb4fULL +
         word(a, 3) * 0x165667b19e3779f9ULL;
}

inline bool sameAddress(const IpAddress& a, const IpAddress& b) {
  return ((word(a, 0) ^ word(b, 0)) | (word(a, 1) ^ word(b, 1)) | (word(a, 2) ^ word(b, 2)) |
          (word(a, 3) ^ word(b, 3))) == 0 &&
         a.kind() == b.kind();
}

}  // namespace key_words

inline uint64_t keyHash(const Tuple& t) {
  uint64_t h = (uint64_t(t.LP) << 40) | (uint64_t(t.RP) << 24) | (uint64_t(t.Proto) << 16) |
               (uint64_t(t.Local.kind()) << 8) | uint64_t(t.Remote.kind());
  h = IpAddress::mix(h ^ key_words::addressHash(t.Local));
  return IpAddress::mix(h ^ key_words::addressHash(t.Remote));
}

inline bool sameKey(const Tuple& a, const Tuple& b) {
  return a.LP == b.LP && a.RP == b.RP && a.Proto == b.Proto &&
         key_words::sameAddress(a.Local, b.Local) && key_words::sameAddress(a.Remote, b.Remote);
}

// Connections by the time their owner was last asked (or found), for one
// look-up per packet: open addressing over a power-of-two table, so that
// finding the slot takes a mask, not a division.
class SettledFlows {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // When the connection was settled, or null; hash is keyHash's.
  const Time* find(const Tuple& tuple, uint64_t hash) const;
  void set(const Tuple& tuple, uint64_t hash, Time when);
  // Forgets the connections settled at or before settledBy.
  void forget(Time settledBy);
  size_t size() const { return used_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    Tuple tuple;
    Time when{};
    bool used = false;
  };
  // The tuple's slot, or the free one where it would go.
  size_t indexOf(const Tuple& tuple, uint64_t hash) const;
  // Lays the entries settled after keepAfter out anew in a table of the
  // given size (a power of two, more than twice their count).
  void rebuild(size_t capacity, Time keepAfter);

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

class PacketCounter {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // A connection's owner is asked again after this long, so that a reused
  // connection key finds its new owner.
  static constexpr std::chrono::seconds kSettledFor{3};
  // Packets never wait longer than this for an answer.
  static constexpr std::chrono::milliseconds kMaxWait{1000};
  static constexpr size_t kMaxWaitingPackets = 200000;
  // Counted packets go to the Monitor in batches of at most this many
  // entries: one lock and one clock reading each, held for a short while.
  static constexpr size_t kBatchEntries = 1024;

  // requests may be null: every packet is then counted at once. names may
  // be null: no names are read. Both must outlive this.
  PacketCounter(Monitor& monitor, int linkType, OwnerRequests* requests,
                CaptureNames* names = nullptr);

  // The time used for this batch of frames; set before each batch.
  void setNow(Time now);
  // Takes one frame. What is to be counted at once goes into the batch,
  // where the packets of one connection become one entry per direction.
  void frame(const uint8_t* data, uint32_t caplen, uint32_t wireLength);
  // Takes packets of one connection and direction counted elsewhere (in
  // the kernel), with their IP bytes in all: as frames of theirs would be
  // taken, but none of them opens a connection or carries a name.
  void counted(const Tuple& tuple, uint64_t bytes, bool outbound);
  // Counts the batch, then gives the names seen to the Monitor.
  void commit();
  // Counts the packets whose owner question has been answered.
  void takeAnswers();
  // Counts packets that waited too long and forgets old answers.
  void expire();
  // Counts every waiting packet, and the batch.
  void flush();

  size_t waitingPackets() const { return waitingPackets_; }
  uint64_t framesSeen() const { return frames_; }

 private:
  struct Waiting {
    uint64_t bytes;
    bool outbound;
  };
  // Where the batch holds a connection's packets: a slot by its hash, two
  // ways a set (two busy connections of one set would otherwise push each
  // other out at every turn), that holds for one generation (a batch, and
  // a time).
  static constexpr uint32_t kNoEntry = UINT32_MAX;
  struct Recent {
    uint64_t hash = 0;
    uint64_t generation = 0;
    uint32_t entry[2] = {kNoEntry, kNoEntry};  // the batch entry per direction (outbound)
    // Counted at once after the owner look-up: so is the connection's next
    // packet, unless it opens the connection anew.
    bool settled = false;
    uint32_t epoch = 0;  // bumped whenever the slot is given to another connection
  };
  static constexpr size_t kRecentSets = 256;
  // The header of an IPv4 packet without options that is not a later
  // fragment, as far as parsePacket reads it: its key comes from these
  // bytes (and the direction) alone, so equal headers have equal keys. A
  // packet whose header was met lately is counted through the slot its key
  // got then, without a parse; the two directions of a connection have a
  // header each.
  struct PlainHeader {
    uint64_t addresses = 0;  // source and destination as they stand in the packet
    uint32_t ports = 0;
    uint8_t protocol = 0;
    bool outbound = false;
    bool operator==(const PlainHeader&) const = default;
  };
  // Which later packets of a connection the names side must still see.
  enum class NameWatch : uint8_t {
    None,        // none: a packet past its hello, or one that has none
    LongHeader,  // datagrams sent with a long header (QUIC Initials)
    Every,       // DNS, and a TCP connection opened here until its hello
  };
  struct HeaderSlot {
    PlainHeader header;
    uint64_t generation = 0;
    uint32_t recent = 0;  // the connection's slot in recent_, while its epoch holds
    uint32_t epoch = 0;
    NameWatch names = NameWatch::None;
  };
  static constexpr size_t kHeaderSlots = 2048;

  static bool plainHeader(const uint8_t* ip, size_t captured, bool outbound, PlainHeader& out);
  // Whether a packet with a plain header that was met lately goes to the
  // names side again.
  static bool namesSee(const HeaderSlot& seen, const uint8_t* ip, size_t captured);
  // Hands a parsed packet to the names side; what its connection's later
  // packets must show it.
  NameWatch lookForNames(const ParsedPacket& parsed, const uint8_t* ip, size_t captured,
                         bool outbound);
  // Counts a parsed packet (or packets) of the connection; seen and plain
  // as frame found them (seen null: none).
  void countParsed(const Tuple& t, uint64_t length, bool outbound, bool opens, HeaderSlot* seen,
                   const PlainHeader& plain, NameWatch names);
  // Counts the batch (names wait for the next commit).
  void record();
  void release(const Tuple& tuple);
  // Adds one packet to the batch: to the entry of its connection and
  // direction when the batch has one (whichever packets came between),
  // else as a new entry. Returns the connection's slot.
  Recent& add(uint64_t bytes, bool outbound, const Tuple& tuple, uint64_t hash);
  // The same, with the connection's slot (null when it holds another).
  Recent& addTo(Recent* slot, uint64_t bytes, bool outbound, const Tuple& tuple, uint64_t hash);
  // The slot of the connection, when it holds the connection now.
  Recent* recentOf(const Tuple& tuple, uint64_t hash);
  // Adds one packet of the connection whose slot this is.
  void addToKnown(Recent& slot, uint64_t bytes, bool outbound);
  // Notes that packets with this header are counted through the slot.
  void remember(HeaderSlot* seen, const PlainHeader& header, const Recent& slot, NameWatch names);

  Monitor& monitor_;
  const int linkType_;
  OwnerRequests* const requests_;
  CaptureNames* const names_;
  Time now_{};
  Time lastPrune_{};
  SettledFlows settled_;
  std::unordered_map<Tuple, std::vector<Waiting>, TupleHash> waiting_;
  std::deque<std::pair<Time, Tuple>> asked_;
  std::vector<Tuple> answers_;
  size_t waitingPackets_ = 0;
  uint64_t frames_ = 0;
  // The batch: entries in the order their connections first came in it,
  // so that it counts exactly as the packets one by one would.
  std::vector<CapturedPacket> batch_;
  std::vector<Recent> recent_ = std::vector<Recent>(2 * kRecentSets);
  // The way of each set used last.
  std::vector<uint8_t> recentWay_ = std::vector<uint8_t>(kRecentSets);
  std::vector<HeaderSlot> headers_ = std::vector<HeaderSlot>(kHeaderSlots);  // direct-mapped
  // Bumped with every batch and every change of time, when the slots no
  // longer hold.
  uint64_t generation_ = 1;
};

}  // namespace fm
