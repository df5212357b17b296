/*
 * Turns the kernel's text socket tables into SocketRow values and picks from them the row that
 * fits a connection. find() has list() append the IPv4 and IPv6 rows of one protocol to a single
 * vector, then hands it to bestSocketFor(). Between them parseProcNetTable() cuts the text into
 * lines and parseProcNetLine() cuts a line into fields. A line that does not parse adds no row,
 * and no rows are kept between calls.
 */
#include "platform/linux/proc_net_tables.h"

#include <sys/socket.h>

#include <cstring>

#include "platform/linux/proc_files.h"

namespace fm {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseHex(std::string_view text, uint64_t& value) {
  // Sixteen digits fill 64 bits exactly, so the sum below cannot overflow.
  if (text.empty() || text.size() > 16) return false;
  value = 0;
  for (char c : text) {
    int d = hexDigit(c);
    if (d < 0) return false;
    value = value * 16 + uint64_t(d);
  }
  return true;
}

// "0100007F:0277": the address as the kernel's native 32-bit words in hex,
// the port as a number in hex.
bool parseEndpoint(std::string_view text, IpAddress& address, uint16_t& port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  uint64_t p;
  if (!parseHex(text.substr(colon + 1), p) || p > 0xFFFF) return false;
  if (hex.size() != 8 && hex.size() != 32) return false;
  uint8_t bytes[16];
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint64_t v;
    if (!parseHex(hex.substr(w * 8, 8), v)) return false;
    // Copying the word undoes the kernel's printing of it as a number: on a little-endian machine
    // 0100007F is stored as the bytes 7F 00 00 01, which is 127.0.0.1. An IPv6 address takes four
    // such words.
    uint32_t word = uint32_t(v);
    std::memcpy(bytes + w * 4, &word, 4);
  }
  address = hex.size() == 8 ? IpAddress::v4(bytes) : IpAddress::v6(bytes);
  port = uint16_t(p);
  return true;
}

}  // namespace

bool parseProcNetLine(std::string_view line, uint8_t protocol, SocketRow& row) {
  std::string_view fields[10];
  size_t count = 0;
  size_t i = 0;
  while (count < 10) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    fields[count++] = line.substr(start, i - start);
  }
  // The heading's first field does not end in a colon, while a row's number does, as in "0:".
  if (count < 10 || fields[0].empty() || fields[0].back() != ':') return false;
  // Filled apart from row, so that a line refused halfway leaves the caller's row untouched.
  SocketRow r;
  uint64_t state, inode;
  if (!parseEndpoint(fields[1], r.tuple.Local, r.tuple.LP)) return false;
  if (!parseEndpoint(fields[2], r.tuple.Remote, r.tuple.RP)) return false;
  if (!parseHex(fields[3], state) || state > 0xFF) return false;
  if (!parseDecimal64(fields[9], inode)) return false;
  r.tuple.Proto = protocol;
  r.state = uint8_t(state);
  r.inode = inode;
  row = r;
  return true;
}

void parseProcNetTable(std::string_view text, uint8_t protocol, std::vector<SocketRow>& out) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    SocketRow row;
    if (parseProcNetLine(line, protocol, row)) out.push_back(row);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<SocketRow> bestSocketFor(const std::vector<SocketRow>& rows, const Tuple& t) {
  const SocketRow* bound = nullptr;
  const SocketRow* wildcard = nullptr;
  IpAddress any = IpAddress::unspecified(t.Local.isV4());
  for (const SocketRow& r : rows) {
    if (r.tuple.Proto != t.Proto || r.tuple.LP != t.LP) continue;
    // An exact match ends the search even when a bound or wildcard row came earlier; those two
    // wait for the end of the loop, and the first of each kind wins.
    if (r.tuple == t) return r;
    // A UDP row without a remote port counts in whatever state it is, a TCP row only while
    // listening.
    bool unconnected = r.tuple.RP == 0 && (t.Proto == 17 || r.state == kTcpListen);
    if (!unconnected) continue;
    if (r.tuple.Local == t.Local && !bound) bound = &r;
    // A dual-stack socket bound to :: takes IPv4 packets too.
    bool anyLocal = r.tuple.Local == any || r.tuple.Local == IpAddress::unspecified(false);
    if (anyLocal && !wildcard) wildcard = &r;
  }
  if (bound) return *bound;
  if (wildcard) return *wildcard;
  return std::nullopt;
}

Status ProcNetTables::list(TableKind kind, std::vector<SocketRow>& out) {
  if (kind.family == AF_UNSPEC) return listEachFamily(*this, kind.protocol, out);
  std::string name = kind.protocol == 6 ? "tcp" : "udp";
  if (kind.family == AF_INET6) name += "6";
  Result<std::string> text = readProcFile(folder_ + "/" + name);
  if (!text) return text.status();
  parseProcNetTable(text.value(), kind.protocol, out);
  return Status();
}

std::optional<SocketRow> ProcNetTables::find(const Tuple& tuple) {
  if (!tuple.Local.valid()) return std::nullopt;
  std::vector<SocketRow> rows;
  // A dual-stack IPv6 socket may own an IPv4 connection: read both files.
  for (int family : {AF_INET, AF_INET6}) {
    // A file that cannot be read adds nothing, so the other family's rows still count.
    if (!list({family, tuple.Proto}, rows).ok()) continue;
  }
  return bestSocketFor(rows, tuple);
}

}  // namespace fm
