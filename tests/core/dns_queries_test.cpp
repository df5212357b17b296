/*
 * Checks the record of DNS queries that decides whether an answer is believed. sent() stores a
 * query with its connection, ID, name and time; answered() looks for one that matches in all of
 * these and uses it up, so a query can vouch for one answer only. Times are passed in by the
 * caller, which lets the age limit be tested without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/dns_queries.h"

namespace fm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a name of a single label in wire form. "www" becomes 3, 'w', 'w', 'w', 0 with a length of
// 5: the letters, the length byte and the root's zero. The label must not be empty or contain
// dots, since it is not split.
DnsName name(const char* label) {
  DnsName n;
  const size_t length = std::char_traits<char>::length(label);
  n.wire[0] = uint8_t(length);
  for (size_t i = 0; i < length; ++i) n.wire[1 + i] = uint8_t(label[i]);
  n.wire[1 + length] = 0;
  n.length = uint8_t(length + 2);
  return n;
}

// The local side comes first, then the resolver on port 53 over UDP, protocol 17. The defaults are
// the matching connection, so a case names only what it changes.
Tuple exchange(const char* resolver = "198.51.100.53", uint16_t localPort = 40000) {
  return Tuple{IpAddress::parse("192.0.2.10"), IpAddress::parse(resolver), localPort, 53, 17};
}

const MonoTime kStart = MonoTime(std::chrono::hours(10));

TEST(DnsQueries, BelievesTheOneAnswerToAQuery) {
  DnsQueries q;
  q.sent(exchange(), DnsQuery{0x1111, name("www")}, kStart);
  EXPECT_TRUE(q.answered(exchange(), 0x1111, name("www"), kStart + milliseconds(30)));
  EXPECT_FALSE(q.answered(exchange(), 0x1111, name("www"), kStart + milliseconds(31)))
      << "a second answer to the same query";
}

TEST(DnsQueries, AnAnswerMustMatchInEveryPart) {
  struct Case {
    const char* name;
    Tuple connection;
    uint16_t id;
    DnsName asked;
    MonoTime at;
    bool believed;
  };
  // Each refused case differs from the stored query in one part. The age limit includes its end:
  // an answer at exactly five seconds is believed, one a millisecond later is not.
  const Case cases[] = {
      {"the matching answer", exchange(), 7, name("www"), kStart + seconds(1), true},
      {"at five seconds", exchange(), 7, name("www"), kStart + seconds(5), true},
      {"later than five seconds", exchange(), 7, name("www"), kStart + seconds(5) + milliseconds(1), false},
      {"another ID", exchange(), 8, name("www"), kStart + seconds(1), false},
      {"from another address", exchange("203.0.113.9"), 7, name("www"), kStart + seconds(1), false},
      {"to another port", exchange("198.51.100.53", 40001), 7, name("www"), kStart + seconds(1), false},
      {"over TCP", Tuple{IpAddress::parse("192.0.2.10"), IpAddress::parse("198.51.100.53"), 40000, 53, 6}, 7,
       name("www"), kStart + seconds(1), false},
      {"for another name", exchange(), 7, name("mail"), kStart + seconds(1), false},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, because a believed answer would use up the query for the next
    // one.
    DnsQueries q;
    q.sent(exchange(), DnsQuery{7, name("www")}, kStart);
    EXPECT_EQ(q.answered(c.connection, c.id, c.asked, c.at), c.believed) << c.name;
  }
}

TEST(DnsQueries, ForgetsTheOldestPastItsCapacity) {
  DnsQueries q;
  // The bound is inclusive, so kCapacity + 1 queries go in, with IDs from 0 to kCapacity. ID 0
  // must be gone, while ID 1 shows that no more than one was dropped.
  for (size_t i = 0; i <= DnsQueries::kCapacity; ++i) {
    q.sent(exchange(), DnsQuery{uint16_t(i), name("www")}, kStart);
  }
  EXPECT_EQ(q.size(), DnsQueries::kCapacity);
  EXPECT_FALSE(q.answered(exchange(), 0, name("www"), kStart));
  EXPECT_TRUE(q.answered(exchange(), 1, name("www"), kStart));
  EXPECT_TRUE(q.answered(exchange(), uint16_t(DnsQueries::kCapacity), name("www"), kStart));
}

TEST(DnsQueries, TwoQueriesOnOneSocket) {
  // A resolver asks for A and AAAA at once from one port, with two IDs.
  DnsQueries q;
  q.sent(exchange(), DnsQuery{1, name("www")}, kStart);
  q.sent(exchange(), DnsQuery{2, name("www")}, kStart + milliseconds(1));
  EXPECT_TRUE(q.answered(exchange(), 1, name("www"), kStart + milliseconds(5)));
  // The first answer must use up its own query alone; the connection and name are the same, and
  // only the ID tells them apart.
  EXPECT_TRUE(q.answered(exchange(), 2, name("www"), kStart + milliseconds(6)));
}

}  // namespace
}  // namespace fm
