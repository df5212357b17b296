// The QUIC Initial reader over the system's own crypto: the cases every
// packet cipher must pass, from the RFC test vectors (RFC 9001 Appendix A,
// RFC 9369 Appendix A, RFC 4231, FIPS-197, the test cases of McGrew and
// Viega's GCM paper) and the Initials ngtcp2's client sent (tests/fixtures/names/quic.pcap).
// Included once by each system's suite (tests/linux, tests/windows under
// Wine), which defines makeTestedCipher().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/name_watcher.h"
#include "core/names_fixture.h"
#include "core/packet.h"
#include "core/packet_cipher.h"
#include "core/quic_initial.h"
#include "core/quic_initial_keys.h"
#include "core/result.h"
#include "core/tls_client_hello.h"

namespace fm {

// The including suite must define this in namespace fm, not in quic_cases, or the link fails. A
// system whose crypto cannot be set up reports the reason through the Result.
Result<std::unique_ptr<PacketCipher>> makeTestedCipher();

namespace quic_cases {

using Bytes = std::vector<uint8_t>;

// Turns each pair of digits into one byte; a single digit left at the end is dropped.
inline Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes lower-case digits, high half first. Expected values are compared as text, so they must be
// lower case too.
inline std::string hexText(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
// For containers with data() and size(): the text covers the whole container, so comparing a key
// this way checks its length as well.
template <class C>
std::string hexText(const C& c) {
  return hexText(c.data(), c.size());
}

// The destination connection ID of both RFC packets. The client's Initial keys derive from it and
// the version alone, so the key tests need no packet.
inline const Bytes kDcid = hex("8394c8f03e515708");

// RFC 9001 Appendix A.2: the ClientHello the CRYPTO frame carries (after the
// frame's type, offset and length: 06 00 40f1), in both versions' Initials.
inline constexpr const char* kRfcClientHello =
    "010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000"
    "c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c70"
    "6e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994"
    "ec74d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c000240010039003204"
    "08ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e51570806048000ff"
    "ff";

// RFC 9001 Appendix A.2: the client's Initial, protected (1200 bytes).
inline constexpr const char* kRfc9001ClientInitial =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c"
    "0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89"
    "eac2308249a02252155e2347b63d58c5457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e"
    "610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7"
    "961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7"
    "fe942b330407abf82a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf"
    "330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346aee33c28eb130ff2"
    "8f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65accd"
    "d5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a07"
    "1b851e6c239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab7613499d"
    "bd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723"
    "c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905dd"
    "f3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44860018ab0856972e194cd934";

// RFC 9369 Appendix A.2: the same Initial in version 2.
inline constexpr const char* kRfc9369ClientInitial =
    "d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485dd04de806071bf03dceebfa162e75d6c"
    "96058bdbfb127cdfcbf903388e99ad049f9a3dd4425ae4d0992cfff18ecf0fdb5a842d09747052f17ac2053d21f57c5d"
    "250f2c4f0e0202b70785b7946e992e58a59ac52dea6774d4f03b55545243cf1a12834e3f249a78d395e0d18f4d766004"
    "f1a2674802a747eaa901c3f10cda5500cb9122faa9f1df66c392079a1b40f0de1c6054196a11cbea40afb6ef5253cd68"
    "18f6625efce3b6def6ba7e4b37a40f7732e093daa7d52190935b8da58976ff3312ae50b187c1433c0f028edcc4c2838b"
    "6a9bfc226ca4b4530e7a4ccee1bfa2a3d396ae5a3fb512384b2fdd851f784a65e03f2c4fbe11a53c7777c023462239dd"
    "6f7521a3f6c7d5dd3ec9b3f233773d4b46d23cc375eb198c63301c21801f6520bcfb7966fc49b393f0061d974a2706df"
    "8c4a9449f11d7f3d2dcbb90c6b877045636e7c0c0fe4eb0f697545460c806910d2c355f1d253bc9d2452aaa549e27a1f"
    "ac7cf4ed77f322e8fa894b6a83810a34b361901751a6f5eb65a0326e07de7c1216ccce2d0193f958bb3850a833f7ae43"
    "2b65bc5a53975c155aa4bcb4f7b2c4e54df16efaf6ddea94e2c50b4cd1dfe06017e0e9d02900cffe1935e0491d77ffb4"
    "fdf85290fdd893d577b1131a610ef6a5c32b2ee0293617a37cbb08b847741c3b8017c25ca9052ca1079d8b78aebd4787"
    "6d330a30f6a8c6d61dd1ab5589329de714d19d61370f8149748c72f132f0fc99f34d766c6938597040d8f9e2bb522ff9"
    "9c63a344d6a2ae8aa8e51b7b90a4a806105fcbca31506c446151adfeceb51b91abfe43960977c87471cf9ad4074d30e1"
    "0d6a7f03c63bd5d4317f68ff325ba3bd80bf4dc8b52a0ba031758022eb025cdd770b44d6d6cf0670f4e990b22347a7db"
    "848265e3e5eb72dfe8299ad7481a408322cac55786e52f633b2fb6b614eaed18d703dd84045a274ae8bfa73379661388"
    "d6991fe39b0d93debb41700b41f90a15c4d526250235ddcd6776fc77bc97e7a417ebcb31600d01e57f32162a8560cacc"
    "7e27a096d37a1a86952ec71bd89a3e9a30a2a26162984d7740f81193e8238e61f6b5b984d4d3dfa033c1bb7e4f0037fe"
    "bf406d91c0dccf32acf423cfa1e7071010d3f270121b493ce85054ef58bada42310138fe081adb04e2bd901f2f13458b"
    "3d6758158197107c14ebb193230cd1157380aa79cae1374a7c1e5bbcb80ee23e06ebfde206bfb0fcbc0edc4ebec30966"
    "1bdd908d532eb0c6adc38b7ca7331dce8dfce39ab71e7c32d318d136b6100671a1ae6a6600e3899f31f0eed19e3417d1"
    "34b90c9058f8632c798d4490da4987307cba922d61c39805d072b589bd52fdf1e86215c2d54e6670e07383a27bbffb5a"
    "ddf47d66aa85a0c6f9f32e59d85a44dd5d3b22dc2be80919b490437ae4f36a0ae55edf1d0b5cb4e9a3ecabee93dfc6e3"
    "8d209d0fa6536d27a5d6fbb17641cde27525d61093f1b28072d111b2b4ae5f89d5974ee12e5cf7d5da4d6a31123041f3"
    "3e61407e76cffcdcfd7e19ba58cf4b536f4c4938ae79324dc402894b44faf8afbab35282ab659d13c93f70412e85cb19"
    "9a37ddec600545473cfb5a05e08d0b209973b2172b4d21fb69745a262ccde96ba18b2faa745b6fe189cf772a9f84cbfc";

// Gives each test a cipher of its own from the system under test. The tests first check the
// primitives, then the key schedule, then whole datagrams and last the NameWatcher on top, so the
// earliest one to fail points to the lowest broken layer.
class SystemCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<PacketCipher>> made = makeTestedCipher();
    // A fatal failure in SetUp makes GoogleTest leave out the test body, so no test uses an empty
    // cipher.
    ASSERT_TRUE(made.ok()) << made.text();
    cipher = std::move(made.value());
  }
  // Owned by the fixture and so alive until the test body has ended; watchers and CountingCipher
  // borrow it through a pointer or reference.
  std::unique_ptr<PacketCipher> cipher;
};

TEST_F(SystemCipher, HmacSha256) {
  // RFC 4231 test cases 1, 2 and 6 (a key longer than a block).
  struct Case {
    Bytes key, data;
    const char* mac;
  };
  const std::string data6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  // The third key has 131 bytes, over SHA-256's block of 64, so HMAC must hash it before use. The
  // second has 4, far less than a block, and is filled up with zeros.
  const Case cases[] = {
      {Bytes(20, 0x0b), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, hex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), Bytes(data6.begin(), data6.end()),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    uint8_t out[PacketCipher::kSha256];
    ASSERT_TRUE(cipher->hmacSha256(c.key, c.data, out));
    EXPECT_EQ(hexText(out, sizeof out), c.mac);
  }
}

TEST_F(SystemCipher, Aes128Block) {
  // FIPS-197 Appendix C.1.
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = hex("00112233445566778899aabbccddeeff");
  uint8_t out[16];
  ASSERT_TRUE(cipher->aes128Block(key.data(), plain.data(), out));
  EXPECT_EQ(hexText(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST_F(SystemCipher, Aes128GcmOpen) {
  // Test cases 1, 2 and 4 of the GCM paper (McGrew and Viega).
  struct Case {
    const char *key, *nonce, *aad, *sealed, *plain;
  };
  // Sealed means the ciphertext followed by its 16-byte tag. The first case is the tag alone and
  // opens to an empty text; the third has a text of 60 bytes, so its last block is not full.
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "",
       "58e2fccefa7e3061367f1d57a4e7455a", ""},
      {"00000000000000000000000000000000", "000000000000000000000000", "",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf",
       "00000000000000000000000000000000"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a"
       "0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
       "aa0de657ba637b39"},
  };
  for (const Case& c : cases) {
    const Bytes key = hex(c.key), nonce = hex(c.nonce), aad = hex(c.aad), sealed = hex(c.sealed);
    // The text is 16 bytes shorter than the sealed input. One byte more keeps the vector from
    // being empty in the first case, where data() might otherwise be null.
    Bytes out(sealed.size() - 16 + 1);
    ASSERT_TRUE(cipher->aes128GcmOpen(key.data(), nonce.data(), aad, sealed, out.data())) << c.sealed;
    EXPECT_EQ(hexText(out.data(), sealed.size() - 16), c.plain);
    // Any changed bit of the text, the tag or the authenticated data is refused.
    for (size_t at : {size_t(0), sealed.size() - 1}) {
      // Position 0 lies in the ciphertext, or in the tag when there is no text; the last position
      // is in the tag. One flipped bit must make the whole call fail.
      Bytes changed = sealed;
      changed[at] ^= 0x01;
      EXPECT_FALSE(cipher->aes128GcmOpen(key.data(), nonce.data(), aad, changed, out.data())) << at;
    }
    if (!aad.empty()) {
      Bytes changed = aad;
      changed[0] ^= 0x80;
      EXPECT_FALSE(cipher->aes128GcmOpen(key.data(), nonce.data(), changed, sealed, out.data()));
    }
  }
  const Bytes zeros(16, 0);
  uint8_t out[1];
  // Size minus 16 would wrap round for 15 bytes, so the length has to be refused before it is
  // used.
  EXPECT_FALSE(cipher->aes128GcmOpen(zeros.data(), zeros.data(), {}, Bytes(15, 0), out)) << "shorter than a tag";
}

TEST_F(SystemCipher, Version1InitialKeys) {
  // RFC 9001 Appendix A.1.
  uint8_t initial[32], client[32];
  // HKDF-Extract with version 1's salt as the HMAC key and the connection ID as the data. Checking
  // this secret and the next one separately shows which step of the derivation went wrong.
  ASSERT_TRUE(hkdfExtract(*cipher, hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"), kDcid, initial));
  EXPECT_EQ(hexText(initial, 32), "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44");
  ASSERT_TRUE(quicClientInitialSecret(*cipher, kQuicVersion1, kDcid, client));
  EXPECT_EQ(hexText(client, 32), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  QuicInitialKeys keys;
  ASSERT_TRUE(quicClientInitialKeys(*cipher, kQuicVersion1, kDcid, keys));
  EXPECT_EQ(hexText(keys.key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hexText(keys.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hexText(keys.hp), "9f50449e04a0e810283a1e9933adedd2");
}

TEST_F(SystemCipher, Version2InitialKeys) {
  // RFC 9369 Appendix A.1.
  uint8_t client[32];
  // The connection ID is the same as for version 1, but version 2 has its own salt and labels, so
  // the secret and the keys differ.
  ASSERT_TRUE(quicClientInitialSecret(*cipher, kQuicVersion2, kDcid, client));
  EXPECT_EQ(hexText(client, 32), "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b");
  QuicInitialKeys keys;
  ASSERT_TRUE(quicClientInitialKeys(*cipher, kQuicVersion2, kDcid, keys));
  EXPECT_EQ(hexText(keys.key), "8b1a0bc121284290a29e0971b5cd045d");
  EXPECT_EQ(hexText(keys.iv), "91f73e2351d8fa91660e909f");
  EXPECT_EQ(hexText(keys.hp), "45b95e15235d6f45a6b19cbcb0294ba9");
  // A version without a known salt must fail and not fall back to another version's.
  EXPECT_FALSE(quicClientInitialKeys(*cipher, 0xff00001d, kDcid, keys)) << "a draft version";
}

TEST_F(SystemCipher, HeaderProtectionMasks) {
  // The sample of each version's packet and the mask the RFCs give for it.
  struct Case {
    uint32_t version;
    const char *sample, *mask;
  };
  // Each sample is the 16 bytes from offset 22, four past the start of the packet number. In
  // version 1 the mask's first byte, cut to its low four bits, turns c0 into c3, which means a
  // packet number of four bytes. The next four mask bytes uncover it: 7b9aec34 ^ 7b9aec36 is 2.
  const Case cases[] = {{kQuicVersion1, "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
                        {kQuicVersion2, "ffe67b6abcdb4298b485dd04de806071", "94a0c95e80"}};
  for (const Case& c : cases) {
    QuicInitialKeys keys;
    ASSERT_TRUE(quicClientInitialKeys(*cipher, c.version, kDcid, keys));
    const Bytes sample = hex(c.sample);
    uint8_t mask[16];
    ASSERT_TRUE(cipher->aes128Block(keys.hp.data(), sample.data(), mask));
    EXPECT_EQ(hexText(mask, 5), c.mask);
  }
}

TEST_F(SystemCipher, ReadsTheRfcClientInitials) {
  for (const char* packet : {kRfc9001ClientInitial, kRfc9369ClientInitial}) {
    const Bytes datagram = hex(packet);
    ASSERT_EQ(datagram.size(), 1200u);
    // New for each packet: both carry the same connection ID under different versions, and each
    // must be read without help from the other's keys or bytes.
    QuicKeyCache keys;
    Bytes scratch;
    ByteAssembly crypto(kMaxHelloBytes);
    ASSERT_EQ(readQuicInitials(*cipher, datagram.data(), datagram.size(), keys, scratch, crypto),
              QuicRead::Initial);
    // The rest of the payload is PADDING, so the assembly must end at exactly the hello's 241
    // bytes: a four-byte header and a body of 0xed.
    EXPECT_EQ(hexText(crypto.data(), crypto.contiguous()), kRfcClientHello);
    HelloRead hello = readHandshakeClientHello(crypto.data(), crypto.contiguous());
    EXPECT_EQ(hello.state, HelloState::Complete);
    EXPECT_EQ(hello.serverName, "example.com");
  }
}

// Each changes the version 1 Initial: none may decrypt, or be read past the
// datagram. Offsets: first byte 0, version 1-4, DCID length 5, DCID 6-13,
// SCID length 14, token length 15, length 16-17 (0x449e: 1182 bytes follow),
// protected packet number 18-21.
TEST_F(SystemCipher, RefusesHostileInitials) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, uint8_t>> set;
    size_t size = 1200;  // the datagram cut to this size
    // Because 0 means no change, the first byte can only be changed through set.
    size_t flip = 0;     // a byte to change, when not 0
  };
  // Length 449f is 1183, one more than the bytes left after offset 18. A length of 19 falls one
  // short of the 4 + 16 bytes that reach the end of the sample. First byte c0 is an Initial in
  // version 1 but a Retry in version 2, whose Initials have type 1. First byte c1 uncovers as c2,
  // a three-byte packet number, so the nonce and authenticated data no longer match the tag. A
  // changed connection ID leads to other keys.
  const Case cases[] = {
      {"length past the datagram", {{16, 0x44}, {17, 0x9f}}},
      {"datagram cut short", {}, 1199},
      {"datagram cut inside the header", {}, 17},
      {"empty datagram", {}, 0},
      {"token length past the datagram", {{15, 0x44}, {16, 0xb0}}},
      {"token length of eight bytes past the datagram", {{15, 0xff}}},
      {"destination connection ID over 20 bytes", {{5, 21}}},
      {"source connection ID over 20 bytes", {{14, 21}}},
      {"another version", {{1, 0xff}, {2, 0}, {3, 0}, {4, 0x1d}}},
      {"version 2's number on version 1's packet types", {{1, 0x6b}, {2, 0x33}, {3, 0x43}, {4, 0xcf}}},
      {"a Handshake packet", {{0, 0xe0}}},
      {"a Retry packet", {{0, 0xf0}}},
      {"a short header", {{0, 0x40}}},
      {"fixed bit clear", {{0, 0x80}}},
      {"packet number length changed", {{0, 0xc1}}},
      {"too short for a sample", {{16, 0x40}, {17, 19}}},
      {"ciphertext changed", {}, 1200, 500},
      {"tag changed", {}, 1200, 1199},
      {"connection ID changed", {}, 1200, 6},
  };
  for (const Case& c : cases) {
    Bytes datagram = hex(kRfc9001ClientInitial);
    for (const auto& [at, value] : c.set) datagram[at] = value;
    if (c.flip) datagram[c.flip] ^= 0x04;
    // Cut last, while the changes above still had all 1200 bytes to work on; in the other order an
    // offset could lie past the end.
    datagram.resize(c.size);
    QuicKeyCache keys;
    Bytes scratch;
    ByteAssembly crypto(kMaxHelloBytes);
    EXPECT_EQ(readQuicInitials(*cipher, datagram.data(), datagram.size(), keys, scratch, crypto),
              QuicRead::NotInitial)
        << c.name;
    // Bytes from a packet that was refused must not reach the assembly, where they could be taken
    // for part of the hello.
    EXPECT_EQ(crypto.contiguous(), 0u) << c.name;
  }
}

TEST_F(SystemCipher, ReadsPastCoalescedPackets) {
  // After the Initial: a 0-RTT packet of 3 bytes, then one whose length runs
  // past the datagram. The Initial is read, the rest ends the reading.
  Bytes datagram = hex(kRfc9001ClientInitial);
  // First byte d0 is 0-RTT in version 1. Unlike an Initial it has no token field, so the length
  // comes straight after the connection IDs: 03 with three bytes behind it.
  const Bytes zeroRtt = hex("d000000001088394c8f03e51570800" "03aabbcc");
  // Its length 4400 is 1024, but only two bytes follow.
  const Bytes overlong = hex("d000000001088394c8f03e51570800" "4400aabb");
  datagram.insert(datagram.end(), zeroRtt.begin(), zeroRtt.end());
  datagram.insert(datagram.end(), overlong.begin(), overlong.end());
  QuicKeyCache keys;
  Bytes scratch;
  ByteAssembly crypto(kMaxHelloBytes);
  EXPECT_EQ(readQuicInitials(*cipher, datagram.data(), datagram.size(), keys, scratch, crypto),
            QuicRead::Initial);
  EXPECT_EQ(hexText(crypto.data(), crypto.contiguous()), kRfcClientHello);
}

// An IPv4 UDP datagram from 192.0.2.10:50000 to 198.51.100.7:443.
inline Bytes udpDatagram(const Bytes& payload) {
  // The total length adds 28 bytes, 20 of IP and 8 of UDP: a 1200-byte Initial gives 1228, and
  // 1208 in the UDP header. The IP checksum stays zero, so these packets suit only a parser that
  // does not check it.
  Bytes p{0x45, 0, uint8_t((28 + payload.size()) >> 8), uint8_t(28 + payload.size()), 0, 1, 0x40, 0, 64, 17, 0, 0,
          192, 0, 2, 10, 198, 51, 100, 7, 0xc3, 0x50, 0x01, 0xbb,
          uint8_t((8 + payload.size()) >> 8), uint8_t(8 + payload.size()), 0, 0};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// What a run of packets led to: interest has one answer per packet in the order played, names one
// text per sighting, as address, space, name.
struct Watched {
  std::vector<NameInterest> interest;
  std::vector<std::string> names;
};

// Plays packets, each with its direction, through one watcher and collects the results. It does
// not stop at Done, so each packet gets an answer.
inline Watched watch(NameWatcher& watcher, const std::vector<std::pair<Bytes, bool>>& packets) {
  Watched w;
  std::vector<NameSighting> sightings;
  // A made-up clock that moves one millisecond per packet, so real time has no part in the result
  // and these short runs stay far below the two seconds after which the watcher gives up.
  MonoTime at = MonoTime(std::chrono::hours(1));
  for (const auto& [ip, outbound] : packets) {
    ParsedPacket parsed = parsePacket(ip.data(), ip.size(), outbound);
    w.interest.push_back(watcher.look(parsed, ip.data(), ip.size(), outbound, at += std::chrono::milliseconds(1),
                                      sightings));
  }
  for (const NameSighting& s : sightings) {
    EXPECT_EQ(s.source, NameSighting::Source::Quic);
    // A name from a ClientHello belongs to the server, so it must be filed under the remote end,
    // not the client's address.
    EXPECT_EQ(s.address, s.connection.Remote);
    w.names.push_back(s.address.text() + " " + s.name);
  }
  return w;
}

TEST_F(SystemCipher, WatcherNamesTheRfcInitials) {
  for (const char* packet : {kRfc9001ClientInitial, kRfc9369ClientInitial}) {
    // A new watcher each time: both datagrams have the same addresses and ports, so in one watcher
    // the second could count as more of the first connection.
    NameWatcher watcher(cipher.get());
    Watched w = watch(watcher, {{udpDatagram(hex(packet)), true}});
    EXPECT_EQ(w.interest, std::vector<NameInterest>{NameInterest::Done});
    EXPECT_EQ(w.names, std::vector<std::string>{"198.51.100.7 example.com"});
  }
}

inline std::vector<std::pair<Bytes, bool>> recordedQuic() {
  std::vector<std::pair<Bytes, bool>> packets;
  for (test::RecordedPacket& p : test::readNamesFixture("quic.pcap")) packets.emplace_back(std::move(p.ip), p.outbound);
  return packets;
}

// The first three client Initials recorded (version 1: a long header of
// type 0): the first connection's hello, then the second's in two datagrams.
// Later ones only acknowledge the server's.
inline std::vector<std::pair<Bytes, bool>> recordedClientInitials() {
  std::vector<std::pair<Bytes, bool>> initials;
  for (auto& [ip, outbound] : recordedQuic()) {
    ParsedPacket parsed = parsePacket(ip.data(), ip.size(), outbound);
    const size_t payload = parsed.transport + 8;
    // Header protection hides only the low four bits of a long header's first byte, so form, fixed
    // bit and type can be read without keys. The size check comes before the read, since a
    // datagram may have no payload.
    if (outbound && parsed.ok && ip.size() > payload && (ip[payload] & 0xf0) == 0xc0 &&
        initials.size() < 3) {
      initials.emplace_back(ip, outbound);
    }
  }
  return initials;
}

TEST_F(SystemCipher, WatcherNamesTheRecordedNgtcp2Initials) {
  // Two connections: the first hello fits one Initial; the second, with a
  // 1024-byte key share, takes the Initials of two datagrams.
  std::vector<std::pair<Bytes, bool>> packets = recordedQuic();
  ASSERT_FALSE(packets.empty());
  NameWatcher watcher(cipher.get());
  std::vector<Tuple> done;  // the caller's flag per connection
  std::vector<std::pair<Bytes, bool>> handed;
  std::vector<NameSighting> sightings;
  size_t watchedPackets = 0;  // of the client's
  MonoTime at = MonoTime(std::chrono::hours(1));
  for (const auto& [ip, outbound] : packets) {
    ParsedPacket parsed = parsePacket(ip.data(), ip.size(), outbound);
    ASSERT_TRUE(parsed.ok);
    // Plays the caller's part: once look() says Done, the connection's later packets are no longer
    // handed over.
    bool skip = false;
    for (const Tuple& t : done) skip = skip || t == parsed.tuple;
    if (skip) continue;
    // Counted before the look, so the datagram that finishes a hello is included: 1 for the first
    // connection and 2 for the second.
    watchedPackets += outbound ? 1 : 0;
    if (watcher.look(parsed, ip.data(), ip.size(), outbound, at += std::chrono::milliseconds(1), sightings) ==
        NameInterest::Done) {
      done.push_back(parsed.tuple);
    }
  }
  ASSERT_EQ(sightings.size(), 2u);
  for (const NameSighting& s : sightings) {
    EXPECT_EQ(s.name, "quic.example.test");
    EXPECT_EQ(s.address, IpAddress::parse("192.0.2.53"));
  }
  // Server and name are equal in both, so only the connections show that these are two sightings
  // and not one reported twice.
  EXPECT_NE(sightings[0].connection, sightings[1].connection);
  // The server's answer may come between the second hello's datagrams; of
  // the client's packets only the Initials holding the hellos are looked at.
  EXPECT_EQ(watchedPackets, 3u) << "each connection's Initials, then no more";
  EXPECT_EQ(watcher.pending(), 0u);
}

TEST_F(SystemCipher, WatcherTakesInitialsOutOfOrder) {
  // The second connection's two Initials, the second datagram first: its
  // CRYPTO frame starts past the hello's first bytes.
  const std::vector<std::pair<Bytes, bool>> outbound = recordedClientInitials();
  ASSERT_EQ(outbound.size(), 3u);
  NameWatcher watcher(cipher.get());
  Watched w = watch(watcher, {outbound[2], outbound[1]});
  // The later piece is held although nothing is contiguous from the start yet; the first datagram
  // then fills the gap and completes the hello.
  EXPECT_EQ(w.interest, (std::vector<NameInterest>{NameInterest::Watching, NameInterest::Done}));
  EXPECT_EQ(w.names, std::vector<std::string>{"192.0.2.53 quic.example.test"});
  // The first datagram alone never completes: given up after two seconds.
  NameWatcher alone(cipher.get());
  std::vector<NameSighting> sightings;
  const Bytes& first = outbound[1].first;
  ParsedPacket parsed = parsePacket(first.data(), first.size(), true);
  const MonoTime start = MonoTime(std::chrono::hours(1));
  EXPECT_EQ(alone.look(parsed, first.data(), first.size(), true, start, sightings), NameInterest::Watching);
  EXPECT_EQ(alone.pending(), 1u);
  // The count of pending connections stays at 1 and does not rise to 2: at two seconds the old
  // entry gives way to a new one for the same connection.
  EXPECT_EQ(alone.look(parsed, first.data(), first.size(), true, start + std::chrono::seconds(2), sightings),
            NameInterest::Watching)
      << "the same datagram again starts anew";
  EXPECT_EQ(alone.pending(), 1u);
  EXPECT_TRUE(sightings.empty());
}

// Counts the system cipher's operations, passing each on.
class CountingCipher final : public PacketCipher {
 public:
  explicit CountingCipher(const PacketCipher& inner) : inner_(inner) {}
  bool hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t out[kSha256]) const override {
    ++hmacs;
    return inner_.hmacSha256(key, data, out);
  }
  // Not counted: header protection takes one block per packet, whether the keys were cached or
  // not.
  bool aes128Block(const uint8_t key[kAesKey], const uint8_t in[kAesBlock], uint8_t out[kAesBlock]) const override {
    return inner_.aes128Block(key, in, out);
  }
  bool aes128GcmOpen(const uint8_t key[kAesKey], const uint8_t nonce[kGcmNonce], std::span<const uint8_t> aad,
                     std::span<const uint8_t> sealed, uint8_t* out) const override {
    ++opens;
    return inner_.aes128GcmOpen(key, nonce, aad, sealed, out);
  }
  // Mutable because the interface's methods are const. Plain ints, so for use from one thread.
  mutable int hmacs = 0;
  mutable int opens = 0;

 private:
  const PacketCipher& inner_;
};

TEST_F(SystemCipher, DerivesTheKeysOncePerConnectionId) {
  const std::vector<std::pair<Bytes, bool>> outbound = recordedClientInitials();
  ASSERT_EQ(outbound.size(), 3u);
  CountingCipher counting(*cipher);
  NameWatcher watcher(&counting);
  Watched w = watch(watcher, {outbound[1], outbound[2]});
  EXPECT_EQ(w.names, std::vector<std::string>{"192.0.2.53 quic.example.test"});
  // The two datagrams share one connection ID, so the second finds its keys in the cache; deriving
  // them twice would make 10. Each output has at most 32 bytes and takes a single HMAC, which
  // gives one for the extract and one for each of the four expansions.
  EXPECT_EQ(counting.hmacs, 5) << "extract, client in, key, iv, hp";
  EXPECT_EQ(counting.opens, 2);
}

}  // namespace quic_cases
}  // namespace fm
