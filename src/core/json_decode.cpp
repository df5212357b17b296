// Reading a day file (or any JSON of the same form) into a fresh State.
//
// The text goes through nlohmann's event parser straight into the State, so no
// document tree is built, the nesting depth of skipped values costs nothing
// but a counter, and every value is checked against the kind of its field.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "day_file.h"

namespace fm {

namespace {

using json = nlohmann::json;

// Where the next value goes: a field, the next entry of a list or of the
// peers, or nowhere (SkipValue: a key that names no field, whose value may
// have any shape). A null pointer means the value is checked but dropped: its
// key matched a field only without regard to case, and that field already
// came with an exact key.
struct SkipValue {};
struct ProcessEntry {
  std::vector<Process>* list;
};
struct PointEntry {
  std::vector<Point>* list;
};
struct TextEntry {
  std::vector<std::string>* list;
};
struct PeerEntry {
  PeerTable* table;
  std::string key;
};
using Target = std::variant<SkipValue, bool*, std::string*, uint64_t*, uint32_t*, double*, State*,
                            Bytes*, Process*, Point*, PeerTable*, std::vector<Process>*,
                            std::vector<Point>*, std::vector<std::string>*, ProcessEntry,
                            PointEntry, TextEntry, PeerEntry>;

template <class Record, class Member>
Member* member(Record* record, Member Record::*field) {
  return record ? &(record->*field) : nullptr;
}

// Field names in the order of the *Field functions below.
constexpr std::string_view kStateKeys[] = {"active",  "day",    "seconds", "total",  "processes",
                                           "history", "status", "errors",  "started"};
constexpr std::string_view kProcessKeys[] = {"Key",  "PID",    "Name",     "Path",  "up",
                                             "down", "upRate", "downRate", "peers", "last"};
constexpr std::string_view kBytesKeys[] = {"up", "down"};
constexpr std::string_view kPointKeys[] = {"time", "Up", "Down"};

Target stateField(State* s, size_t i) {
  switch (i) {
    case 0: return member(s, &State::Active);
    case 1: return member(s, &State::Day);
    case 2: return member(s, &State::Seconds);
    case 3: return member(s, &State::Total);
    case 4: return member(s, &State::Processes);
    case 5: return member(s, &State::History);
    case 6: return member(s, &State::Status);
    case 7: return member(s, &State::Errors);
    default: return member(s, &State::Started);
  }
}

Target processField(Process* p, size_t i) {
  switch (i) {
    case 0: return member(p, &Process::Key);
    case 1: return member(p, &Process::PID);
    case 2: return member(p, &Process::Name);
    case 3: return member(p, &Process::Path);
    case 4: return member(p, &Process::Up);
    case 5: return member(p, &Process::Down);
    case 6: return member(p, &Process::UpRate);
    case 7: return member(p, &Process::DownRate);
    case 8: return member(p, &Process::Peers);
    default: return member(p, &Process::Last);
  }
}

Target bytesField(Bytes* b, size_t i) {
  return i == 0 ? member(b, &Bytes::Up) : member(b, &Bytes::Down);
}

Target pointField(Point* p, size_t i) {
  switch (i) {
    case 0: return member(p, &Point::Time);
    case 1: return member(p, &Point::Up);
    default: return member(p, &Point::Down);
  }
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field a key names: an exact match first, else one ignoring ASCII case.
int matchField(std::span<const std::string_view> names, std::string_view key, bool& exact) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) {
      exact = true;
      return int(i);
    }
  }
  exact = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (equalsIgnoringAsciiCase(names[i], key)) return int(i);
  }
  return -1;
}

const char* expectedKind(const Target& t) {
  if (std::holds_alternative<bool*>(t)) return "true or false";
  if (std::holds_alternative<std::string*>(t) || std::holds_alternative<TextEntry>(t)) {
    return "a text";
  }
  if (std::holds_alternative<uint64_t*>(t)) return "an unsigned 64-bit integer";
  if (std::holds_alternative<uint32_t*>(t)) return "an unsigned 32-bit integer";
  if (std::holds_alternative<double*>(t)) return "a number";
  if (std::holds_alternative<std::vector<Process>*>(t) ||
      std::holds_alternative<std::vector<Point>*>(t) ||
      std::holds_alternative<std::vector<std::string>*>(t)) {
    return "a list";
  }
  return "an object";
}

// An object or list being filled.
struct Frame {
  Target container;
  bool list = false;
  uint32_t exactKeys = 0;  // fields already set through an exact key
  std::string key;         // the latest key of an object
  size_t count = 0;        // values begun so far in a list
  Target next;             // the target of the value after `key`
};

class StateReader final : public nlohmann::json_sax<json> {
 public:
  // The file's top-level value fills the given State; without keepPeers
  // every process's peers are checked as usual but not kept.
  StateReader(State* state, bool keepPeers) : top_(state), keepPeers_(keepPeers) {}

  const std::string& error() const { return error_; }

  bool null() override {
    if (skipping()) return true;
    Target t = take();
    // The file itself must be an object; elsewhere null leaves a field empty
    // and adds nothing to a list or to the peers.
    if (std::holds_alternative<State*>(t)) return wrongKind(t, "null");
    return true;
  }

  bool boolean(bool value) override {
    if (skipping()) return true;
    Target t = take();
    if (auto* p = std::get_if<bool*>(&t)) return store(*p, value);
    return acceptOrRefuse(t, value ? "true" : "false");
  }

  bool number_unsigned(number_unsigned_t value) override {
    if (skipping()) return true;
    Target t = take();
    if (auto* p = std::get_if<uint64_t*>(&t)) return store(*p, uint64_t(value));
    if (auto* p = std::get_if<uint32_t*>(&t)) {
      if (value > std::numeric_limits<uint32_t>::max()) return wrongKind(t, std::to_string(value));
      return store(*p, uint32_t(value));
    }
    if (auto* p = std::get_if<double*>(&t)) return store(*p, double(value));
    return acceptOrRefuse(t, std::to_string(value));
  }

  // Only numbers written with a minus sign arrive here, "-0" included.
  bool number_integer(number_integer_t value) override {
    if (skipping()) return true;
    Target t = take();
    if (auto* p = std::get_if<double*>(&t)) return store(*p, double(value));
    return acceptOrRefuse(t, value == 0 ? std::string("-0") : std::to_string(value));
  }

  // A fraction, an exponent, or an integer too large for 64 bits; the parser
  // itself refuses one that overflows a double.
  bool number_float(number_float_t value, const string_t& text) override {
    if (skipping()) return true;
    Target t = take();
    if (auto* p = std::get_if<double*>(&t)) return store(*p, double(value));
    return acceptOrRefuse(t, text);
  }

  bool string(string_t& value) override {
    if (skipping()) return true;
    Target t = take();
    if (auto* p = std::get_if<std::string*>(&t)) return store(*p, std::move(value));
    if (auto* e = std::get_if<TextEntry>(&t)) {
      if (e->list) e->list->push_back(std::move(value));
      return true;
    }
    return acceptOrRefuse(t, "a text");
  }

  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (skipping()) return ++skipDepth_, true;
    Target t = take();
    if (std::holds_alternative<SkipValue>(t)) return skipDepth_ = 1, true;
    if (auto* p = std::get_if<State*>(&t)) return open(*p);
    if (auto* p = std::get_if<Bytes*>(&t)) {
      if (*p) **p = Bytes{};
      return open(*p);
    }
    if (auto* p = std::get_if<PeerTable*>(&t)) {
      if (*p) (*p)->clear();
      return open(*p);
    }
    if (auto* e = std::get_if<ProcessEntry>(&t)) {
      return open(e->list ? &e->list->emplace_back() : static_cast<Process*>(nullptr));
    }
    if (auto* e = std::get_if<PointEntry>(&t)) {
      return open(e->list ? &e->list->emplace_back() : static_cast<Point*>(nullptr));
    }
    if (auto* e = std::get_if<PeerEntry>(&t)) {
      // A repeated peer key replaces the earlier entry.
      Bytes* b = e->table ? &((*e->table)[e->key] = Bytes{}) : nullptr;
      return open(b);
    }
    return wrongKind(t, "an object");
  }

  bool key(string_t& name) override {
    if (skipping()) return true;
    Frame& f = frames_.back();
    f.key = name;
    if (auto* peers = std::get_if<PeerTable*>(&f.container)) {
      f.next = PeerEntry{*peers, name};
      return true;
    }
    bool exact = false;
    int i = -1;
    if (std::holds_alternative<State*>(f.container)) {
      i = matchField(kStateKeys, name, exact);
    } else if (std::holds_alternative<Process*>(f.container)) {
      i = matchField(kProcessKeys, name, exact);
    } else if (std::holds_alternative<Bytes*>(f.container)) {
      i = matchField(kBytesKeys, name, exact);
    } else if (std::holds_alternative<Point*>(f.container)) {
      i = matchField(kPointKeys, name, exact);
    }
    if (i < 0) {
      f.next = SkipValue{};
      return true;
    }
    const uint32_t bit = 1u << i;
    const bool keep = exact || !(f.exactKeys & bit);
    if (exact) f.exactKeys |= bit;
    f.next = field(f.container, size_t(i), keep);
    // Checked as usual, kept nowhere.
    if (!keepPeers_ && std::holds_alternative<PeerTable*>(f.next)) {
      f.next = static_cast<PeerTable*>(nullptr);
    }
    return true;
  }

  bool end_object() override { return close(); }

  bool start_array(std::size_t) override {
    if (skipping()) return ++skipDepth_, true;
    Target t = take();
    if (std::holds_alternative<SkipValue>(t)) return skipDepth_ = 1, true;
    if (auto* p = std::get_if<std::vector<Process>*>(&t)) return openList(*p);
    if (auto* p = std::get_if<std::vector<Point>*>(&t)) return openList(*p);
    if (auto* p = std::get_if<std::vector<std::string>*>(&t)) return openList(*p);
    return wrongKind(t, "a list");
  }

  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    const size_t tag = what.find("] ");
    if (tag != std::string_view::npos) what.remove_prefix(tag + 2);
    return fail("invalid JSON: " + std::string(what));
  }

 private:
  bool skipping() const { return skipDepth_ > 0; }

  // The target of the value that begins now.
  Target take() {
    if (frames_.empty()) return std::exchange(top_, Target{SkipValue{}});
    Frame& f = frames_.back();
    if (!f.list) return std::exchange(f.next, Target{SkipValue{}});
    ++f.count;
    if (auto* p = std::get_if<std::vector<Process>*>(&f.container)) return ProcessEntry{*p};
    if (auto* p = std::get_if<std::vector<Point>*>(&f.container)) return PointEntry{*p};
    return TextEntry{std::get<std::vector<std::string>*>(f.container)};
  }

  static Target field(const Target& container, size_t i, bool keep) {
    if (auto* p = std::get_if<State*>(&container)) return stateField(keep ? *p : nullptr, i);
    if (auto* p = std::get_if<Process*>(&container)) return processField(keep ? *p : nullptr, i);
    if (auto* p = std::get_if<Bytes*>(&container)) return bytesField(keep ? *p : nullptr, i);
    return pointField(keep ? std::get<Point*>(container) : nullptr, i);
  }

  template <class T, class V>
  static bool store(T* target, V&& value) {
    if (target) *target = std::forward<V>(value);
    return true;
  }

  // A value for an unknown key is fine; for a field it is the wrong kind.
  bool acceptOrRefuse(const Target& t, const std::string& found) {
    if (std::holds_alternative<SkipValue>(t)) return true;
    return wrongKind(t, found);
  }

  template <class Record>
  bool open(Record* record) {
    Frame f;
    f.container = record;
    frames_.push_back(std::move(f));
    return true;
  }

  template <class Element>
  bool openList(std::vector<Element>* list) {
    if (list) list->clear();
    Frame f;
    f.container = list;
    f.list = true;
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    if (skipping()) {
      --skipDepth_;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  // Where the value at hand sits, as processes[2].peers["8.8.8.8"].up.
  std::string where() const {
    std::string path;
    for (const Frame& f : frames_) {
      // Appended piece by piece: GCC 12 warns falsely on chains of operator+.
      if (f.list) {
        path.append("[").append(std::to_string(f.count - 1)).append("]");
      } else if (std::holds_alternative<PeerTable*>(f.container)) {
        path.append("[\"").append(f.key).append("\"]");
      } else {
        if (!path.empty()) path += '.';
        path += f.key;
      }
    }
    return path.empty() ? "the top-level value" : path;
  }

  bool wrongKind(const Target& t, const std::string& found) {
    return fail(where() + ": expected " + expectedKind(t) + ", found " + found);
  }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  Target top_;
  const bool keepPeers_;
  std::vector<Frame> frames_;
  size_t skipDepth_ = 0;
  std::string error_;
};

Result<State> decode(std::string_view text, bool keepPeers) {
  // The parser takes a NUL byte for the end of the input, which would let
  // anything after it through; no JSON text holds one.
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    return Error{"invalid JSON: NUL byte at offset " + std::to_string(nul)};
  }
  State state;
  StateReader reader(&state, keepPeers);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& e) {
    // Only memory exhaustion is expected here; it stays a refusal of this file.
    return Error{std::string("cannot read JSON: ") + e.what()};
  }
  if (!ok) {
    return Error{reader.error().empty() ? std::string("invalid JSON") : reader.error()};
  }
  return state;
}

}  // namespace

Result<State> decodeState(std::string_view text) { return decode(text, true); }

Result<State> decodeStateWithoutPeers(std::string_view text) { return decode(text, false); }

}  // namespace fm
