/*
 * Checks how host names are cleaned, kept for one day and stored. hostName turns raw text into a
 * lower-case name or an empty string; DayNames files names under an address and, for a connection,
 * under a process key too. encodeNames and decodeNames carry that state to JSON and back, and the
 * expected JSON is compared whole, so the order of entries is checked along with their content.
 * The monitor tests drive the same path through a fixture with a settable clock and a history
 * folder, where packets, owners, samples, saves and rollovers must come in a set order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/day_names.h"
#include "core/file_io.h"
#include "core/host_name.h"
#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

using namespace std::chrono_literals;

// An empty result means refused: no input is repaired beyond its letter case. The length limit is
// tested on both sides: 63 + 63 + 63 + 61 letters and three dots make 253 characters, which pass,
// and one more letter gives 254, which does not. The case with a NUL passes its length, 7, because
// a plain literal would end at the NUL and test just "a".
TEST(HostName, KeepsOnlyTheNarrowFormInLowerCase) {
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(longest.size(), 253u);
  struct Case {
    std::string text, kept;
  } cases[] = {
      {"www.Example.COM", "www.example.com"},
      {"xn--fiqs8s.cn", "xn--fiqs8s.cn"},
      {"a-1.b", "a-1.b"},
      {longest, longest},
      {longest + "e", ""},
      {"", ""},
      {"<img src=x onerror=alert(1)>", ""},
      {"a b.com", ""},
      {"a_b.com", ""},
      {"例子.com", ""},
      {std::string("a\0b.com", 7), ""},
      {"evil.com\r\nSet-Cookie: x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostName(c.text), c.kept) << c.text;
}

// Gives the addresses in the order of entries(), which runs from the least to the most recently
// named.
std::vector<std::string> addresses(const DayNames& names) {
  std::vector<std::string> out;
  for (const auto& e : names.entries()) out.push_back(e.address);
  return out;
}

TEST(DayNames, TheLeastRecentlyNamedAddressGoesFirstPastTheBound) {
  DayNames names;
  for (size_t i = 0; i < DayNames::kMaxAddresses; ++i)
    names.nameAddress("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "h.example");
  names.nameAddress("10.0.0.0", "again.example");  // the oldest, seen again
  names.nameAddress("192.0.2.1", "new.example");
  EXPECT_EQ(names.size(), DayNames::kMaxAddresses);
  std::vector<std::string> order = addresses(names);
  EXPECT_EQ(order.front(), "10.0.0.2");  // 10.0.0.1 went
  EXPECT_EQ(order[order.size() - 2], "10.0.0.0");
  EXPECT_EQ(order.back(), "192.0.2.1");
  EXPECT_EQ(names.entries().back().name, "new.example");
}

// Naming a connection also renames its address, so cdn.example gives way to the later connection
// names. A name that hostName would refuse changes nothing: the key 43:7 gets no pair and the
// address keeps api.example.org.
TEST(DayNames, AConnectionNamesItsPairAndItsAddress) {
  DayNames names;
  names.nameAddress("203.0.113.80", "cdn.example");
  names.nameConnection("42:7", "203.0.113.80", "WWW.Example.org");
  names.nameConnection("42:7", "203.0.113.80", "api.example.org");  // replaces the pair's
  names.nameConnection("43:7", "203.0.113.80", "bad name");          // dropped
  ASSERT_EQ(names.size(), 1u);
  const DayNames::Entry& e = names.entries().front();
  EXPECT_EQ(e.name, "api.example.org");
  ASSERT_EQ(e.processes.size(), 1u);
  EXPECT_EQ(e.processes[0], (std::pair<std::string, std::string>{"42:7", "api.example.org"}));
  // Forty more process keys on one address overrun the limit for each entry. The size stays at
  // kMaxProcessesEach and the newest key, 39, is kept at the back.
  for (int p = 0; p < 40; ++p) names.nameConnection(std::to_string(p), "203.0.113.80", "x.example");
  EXPECT_EQ(names.entries().front().processes.size(), DayNames::kMaxProcessesEach);
  EXPECT_EQ(names.entries().front().processes.back().first, "39");
}

// The second name for 2001:db8::1 moves that address behind the other two, so it is written last
// although it was named first. In the JSON, connections are grouped by process key and then by
// address, the reverse of how an Entry holds them. Encoding the decoded names again and getting
// the same text proves that both the order and the pairs survive.
TEST(DayNames, TheFileReadsBackInTheSameOrder) {
  DayNames names;
  names.nameAddress("2001:db8::1", "six.example");
  names.nameConnection("7:1", "198.51.100.7", "tls.example");
  names.nameAddress("198.51.100.9", "nine.example");
  names.nameAddress("2001:db8::1", "six-again.example");
  std::string json = encodeNames("2025-01-04", names);
  EXPECT_EQ(json,
            R"({"day":"2025-01-04","names":{"198.51.100.7":"tls.example","198.51.100.9":"nine.example",)"
            R"("2001:db8::1":"six-again.example"},"connections":{"7:1":{"198.51.100.7":"tls.example"}}})");
  std::string day;
  Result<DayNames> back = decodeNames(json, day);
  ASSERT_TRUE(back.ok()) << back.text();
  EXPECT_EQ(day, "2025-01-04");
  EXPECT_EQ(encodeNames(day, back.value()), json);
}

TEST(DayNames, HostileFilesFailOrLoseJustTheirBadEntries) {
  // A wrong shape fails the whole file: a value of the wrong type at any of these levels, text
  // that ends early, or text left over after the closing brace.
  const char* failing[] = {
      "", "{", "[]", "\"x\"", R"({"day":5})", R"({"names":[]})", R"({"names":{"1.2.3.4":7}})",
      R"({"connections":{"k":"1.2.3.4"}})", R"({"connections":{"k":{"1.2.3.4":null}}})",
      R"({"day":"2025-01-04"} x)",
  };
  for (const char* text : failing) {
    std::string day;
    EXPECT_FALSE(decodeNames(text, day).ok()) << text;
  }
  std::string day;
  Result<DayNames> kept = decodeNames(
      R"({"day":"2025-01-04","names":{"1.2.3.04":"a.example","::FFFF:1.2.3.4":"b.example",)"
      R"("1.2.3.4":"<b>x</b>","not an address":"c.example","192.0.2.1":"ok.example",)"
      R"("192.0.2.2":"two.example"},)"
      R"("connections":{"k":{"192.0.2.9":"gone.example","192.0.2.1":"pair.example","192.0.2.2":"a b"}}})",
      day);
  ASSERT_TRUE(kept.ok()) << kept.text();
  EXPECT_EQ(encodeNames(day, kept.value()),
            R"({"day":"2025-01-04","names":{"192.0.2.1":"ok.example","192.0.2.2":"two.example"},)"
            R"("connections":{"k":{"192.0.2.1":"pair.example"}}})");
  // Parsing that recurses once for each bracket without a limit could exhaust the stack here; the
  // decoder must return a failure instead.
  std::string deep(100000, '[');
  EXPECT_FALSE(decodeNames(deep, day).ok());
}

// A directory iterator promises no order, so the names are sorted to make comparisons stable.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The pair's key comes from the flow's owner, 9:1, or is "unknown" when packets were counted
// without one. An address named alone gets no pair, and the default IpAddress is ignored.
TEST(MonitorNames, ConnectionNamesGoToThePairItsPacketsAreCountedUnder) {
  MonitorFixture m;
  Tuple web = tcp(ip("192.168.1.10"), 50000, ip("203.0.113.80"), 443);
  m.monitor->flowEstablished(web, owner("9:1", 9, "browser.exe"));
  m.monitor->record(517, true, web);
  m.monitor->nameConnection(web, "Shop.Example");
  Tuple unowned = udp(ip("192.168.1.10"), 50001, ip("198.51.100.3"), 443);
  m.monitor->record(1250, true, unowned);
  m.monitor->nameConnection(unowned, "quic.example");
  m.monitor->nameAddress(ip("2001:db8::53"), "dns.example");
  m.monitor->nameAddress(IpAddress(), "nowhere.example");

  Monitor::DayNamesCopy copy = m.monitor->names();
  EXPECT_EQ(copy.day, "2025-01-04");
  EXPECT_EQ(encodeNames(copy.day, copy.names),
            R"({"day":"2025-01-04","names":{"203.0.113.80":"shop.example","198.51.100.3":"quic.example",)"
            R"("2001:db8::53":"dns.example"},"connections":{"9:1":{"203.0.113.80":"shop.example"},)"
            R"("unknown":{"198.51.100.3":"quic.example"}}})");
}

TEST(MonitorNames, ANameThatComesBeforeItsOwnerWaitsForItBriefly) {
  MonitorFixture m;
  // From here on, packets without an owner are held instead of being counted at once as unknown,
  // which is what lets a late owner still claim them.
  m.monitor->holdUnownedPackets();
  Tuple late = tcp(ip("192.168.1.10"), 50000, ip("203.0.113.80"), 443);    // owner comes
  Tuple orphan = tcp(ip("192.168.1.10"), 50001, ip("203.0.113.81"), 443);  // owner never comes
  Tuple silent = tcp(ip("192.168.1.10"), 50002, ip("203.0.113.82"), 443);  // no packet counted
  m.monitor->record(517, true, late);
  m.monitor->record(517, true, orphan);
  m.monitor->nameConnection(late, "late.example");
  m.monitor->nameConnection(orphan, "orphan.example");
  m.monitor->nameConnection(silent, "silent.example");
  m.monitor->flowEstablished(late, owner("9:1", 9, "browser.exe"));
  m.monitor->captureStarted();
  // Four samples, one second apart, carry the held packets and names past their wait; each sample
  // settles what has become due.
  for (int s = 0; s < 4; ++s) {
    m.clock.advance(1s);
    m.monitor->sample();
  }
  Monitor::DayNamesCopy copy = m.monitor->names();
  // The orphan's packets went to the unattributed record after their wait,
  // and its name with them; the silent one's name kept only its address.
  EXPECT_EQ(encodeNames(copy.day, copy.names),
            R"({"day":"2025-01-04","names":{"203.0.113.80":"late.example","203.0.113.81":"orphan.example",)"
            R"("203.0.113.82":"silent.example"},"connections":{"9:1":{"203.0.113.80":"late.example"},)"
            R"("unknown":{"203.0.113.81":"orphan.example"}}})");
  m.monitor->record(517, true, silent);  // too late for its name
  m.clock.advance(1s);
  m.monitor->sample();
  // The last entry is 203.0.113.82. Its packet came after the waiting name had been given up, so
  // no pair is made from it.
  copy = m.monitor->names();
  EXPECT_EQ(copy.names.entries().back().processes.size(), 0u);
}

TEST(MonitorNames, SavedBesideTheDayFileRestoredAtStartAndEndedWithTheDay) {
  MonitorFixture m;
  // With no names yet, saving writes the day file alone; a names file appears only once there is
  // something to put in it.
  ASSERT_TRUE(m.monitor->save().ok());
  EXPECT_EQ(filesIn(m.folder.at("history")), std::vector<std::string>{"2025-01-04.json"});
  m.monitor->nameAddress(ip("203.0.113.80"), "shop.example");
  ASSERT_TRUE(m.monitor->save().ok());
  EXPECT_EQ(m.folder.read("history/2025-01-04.names.json"),
            R"({"day":"2025-01-04","names":{"203.0.113.80":"shop.example"},"connections":{}})");
  // Opening the monitor again must bring the names back from disk without reporting an error.
  m.open();
  EXPECT_EQ(m.monitor->names().names.size(), 1u);
  EXPECT_TRUE(m.fields().errors.empty());

  // The clock stands at 10:00, so 14 hours reach the next date. A name that comes between midnight
  // and rollover() still belongs to the old day: rollover() writes it to that day's file before
  // starting an empty one.
  m.clock.advance(14h);  // past midnight
  m.monitor->nameAddress(ip("203.0.113.81"), "late.example");
  m.monitor->rollover();
  EXPECT_EQ(m.monitor->names().day, "2025-01-05");
  EXPECT_TRUE(m.monitor->names().names.empty());
  EXPECT_EQ(m.folder.read("history/2025-01-04.names.json"),
            R"({"day":"2025-01-04","names":{"203.0.113.80":"shop.example","203.0.113.81":"late.example"},)"
            R"("connections":{}})");
}

TEST(MonitorNames, AnUnusableNamesFileIsSetAsideWithItsOwnTextAndTheDayStays) {
  const char* broken[] = {
      R"({"day":"2025-01-03","names":{}})",  // another day's
      R"({"day":"2025-01-04","names":[1]})",
      "not json",
  };
  for (const char* content : broken) {
    MonitorFixture m;
    // These 100 bytes go into the day file, so the total after reopening shows that a bad names
    // file does not take the traffic counts down with it.
    m.monitor->record(100, true, tcp(ip("192.168.1.10"), 1, ip("192.0.2.1"), 2));
    ASSERT_TRUE(m.monitor->save().ok());
    m.folder.write("history/2025-01-04.names.json", content);
    m.open();
    auto f = m.fields();
    EXPECT_EQ(f.total.Up, 100u) << content;
    ASSERT_EQ(f.errors.size(), 1u) << content;
    EXPECT_EQ(f.errors[0],
              "今日名称文件无法使用，已另存为：" +
                  joinPath(m.folder.at("history"), "2025-01-04.names.json.corrupt-20250104100000"));
    // The original text is kept under the new name, whose suffix is the clock's date and time,
    // 2025-01-04 10:00:00.
    EXPECT_EQ(m.folder.read("history/2025-01-04.names.json.corrupt-20250104100000"), content);
    EXPECT_TRUE(m.monitor->names().names.empty());
  }
}

}  // namespace
}  // namespace fm::test
