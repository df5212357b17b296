// The program's real Monitor and web service on a prepared data folder, for
// the browser tests. Capture is replaced by a feeder that records fixed
// traffic, so every figure the page shows is known in advance.
//
//   dashboard_fixture SCENARIO DATA_FOLDER
//
// Prints the dashboard URL as its first line, then reads commands from
// standard input, one per line, answering each with "ok":
//   tick [N]     N sampling ticks of one second each, with the scenario's traffic
//   nextday      moves the clock to just after the next midnight and ticks once
//   error TEXT   puts TEXT into the Monitor's error list
//   name A NAME  today's name of the address A, as a DNS answer gives it
//   notices      one line: the notices of alerts given so far, as a JSON array
//                of {"title","text","openUrl"}
// The program's own tick loop runs meanwhile, with its alert step; a stop
// request from the page ends it in order (final save, server closed, exit
// status 0), and so does the end of standard input.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/alert_step.h"
#include "app/tick_loop.h"
#include "core/alert_book.h"
#include "core/alert_settings.h"
#include "core/clock.h"
#include "core/file_io.h"
#include "core/monitor.h"
#include "core/programs.h"
#include "core/quit_queue.h"
#include "core/records.h"
#include "core/state.h"
#include "platform/platform.h"
#include "web/request_handler.h"
#include "web/web_service.h"

namespace fm {
namespace {

constexpr uint64_t kMiB = 1024ull * 1024;
constexpr uint64_t kGiB = 1024ull * kMiB;
constexpr int kZone = 8 * 3600;  // the browser runs in Asia/Shanghai too

// A hand-moved clock that the web tasks may read while the feeder moves it.
class SteppedClock final : public Clock {
 public:
  SteppedClock(int year, int month, int day, int hour, int minute, int second) {
    now_.wall = WallTime(std::chrono::seconds(
        unixFromCivil(year, month, day, hour, minute, second) - kZone));
    now_.mono = MonoTime(std::chrono::hours(1000));
  }
  Instant now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  CivilTime local(WallTime t) override { return civilFromUnix(unixSeconds(t), kZone); }

  void advance(std::chrono::seconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_.wall += d;
    now_.mono += d;
  }
  // Jumps to the second given, after the next local midnight.
  void nextDay(int secondsAfterMidnight) {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t local = unixSeconds(now_.wall) + kZone;
    int64_t midnight = (local / 86400 + 1) * 86400;
    auto step = std::chrono::seconds(midnight + secondsAfterMidnight - local);
    now_.wall += step;
    now_.mono += step;
  }

 private:
  std::mutex mu_;
  Instant now_;
};

// The way back to the user outside the page: the notices it was given.
class RecordedNotices final : public WayBack {
 public:
  void notify(const Notice& notice) override {
    std::lock_guard<std::mutex> lock(mu_);
    notices_.push_back(notice);
  }
  std::string json() {
    std::lock_guard<std::mutex> lock(mu_);
    nlohmann::json list = nlohmann::json::array();
    for (const Notice& n : notices_) {
      list.push_back({{"title", n.title}, {"text", n.text}, {"openUrl", n.openUrl}});
    }
    return list.dump();
  }

 private:
  std::mutex mu_;
  std::vector<Notice> notices_;
};

// One program of the scenario: who it is, what it did before the page
// opened, and what it sends and receives at every tick.
struct Program {
  Identity id;
  uint64_t up = 0;
  uint64_t down = 0;
  uint64_t upPerTick = 0;
  uint64_t downPerTick = 0;
  std::vector<std::string> peers;
  // Parts of the upload and of the download for each peer; none: halves, most
  // to the first, in both directions.
  std::vector<std::pair<uint64_t, uint64_t>> shares;
};

Tuple connection(const Program& p, size_t peer) {
  Tuple t;
  t.Local = IpAddress::v4(192, 168, 1, 23);
  t.Remote = IpAddress::parse(p.peers[peer]);
  t.LP = uint16_t(40000 + (p.id.PID % 20000) + peer);
  t.RP = 443;
  t.Proto = 6;
  return t;
}

// Traffic of one program: spread over its peers by their shares.
void feed(Monitor& m, const Program& p, uint64_t up, uint64_t down) {
  if (p.peers.empty()) return;
  uint64_t upParts = 0, downParts = 0;
  for (const auto& [u, d] : p.shares) {
    upParts += u;
    downParts += d;
  }
  uint64_t upLeft = up, downLeft = down;
  for (size_t i = 0; i < p.peers.size(); ++i) {
    bool last = i + 1 == p.peers.size();
    uint64_t u = upLeft / 2, d = downLeft / 2;
    if (!p.shares.empty()) {
      u = up / upParts * p.shares[i].first;
      d = down / downParts * p.shares[i].second;
    }
    if (last) {
      u = upLeft;
      d = downLeft;
    }
    if (u) m.record(u, true, connection(p, i));
    if (d) m.record(d, false, connection(p, i));
    upLeft -= u;
    downLeft -= d;
  }
}

// Traffic that no connection table explains: counted under "unknown".
void feedUnknown(Monitor& m, uint64_t up, uint64_t down) {
  Tuple t;
  t.Local = IpAddress::v4(192, 168, 1, 23);
  t.Remote = IpAddress::v4(203, 0, 113, 50);
  t.LP = 51000;
  t.RP = 8443;
  t.Proto = 17;
  if (up) m.record(up, true, t);
  if (down) m.record(down, false, t);
}

Program program(std::string name, uint32_t pid, std::string path, uint64_t up, uint64_t down,
                uint64_t upPerTick, uint64_t downPerTick, std::vector<std::string> peers) {
  Program p;
  p.id = Identity{std::to_string(pid) + ":1338" + std::to_string(pid) + "00000", pid, name, path};
  p.up = up;
  p.down = down;
  p.upPerTick = upPerTick;
  p.downPerTick = downPerTick;
  p.peers = std::move(peers);
  return p;
}

// The same program sending most to one peer and receiving most from another.
Program withShares(Program p, std::vector<std::pair<uint64_t, uint64_t>> shares) {
  p.shares = std::move(shares);
  return p;
}

Process stored(std::string name, uint32_t pid, std::string path, uint64_t up, uint64_t down,
               std::vector<std::pair<std::string, Bytes>> peers) {
  Process p;
  p.Key = std::to_string(pid) + ":1337" + std::to_string(pid) + "00000";
  p.PID = pid;
  p.Name = std::move(name);
  p.Path = std::move(path);
  p.Up = up;
  p.Down = down;
  for (auto& [address, bytes] : peers) p.Peers[address] = bytes;
  p.Last = "2026-11-01T18:42:10+08:00";
  return p;
}

State storedDay(std::string day, double seconds, std::vector<Process> processes) {
  State s;
  s.Day = std::move(day);
  s.Seconds = seconds;
  for (const auto& p : processes) {
    s.Total.Up += p.Up;
    s.Total.Down += p.Down;
  }
  s.Processes = std::move(processes);
  s.Status = kStatusCapturing;
  s.Started = "2026-11-01T08:00:00+08:00";
  return s;
}

struct Scenario {
  bool capture = true;          // capture started (rates and seconds counted)
  std::vector<Program> programs;
  uint64_t unknownUp = 0, unknownDown = 0;
  int ticks = 0;                // samples taken before the URL is printed
  int secondsPerTick = 1;
  bool wave = false;            // vary the traffic so that the chart has a shape
  std::vector<State> storedDays;
  // Files written as they stand, for days whose file is broken.
  std::vector<std::pair<std::string, std::string>> rawFiles;
  // Names of today, given once its traffic is counted: first those of
  // connections (a TLS or QUIC hello: the program's connection to one of its
  // peers), then those of addresses (a DNS answer), each replacing the
  // address's name before it.
  struct ConnectionName {
    size_t program = 0, peer = 0;
    std::string name;
  };
  std::vector<ConnectionName> connectionNames;
  std::vector<std::pair<std::string, std::string>> addressNames;
  // The settings file the run starts with; none: the service's start values.
  bool hasSettingsFile = false;
  SettingsFile settingsFile;
  // The names files of stored days.
  std::vector<std::pair<std::string, DayNames>> storedNames;
};

// The busy day the screenshots show: many programs, seven of them over the
// default 5 GiB threshold, a full two-minute history, two stored days.
Scenario busy() {
  Scenario s;
  s.programs = {
      // Its peers rank differently by download than by upload.
      withShares(program("OneDrive.exe", 4812,
                         R"(C:\Program Files\Microsoft OneDrive\OneDrive.exe)",
                         9 * kGiB + 512 * kMiB, 1 * kGiB + 200 * kMiB, 180000, 42000,
                         {"20.190.151.7", "13.107.42.12", "40.126.32.74"}),
                 {{6, 1}, {1, 3}, {3, 6}}),
      program("qBittorrent.exe", 7316, R"(C:\Program Files\qBittorrent\qbittorrent.exe)",
              8 * kGiB + 256 * kMiB, 22 * kGiB, 420000, 1900000,
              {"185.21.216.3", "2a01:4f8:c17:1b2::2", "91.121.88.14", "77.37.180.9"}),
      program("Dropbox.exe", 2204, R"(C:\Program Files (x86)\Dropbox\Client\Dropbox.exe)",
              7 * kGiB, 640 * kMiB, 26000, 3000, {"162.125.19.131", "162.125.6.20"}),
      program("obs64.exe", 9120, R"(C:\Program Files\obs-studio\bin\64bit\obs64.exe)",
              6 * kGiB + 512 * kMiB, 90 * kMiB, 760000, 9000, {"101.36.112.44"}),
      program("chrome.exe", 13580, R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
              6 * kGiB + 3 * kMiB, 31 * kGiB, 95000, 1150000,
              {"142.250.72.14", "2606:4700::6810:84e5", "104.16.132.229", "151.101.1.69"}),
      program("BaiduNetdisk.exe", 5544, R"(D:\Apps\BaiduNetdisk\BaiduNetdisk.exe)",
              5 * kGiB + 512 * kMiB, 2 * kGiB, 0, 0, {"180.101.50.188", "111.206.25.147"}),
      program("Teams.exe", 6020, R"(C:\Users\lin\AppData\Local\Microsoft\Teams\current\Teams.exe)",
              5 * kGiB + 256 * kMiB, 3 * kGiB + 100 * kMiB, 61000, 240000, {"52.112.238.22"}),
      program("svchost.exe", 1388, R"(C:\Windows\System32\svchost.exe)", 1 * kGiB + 7 * kMiB,
              4 * kGiB, 1200, 15000, {"23.35.99.34", "2001:db8::1:0:0:1"}),
      program("进程 8848（路径不可读取）", 8848, "", 600 * kMiB, 35 * kMiB, 0, 0,
              {"198.51.100.77"}),
      program("WeChat.exe", 10472, R"(C:\Program Files\Tencent\WeChat\WeChat.exe)",
              410 * kMiB, 1 * kGiB + 800 * kMiB, 3400, 28000, {"109.244.217.30", "183.3.226.35"}),
  };
  s.unknownUp = 300 * kMiB;
  s.unknownDown = 900 * kMiB;
  s.wave = true;
  s.ticks = 125;  // the first points, which carry the bulk above, fall out
  s.storedDays = {
      storedDay("2026-11-01", 59,
                {stored("Backup.exe", 3020, R"(C:\Program Files\Backup\Backup.exe)",
                        3 * kGiB + 512 * kMiB, 12 * kMiB,
                        {{"198.51.100.20", {3 * kGiB + 500 * kMiB, 10 * kMiB}},
                         {"198.51.100.21", {12 * kMiB, 2 * kMiB}}}),
                 stored("OnlyOnTheFirst.exe", 4410, R"(C:\Tools\OnlyOnTheFirst.exe)", 2048, 4096,
                        {{"192.0.2.8", {2048, 4096}}})}),
      // The amounts that show every unit step of the page's byte format.
      storedDay("2026-11-02", 3725,
                {stored("Huge.exe", 5001, R"(C:\Lab\Huge.exe)", 2048 * 1024 * kGiB, 0,
                        {{"192.0.2.1", {2048 * 1024 * kGiB, 0}}}),
                 stored("AlmostMiB.exe", 5002, R"(C:\Lab\AlmostMiB.exe)", 1048575, 1,
                        {{"192.0.2.2", {1048575, 1}}}),
                 stored("OneAndHalf.exe", 5003, R"(C:\Lab\OneAndHalf.exe)", 1536, 2,
                        {{"192.0.2.3", {1536, 2}}}),
                 stored("OneKiB.exe", 5004, R"(C:\Lab\OneKiB.exe)", 1024, 3,
                        {{"192.0.2.4", {1024, 3}}}),
                 stored("JustBytes.exe", 5005, R"(C:\Lab\JustBytes.exe)", 1023, 4,
                        {{"192.0.2.5", {1023, 4}}})}),
  };
  return s;
}

// A run of a program that runs as several processes: the same identity but
// for its process id (and so its key).
Program anotherRun(const Program& of, uint32_t pid, uint64_t up, uint64_t down,
                   uint64_t upPerTick, uint64_t downPerTick, std::vector<std::string> peers) {
  Program p = program(of.id.Name, pid, of.id.Path, up, down, upPerTick, downPerTick,
                      std::move(peers));
  return p;
}

Process storedUnknown(uint64_t up, uint64_t down) {
  Process p;
  p.Key = kUnknownKey;
  p.Name = kUnknownName;
  p.Path = kUnknownPath;
  p.Up = up;
  p.Down = down;
  p.Peers[kPeerUnresolved] = {up, down};
  return p;
}

// Programs of many processes today, and a month of stored days before it:
// for the merged day view and the history view. The computer was off from
// 2026-10-12 to 2026-10-14, and the file of 2026-10-20 is broken.
Scenario history() {
  Scenario s;
  const Program chrome = program("chrome.exe", 13580,
                                 R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
                                 2 * kGiB + 300 * kMiB, 9 * kGiB, 52000, 600000,
                                 {"142.250.72.14", "104.16.132.229"});
  const Program teams = program("Teams.exe", 6020,
                                R"(C:\Users\lin\AppData\Local\Microsoft\Teams\current\Teams.exe)",
                                900 * kMiB, 1 * kGiB, 30000, 120000, {"52.112.238.22"});
  const Program svchost = program("svchost.exe", 1388, R"(C:\Windows\System32\svchost.exe)",
                                  70 * kMiB, 300 * kMiB, 900, 9000, {"23.35.99.34"});
  s.programs = {
      chrome,
      anotherRun(chrome, 13604, 2 * kGiB + 100 * kMiB, 3 * kGiB, 21000, 250000,
                 {"142.250.72.14", "151.101.1.69"}),
      // The same executable as Windows may spell it for another process.
      withShares(program("CHROME.EXE", 13712,
                         R"(c:\program files\google\chrome\application\CHROME.EXE)",
                         1 * kGiB + 700 * kMiB, 2 * kGiB, 8000, 90000,
                         {"104.16.132.229", "2606:4700::6810:84e5"}),
                 {{1, 1}, {1, 1}}),
      program("qBittorrent.exe", 7316, R"(C:\Program Files\qBittorrent\qbittorrent.exe)",
              5 * kGiB + 700 * kMiB, 18 * kGiB, 380000, 1700000,
              {"185.21.216.3", "91.121.88.14"}),
      teams,
      anotherRun(teams, 6188, 400 * kMiB, 700 * kMiB, 12000, 60000, {"52.112.238.22"}),
      program("OneDrive.exe", 4812, R"(C:\Program Files\Microsoft OneDrive\OneDrive.exe)",
              3 * kGiB + 200 * kMiB, 600 * kMiB, 90000, 20000, {"20.190.151.7"}),
      svchost,
      anotherRun(svchost, 1420, 40 * kMiB, 210 * kMiB, 600, 5000, {"23.35.99.34"}),
      anotherRun(svchost, 2264, 25 * kMiB, 90 * kMiB, 300, 2000, {"13.107.4.50"}),
      anotherRun(svchost, 3108, 12 * kMiB, 60 * kMiB, 100, 1000, {"13.107.4.50"}),
      program("进程 8848（路径不可读取）", 8848, "", 150 * kMiB, 20 * kMiB, 0, 0,
              {"198.51.100.77"}),
      program("进程 9001（路径不可读取）", 9001, "", 80 * kMiB, 10 * kMiB, 0, 0,
              {"198.51.100.78"}),
  };
  s.unknownUp = 60 * kMiB;
  s.unknownDown = 200 * kMiB;
  s.wave = true;
  s.ticks = 125;

  const std::string chromePath = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)";
  const int64_t first = unixFromCivil(2026, 10, 1, 0, 0, 0) / 86400;
  for (int64_t d = 0; d < 33; ++d) {  // 2026-10-01 to 2026-11-02
    const std::string day = dayText(civilFromUnix((first + d) * 86400, 0));
    if (day == "2026-10-12" || day == "2026-10-13" || day == "2026-10-14") continue;
    if (day == "2026-10-20") {
      s.rawFiles.emplace_back(day + ".json", R"({"day":"2026-10-20","processes":[{"Key":)");
      continue;
    }
    const uint64_t n = uint64_t(d) + 1;
    const bool weekend = (first + d + 3) % 7 >= 5;  // 1970-01-01 was a Thursday
    std::vector<Process> processes = {
        stored("chrome.exe", 21000 + uint32_t(d), chromePath, (300 + 37 * n % 200) * kMiB,
               (2 + n % 5) * kGiB + 17 * n * kMiB,
               {{"142.250.72.14", {(200 + 37 * n % 200) * kMiB, (2 + n % 5) * kGiB}},
                {"104.16.132.229", {100 * kMiB, 17 * n * kMiB}}}),
        stored("chrome.exe", 22000 + uint32_t(d), chromePath, (50 + n) * kMiB, 400 * kMiB,
               {{"142.250.72.14", {(50 + n) * kMiB, 400 * kMiB}}}),
        storedUnknown(3 * n * kMiB, 5 * n * kMiB),
    };
    if (weekend) {
      processes.push_back(stored("steam.exe", 30000 + uint32_t(d),
                                 R"(C:\Program Files (x86)\Steam\steam.exe)", 20 * kMiB,
                                 (8 + n % 4) * kGiB,
                                 {{"23.62.99.10", {20 * kMiB, (8 + n % 4) * kGiB}}}));
    } else {
      processes.push_back(stored("OneDrive.exe", 31000 + uint32_t(d),
                                 R"(C:\Program Files\Microsoft OneDrive\OneDrive.exe)",
                                 (1 + n % 3) * kGiB + n * kMiB, 100 * kMiB,
                                 {{"20.190.151.7", {(1 + n % 3) * kGiB + n * kMiB, 100 * kMiB}}}));
    }
    if (n % 7 == 3) {
      processes.push_back(stored("Backup.exe", 32000 + uint32_t(d),
                                 R"(C:\Program Files\Backup\Backup.exe)", 6 * kGiB + n * kMiB,
                                 10 * kMiB, {{"198.51.100.20", {6 * kGiB + n * kMiB, 10 * kMiB}}}));
    }
    std::sort(processes.begin(), processes.end(),
              [](const Process& a, const Process& b) { return a.Up > b.Up; });
    s.storedDays.push_back(storedDay(day, 8 * 3600 + 60 * double(n), std::move(processes)));
  }
  return s;
}

Scenario empty() {
  Scenario s;
  s.capture = false;
  return s;
}

// One process and one sample: a history of a single point.
Scenario onePoint() {
  Scenario s;
  s.programs = {program("curl.exe", 3141, R"(C:\Windows\System32\curl.exe)", 0, 0, 3000, 1500,
                        {"93.184.216.34"})};
  s.ticks = 1;
  return s;
}

// Rates below one byte per second: one byte every two seconds.
Scenario slow() {
  Scenario s;
  s.programs = {program("ntpclient.exe", 2718, R"(C:\Tools\ntpclient.exe)", 0, 0, 1, 0,
                        {"192.0.2.123"})};
  s.ticks = 4;
  s.secondsPerTick = 2;
  return s;
}

// Unattributed traffic at exactly one tenth of the day, or just above it.
Scenario unknownShare(bool over) {
  Scenario s;
  s.programs = {program("Code.exe", 1618, R"(C:\Apps\VSCode\Code.exe)", 600, 300, 0, 0,
                        {"140.82.112.21"})};
  s.unknownUp = over ? 51 : 50;
  s.unknownDown = 50;
  return s;
}

// Names of remote addresses, today and on stored days: a program of two
// processes whose pair of one of them has a name of its own, a name that
// is refused for its markup, a stored day with names and one whose names
// file is broken.
Scenario names() {
  Scenario s;
  const Program chrome = program("chrome.exe", 13580,
                                 R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
                                 300 * kMiB, 2 * kGiB, 5000, 60000,
                                 {"142.250.72.14", "104.16.132.229", "151.101.1.69"});
  s.programs = {
      chrome,
      anotherRun(chrome, 13604, 100 * kMiB, 900 * kMiB, 2000, 20000,
                 {"142.250.72.14", "2606:4700::6810:84e5"}),
      program("curl.exe", 3141, R"(C:\Windows\System32\curl.exe)", 1 * kMiB, 5 * kMiB, 0, 0,
              {"93.184.216.34"}),
  };
  s.ticks = 3;
  s.connectionNames = {{0, 0, "Mail.Google.com"}, {2, 0, "example.com"}};
  s.addressNames = {{"142.250.72.14", "www.google.com"},
                    {"2606:4700::6810:84e5", "cdn.example.org"},
                    {"151.101.1.69", "<img src=x onerror=alert(1)>"},
                    {"104.16.132.229", "a\"b.example"}};
  Process backup = stored("Backup.exe", 3020, R"(C:\Program Files\Backup\Backup.exe)",
                          3 * kGiB, 12 * kMiB,
                          {{"198.51.100.20", {3 * kGiB - 1 * kMiB, 10 * kMiB}},
                           {"198.51.100.21", {1 * kMiB, 1 * kMiB}},
                           {"142.250.72.14", {0, 1 * kMiB}}});
  DayNames second;
  second.nameAddress("198.51.100.21", "mirror.example.net");
  second.nameAddress("198.51.100.20", "backup.example.net");
  second.nameConnection(backup.Key, "198.51.100.20", "upload.backup.example.net");
  second.nameAddress("198.51.100.20", "backup.example.net");  // the address's latest again
  s.storedNames.emplace_back("2026-11-02", second);
  s.storedDays = {
      storedDay("2026-11-01", 600,
                {stored("OnlyOnTheFirst.exe", 4410, R"(C:\Tools\OnlyOnTheFirst.exe)", 2048, 4096,
                        {{"192.0.2.8", {2048, 4096}}})}),
      storedDay("2026-11-02", 3600, {backup}),
  };
  s.rawFiles.emplace_back("2026-11-01.names.json", R"({"day":"2026-11-01","names":{)");
  return s;
}

// Alerts: a program of two runs (its path spelled two ways) past the
// threshold, which the alert step finds at its first turn; programs below
// it; a stored day with a program alerted then; and a settings file with
// alerts of earlier today and yesterday, one of them with markup in its text.
Scenario alerts() {
  Scenario s;
  const Program onedrive = program("OneDrive.exe", 4812,
                                   R"(C:\Program Files\Microsoft OneDrive\OneDrive.exe)",
                                   3 * kGiB, 200 * kMiB, 4000, 1000, {"20.190.151.7"});
  s.programs = {
      onedrive,
      program("ONEDRIVE.EXE", 4990, R"(C:\PROGRAM FILES\Microsoft OneDrive\ONEDRIVE.EXE)",
              2 * kGiB + 512 * kMiB, 100 * kMiB, 3000, 1000, {"13.107.42.12"}),
      program("rsync", 3300, "/usr/bin/rsync", 1 * kGiB + 300 * kMiB, 20 * kMiB, 2000, 100,
              {"198.51.100.30"}),
      program("RSYNC", 3301, "/usr/bin/RSYNC", 10 * kMiB, 1 * kMiB, 0, 0, {"198.51.100.31"}),
      program("curl", 3141, "/usr/bin/curl", 2 * kMiB, 9 * kMiB, 0, 0, {"93.184.216.34"}),
      program("进程 8848（路径不可读取）", 8848, "", 3 * kMiB, 1 * kMiB, 0, 0, {"198.51.100.77"}),
  };
  s.ticks = 3;
  Process backup = stored("Backup.exe", 3020, R"(C:\Program Files\Backup\Backup.exe)",
                          6 * kGiB + 100 * kMiB, 12 * kMiB, {{"198.51.100.20", {6 * kGiB, 12 * kMiB}}});
  s.storedDays = {storedDay("2026-11-02", 3600, {backup})};

  s.hasSettingsFile = true;
  SettingsFile& file = s.settingsFile;
  file.given.day = "2026-11-03";
  file.given.programs = {programGroupOfPath("/usr/bin/rsync")};
  file.given.month = "2026-11";
  file.alerts = {
      {"2026-11-02 09:15:00", "Backup.exe 今天已上传 6.10 GiB，超过提醒阈值 5 GiB",
       programGroup(backup)},
      {"2026-11-03 08:00:00", "本月流量已达到月度额度的 80%：已用 81.00 GiB，额度 100 GiB", ""},
      {"2026-11-03 09:30:00",
       "<img src=x onerror=\"window.injected=1\"><b>x</b>.exe 今天已上传 5.01 GiB，超过提醒阈值 5 GiB",
       "name:<img src=x onerror=\"window.injected=1\"><b>x</b>.exe"},
      {"2026-11-03 11:00:00", "rsync 今天已上传 1.20 GiB，超过提醒阈值 1 GiB",
       programGroupOfPath("/usr/bin/rsync")},
  };
  return s;
}

bool scenarioNamed(const std::string& name, Scenario& out) {
  if (name == "busy") out = busy();
  else if (name == "empty") out = empty();
  else if (name == "one-point") out = onePoint();
  else if (name == "slow") out = slow();
  else if (name == "unknown-exact") out = unknownShare(false);
  else if (name == "unknown-over") out = unknownShare(true);
  else if (name == "history") out = history();
  else if (name == "names") out = names();
  else if (name == "alerts") out = alerts();
  else return false;
  return true;
}

// One tick's traffic, then the clock moves on and the tick is sampled. The
// program's tick loop runs beside this and may take that sample first: it
// then sees the same traffic over the same second, and this one finds no
// time passed. The wave is a fixed function of the tick number, so every run
// sees the same figures.
void tick(Monitor& monitor, SteppedClock& clock, const Scenario& s, int64_t& count) {
  double wave = 1.0;
  if (s.wave) wave += 0.45 * std::sin(double(count) / 6.5) + 0.15 * std::sin(double(count) / 2.1);
  for (const auto& p : s.programs) {
    auto up = uint64_t(std::llround(double(p.upPerTick) * wave));
    auto down = uint64_t(std::llround(double(p.downPerTick) * (2.0 - wave)));
    feed(monitor, p, up, down);
  }
  ++count;
  clock.advance(std::chrono::seconds(s.secondsPerTick));
  monitor.rollover();
  monitor.sample();
}

void reply(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace
}  // namespace fm

int main(int argc, char** argv) {
  using namespace fm;
  Scenario scenario;
  if (argc != 3 || !scenarioNamed(argv[1], scenario)) {
    std::cerr << "usage: dashboard_fixture "
                 "busy|empty|one-point|slow|unknown-exact|unknown-over|history|names|alerts "
                 "DATA_FOLDER\n";
    return 2;
  }
  SteppedClock clock(2026, 11, 3, 14, 20, 0);
  auto monitor = Monitor::newMonitor(argv[2], clock);
  for (const auto& day : scenario.storedDays) {
    Status written = monitor->writeState(day);
    if (!written) {
      std::cerr << "cannot write a stored day: " << written.text() << "\n";
      return 1;
    }
  }
  for (const auto& [day, names] : scenario.storedNames) {
    Status written = monitor->writeNames(Monitor::DayNamesCopy{day, names});
    if (!written) {
      std::cerr << "cannot write a stored day's names: " << written.text() << "\n";
      return 1;
    }
  }
  for (const auto& [name, content] : scenario.rawFiles) {
    std::ofstream out(joinPath(monitor->dir(), name), std::ios::binary);
    out << content;
    if (!out) {
      std::cerr << "cannot write " << name << "\n";
      return 1;
    }
  }
  if (scenario.hasSettingsFile) {
    std::ofstream out(joinPath(monitor->dir(), kSettingsFileName), std::ios::binary);
    out << encodeSettingsFile(scenario.settingsFile);
    if (!out) {
      std::cerr << "cannot write the settings file\n";
      return 1;
    }
  }
  AlertBook::Opened alertBook = AlertBook::open(monitor->dir(), clock);
  if (!alertBook.problem.empty()) {
    std::cerr << alertBook.problem << "\n";
    return 1;
  }
  std::shared_ptr<RangeCache> ranges = newRangeCache();
  RecordedNotices notices;
  if (scenario.capture) {
    monitor->captureStarted();
    monitor->setStatus(kStatusCapturing);
  }
  for (const auto& p : scenario.programs) {
    for (size_t i = 0; i < p.peers.size(); ++i) monitor->flowEstablished(connection(p, i), p.id);
    feed(*monitor, p, p.up, p.down);
  }
  feedUnknown(*monitor, scenario.unknownUp, scenario.unknownDown);
  for (const auto& n : scenario.connectionNames) {
    monitor->nameConnection(connection(scenario.programs[n.program], n.peer), n.name);
  }
  for (const auto& [address, name] : scenario.addressNames) {
    monitor->nameAddress(IpAddress::parse(address), name);
  }
  int64_t tickCount = 0;
  for (int i = 0; i < scenario.ticks; ++i) tick(*monitor, clock, scenario, tickCount);

  auto opened = WebService::open([](uint8_t* out, size_t count) -> Status {
    static std::mt19937_64 random{std::random_device{}()};
    for (size_t i = 0; i < count; ++i) out[i] = uint8_t(random());
    return Status::success();
  });
  if (!opened) {
    std::cerr << opened.text() << "\n";
    return 1;
  }
  std::unique_ptr<WebService> web = std::move(opened.value());
  QuitQueue quit;
  web->start(*monitor, quit, monitor->dir(), WebShared{alertBook.book, ranges});
  reply(web->url());

  // Commands arrive on their own task; the main task runs the program's own
  // tick loop until a stop request, and its shutdown.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("tick", 0) == 0) {
        int n = line.size() > 5 ? std::atoi(line.c_str() + 5) : 1;
        for (int i = 0; i < n; ++i) tick(*monitor, clock, scenario, tickCount);
      } else if (line == "nextday") {
        clock.nextDay(1);
        monitor->rollover();
        monitor->sample();
      } else if (line.rfind("error ", 0) == 0) {
        monitor->error(line.substr(6));
      } else if (line.rfind("name ", 0) == 0 && line.find(' ', 5) != std::string::npos) {
        const size_t space = line.find(' ', 5);
        monitor->nameAddress(IpAddress::parse(line.substr(5, space - 5)), line.substr(space + 1));
      } else if (line == "notices") {
        reply(notices.json());
      } else {
        std::cerr << "unknown command: " << line << "\n";
        continue;
      }
      reply("ok");
    }
    quit.put();  // the test has gone: end as on a stop
  });
  reader.detach();

  TickLoopParts parts{*monitor, quit, StopCapture{}, web.get(),
                      [](const std::string& text) { std::cerr << text << "\n"; }};
  parts.everyTick = AlertStep(*monitor, *alertBook.book, *ranges, monitor->dir(), web->url(),
                              &notices);
  runTickLoop(std::move(parts));
  reply("stopped");
  std::fflush(stdout);
  // The reader task may still wait on standard input.
  std::_Exit(0);
}
