/*
 * Remembers host names by address, and for each address the names that single processes used for
 * it. Entries sit in a list from the longest unnamed to the latest named, with a map from address
 * to list position, and both must change together. Naming moves an entry to the end, and a full
 * list drops its front. The file form writes addresses in list order, so reading it back by naming
 * them again rebuilds the same order.
 */
#include "core/day_names.h"

#include <nlohmann/json.hpp>

#include "core/day_file.h"
#include "core/host_name.h"
#include "core/ip_address.h"

namespace fm {

namespace {

// The peers' own text of an address, so that names and peers meet; empty
// for text that is not an address in that form.
std::string addressText(std::string_view text) {
  IpAddress address = IpAddress::parse(text);
  if (!address.valid()) return {};
  char buf[48];
  std::string canonical(buf, address.writeText(buf));
  // Another spelling of a valid address gives empty text too, and the naming calls then ignore it.
  return canonical == text ? canonical : std::string();
}

}  // namespace

// The map holds iterators into its own list; copied ones would point into the other object, so the
// index is rebuilt over the copied entries.
DayNames& DayNames::operator=(const DayNames& other) {
  if (this == &other) return *this;
  order_ = other.order_;
  byAddress_.clear();
  byAddress_.reserve(order_.size());
  for (auto it = order_.begin(); it != order_.end(); ++it) byAddress_.emplace(it->address, it);
  return *this;
}

void DayNames::clear() {
  order_.clear();
  byAddress_.clear();
}

// Finds or creates the entry, makes it the latest and sets its name. Returns null on an empty name
// or address; otherwise the pointer holds until the entry is dropped.
DayNames::Entry* DayNames::touch(std::string_view address, std::string name) {
  if (name.empty() || address.empty()) return nullptr;
  if (auto found = byAddress_.find(address); found != byAddress_.end()) {
    // Splicing moves the node itself, so the iterator in the map stays valid.
    order_.splice(order_.end(), order_, found->second);
    found->second->name = std::move(name);
    return &*found->second;
  }
  if (order_.size() >= kMaxAddresses) {
    // The map goes first, since its key is read from the node about to be freed. The entry's
    // process pairs go with it.
    byAddress_.erase(order_.front().address);
    order_.pop_front();
  }
  order_.push_back(Entry{std::string(address), std::move(name), {}});
  byAddress_.emplace(order_.back().address, std::prev(order_.end()));
  return &order_.back();
}

void DayNames::nameAddress(std::string_view address, std::string_view name) {
  touch(address, hostName(name));
}

// An old pair of the same process is removed before the size check, so renaming in a full list
// pushes out no other process. The new pair goes last, which keeps the longest unnamed one in
// front.
void DayNames::addPair(Entry& entry, std::string_view processKey, std::string name) {
  auto& processes = entry.processes;
  for (auto it = processes.begin(); it != processes.end(); ++it) {
    if (it->first == processKey) {
      processes.erase(it);
      break;
    }
  }
  if (processes.size() >= kMaxProcessesEach) processes.erase(processes.begin());
  processes.emplace_back(std::string(processKey), std::move(name));
}

void DayNames::nameConnection(std::string_view processKey, std::string_view address,
                              std::string_view name) {
  std::string host = hostName(name);
  if (processKey.empty() || host.empty()) return;
  if (Entry* entry = touch(address, host)) addPair(*entry, processKey, std::move(host));
}

// Unlike nameConnection, this neither creates an entry nor changes its name or place; a pair whose
// address is no longer held is dropped.
void DayNames::restoreConnection(std::string_view processKey, std::string_view address,
                                 std::string_view name) {
  std::string host = hostName(name);
  auto found = byAddress_.find(address);
  if (processKey.empty() || host.empty() || found == byAddress_.end()) return;
  addPair(*found->second, processKey, std::move(host));
}

std::string encodeNames(const std::string& day, const DayNames& names) {
  std::string out = "{\"day\":";
  appendJsonString(out, day);
  out += ",\"names\":{";
  bool first = true;
  for (const DayNames::Entry& e : names.entries()) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, e.address);
    out += ':';
    appendJsonString(out, e.name);
  }
  out += "},\"connections\":{";
  // Grouped by process, in the order the processes were first met.
  std::vector<std::pair<std::string_view, std::string>> groups;
  // The views point at keys inside names, which stays unchanged during the call.
  std::unordered_map<std::string_view, size_t> groupOf;
  for (const DayNames::Entry& e : names.entries()) {
    for (const auto& [key, name] : e.processes) {
      // The stored index survives growth of groups, where a reference might not. If address A has
      // processes p and q, and B has p, the result is p with A and B, then q with A.
      auto [at, fresh] = groupOf.try_emplace(key, groups.size());
      if (fresh) groups.emplace_back(key, std::string());
      std::string& text = groups[at->second].second;
      if (!text.empty()) text += ',';
      appendJsonString(text, e.address);
      text += ':';
      appendJsonString(text, name);
    }
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i) out += ',';
    appendJsonString(out, groups[i].first);
    out += ":{" + groups[i].second + "}";
  }
  out += "}}";
  return out;
}

// Any wrongly typed value refuses the whole file, while an address in another form or an unusable
// name is only skipped. The ordered JSON type keeps the file's key order, which decides what is
// dropped first.
Result<DayNames> decodeNames(std::string_view json, std::string& day) {
  using Json = nlohmann::ordered_json;
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error{"名称文件不是有效的 JSON"};
  if (!doc.is_object()) return Error{"名称文件的内容不是对象"};
  // A file without a day leaves this empty, so the caller's comparison with its own day fails. It
  // may already be set when a later part is refused.
  day.clear();
  DayNames names;
  if (auto d = doc.find("day"); d != doc.end()) {
    if (!d->is_string()) return Error{"名称文件的 day 不是文本"};
    day = d->get<std::string>();
  }
  if (auto n = doc.find("names"); n != doc.end() && !n->is_null()) {
    if (!n->is_object()) return Error{"名称文件的 names 不是对象"};
    for (const auto& [address, name] : n->items()) {
      if (!name.is_string()) return Error{"名称文件的名称不是文本"};
      names.nameAddress(addressText(address), name.get_ref<const std::string&>());
    }
  }
  // Read after the names wherever it stands in the file, because a pair needs its address to be
  // there.
  if (auto c = doc.find("connections"); c != doc.end() && !c->is_null()) {
    if (!c->is_object()) return Error{"名称文件的 connections 不是对象"};
    for (const auto& [key, pairs] : c->items()) {
      if (!pairs.is_object()) return Error{"名称文件的 connections 不是对象"};
      for (const auto& [address, name] : pairs.items()) {
        if (!name.is_string()) return Error{"名称文件的名称不是文本"};
        // Only for an address of "names": the pairs do not change its order.
        names.restoreConnection(key, addressText(address), name.get_ref<const std::string&>());
      }
    }
  }
  return names;
}

std::string namesFileName(const std::string& day) { return day + ".names.json"; }

}  // namespace fm
