#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/packet.h"
#include "core/tls_client_hello.h"
#include "core/names_fixture.h"

namespace fm {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

struct Extension {
  uint16_t type;
  Bytes data;
};

Bytes serverNameList(const std::vector<std::pair<uint8_t, std::string>>& names) {
  Bytes list;
  for (const auto& [type, name] : names) {
    list.push_back(type);
    put16(list, name.size());
    list.insert(list.end(), name.begin(), name.end());
  }
  Bytes data;
  put16(data, list.size());
  append(data, list);
  return data;
}

Extension serverName(const std::string& name) { return {0, serverNameList({{0, name}})}; }
Extension filler(uint16_t type, size_t size) { return {type, Bytes(size, 0x42)}; }

Bytes extensionBlock(const std::vector<Extension>& extensions) {
  Bytes block;
  for (const Extension& e : extensions) {
    put16(block, e.type);
    put16(block, e.data.size());
    append(block, e.data);
  }
  return block;
}

// A ClientHello handshake message: version, random, a 32-byte session id,
// three suites, null compression, then the extensions.
Bytes helloBody(const Bytes& extensions, bool withExtensions = true) {
  Bytes body{3, 3};
  body.resize(2 + 32, 0x11);
  body.push_back(32);
  body.resize(body.size() + 32, 0x22);
  put16(body, 6);
  for (uint8_t s : {0x13, 0x01, 0x13, 0x02, 0x13, 0x03}) body.push_back(s);
  body.push_back(1);
  body.push_back(0);
  if (withExtensions) {
    put16(body, extensions.size());
    append(body, extensions);
  }
  return body;
}

Bytes handshake(const Bytes& body, uint8_t type = 1) {
  Bytes m{type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  append(m, body);
  return m;
}

Bytes hello(const std::vector<Extension>& extensions) {
  return handshake(helloBody(extensionBlock(extensions)));
}

// The message in handshake records of at most recordSize bytes each.
Bytes records(const Bytes& message, size_t recordSize = 16384, uint8_t minor = 1) {
  Bytes out;
  for (size_t at = 0; at < message.size(); at += recordSize) {
    const size_t n = std::min(recordSize, message.size() - at);
    out.push_back(22);
    out.push_back(3);
    out.push_back(minor);
    put16(out, n);
    out.insert(out.end(), message.begin() + at, message.begin() + at + n);
  }
  return out;
}

HelloRead readStream(const Bytes& stream) {
  static Bytes scratch;
  // An exact copy: a read past the end is a fault the sanitizers see.
  static Bytes exact;
  exact = stream;
  return readTlsClientHello(exact.data(), exact.size(), scratch);
}

std::string stateName(HelloState s) {
  return s == HelloState::Complete ? "complete" : s == HelloState::Incomplete ? "incomplete" : "not a hello";
}

TEST(TlsClientHello, FindsTheNameWhereverTheExtensionsPutIt) {
  const std::vector<Extension> others = {filler(10, 8), filler(13, 20), filler(51, 1200), filler(43, 3),
                                         filler(0xfe0d, 200)};
  // Browsers shuffle the order of the extensions: every position.
  for (size_t position = 0; position <= others.size(); ++position) {
    std::vector<Extension> extensions = others;
    extensions.insert(extensions.begin() + position, serverName("www.Example.test"));
    HelloRead read = readStream(records(hello(extensions)));
    EXPECT_EQ(stateName(read.state), "complete") << position;
    EXPECT_EQ(read.serverName, "www.Example.test") << position;  // as sent; checked later
  }
}

TEST(TlsClientHello, HelloWithoutServerName) {
  HelloRead read = readStream(records(hello({filler(10, 8)})));
  EXPECT_EQ(read.state, HelloState::Complete);
  EXPECT_TRUE(read.serverName.empty());
  read = readStream(records(handshake(helloBody({}, false))));
  EXPECT_EQ(read.state, HelloState::Complete);
  EXPECT_TRUE(read.serverName.empty());
}

TEST(TlsClientHello, TakesTheFirstHostNameOfTheList) {
  Extension e{0, serverNameList({{7, "other-type"}, {0, "first.test"}, {0, "second.test"}})};
  HelloRead read = readStream(records(hello({e})));
  EXPECT_EQ(read.state, HelloState::Complete);
  EXPECT_EQ(read.serverName, "first.test");
}

TEST(TlsClientHello, ReadsAHelloSpreadOverRecords) {
  const Bytes message = hello({filler(51, 1500), serverName("split.test"), filler(21, 300)});
  for (size_t recordSize : {size_t(1), size_t(4), size_t(100), size_t(1000)}) {
    HelloRead read = readStream(records(message, recordSize));
    EXPECT_EQ(stateName(read.state), "complete") << recordSize;
    EXPECT_EQ(read.serverName, "split.test") << recordSize;
  }
}

TEST(TlsClientHello, EveryCutOfAHelloIsIncomplete) {
  for (size_t recordSize : {size_t(300), size_t(16384)}) {
    const Bytes stream = records(hello({filler(51, 700), serverName("cut.test")}), recordSize);
    for (size_t cut = 0; cut < stream.size(); ++cut) {
      HelloRead read = readStream(Bytes(stream.begin(), stream.begin() + cut));
      ASSERT_EQ(stateName(read.state), "incomplete") << "cut at " << cut << " of " << stream.size();
    }
    EXPECT_EQ(readStream(stream).serverName, "cut.test");
  }
}

TEST(TlsClientHello, BareHandshakeMessages) {
  // As the CRYPTO stream of a QUIC Initial carries them.
  const Bytes message = hello({serverName("quic.test")});
  HelloRead read = readHandshakeClientHello(message.data(), message.size());
  EXPECT_EQ(read.state, HelloState::Complete);
  EXPECT_EQ(read.serverName, "quic.test");
  for (size_t cut = 0; cut < message.size(); ++cut) {
    ASSERT_EQ(readHandshakeClientHello(message.data(), cut).state, HelloState::Incomplete) << cut;
  }
  const Bytes serverHello = handshake(helloBody({}), 2);
  EXPECT_EQ(readHandshakeClientHello(serverHello.data(), serverHello.size()).state,
            HelloState::NotHello);
}

// Malformed and hostile streams: refused, never read past their end.
struct Hostile {
  const char* name;
  Bytes stream;
  HelloState state;
};

std::vector<Hostile> hostileCases() {
  std::vector<Hostile> cases;
  const Bytes good = hello({filler(10, 8), serverName("ok.test"), filler(13, 10)});
  auto mutated = [&](size_t offset, uint8_t value) {
    Bytes b = records(good);
    b.at(offset) = value;
    return b;
  };
  // Offsets in records(good): record header 5, handshake header 4, version 2,
  // random 32, session id length at 43, suites length at 76, compression at
  // 84, extensions length at 86, first extension (type, length) at 88.
  cases.push_back({"not TLS at all", Bytes{'G', 'E', 'T', ' ', '/', ' '}, HelloState::NotHello});
  cases.push_back({"application data record", mutated(0, 23), HelloState::NotHello});
  cases.push_back({"record version 4.1", mutated(1, 4), HelloState::NotHello});
  cases.push_back({"record version 3.5", mutated(2, 5), HelloState::NotHello});
  cases.push_back({"a server's hello", mutated(5, 2), HelloState::NotHello});
  cases.push_back({"session id over 32", mutated(43, 33), HelloState::NotHello});
  cases.push_back({"odd suites length", mutated(77, 5), HelloState::NotHello});
  cases.push_back({"no compression methods", mutated(84, 0), HelloState::NotHello});
  {
    Bytes b = records(good);
    b[87] = uint8_t(b[87] + 1);  // extensions promise one byte more than the hello holds
    cases.push_back({"extensions length past the hello", b, HelloState::NotHello});
  }
  {
    Bytes b = records(good);
    b[87] = uint8_t(b[87] - 1);  // and one byte fewer: a byte left over
    cases.push_back({"extensions length short of the hello", b, HelloState::NotHello});
  }
  {
    Bytes b = records(good);
    b[90] = 0xff;  // the first extension's length runs past the block
    cases.push_back({"truncated extension", b, HelloState::NotHello});
  }
  {
    Extension lying{0, serverNameList({{0, "ok.test"}})};
    lying.data[1] = uint8_t(lying.data[1] + 3);  // the list promises more than the extension holds
    cases.push_back({"server name list past its extension", records(hello({lying})), HelloState::NotHello});
  }
  {
    Extension lying{0, serverNameList({{0, "ok.test"}})};
    lying.data[4] = uint8_t(lying.data[4] + 1);  // the name promises more than the list holds
    cases.push_back({"host name past its list", records(hello({lying})), HelloState::NotHello});
  }
  cases.push_back({"server name twice",
                   records(hello({serverName("one.test"), serverName("two.test")})), HelloState::NotHello});
  {
    Bytes b = records(good);
    b[3] = 0;
    b[4] = 0;  // a record of no bytes
    cases.push_back({"empty record", b, HelloState::NotHello});
  }
  {
    Bytes b{22, 3, 1, 0x40, 0x01};  // a record over 2^14 bytes
    b.resize(5 + 0x4001, 1);
    cases.push_back({"record over 16 KiB", b, HelloState::NotHello});
  }
  {
    Bytes b{22, 3, 1, 0x40, 0x00, 1, 0xff, 0xff, 0xff};  // a hello of 16 MiB is not waited for
    cases.push_back({"hello over 16 KiB", b, HelloState::NotHello});
  }
  {
    // A hello that fits, held back after its first bytes: it stays incomplete
    // (the watcher gives up on it after a while).
    Bytes b{22, 3, 1, 0x3f, 0x00, 1, 0x00, 0x3e, 0xfc};
    b.resize(b.size() + 100, 0);
    cases.push_back({"hello that never completes", b, HelloState::Incomplete});
  }
  {
    // Records of one byte each: the record headers make the stream pass
    // 16 KiB before the hello of 7 KiB is whole.
    Bytes message = hello({filler(51, 7000)});
    Bytes b = records(message, 1);
    b.resize(16384);
    cases.push_back({"hello that passes 16 KiB in records", b, HelloState::NotHello});
  }
  {
    Bytes b = records(good);
    b.push_back(23);  // whatever follows a whole hello is not read
    cases.push_back({"bytes after the hello", b, HelloState::Complete});
  }
  {
    // A second record that is not a handshake, while the hello is incomplete.
    Bytes b = records(good, 50);
    b[55] = 21;
    cases.push_back({"alert inside the hello", b, HelloState::NotHello});
  }
  return cases;
}

TEST(TlsClientHello, HostileStreams) {
  for (const Hostile& c : hostileCases()) {
    EXPECT_EQ(stateName(readStream(c.stream).state), stateName(c.state)) << c.name;
  }
}

// The hellos curl and openssl s_client sent (tests/fixtures/names/tls.pcap):
// curl's fits one segment.
TEST(TlsClientHello, RecordedHelloOfCurl) {
  std::vector<test::RecordedPacket> packets = test::readNamesFixture("tls.pcap");
  ASSERT_FALSE(packets.empty());
  for (const test::RecordedPacket& p : packets) {
    ParsedPacket parsed = parsePacket(p.ip.data(), p.ip.size(), p.outbound);
    ASSERT_TRUE(parsed.ok);
    const uint8_t* tcp = p.ip.data() + parsed.transport;
    const size_t payload = parsed.transport + size_t(tcp[12] >> 4) * 4;
    if (!p.outbound || payload == p.ip.size()) continue;
    HelloRead read = readStream(Bytes(p.ip.begin() + payload, p.ip.end()));
    EXPECT_EQ(stateName(read.state), "complete");
    EXPECT_EQ(read.serverName, "curl.example.test");
    return;  // the first data of the first connection
  }
  FAIL() << "no client data";
}

}  // namespace
}  // namespace fm
