/*
 * Feeds tables of endpoints and owning process ids, supplied by a double, to the seeding code and
 * compares the resulting map from tuple to Identity with the expected one. The fixture's seed()
 * runs seedConnections over the tables a test has set and copies the map out under the Monitor's
 * lock. Its identities are computed from the process id alone, so expected values can be written
 * down without a process lookup. A run replaces the map of the one before, while the double's call
 * list and the identification counts add up within a test.
 */
#include "platform/logic/connection_seeding.h"

#include <gtest/gtest.h>

#include "fakes/fake_owner_tables.h"
#include "fakes/fake_process_queries.h"
#include "platform/logic/process_identity.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::FakeOwnerTables;
using test::OwnerRow;

Tuple tcp(const char* local, uint16_t lp, const char* remote, uint16_t rp) {
  return Tuple{IpAddress::parse(local), IpAddress::parse(remote), lp, rp, 6};
}

// A UDP row names no remote end, so the tuple gets a default-made address and port 0. A TCP row
// with an all-zero remote, by contrast, must give a valid address.
Tuple udp(const char* local, uint16_t lp) {
  return Tuple{IpAddress::parse(local), IpAddress(), lp, 0, 17};
}

Identity owner(uint32_t pid) {
  return Identity{"key-" + std::to_string(pid), pid, "p" + std::to_string(pid) + ".exe", ""};
}

class SeedConnections : public ::testing::Test {
 protected:
  test::TempFolder folder;
  test::ManualClock clock{2025, 3, 1, 12, 0, 0};
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(folder.path(), clock);
  FakeOwnerTables tables;
  std::map<uint32_t, int> identified;
  IdentifyFn identify = [this](uint32_t pid) {
    ++identified[pid];
    return owner(pid);
  };

  SeedTable seed() {
    seedConnections(*monitor, tables, identify);
    return monitor->locked([](Monitor::Fields& f) { return f.seeds; });
  }
};

// A table given byte by byte.
FakeOwnerTables::Answer hex(std::initializer_list<int> bytes) {
  FakeOwnerTables::Answer a;
  a.bytes.assign(bytes.begin(), bytes.end());
  return a;
}

// One hand-written row of each kind, so the layout is not only checked
// against the test's own table writer.
TEST_F(SeedConnections, ReadsEachRowKindByteByByte) {
  // clang-format off
  tables.set(OwnerTable::Tcp4, hex({
      1, 0, 0, 0,                                   // one row
      5, 0, 0, 0,                                   // state
      192, 0, 2, 10,    0x01, 0xBB, 0xAB, 0xCD,     // local, port 443
      198, 51, 100, 7,  0xC8, 0x22, 0xFF, 0xFF,     // remote, port 51234
      0xD2, 0x04, 0, 0}));                          // pid 1234
  // Row counts and process ids have their low byte first; ports have their high byte first, in the
  // first two bytes of a four-byte field. The other two bytes hold non-zero values here, which
  // must be ignored. Process id 65536 would come out as 0 if only 16 bits were read.
  tables.set(OwnerTable::Udp4, hex({
      1, 0, 0, 0,
      0, 0, 0, 0,       0x00, 0x35, 0x12, 0x34,     // 0.0.0.0, port 53
      0, 0, 1, 0}));                                // pid 65536
  tables.set(OwnerTable::Tcp6, hex({
      1, 0, 0, 0,
      0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,   // 2001:db8::1
      7, 0, 0, 0,                                                   // scope
      0x1F, 0x90, 0x99, 0x99,                                       // port 8080
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 9,     // ::ffff:203.0.113.9
      7, 0, 0, 0,                                                   // scope
      0x00, 0x50, 0x01, 0x02,                                       // port 80
      2, 0, 0, 0,                                                   // state
      77, 0, 0, 0}));                                               // pid 77
  tables.set(OwnerTable::Udp6, hex({
      1, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,               // ::
      3, 0, 0, 0,                                                   // scope
      0x14, 0xE9, 0, 0,                                             // port 5353
      9, 0, 0, 0}));                                                // pid 9
  // clang-format on
  SeedTable seeds = seed();
  SeedTable want = {
      {tcp("192.0.2.10", 443, "198.51.100.7", 51234), owner(1234)},
      {udp("0.0.0.0", 53), owner(65536)},
      {tcp("2001:db8::1", 8080, "203.0.113.9", 80), owner(77)},
      {udp("::", 5353), owner(9)},
  };
  EXPECT_EQ(seeds, want);
}

// The words are protocol, family (2 in the IPv4 passes, 23 in the IPv6 ones), table class and
// step. An empty table is just its four-byte row count, so each probe reports 4 and the read asks
// for that size.
TEST_F(SeedConnections, MakesFourPassesWithTheirFamiliesAndClasses) {
  for (OwnerTable t : {OwnerTable::Tcp4, OwnerTable::Udp4, OwnerTable::Tcp6, OwnerTable::Udp6})
    tables.set(t, std::vector<OwnerRow>{});
  seed();
  EXPECT_EQ(tables.calls(),
            (std::vector<std::string>{"tcp 2 5 probe", "tcp 2 5 read 4", "udp 2 1 probe",
                                      "udp 2 1 read 4", "tcp 23 5 probe", "tcp 23 5 read 4",
                                      "udp 23 1 probe", "udp 23 1 read 4"}));
}

TEST_F(SeedConnections, RemoteOfAllZerosIsTheUnspecifiedAddress) {
  tables.set(OwnerTable::Tcp4, {{"0.0.0.0", 445, "0.0.0.0", 0, 4}});
  tables.set(OwnerTable::Tcp6, {{"::", 445, "::", 0, 4}});
  SeedTable seeds = seed();
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds.count(tcp("0.0.0.0", 445, "0.0.0.0", 0)), 1u);
  EXPECT_EQ(seeds.count(tcp("::", 445, "::", 0)), 1u);
  for (const auto& [tuple, id] : seeds) EXPECT_TRUE(tuple.Remote.valid());
}

TEST_F(SeedConnections, TableSizeLimits) {
  struct Case {
    uint32_t reported;
    bool used;
  };
  for (Case c :
       {Case{3, false}, Case{4, true}, Case{kMaxTableSize, true}, Case{kMaxTableSize + 1, false}}) {
    SCOPED_TRACE(c.reported);
    // A new double per case keeps the call list to this case alone. The monitor is shared, which
    // works because each run replaces the seeds.
    FakeOwnerTables fresh;
    FakeOwnerTables::Answer a;
    // A size of 4 holds the row count alone; larger sizes carry one row.
    a.bytes = c.reported == 4
                  ? test::ownerTableBytes(OwnerTable::Udp4, {})
                  : test::ownerTableBytes(OwnerTable::Udp4, {{"10.0.0.1", 67, "", 0, 3}});
    // Sets the reported size apart from the real one, so the kMaxTableSize case tests the limit
    // with a single 12-byte row.
    a.probeSize = c.reported;
    fresh.set(OwnerTable::Udp4, a);
    seedConnections(*monitor, fresh, identify);
    auto calls = fresh.calls();
    bool read = std::find(calls.begin(), calls.end(),
                          "udp 2 1 read " + std::to_string(c.reported)) != calls.end();
    EXPECT_EQ(read, c.used);
    size_t rows = monitor->locked([](Monitor::Fields& f) { return f.seeds.size(); });
    // A table of 4 bytes is read but has no rows; the sizes 3 and kMaxTableSize + 1 are not read
    // at all.
    EXPECT_EQ(rows, c.used && c.reported > 4 ? 1u : 0u);
  }
}

TEST_F(SeedConnections, RowCountOneTooLargeSkipsTheWholeTable) {
  std::vector<OwnerRow> rows = {{"10.0.0.1", 1000, "10.0.0.2", 80, 5},
                                {"10.0.0.1", 1001, "10.0.0.2", 80, 5}};
  FakeOwnerTables::Answer fits;
  fits.bytes = test::ownerTableBytes(OwnerTable::Tcp4, rows);
  // Two 24-byte rows and the count make 52 bytes; with 23 more there are 75, one short of the 76
  // that three rows need. Setting the count's lowest byte to 3 below thus claims a row that is not
  // wholly there.
  fits.bytes.resize(fits.bytes.size() + 23);  // slack short of a third row
  FakeOwnerTables::Answer tooMany = fits;
  tooMany.bytes[0] = 3;
  tables.set(OwnerTable::Udp4, {{"0.0.0.0", 53, "", 0, 6}});

  tables.set(OwnerTable::Tcp4, fits);
  EXPECT_EQ(seed().size(), 3u);
  tables.set(OwnerTable::Tcp4, tooMany);
  SeedTable seeds = seed();
  EXPECT_EQ(seeds.size(), 1u);  // none of the TCP rows; the other pass still counts
  EXPECT_EQ(seeds.count(udp("0.0.0.0", 53)), 1u);
}

TEST_F(SeedConnections, FailedProbeOrReadSkipsOnlyThatPass) {
  tables.set(OwnerTable::Udp4, {{"0.0.0.0", 53, "", 0, 6}});
  tables.set(OwnerTable::Tcp6, {{"::1", 9000, "::1", 9001, 6}});
  seed();
  ASSERT_EQ(monitor->locked([](Monitor::Fields& f) { return f.seeds.size(); }), 2u);
  // A probe result of 0 is on the list too: it skips the pass just as the other three do and is
  // not taken as success.
  for (uint32_t probe : {0u, 87u, 50u, 111u}) {
    SCOPED_TRACE(probe);
    FakeOwnerTables::Answer a;
    a.bytes = test::ownerTableBytes(OwnerTable::Udp4, {{"0.0.0.0", 53, "", 0, 6}});
    a.probeResult = probe;
    tables.set(OwnerTable::Udp4, a);
    SeedTable seeds = seed();
    EXPECT_EQ(seeds.size(), 1u);  // the old map was replaced, not merged
    EXPECT_EQ(seeds.count(tcp("::1", 9000, "::1", 9001)), 1u);
  }
  // A table that grew between probe and read: skipped, no second read.
  FakeOwnerTables::Answer grew;
  grew.bytes = test::ownerTableBytes(OwnerTable::Udp4, {{"0.0.0.0", 53, "", 0, 6}});
  grew.readResult = 122;
  tables.set(OwnerTable::Udp4, grew);
  EXPECT_EQ(seed().size(), 1u);
  auto calls = tables.calls();
  // rfind with position 0 is a prefix test, so the size at the end of the call does not matter.
  // The four rounds with a failing probe add no read.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("udp 2 1 read", 0) == 0; }),
            2);  // the first round's read and this one's, nothing more
}

TEST_F(SeedConnections, ContestedTupleStaysAmbiguous) {
  // The IPv6 table lists the same IPv4 connection in the mapped form.
  tables.set(OwnerTable::Tcp4, {{"192.0.2.1", 5000, "192.0.2.2", 443, 10},
                                {"192.0.2.1", 6000, "192.0.2.2", 443, 10}});
  // Port 5000 is listed for process 10, then 11, then 10 again: once contested it stays ambiguous,
  // even when a later row agrees with the first. Port 6000 has the same owner in both tables and
  // keeps it. Five rows thus give two tuples.
  tables.set(OwnerTable::Tcp6, {{"::ffff:192.0.2.1", 5000, "::ffff:192.0.2.2", 443, 11},
                                {"::ffff:192.0.2.1", 5000, "::ffff:192.0.2.2", 443, 10},
                                {"::ffff:192.0.2.1", 6000, "::ffff:192.0.2.2", 443, 10}});
  SeedTable seeds = seed();
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds.at(tcp("192.0.2.1", 5000, "192.0.2.2", 443)), ambiguousIdentity());
  EXPECT_EQ(seeds.at(tcp("192.0.2.1", 6000, "192.0.2.2", 443)), owner(10));
  EXPECT_EQ(ambiguousIdentity(), (Identity{"ambiguous", 0, "", ""}));
}

TEST_F(SeedConnections, EachProcessIsIdentifiedOncePerCall) {
  std::vector<OwnerRow> rows;
  for (uint16_t port = 1; port <= 50; ++port)
    rows.push_back({"10.1.1.1", port, "10.2.2.2", 80, 42});
  tables.set(OwnerTable::Tcp4, rows);
  // Process 42 also owns a UDP row, so its count of 1 shows that the cache spans the passes. The
  // 50 TCP and two UDP rows make 52 seeds.
  tables.set(OwnerTable::Udp4, {{"0.0.0.0", 53, "", 0, 42}, {"0.0.0.0", 67, "", 0, 43}});
  EXPECT_EQ(seed().size(), 52u);
  EXPECT_EQ(identified, (std::map<uint32_t, int>{{42, 1}, {43, 1}}));
  seed();
  EXPECT_EQ(identified[42], 2);  // the cache lives for one call only
}

TEST_F(SeedConnections, EndpointThatLeftTheTablesIsGone) {
  tables.set(OwnerTable::Udp4, {{"0.0.0.0", 53, "", 0, 6}, {"0.0.0.0", 123, "", 0, 6}});
  EXPECT_EQ(seed().size(), 2u);
  tables.set(OwnerTable::Udp4, {{"0.0.0.0", 123, "", 0, 6}});
  SeedTable seeds = seed();
  EXPECT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds.count(udp("0.0.0.0", 53)), 0u);
}

TEST_F(SeedConnections, RowsOfProcessZeroAreUnknownNotAmbiguous) {
  test::FakeProcessQueries processes;
  // Uses the real identify, named with fm:: because the fixture's member hides it. Process 0 gives
  // the same identity for both rows, so their shared tuple is no conflict, and the empty call list
  // shows that no process was queried for it.
  IdentifyFn real = [&](uint32_t pid) { return fm::identify(processes, pid); };
  tables.set(OwnerTable::Tcp4, {{"10.0.0.1", 80, "10.0.0.9", 1234, 0}});
  tables.set(OwnerTable::Tcp6, {{"::ffff:10.0.0.1", 80, "::ffff:10.0.0.9", 1234, 0}});
  seedConnections(*monitor, tables, real);
  SeedTable seeds = monitor->locked([](Monitor::Fields& f) { return f.seeds; });
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds.begin()->second.Key, "unknown");
  EXPECT_TRUE(processes.calls().empty());
}

TEST(AddTableRows, RefusesTablesShorterThanTheirCount) {
  SeedBuilder builder([](uint32_t pid) { return owner(pid); });
  std::vector<uint8_t> empty = {0, 0, 0, 0};
  EXPECT_TRUE(addTableRows(OwnerTable::Udp6, empty.data(), empty.size(), builder));
  std::vector<uint8_t> one = test::ownerTableBytes(OwnerTable::Udp6, {{"::1", 1, "", 0, 1}});
  // One row needs 4 + 28 = 32 bytes: with 31 it is refused, and 3 bytes do not even hold the
  // count. The builder must stay empty, so a refused table leaves no rows behind.
  EXPECT_FALSE(addTableRows(OwnerTable::Udp6, one.data(), one.size() - 1, builder));
  EXPECT_FALSE(addTableRows(OwnerTable::Udp6, one.data(), 3, builder));
  EXPECT_TRUE(builder.take().empty());
}

}  // namespace
}  // namespace fm
