// The names seen for remote addresses during one day, read from the traffic
// itself: the latest name of each address (DNS answers, and the hellos of
// connections to it), and the TLS or QUIC name of each (process, remote
// address) pair. Kept beside the day file in "<day>.names.json".
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records.h"
#include "result.h"

namespace fm {

class DayNames {
 public:
  // Past this many addresses, the least recently named go first.
  static constexpr size_t kMaxAddresses = 20000;
  // Processes named for one address; past that, the least recent goes.
  static constexpr size_t kMaxProcessesEach = 32;

  // Each takes the name as it came; one that is not a host name is dropped
  // (see hostName). address is a remote address text as the peers have it.
  void nameAddress(std::string_view address, std::string_view name);
  void nameConnection(std::string_view processKey, std::string_view address, std::string_view name);

  // For reading the file back: the pair's name for an address already
  // named, leaving the order of the addresses as it is; nothing otherwise.
  void restoreConnection(std::string_view processKey, std::string_view address, std::string_view name);

  bool empty() const { return order_.empty(); }
  size_t size() const { return order_.size(); }
  void clear();

  // One address, least recently named first in the order below.
  struct Entry {
    std::string address;
    std::string name;
    std::vector<std::pair<std::string, std::string>> processes;  // key, name; oldest first
  };
  const std::list<Entry>& entries() const { return order_; }

  DayNames() = default;
  DayNames(const DayNames& other) { *this = other; }
  DayNames& operator=(const DayNames& other);
  DayNames(DayNames&&) = default;
  DayNames& operator=(DayNames&&) = default;

 private:
  Entry* touch(std::string_view address, std::string name);
  static void addPair(Entry& entry, std::string_view processKey, std::string name);

  std::list<Entry> order_;  // least recent first
  std::unordered_map<std::string, std::list<Entry>::iterator, TextHash, std::equal_to<>> byAddress_;
};

// The names file of a day: {"day":D,"names":{address:name,...},
// "connections":{processKey:{address:name,...},...}}, addresses least
// recently named first. Also the "api/names" answer.
std::string encodeNames(const std::string& day, const DayNames& names);
// Fails on malformed JSON or a value of the wrong kind; entries whose address
// or name is not one drop out. day receives the file's "day".
Result<DayNames> decodeNames(std::string_view json, std::string& day);
std::string namesFileName(const std::string& day);  // day + ".names.json"

}  // namespace fm
