// Batches of netlink answers as the kernel's sock_diag socket hands them
// over, read as the answer to a dump and to an exact lookup.
//
// Input: one byte choosing the request's type and sequence number, then the
// received bytes.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/sock_diag_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t type = data[0] & 1 ? TCPDIAG_GETSOCK : SOCK_DIAG_BY_FAMILY;
  const uint32_t seq = (data[0] >> 1) & 3;
  const uint8_t protocol = data[0] & 8 ? 17 : 6;
  // The receive buffer is aligned as the socket's is, and ends where the
  // batch does, so any read past it is caught.
  const size_t length = size - 1;
  std::vector<uint8_t> bytes(data + 1, data + size);

  std::vector<fm::SocketRow> rows;
  const fm::DiagBatch batch = fm::readDiagAnswers(bytes.data(), length, seq, type, protocol, rows);
  // A refusal always carries its error; an end belongs to this exchange.
  FM_FUZZ_CHECK(batch.end != fm::DiagBatch::kRefused || batch.error != 0);
  FM_FUZZ_CHECK(batch.end != fm::DiagBatch::kNotYet || batch.error == 0);
  FM_FUZZ_CHECK(batch.end == fm::DiagBatch::kNotYet || batch.answered);
  FM_FUZZ_CHECK(rows.size() * NLMSG_LENGTH(sizeof(inet_diag_msg)) <= length);
  for (const fm::SocketRow& row : rows) {
    FM_FUZZ_CHECK(row.tuple.Proto == protocol);
    FM_FUZZ_CHECK(row.tuple.Local.valid() && row.tuple.Remote.valid());
  }
  return 0;
}
