/*
 * Checks the reading of DNS messages from raw bytes. Message builds a packet field by field,
 * readDnsAnswer or readDnsQuery parses it, and dnsNameText turns the wire-form name into text or
 * refuses it. There are two kinds of refusal to keep apart: a message whose header or question is
 * bad gives no result, while a bad record after a good question ends or skips the reading and
 * leaves the addresses found so far. The cases cover CNAME chains, compression, size limits,
 * malformed input, truncation and recorded traffic.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/dns_message.h"
#include "core/packet.h"
#include "core/names_fixture.h"

namespace fm {
namespace {

// Writes DNS messages byte by byte, so that a case can say exactly what lies.
class Message {
 public:
  // flags 0x8180: a response, recursion desired and available, no error.
  static Message response(uint16_t id = 0x1234, uint16_t questions = 1, uint16_t answers = 1,
                          uint16_t flags = 0x8180) {
    Message m;
    // Six 16-bit fields make a header of 12 bytes, so the first question's name starts at offset
    // 12; the pointers in the tests rely on that. The counts are written as given and are not tied
    // to the records added later, which lets a case promise more or fewer than it holds.
    m.u16(id).u16(flags).u16(questions).u16(answers).u16(0).u16(0);
    return m;
  }
  static Message query(uint16_t id = 0x1234, uint16_t questions = 1) {
    Message m;
    // 0x0100 sets just the recursion-desired bit. The response bit, 0x8000, stays clear, and that
    // is what makes this a query.
    m.u16(id).u16(0x0100).u16(questions).u16(0).u16(0).u16(0);
    return m;
  }
  Message& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // Network byte order: the high byte goes first.
  Message& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  Message& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
  // Dotted labels, without the root's zero (end with name() or pointer()).
  Message& labels(const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      // The length is written unchecked. A label over 63 bytes would spill into the top two bits,
      // which mark pointers and reserved types, so the case that wants this writes its bytes by
      // hand.
      u8(uint8_t(dot - start));
      for (size_t i = start; i < dot; ++i) u8(uint8_t(dotted[i]));
      start = dot + 1;
    }
    return *this;
  }
  Message& name(const std::string& dotted) { return labels(dotted).u8(0); }
  // The top two bits mark a pointer and the other 14 hold an offset from the start of the message:
  // offset 12 becomes the bytes c0 0c.
  Message& pointer(uint16_t offset) { return u16(uint16_t(0xc000 | offset)); }
  Message& question(const std::string& dotted, uint16_t type = 1) {
    return name(dotted).u16(type).u16(1);
  }
  // Type, class IN, TTL and data length, after an owner name the caller wrote.
  Message& recordHeader(uint16_t type, uint16_t length) {
    return u16(type).u16(1).u32(300).u16(length);
  }
  // An A record for 192.0.2.last, with the owner name written in full, without compression.
  Message& a(const std::string& owner, uint8_t last) {
    name(owner).recordHeader(1, 4);
    return u8(192).u8(0).u8(2).u8(last);
  }
  Message& cname(const std::string& owner, const std::string& target) {
    name(owner);
    const size_t length = target.size() + 2;
    return recordHeader(5, uint16_t(length)).name(target);
  }
  size_t size() const { return bytes.size(); }

  std::vector<uint8_t> bytes;
};

std::vector<std::string> texts(const DnsAnswer& a) {
  std::vector<std::string> out;
  for (const IpAddress& ip : a.addresses) out.push_back(ip.text());
  return out;
}

// Gives nullopt both when the message is refused and when its name has no text form, so a caller
// cannot tell the two apart.
std::optional<std::string> askedText(const std::vector<uint8_t>& m) {
  std::optional<DnsAnswer> a = readDnsAnswer(m.data(), m.size());
  if (!a) return std::nullopt;
  return dnsNameText(a->asked);
}

TEST(DnsAnswer, FollowsTheCnameChainFromTheAskedName) {
  Message m = Message::response(0xbeef, 1, 4);
  m.question("deep.example.test")
      .a("www.example.test", 80)  // records may come in any order
      .cname("alias.example.test", "www.example.test")
      .cname("deep.example.test", "alias.example.test")
      .a("www.example.test", 81);
  std::optional<DnsAnswer> a = readDnsAnswer(m.bytes.data(), m.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 0xbeef);
  EXPECT_EQ(dnsNameText(a->asked), "deep.example.test");
  EXPECT_EQ(texts(*a), (std::vector<std::string>{"192.0.2.80", "192.0.2.81"}));
}

// A CNAME counts only in its own direction. other.example.test points at the asked name, but
// nothing leads from the asked name to it, so its address is left out.
TEST(DnsAnswer, KeepsOnlyRecordsOfTheAskedNameAndItsChain) {
  Message m = Message::response(1, 1, 4);
  m.question("www.example.test")
      .a("www.example.test", 1)
      .a("elsewhere.example.test", 2)  // not asked, not on the chain
      .cname("other.example.test", "www.example.test")  // leads to the name, not from it
      .a("other.example.test", 3);
  std::optional<DnsAnswer> a = readDnsAnswer(m.bytes.data(), m.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(texts(*a), (std::vector<std::string>{"192.0.2.1"}));
}

TEST(DnsAnswer, ComparesNamesWithoutLetterCase) {
  Message m = Message::response(1, 1, 2);
  m.question("WwW.Example.TEST").cname("www.EXAMPLE.test", "Cdn.Example.Test").a("cdn.example.test", 9);
  std::optional<DnsAnswer> a = readDnsAnswer(m.bytes.data(), m.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(dnsNameText(a->asked), "www.example.test");
  EXPECT_EQ(texts(*a), (std::vector<std::string>{"192.0.2.9"}));
}

TEST(DnsAnswer, ReadsCompressedNames) {
  Message m = Message::response(1, 1, 2);
  m.question("www.example.test");  // the name starts at 12, "example.test" at 16
  // The CNAME's data is six bytes: a length byte, "cdn" and a two-byte pointer to "example.test".
  // The target therefore starts six bytes before the end of the message, an offset that must be
  // taken before more is written.
  m.pointer(12).recordHeader(5, 6).labels("cdn").pointer(16);
  const uint16_t cdn = uint16_t(m.size() - 6);
  m.pointer(cdn).recordHeader(28, 16);
  // Writes 20 01 0d b8 and eleven zeros; the final 0x80 makes the sixteenth byte of 2001:db8::80.
  for (int i = 0; i < 15; ++i) m.u8(i == 0 ? 0x20 : i == 1 ? 0x01 : i == 2 ? 0x0d : i == 3 ? 0xb8 : 0);
  m.u8(0x80);
  std::optional<DnsAnswer> a = readDnsAnswer(m.bytes.data(), m.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(texts(*a), (std::vector<std::string>{"2001:db8::80"}));
}

// Going round the loop must end, yet b.example.test was reached on the way, so its address still
// counts.
TEST(DnsAnswer, EndsAChainThatComesBackOnItself) {
  Message m = Message::response(1, 1, 3);
  m.question("a.example.test")
      .cname("a.example.test", "b.example.test")
      .cname("b.example.test", "a.example.test")
      .a("b.example.test", 7);
  std::optional<DnsAnswer> a = readDnsAnswer(m.bytes.data(), m.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(texts(*a), (std::vector<std::string>{"192.0.2.7"}));
}

// A chain of kMaxChain steps still reaches the name that holds the address. One step more and the
// walk stops short of it: the message is accepted, with no addresses.
TEST(DnsAnswer, FollowsAtMostSixteenCnameSteps) {
  const size_t steps = DnsAnswer::kMaxChain;
  for (size_t length : {steps, steps + 1}) {
    Message m = Message::response(1, 1, uint16_t(length + 1));
    m.question("n0.example.test");
    for (size_t i = 0; i < length; ++i) {
      m.cname("n" + std::to_string(i) + ".example.test", "n" + std::to_string(i + 1) + ".example.test");
    }
    m.a("n" + std::to_string(length) + ".example.test", 5);
    std::optional<DnsAnswer> a = readDnsAnswer(m.bytes.data(), m.size());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->addresses.size(), length == steps ? 1u : 0u) << length << " steps";
  }
}

TEST(DnsAnswer, KeepsAtMostThirtyTwoAddresses) {
  Message m = Message::response(1, 1, 40);
  m.question("many.example.test");
  for (int i = 0; i < 40; ++i) m.a("many.example.test", uint8_t(i));
  std::optional<DnsAnswer> a = readDnsAnswer(m.bytes.data(), m.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->addresses.size(), DnsAnswer::kMaxAddresses);
}

// Hostile and malformed messages: each is refused, or read only as far as it
// holds together, and none is read past its end.
struct Hostile {
  const char* name;
  std::vector<uint8_t> message;
  bool answer;                     // readDnsAnswer gives a result
  std::vector<std::string> addresses;  // and these addresses
};

// In the cases below, a true answer with no addresses means that the question was read but no
// usable record followed it. A false one means that the header or question was refused.
std::vector<Hostile> hostileCases() {
  std::vector<Hostile> cases;
  auto add = [&](const char* name, const Message& m, bool answer,
                 std::vector<std::string> addresses = {}) {
    cases.push_back({name, m.bytes, answer, std::move(addresses)});
  };
  {
    Message m = Message::response();
    m.pointer(12).u16(1).u16(1);  // the question's name points at itself
    add("pointer to itself", m, false);
  }
  {
    Message m = Message::response();
    // The first pointer stands at offset 12 and leads to 14, where the second leads back to 12.
    m.pointer(14).pointer(12).u16(1).u16(1);  // forward to a pointer back to the first
    add("pointer loop of two", m, false);
  }
  {
    Message m = Message::response(1, 1, 1);
    m.question("www.example.test");
    const uint16_t owner = uint16_t(m.size());
    // Each round would add another "x" without end. The question before it is good, so the message
    // still gives a result, only without this record.
    m.labels("x").pointer(owner);  // the owner's labels end in a pointer to themselves
    m.recordHeader(1, 4).u32(0xc0000201);
    add("record owner pointing into itself", m, true);
  }
  {
    Message m = Message::response();
    // The message is 12 + 2 + 4 = 18 bytes long, so offset 40 lies outside it.
    m.pointer(40).u16(1).u16(1);  // past the message
    add("pointer past the end", m, false);
  }
  {
    Message m = Message::response();
    // 64 is one more than the longest label, and as a byte, 0x40, its top bits are 01, neither a
    // plain length nor a pointer.
    m.u8(64);
    for (int i = 0; i < 64; ++i) m.u8('a');
    m.u8(0).u16(1).u16(1);
    add("label of 64", m, false);
  }
  {
    Message m = Message::response();
    // The top bits are 10, the other pattern that is neither a length nor a pointer.
    m.u8(0x80).u8(0).u16(1).u16(1);
    add("reserved label type", m, false);
  }
  {
    std::string longName;
    // Each label is a legal 63 bytes, so only the total is wrong: 5 * 64 for these, 5 for "test"
    // and 1 for the root make 326 bytes.
    for (int i = 0; i < 5; ++i) longName += std::string(63, 'a' + i) + ".";
    longName += "test";
    Message m = Message::response();
    m.question(longName);
    add("name over 255 bytes", m, false);
  }
  for (int levels : {100, 130}) {
    // A record of another type holds a chain of names, each a label and a
    // pointer to the one before; an A record's owner points at the last.
    // 100 levels make a name of 203 bytes, 130 one of 263: the walk must end
    // either way, and the longer name is refused.
    Message m = Message::response(1, 1, 3);
    m.question("www.example.test").name("www.example.test").recordHeader(99, 0);
    // The data length was the last thing written, as a zero to be filled in once the chain is
    // complete.
    const size_t lengthAt = m.size() - 2;
    size_t last = m.size();
    m.labels("a").u8(0);
    for (int i = 0; i < levels; ++i) {
      const size_t here = m.size();
      m.labels("b").pointer(uint16_t(last));
      last = here;
    }
    // The chain takes 3 bytes for "a" and its zero, then 4 for each level: 403 bytes for 100
    // levels and 523 for 130. Both need the high byte of the length too.
    const size_t dataLength = m.size() - lengthAt - 2;
    m.bytes[lengthAt] = uint8_t(dataLength >> 8);
    m.bytes[lengthAt + 1] = uint8_t(dataLength);
    m.pointer(uint16_t(last)).recordHeader(1, 4).u32(0xc0000201);
    // This good record tells the two outcomes apart. After 100 levels the long owner is merely a
    // name nobody asked for, and reading goes on to this address; after 130 the owner cannot be
    // read, reading ends there and the address is never reached.
    m.a("www.example.test", 80);
    if (levels == 100) {
      add("long pointer chain", m, true, {"192.0.2.80"});
    } else {
      add("pointer chain making a name over 255 bytes", m, true);
    }
  }
  {
    Message m = Message::response(1, 1, 10);  // ten promised, one there
    m.question("www.example.test").a("www.example.test", 80);
    add("answer count that lies", m, true, {"192.0.2.80"});
  }
  {
    Message m = Message::response(1, 2, 1);
    m.question("www.example.test").question("www.example.test").a("www.example.test", 80);
    add("two questions", m, false);
  }
  {
    Message m = Message::response(1, 0, 1);
    m.a("www.example.test", 80);
    add("no question", m, false);
  }
  {
    Message m = Message::response(1, 1, 0);  // records present, none counted
    // The count in the header decides how many records are read, not the bytes that follow.
    m.question("www.example.test").a("www.example.test", 80);
    add("answer count of zero", m, true);
  }
  {
    Message m = Message::response(1, 1, 2);
    m.question("www.example.test").a("www.example.test", 80).a("www.example.test", 81);
    m.bytes.resize(m.size() - 2);  // the second record cut short
    add("record cut short", m, true, {"192.0.2.80"});
  }
  {
    Message m = Message::response(1, 1, 1);
    m.question("www.example.test").name("www.example.test").recordHeader(1, 400).u32(0xc0000250);
    add("data length past the end", m, true);
  }
  {
    Message m = Message::response(1, 1, 2);
    // Both lengths fit inside the message, so nothing is cut short; they are just wrong for their
    // types, 5 bytes for an A record and 4 for an AAAA.
    m.question("www.example.test").name("www.example.test").recordHeader(1, 5).u32(0xc0000251).u8(0);
    m.name("www.example.test").recordHeader(28, 4).u32(0xc0000252);
    add("address records of the wrong size", m, true);
  }
  {
    Message m = Message::response(1, 1, 2);
    // The target name takes 4 bytes and 26 zeros fill the data up to 30. The next record must be
    // looked for where the declared length ends, not where the name ends, or the zeros would be
    // read as records.
    m.question("www.example.test").name("www.example.test").recordHeader(5, 30).labels("x").pointer(12);
    for (int i = 0; i < 26; ++i) m.u8(0);
    m.a("x.www.example.test", 3);
    add("CNAME data longer than its name", m, true, {"192.0.2.3"});
  }
  {
    Message m = Message::response(1, 1, 2);
    // The name takes 5 bytes but the record declares 2. The CNAME must not be believed, or the
    // address of "xyz" would be accepted.
    m.question("www.example.test").name("www.example.test").recordHeader(5, 2).labels("xyz").u8(0);
    m.a("xyz", 4);
    add("CNAME name past its data", m, true);
  }
  {
    // The low four bits of the flags hold the response code, here 3; a code other than zero
    // refuses the message even though it carries an address.
    Message m = Message::response(1, 1, 1, 0x8183);  // NXDOMAIN
    m.question("www.example.test").a("www.example.test", 80);
    add("error answer", m, false);
  }
  {
    Message m = Message::response(1, 1, 1, 0x0100);  // a query
    m.question("www.example.test").a("www.example.test", 80);
    add("query, not an answer", m, false);
  }
  {
    // Bits 11 to 14 hold the opcode, so 0x0800 makes it 1 while the response bit stays set.
    Message m = Message::response(1, 1, 1, 0x8980);  // opcode 1
    m.question("www.example.test").a("www.example.test", 80);
    add("other opcode", m, false);
  }
  {
    Message m;
    // Six of the header's twelve bytes.
    m.u16(1).u16(0x8180).u16(1);
    add("header cut short", m, false);
  }
  return cases;
}

TEST(DnsAnswer, HostileMessages) {
  for (const Hostile& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the message's size: reading past it is a fault the
    // sanitizers see.
    std::vector<uint8_t> exact(c.message);
    std::optional<DnsAnswer> a = readDnsAnswer(exact.data(), exact.size());
    EXPECT_EQ(a.has_value(), c.answer);
    if (a) {
      EXPECT_EQ(texts(*a), c.addresses);
    }
  }
}

// Cuts the message after every possible number of bytes, from none to all. The second address ends
// at the very last byte, so any shorter prefix must give fewer than two addresses or no result.
// With a cut of 0 the vector is empty and its data pointer may be null.
TEST(DnsAnswer, EveryCutOfAnAnswerIsReadWithinItsBytes) {
  Message m = Message::response(1, 1, 3);
  m.question("deep.example.test")
      .cname("deep.example.test", "www.example.test")
      .a("www.example.test", 80)
      .a("www.example.test", 81);
  for (size_t cut = 0; cut <= m.size(); ++cut) {
    std::vector<uint8_t> prefix(m.bytes.begin(), m.bytes.begin() + cut);
    std::optional<DnsAnswer> a = readDnsAnswer(prefix.data(), prefix.size());
    if (cut == m.size()) {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->addresses.size(), 2u);
    } else if (a) {
      EXPECT_LT(a->addresses.size(), 2u) << cut;
    }
  }
}

// The name is read whatever the question's type, here 28. Two questions, a response, and a
// question missing the last byte of its class are each refused.
TEST(DnsQuery, ReadsTheQuestion) {
  Message m = Message::query(0x5151);
  m.question("WWW.example.test", 28);
  std::optional<DnsQuery> q = readDnsQuery(m.bytes.data(), m.size());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 0x5151);
  EXPECT_EQ(dnsNameText(q->name), "www.example.test");

  Message two = Message::query(1, 2);
  two.question("a.test").question("b.test");
  EXPECT_FALSE(readDnsQuery(two.bytes.data(), two.size()));
  Message answer = Message::response(1, 1, 0);
  answer.question("a.test");
  EXPECT_FALSE(readDnsQuery(answer.bytes.data(), answer.size()));
  Message cut = Message::query(1);
  cut.question("a.test");
  EXPECT_FALSE(readDnsQuery(cut.bytes.data(), cut.size() - 1));
}

// Reading and showing are separate steps: each of these names is well formed as DNS and is read,
// but only the ones that are also host names get a text.
TEST(DnsNameText, KeepsOnlyHostNames) {
  struct Case {
    const char* labels;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"Mail-1.Example.TEST", "mail-1.example.test"},
      {"xn--fiqs8s.test", "xn--fiqs8s.test"},
      {"_dmarc.example.test", std::nullopt},
      {"a<b>.example.test", std::nullopt},
      {"x\"onmouseover=1.test", std::nullopt},
  };
  for (const Case& c : cases) {
    Message m = Message::query();
    m.question(c.labels);
    std::optional<DnsQuery> q = readDnsQuery(m.bytes.data(), m.size());
    ASSERT_TRUE(q) << c.labels;
    EXPECT_EQ(dnsNameText(q->name), c.text) << c.labels;
  }
  // A dot inside a label would read as another name.
  Message dotted = Message::query();
  // One label of 8 bytes with a dot inside it. Joined without a check, it would look like the
  // three labels evil, com and test.
  dotted.u8(8);
  for (char ch : std::string("evil.com")) dotted.u8(uint8_t(ch));
  dotted.labels("test").u8(0).u16(1).u16(1);
  std::optional<DnsQuery> q = readDnsQuery(dotted.bytes.data(), dotted.size());
  ASSERT_TRUE(q);
  EXPECT_EQ(dnsNameText(q->name), std::nullopt);
  // The root name has no text.
  Message root = Message::query();
  root.u8(0).u16(1).u16(1);
  q = readDnsQuery(root.bytes.data(), root.size());
  ASSERT_TRUE(q);
  EXPECT_EQ(dnsNameText(q->name), std::nullopt);
}

TEST(DnsNameText, TheLongestNameFitsExactly) {
  // Three labels of 63 and one of 61: 255 bytes in wire form, 253 characters.
  const std::string longest =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  Message m = Message::response(1, 1, 0);
  m.question(longest);
  EXPECT_EQ(askedText(m.bytes), longest);
  Message over = Message::response(1, 1, 0);
  // The last label grows to 62 bytes, which is legal by itself, but the name becomes 256 bytes in
  // wire form.
  over.question(longest + "d");
  EXPECT_EQ(askedText(over.bytes), std::nullopt);
}

// The answers dnsmasq gave dig (tests/fixtures/names/dns.pcap).
TEST(DnsAnswer, RecordedAnswersOfDnsmasq) {
  std::vector<test::RecordedPacket> packets = test::readNamesFixture("dns.pcap");
  ASSERT_FALSE(packets.empty());
  std::vector<std::string> seen;
  for (const test::RecordedPacket& p : packets) {
    ParsedPacket parsed = parsePacket(p.ip.data(), p.ip.size(), p.outbound);
    if (!parsed.ok || parsed.tuple.Proto != 17) continue;
    // parsed.transport is the offset of the UDP header within the packet; the DNS message begins
    // after that header's eight bytes.
    const uint8_t* message = p.ip.data() + parsed.transport + 8;
    const size_t length = p.ip.size() - parsed.transport - 8;
    // Outbound packets are the client's queries and must all be readable. Inbound ones are
    // answers, where a refusal is a valid outcome and is written into the line.
    if (p.outbound) {
      std::optional<DnsQuery> q = readDnsQuery(message, length);
      ASSERT_TRUE(q);
      seen.push_back("? " + dnsNameText(q->name).value_or("-"));
      continue;
    }
    std::optional<DnsAnswer> a = readDnsAnswer(message, length);
    std::string line = "! ";
    if (a) {
      line += dnsNameText(a->asked).value_or("-");
      for (const std::string& t : texts(*a)) line += " " + t;
    } else {
      line += "refused";
    }
    seen.push_back(line);
  }
  // The list fixes the order of the exchange as well as its content. Each "?" is followed by its
  // "!", and the addresses stand under the asked name even where a CNAME led to them.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "? www.example.test", "! www.example.test 192.0.2.80",
                      "? deep.example.test", "! deep.example.test 192.0.2.80",
                      "? many.example.test", "! many.example.test 192.0.2.81 192.0.2.82",
                      "? nothere.example.test", "! refused",
                      "? alias.example.test", "! alias.example.test 2001:db8::80"}));
}

}  // namespace
}  // namespace fm
