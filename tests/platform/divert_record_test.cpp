/*
 * Compares the decoding of driver address records with a text listing of the same records, and
 * checks the test doubles against both. textRecords() splits the listing into named fields, and
 * valuesOf() turns those into the input of the double's writer. Listing and binary records are
 * paired by index, so text[i] has to describe fixtureRecord(i). The last test stands apart and
 * checks on hand-made headers how the length of an IP packet is found.
 */
#include "platform/logic/divert_record.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/divert_fixture.h"
#include "fakes/divert_records.h"
#include "fakes/fake_divert.h"

namespace fm {
namespace {

using test::DivertRecord;
using test::RecordValues;

// One line of address-records.txt: "record 2: layer=2 event=1 ... local=192.0.2.10 port 50123
// remote=203.0.113.80 port 443 protocol=6". A "port N" belongs to the address before it.
struct TextRecord {
  std::map<std::string, std::string> fields;
  // A missing key is recorded as a failure and read as 0, so the test goes on; text that does not
  // start with a number makes stoul throw.
  uint32_t number(const std::string& key) const {
    auto it = fields.find(key);
    EXPECT_NE(it, fields.end()) << key;
    return it == fields.end() ? 0 : uint32_t(std::stoul(it->second));
  }
  bool flag(const std::string& key) const { return number(key) != 0; }
  const std::string& text(const std::string& key) const {
    static const std::string none;
    auto it = fields.find(key);
    EXPECT_NE(it, fields.end()) << key;
    return it == fields.end() ? none : it->second;
  }
};

std::vector<TextRecord> textRecords() {
  std::vector<TextRecord> out;
  std::istringstream lines{std::string(divertRecordsText())};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("record ", 0) != 0) continue;
    // Cuts at the first colon, the one after the record number; the colons of IPv6 addresses come
    // later and are kept.
    std::istringstream words(line.substr(line.find(':') + 1));
    TextRecord r;
    std::string word, last;
    while (words >> word) {
      if (word == "port") {
        words >> r.fields[last + "Port"];
        continue;
      }
      size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      last = word.substr(0, eq);
      r.fields[last] = word.substr(eq + 1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

RecordValues valuesOf(const TextRecord& t) {
  RecordValues v;
  v.layer = uint8_t(t.number("layer"));
  v.event = uint8_t(t.number("event"));
  v.outbound = t.flag("outbound");
  v.ipv6 = t.flag("ipv6");
  // number() and text() record a failure for an absent key, so only fields listed for the layer
  // may be asked for.
  if (v.layer == test::kFlowLayer) {
    v.pid = t.number("pid");
    v.local = IpAddress::parse(t.text("local"));
    v.remote = IpAddress::parse(t.text("remote"));
    v.localPort = uint16_t(t.number("localPort"));
    v.remotePort = uint16_t(t.number("remotePort"));
    v.protocol = uint8_t(t.number("protocol"));
  } else {
    v.ifIdx = t.number("ifidx");
    v.subIfIdx = t.number("subifidx");
  }
  return v;
}

class DivertRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    text = textRecords();
    // Fatal, because the tests use one index for both text and record, and an empty listing would
    // let some of their loops pass without a single check.
    ASSERT_EQ(text.size(), 6u);
    ASSERT_EQ(test::fixtureRecordCount(), text.size());
    ASSERT_NE(divertRecordsText().find("sizeof(WINDIVERT_ADDRESS) = 80"), std::string_view::npos);
  }
  std::vector<TextRecord> text;
};

TEST_F(DivertRecords, TheProgramReadsEachRecordAsTheLibraryWroteIt) {
  int flowRecords = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const TextRecord& t = text[i];
    DivertRecord record = test::fixtureRecord(i);
    EXPECT_EQ(isOutbound(record.data()), t.flag("outbound"));
    if (t.number("layer") != test::kFlowLayer) continue;
    ++flowRecords;
    // Addresses are decoded through the double's formatter, so this result also rests on the next
    // test, which holds that formatter against the listing.
    FlowEvent e = decodeFlowEvent(&test::formatDivertAddress, record.data());
    EXPECT_EQ(e.event, t.number("event"));
    EXPECT_EQ(e.pid, t.number("pid"));
    EXPECT_EQ(e.tuple.Local, IpAddress::parse(t.text("local")));
    EXPECT_EQ(e.tuple.Remote, IpAddress::parse(t.text("remote")));
    EXPECT_TRUE(e.tuple.Local.valid());
    EXPECT_TRUE(e.tuple.Remote.valid());
    EXPECT_EQ(e.tuple.LP, t.number("localPort"));
    EXPECT_EQ(e.tuple.RP, t.number("remotePort"));
    EXPECT_EQ(e.tuple.Proto, t.number("protocol"));
  }
  EXPECT_EQ(flowRecords, 4);
}

TEST_F(DivertRecords, TheDoublesFormattingPrintsWhatTheLibraryPrints) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i].number("layer") != test::kFlowLayer) continue;
    for (const char* key : {"local", "remote"}) {
      const std::string& want = text[i].text(key);
      SCOPED_TRACE("record " + std::to_string(i) + " " + key + " " + want);
      auto field = test::divertField(IpAddress::parse(want));
      char out[64];
      ASSERT_TRUE(test::formatDivertAddress(field.data(), out, sizeof out));
      EXPECT_EQ(std::string(out), want);
      // No room for the NUL: refused, as the library does.
      EXPECT_FALSE(test::formatDivertAddress(field.data(), out, uint32_t(want.size())));
    }
  }
}

// Written over any record of its layer, a record's txt values give back its
// bytes, but for what the txt does not describe: the time stamp (the first
// eight bytes, one more in each record), the identifiers of flow records
// (bytes 16-31) and, in packet records, the three flag bits that differ
// between records 0 and 1 without a txt column for them.
TEST_F(DivertRecords, TheDoublesWriterReproducesEachRecordFromItsValues) {
  // Each record's values are written over each record of the same layer, so a listed value the
  // writer leaves out shows up as a byte of the other record.
  for (size_t i = 0; i < text.size(); ++i) {
    const RecordValues values = valuesOf(text[i]);
    const DivertRecord want = test::fixtureRecord(i);
    for (size_t b = 0; b < text.size(); ++b) {
      if (text[b].number("layer") != values.layer) continue;
      SCOPED_TRACE("record " + std::to_string(i) + " over record " + std::to_string(b));
      const DivertRecord got = test::writeRecord(values, test::fixtureRecord(b));
      for (size_t k = 8; k < got.size(); ++k) {
        if (values.layer == test::kFlowLayer && k >= 16 && k < 32) continue;
        // Exclusive or leaves a 1 for each differing bit; the mask below is 0x1F and drops the top
        // three bits of byte 10.
        uint8_t differs = got[k] ^ want[k];
        if (values.layer == test::kNetworkLayer && k == 10) differs &= uint8_t(~0xE0);
        EXPECT_EQ(differs, 0) << "byte " << k;
      }
      if (b == i) {
        // Over its own record even the bytes skipped above must match: the writer has to leave
        // alone what it is not given.
        EXPECT_EQ(got, want);
      }
    }
  }
}

// total is what the header claims, apart from the real buffer length: ipv4(100, 99) claims one
// byte too many. The guards keep very short buffers from being written past their end.
std::vector<uint8_t> ipv4(uint16_t total, size_t bufferLength) {
  std::vector<uint8_t> p(bufferLength, 0);
  if (bufferLength > 0) p[0] = 0x45;
  if (bufferLength > 3) {
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
  }
  return p;
}

// IPv6 states the payload without its 40-byte header, so ipv6(10, 50) fits exactly.
std::vector<uint8_t> ipv6(uint16_t payload, size_t bufferLength) {
  std::vector<uint8_t> p(bufferLength, 0);
  if (bufferLength > 0) p[0] = 0x60;
  if (bufferLength > 5) {
    p[4] = uint8_t(payload >> 8);
    p[5] = uint8_t(payload);
  }
  return p;
}

// The header claims 40 bytes and the buffers used here hold them, so only the version can be the
// reason for a refusal. bufferLength must be at least 1, as the first byte is written unchecked.
std::vector<uint8_t> version(uint8_t v, size_t bufferLength) {
  std::vector<uint8_t> p = ipv4(40, bufferLength);
  p[0] = uint8_t(v << 4 | 5);
  return p;
}

TEST(DivertRecordPackets, LengthComesFromAWholeHeaderAndOnlyWhenThePacketFits) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t length;
  };
  // A length of 0 stands for no usable packet. The largest IPv6 case has 65575 bytes, more than 16
  // bits can hold, so the result needs a wider type than the header field.
  const Case cases[] = {
      {"nothing", {}, 0},
      {"one byte of IPv4", ipv4(20, 1), 0},
      {"IPv4 header cut short", ipv4(20, 19), 0},
      {"IPv4 header alone, exactly", ipv4(20, 20), 20},
      {"IPv4 total below its header", ipv4(19, 40), 0},
      {"IPv4 total zero", ipv4(0, 40), 0},
      {"IPv4 one byte beyond the buffer", ipv4(100, 99), 0},
      {"IPv4 exactly the buffer", ipv4(100, 100), 100},
      {"IPv4 with the next packet after it", ipv4(100, 300), 100},
      {"IPv4 largest", ipv4(65535, 65535), 65535},
      {"version 0", version(0, 100), 0},
      {"version 5", version(5, 100), 0},
      {"version 15", version(15, 100), 0},
      {"one byte of IPv6", ipv6(0, 1), 0},
      {"IPv6 header cut short", ipv6(0, 39), 0},
      {"IPv6 header alone", ipv6(0, 40), 40},
      {"IPv6 payload one byte beyond the buffer", ipv6(10, 49), 0},
      {"IPv6 exactly the buffer", ipv6(10, 50), 50},
      {"IPv6 with the next packet after it", ipv6(10, 200), 50},
      {"IPv6 largest payload, cut", ipv6(65535, 1000), 0},
      {"IPv6 largest payload", ipv6(65535, 40 + 65535), 40 + 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipPacketLength(c.bytes.data(), c.bytes.size()), c.length) << c.what;
  }
}

}  // namespace
}  // namespace fm
