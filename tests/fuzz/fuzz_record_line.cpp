// A node record as the poller decodes it and the line it shows. Input: two
// bytes of node number (little-endian, 1..65535) and the record's bytes
// (missing ones are zero). The line is checked against a plain
// re-assembly of the documented format, and the record must survive
// decode and encode unchanged, every byte included.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/poller.h"
#include "core/usernet.h"
#include "fuzz_check.h"

namespace {

std::string FieldText(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

std::string ExpectedLine(int n, const NodeRecord& r) {
  std::string operation = FieldText(r.operation, REC_OPERATION_LEN);
  std::string message = FieldText(r.message, REC_MESSAGE_LEN);
  return "Node " + std::to_string(n) + ": " + StatusFlagText(r.statusFlag) + ", " +
         FieldText(r.name, REC_NAME_LEN) + ", " + FieldText(r.city, REC_CITY_LEN) + ", " +
         (operation.empty() ? "No Operation Logged" : operation) + ", " +
         (message.empty() ? "No Message" : message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 2 + size_t(NODE_RECORD_SIZE)) return -1;
  int n = data[0] | data[1] << 8;
  if (n == 0) return -1;
  uint8_t bytes[NODE_RECORD_SIZE] = {};
  std::memcpy(bytes, data + 2, size - 2);

  NodeRecord record;
  DecodeNodeRecord(bytes, &record);
  uint8_t again[NODE_RECORD_SIZE];
  EncodeNodeRecord(record, again);
  FUZZ_CHECK(std::memcmp(again, bytes, NODE_RECORD_SIZE) == 0);

  // One byte beyond the longest line is the terminator; a guard behind it
  // shows any write past the documented size.
  char line[POLL_LINE_MAX + 2];
  std::memset(line, 0x7E, sizeof line);
  int len = BuildNodeLine(n, record, line);
  FUZZ_CHECK(len >= 0 && len <= POLL_LINE_MAX);
  FUZZ_CHECK(line[len] == '\0');
  FUZZ_CHECK(line[POLL_LINE_MAX + 1] == 0x7E);
  FUZZ_CHECK(std::memchr(line, '\0', size_t(len)) == nullptr);
  FUZZ_CHECK(std::string(line, size_t(len)) == ExpectedLine(n, record));
  return 0;
}
