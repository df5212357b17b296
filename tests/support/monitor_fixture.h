// Builders shared by the accounting tests.
#pragma once

#include <memory>
#include <string>

#include "core/monitor.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace fm::test {

inline Tuple tcp(IpAddress local, uint16_t lp, IpAddress remote, uint16_t rp) {
  Tuple t;
  t.Local = local;
  t.LP = lp;
  t.Remote = remote;
  t.RP = rp;
  t.Proto = 6;
  return t;
}

inline Tuple udp(IpAddress local, uint16_t lp, IpAddress remote, uint16_t rp) {
  Tuple t = tcp(local, lp, remote, rp);
  t.Proto = 17;
  return t;
}

// The seeds-table form of a UDP socket: only its local end.
inline Tuple udpSocket(IpAddress local, uint16_t lp) { return udp(local, lp, IpAddress(), 0); }

inline Identity owner(const std::string& key, uint32_t pid, const std::string& name) {
  return Identity{key, pid, name, "C:\\Apps\\" + name};
}

inline IpAddress ip(const char* text) { return IpAddress::parse(text); }

// A whole process record, as a day file holds it.
inline Process process(std::string key, uint32_t pid, std::string name, std::string path, uint64_t up,
                uint64_t down, PeerTable peers) {
  Process p;
  p.Key = std::move(key);
  p.PID = pid;
  p.Name = std::move(name);
  p.Path = std::move(path);
  p.Up = up;
  p.Down = down;
  p.Peers = std::move(peers);
  return p;
}

// A Monitor over a temporary folder with a hand-driven clock, 2025-01-04
// 10:00:00 at UTC+8 unless told otherwise.
struct MonitorFixture {
  TempFolder folder;
  ManualClock clock{2025, 1, 4, 10, 0, 0};
  std::unique_ptr<Monitor> monitor;

  MonitorFixture() { open(); }
  void open() { monitor = Monitor::newMonitor(folder.at("history"), clock); }
  std::string dayFile(const std::string& day) const { return "history/" + day + ".json"; }
  Monitor::Fields fields() {
    return monitor->locked([](Monitor::Fields& f) { return f; });
  }
  Process process(const std::string& key) {
    return monitor->locked([&](Monitor::Fields& f) { return f.processes.at(key); });
  }
  bool hasProcess(const std::string& key) {
    return monitor->locked([&](Monitor::Fields& f) { return f.processes.count(key) == 1; });
  }
  void seed(const Tuple& t, const Identity& id) {
    monitor->locked([&](Monitor::Fields& f) { f.seeds[t] = id; });
  }
};

}  // namespace fm::test
