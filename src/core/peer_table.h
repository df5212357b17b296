// A process's table of remote peers: text key to byte counters. At most a
// hundred-odd entries, copied whole by every snapshot, so entries sit in one
// vector (copies are cheap) with a small open-addressing index beside it.
// Entries are never removed one by one, so an entry's position is stable.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fm {

struct Bytes;

template <class V>
class TextTable {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  TextTable() = default;
  TextTable(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) try_emplace(e.first, e.second);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    slots_.clear();
  }

  iterator find(std::string_view key) {
    size_t i = indexOf(key);
    return i == npos ? entries_.end() : entries_.begin() + ptrdiff_t(i);
  }
  const_iterator find(std::string_view key) const {
    size_t i = indexOf(key);
    return i == npos ? entries_.end() : entries_.begin() + ptrdiff_t(i);
  }
  size_t count(std::string_view key) const { return indexOf(key) == npos ? 0 : 1; }
  V& at(std::string_view key) {
    size_t i = indexOf(key);
    if (i == npos) throw std::out_of_range("no such peer");
    return entries_[i].second;
  }
  const V& at(std::string_view key) const { return const_cast<TextTable*>(this)->at(key); }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    if (size_t i = indexOf(key); i != npos) return {entries_.begin() + ptrdiff_t(i), false};
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    place(entries_.size() - 1);
    return {entries_.end() - 1, true};
  }
  V& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Position of the entry for key, or npos; positions stay put.
  static constexpr size_t npos = size_t(-1);
  size_t indexOf(std::string_view key) const {
    if (slots_.empty()) return npos;
    size_t mask = slots_.size() - 1;
    for (size_t s = std::hash<std::string_view>{}(key) & mask;; s = (s + 1) & mask) {
      uint32_t slot = slots_[s];
      if (slot == 0) return npos;
      if (entries_[slot - 1].first == key) return slot - 1;
    }
  }
  V& atIndex(size_t i) { return entries_[i].second; }

 private:
  void grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, 0);
    for (size_t i = 0; i < entries_.size(); ++i) place(i);
  }
  void place(size_t i) {
    size_t mask = slots_.size() - 1;
    size_t s = std::hash<std::string_view>{}(entries_[i].first) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = uint32_t(i + 1);
  }

  std::vector<value_type> entries_;
  std::vector<uint32_t> slots_;  // 0 empty, else entry position + 1
};

}  // namespace fm
