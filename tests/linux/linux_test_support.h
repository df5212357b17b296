// Helpers of the Linux platform tests: fixture paths, connection keys and
// real sockets' numbers, prepared socket tables and /proc trees made on the
// fly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/proc_net_tables.h"
#include "platform/linux/socket_holder_pass.h"
#include "platform/linux/socket_tables.h"
#include "support/temp_folder.h"

namespace fm::test {

inline std::string fixture(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / name).string();
}

// The first count fields of one line of tshark's tab-separated output,
// those it left out empty.
inline std::vector<std::string> tabFields(const std::string& line, size_t count) {
  std::vector<std::string> f;
  size_t from = 0;
  while (from <= line.size()) {
    size_t tab = line.find('\t', from);
    if (tab == std::string::npos) tab = line.size();
    f.push_back(line.substr(from, tab - from));
    from = tab + 1;
  }
  f.resize(count);
  return f;
}

inline Tuple tuple(const char* local, uint16_t lp, const char* remote, uint16_t rp,
                   uint8_t proto) {
  Tuple t;
  t.Local = IpAddress::parse(local);
  t.LP = lp;
  t.Remote = IpAddress::parse(remote);
  t.RP = rp;
  t.Proto = proto;
  return t;
}

// The inode of a real socket, and its local port (either family).
inline uint64_t inodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? uint64_t(st.st_ino) : 0;
}

inline uint16_t portOf(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// Socket tables that answer from prepared rows, as the kernel would.
class FakeTables final : public SocketTables {
 public:
  std::map<std::pair<int, uint8_t>, std::vector<SocketRow>> rows;
  std::set<std::pair<int, uint8_t>> failing;  // these list part, then fail
  int lists = 0;

  void add(int family, const SocketRow& row) { rows[{family, row.tuple.Proto}].push_back(row); }
  void clear() { rows.clear(); }

  Status list(TableKind kind, std::vector<SocketRow>& out) override {
    if (kind.family == AF_UNSPEC) return listEachFamily(*this, kind.protocol, out);
    ++lists;
    auto& table = rows[{kind.family, kind.protocol}];
    if (failing.count({kind.family, kind.protocol})) {
      if (!table.empty()) out.push_back(table.front());
      return Error{"table unreadable"};
    }
    out.insert(out.end(), table.begin(), table.end());
    return Status();
  }
  std::optional<SocketRow> find(const Tuple& tuple) override {
    std::vector<SocketRow> all;
    for (auto& [kind, table] : rows) all.insert(all.end(), table.begin(), table.end());
    return bestSocketFor(all, tuple);
  }
};

inline SocketRow row(const Tuple& t, uint64_t inode, uint8_t state = kTcpEstablished) {
  SocketRow r;
  r.tuple = t;
  r.inode = inode;
  r.state = state;
  return r;
}

// A /proc tree in a temporary folder: process folders with stat, exe and
// the socket entries of fd.
class ProcTree {
 public:
  const std::string& root() const { return folder_.path(); }

  void process(uint32_t pid, uint64_t start, const std::string& exe,
               const std::vector<uint64_t>& sockets = {}) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(root()) / std::to_string(pid);
    fs::create_directories(dir / "fd");
    folder_.write(std::to_string(pid) + "/stat",
                  std::to_string(pid) + " (" + fs::path(exe).filename().string() +
                      ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) +
                      " 0 0\n");
    fs::create_symlink(exe, dir / "exe");
    int fd = 3;
    for (uint64_t inode : sockets) addSocket(pid, fd++, inode);
  }
  void addSocket(uint32_t pid, int fd, uint64_t inode) {
    namespace fs = std::filesystem;
    fs::create_symlink("socket:[" + std::to_string(inode) + "]",
                       fs::path(root()) / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  // As a process is ending: its exe link can no longer be read, its stat
  // (and its file table, until it is closed) still can.
  void ending(uint32_t pid) {
    std::filesystem::remove(std::filesystem::path(root()) / std::to_string(pid) / "exe");
  }
  void end(uint32_t pid) { std::filesystem::remove_all(std::filesystem::path(root()) / std::to_string(pid)); }

 private:
  TempFolder folder_;
};

// The one pass over all file tables, answered from a prepared /proc tree
// in the kernel's order (ascending process ids); breaks off after its first
// holder while failing is set.
class TreePass final : public SocketHolderPass {
 public:
  explicit TreePass(const ProcTree& tree) : tree_(tree) {}
  int passes = 0;
  bool failing = false;

  bool list(std::vector<SocketHolder>& out) override {
    namespace fs = std::filesystem;
    ++passes;
    std::map<uint32_t, fs::path> processes;
    for (const auto& process : fs::directory_iterator(tree_.root())) {
      processes.emplace(uint32_t(std::stoul(process.path().filename().string())), process.path());
    }
    for (const auto& [pid, folder] : processes) {
      for (const auto& fd : fs::directory_iterator(folder / "fd")) {
        std::string target = fs::read_symlink(fd.path()).string();
        if (target.rfind("socket:[", 0) != 0) continue;
        out.push_back({std::stoull(target.substr(8)), pid});
        if (failing) return false;
      }
    }
    return true;
  }

 private:
  const ProcTree& tree_;
};

}  // namespace fm::test
