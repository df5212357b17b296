/*
 * Finds the server name in a TLS ClientHello that may arrive in pieces. readTlsClientHello strips
 * the record headers, hands the handshake bytes gathered so far to readHandshakeClientHello after
 * each record, and stops at the first answer other than Incomplete. That function checks the
 * message header and passes a whole body on to readHelloBody for parsing. No progress is kept
 * between calls, so a caller with more bytes passes the stream again from its start.
 */
#include "tls_client_hello.h"

#include <algorithm>

#include "byte_reader.h"

namespace fm {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostName = 0;
constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;
constexpr size_t kMaxRecord = 16 * 1024;  // TLS plaintext records are at most 2^14 bytes

// The body of a whole ClientHello message (after its 4-byte header).
HelloRead readHelloBody(const uint8_t* body, size_t length) {
  ByteReader r(body, body + length);
  uint8_t sessionId = 0, compressions = 0;
  uint16_t suites = 0;
  // Passes the 2-byte version and 32-byte random, then the session id, cipher suites and
  // compression methods, each led by its length. A suite takes two bytes, so an odd length is
  // malformed.
  if (!r.skip(2 + 32) || !r.u8(sessionId) || sessionId > 32 || !r.skip(sessionId) ||
      !r.u16(suites) || suites < 2 || suites % 2 != 0 || !r.skip(suites) ||
      !r.u8(compressions) || compressions < 1 || !r.skip(compressions)) {
    return {};
  }
  HelloRead read{HelloState::Complete, {}};
  if (r.left() == 0) return read;  // a hello without extensions
  uint16_t extensionsLength = 0;
  ByteReader extensions(nullptr, nullptr);
  // The extensions must fill the rest of the body exactly.
  if (!r.u16(extensionsLength) || !r.part(extensionsLength, extensions) || r.left() != 0) {
    return {};
  }
  bool seen = false;
  while (extensions.left() > 0) {
    uint16_t type = 0, size = 0;
    ByteReader extension(nullptr, nullptr);
    if (!extensions.u16(type) || !extensions.u16(size) || !extensions.part(size, extension)) {
      return {};
    }
    if (type != kServerNameExtension) continue;
    if (seen) return {};  // an extension may appear once
    seen = true;
    uint16_t listLength = 0;
    ByteReader list(nullptr, nullptr);
    if (!extension.u16(listLength) || !extension.part(listLength, list) || extension.left() != 0) {
      return {};
    }
    while (list.left() > 0) {
      uint8_t nameType = 0;
      uint16_t nameLength = 0;
      if (!list.u8(nameType) || !list.u16(nameLength)) return {};
      const uint8_t* name = list.at();
      if (!list.skip(nameLength)) return {};
      // Later entries are still walked after a name is found, so a malformed one rejects the whole
      // hello.
      if (nameType == kHostName && read.serverName.empty()) {
        read.serverName = std::string_view(reinterpret_cast<const char*>(name), nameLength);
      }
    }
  }
  return read;
}

}  // namespace

HelloRead readHandshakeClientHello(const uint8_t* data, size_t length) {
  // Tested before the length, so a single wrong byte settles the answer without waiting for a full
  // header.
  if (length >= 1 && data[0] != kClientHello) return {};
  if (length < kHandshakeHeader) return {HelloState::Incomplete, {}};
  // The length is 24 bits, big-endian: 00 02 00 means 512, so 516 bytes are needed with the
  // header.
  const size_t body = size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3];
  if (kHandshakeHeader + body > kMaxHelloBytes) return {};
  if (length < kHandshakeHeader + body) return {HelloState::Incomplete, {}};
  return readHelloBody(data + kHandshakeHeader, body);
}

HelloRead readTlsClientHello(const uint8_t* data, size_t length, std::vector<uint8_t>& scratch) {
  // What is read is bounded, whatever the caller holds.
  const bool capped = length >= kMaxHelloBytes;
  length = std::min(length, kMaxHelloBytes);
  const uint8_t* handshake = nullptr;  // the handshake bytes of the records so far
  size_t handshakeLength = 0;
  bool joined = false;  // handshake points into scratch
  size_t at = 0;
  while (true) {
    const size_t left = length - at;
    const uint8_t* record = data + at;
    // Every header byte that is there must fit: the stream may be cut anywhere.
    if ((left >= 1 && record[0] != kHandshakeRecord) || (left >= 2 && record[1] != 3) ||
        (left >= 3 && record[2] > 4)) {
      return {};
    }
    if (left < kRecordHeader) break;
    const size_t size = be16(record + 3);
    if (size == 0 || size > kMaxRecord) return {};
    // The last record may be cut short; its present part is still tried, since the hello can end
    // before the record does.
    const size_t present = std::min(size, left - kRecordHeader);
    const uint8_t* payload = record + kRecordHeader;
    if (handshake == nullptr) {
      handshake = payload;
      handshakeLength = present;
    } else {
      // A hello in more than one record: join the payloads.
      if (!joined) {
        // Only a second record costs a copy; until then handshake points into data.
        scratch.assign(handshake, handshake + handshakeLength);
        joined = true;
      }
      scratch.insert(scratch.end(), payload, payload + present);
      // Taken anew each time, because the insert may have moved the buffer.
      handshake = scratch.data();
      handshakeLength = scratch.size();
    }
    HelloRead read = readHandshakeClientHello(handshake, handshakeLength);
    if (read.state != HelloState::Incomplete) return read;
    if (present < size) break;
    // Reached only when the record is whole, so at never exceeds length and left cannot wrap
    // around.
    at += kRecordHeader + size;
  }
  // At the cap, further bytes would be cut off again, so asking for more could never help.
  return {capped ? HelloState::NotHello : HelloState::Incomplete, {}};
}

}  // namespace fm
