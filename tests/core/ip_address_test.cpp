/*
 * Checks how an address is written as text, read back from text, and compared as a key. Tables of
 * cases run through text() and parse(), and parse() is judged by the text of what it returns, so
 * the two are tested together. Throughout, an IPv4-mapped IPv6 address counts as the plain IPv4
 * address, and a default-constructed address has empty text, the same as a refused one.
 */
#include "core/ip_address.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

// Takes the eight groups of an address, high byte first: 0x2001 becomes 0x20, 0x01. Eight is the
// most that fits in b.
IpAddress v6(std::initializer_list<uint16_t> groups) {
  uint8_t b[16] = {};
  int k = 0;
  for (uint16_t g : groups) {
    b[2 * k] = uint8_t(g >> 8);
    b[2 * k + 1] = uint8_t(g);
    ++k;
  }
  return IpAddress::v6(b);
}

// The :: replaces the longest run of zero groups, and the first one when two are equally long; a
// single zero group stays as 0.
TEST(IpAddress, TextFormsFollowRfc5952) {
  struct Case {
    IpAddress addr;
    const char* text;
  } cases[] = {
      {IpAddress::v4(192, 0, 2, 7), "192.0.2.7"},
      {IpAddress::v4(0, 0, 0, 0), "0.0.0.0"},
      {IpAddress::v4(255, 10, 100, 1), "255.10.100.1"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0xfe80, 0, 0, 0, 1, 0, 0, 1}), "fe80::1:0:0:1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), "2001:db8::"},
      {v6({0xABCD, 0x0a, 0, 0, 0xff, 0, 0, 0}), "abcd:a:0:0:ff::"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "192.0.2.1"},  // mapped becomes IPv4
      {v6({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), "::c000:201"},      // compatible stays IPv6
  };
  for (const auto& c : cases) EXPECT_EQ(c.addr.text(), c.text);
  EXPECT_EQ(IpAddress().text(), "");
}

TEST(IpAddress, MappedAndPlainIpv4AreEqualKeys) {
  auto mapped = v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0207});
  EXPECT_TRUE(mapped.isV4());
  EXPECT_EQ(mapped, IpAddress::v4(192, 0, 2, 7));
  EXPECT_EQ(mapped.hash(), IpAddress::v4(192, 0, 2, 7).hash());
  EXPECT_NE(IpAddress::unspecified(true), IpAddress::unspecified(false));
  EXPECT_NE(IpAddress(), IpAddress::unspecified(true));
  EXPECT_EQ(IpAddress(), IpAddress());
}

TEST(IpAddress, ParsesItsUsualTextForms) {
  struct Case {
    const char* text;
    const char* expect;  // "" for invalid
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},       {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:DB8::1", "2001:db8::1"},   {"::", "::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"}, {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"fe80::", "fe80::"},             {"::ffff:c000:201", "192.0.2.1"},
      {"", ""},                         {"1.2.3", ""},
      {"256.1.1.1", ""},                {"01.2.3.4", ""},
      {"1:2:3:4:5:6:7:8:9", ""},        {"1::2::3", ""},
      {":1::", ""},                     {"1:", ""},
      {"12345::", ""},                  {"g::1", ""},
      {"fe80::1%eth0", ""},             {"1.2.3.4 ", ""},
  };
  // An empty result means refusal. ::1:2:3:4:5:6:7 comes back as 0:1:2:3:4:5:6:7 because a single
  // zero group isn't shortened in output.
  for (const auto& c : cases) EXPECT_EQ(IpAddress::parse(c.text).text(), c.expect) << c.text;
}

}  // namespace
}  // namespace fm
