// Poll steps and the record update over any file contents. Input: two
// bytes (little-endian) of the node the next step reads, two of the node
// selected for editing, then the usernet file itself (header, bit areas,
// records, or any shorter or longer run of bytes). The header is taken as
// it stands, whatever its version, so that every node count is reached.
//
// Properties: a step either produces no line or the line of the node it
// names, built from that record's bytes in the file, only when the whole
// record lies in the file; the step moves on to the next node in turn. The
// selected node's offset follows the layout rule in 64-bit arithmetic; its
// read returns exactly those bytes when they are in the file and stops the
// program otherwise; its write back changes no byte of the file.
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "core/poller.h"
#include "core/record.h"
#include "core/usernet.h"
#include "fuzz_check.h"
#include "settings/settings.h"

namespace {

std::jmp_buf stopped;
std::vector<std::string> reports;
std::string filePath;

void Capture(const char* text) { reports.emplace_back(text); }
[[noreturn]] void JumpBack() { std::longjmp(stopped, 1); }

std::vector<uint8_t> FileBytes() {
  std::vector<uint8_t> out;
  int fd = open(filePath.c_str(), O_RDONLY);
  FUZZ_CHECK(fd >= 0);
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

// The real read of one record; false when it stopped the program.
bool ReadRecord(uint16_t node, NodeRecord* record) {
  if (setjmp(stopped) != 0) return false;
  ReadNodeRecord(node, record);
  return true;
}

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  filePath = std::string(FuzzScratchDir()) + "/usernet.dat";
  SetReportSink(Capture);
  SetFatalTeardown(JumpBack);
  std::memset(settings.usernetPath, 0, sizeof settings.usernetPath);
  std::memcpy(settings.usernetPath, filePath.c_str(), filePath.size());
  recordLockWaitMs = 0;  // nobody else holds a lock here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 8192) return -1;
  const uint16_t startNode = U16(data);
  const uint16_t selected = U16(data + 2);
  const uint8_t* file = data + 4;
  const size_t fileSize = size - 4;

  WriteFuzzFile(filePath.c_str(), file, fileSize);
  FUZZ_CHECK(OpenUsernetFile(filePath.c_str()) == 0);
  NodeFileHeader header{};
  if (fileSize >= size_t(NODE_HEADER_SIZE)) DecodeNodeFileHeader(file, &header);
  nodeFileHeader = header;
  const unsigned count = header.nodeCount;
  reports.clear();

  // Three steps in turn from the given node.
  nextNode = startNode;
  for (int step = 0; step < 3; ++step) {
    const int32_t before = nextNode;
    int line = -2;
    char text[POLL_LINE_MAX + 1];
    FUZZ_CHECK(PollNextNode(&line, text) == 0);
    FUZZ_CHECK(!usernetReplaced);
    if (count == 0) {
      FUZZ_CHECK(line == -1 && nextNode == before);
      continue;
    }
    const unsigned node = (before >= 1 && unsigned(before) <= count) ? unsigned(before) : 1u;
    FUZZ_CHECK(nextNode == int32_t(node) + 1);
    const uint64_t offset = 6 + 2 * ((uint64_t(count) + 7) / 8) + uint64_t(node - 1) * 189;
    FUZZ_CHECK(NodeRecordOffset(uint16_t(node)) == offset);
    const bool whole = offset + NODE_RECORD_SIZE <= fileSize;
    FUZZ_CHECK(whole == (line >= 0));
    if (line >= 0) {
      FUZZ_CHECK(line == int(node) - 1);
      NodeRecord r;
      DecodeNodeRecord(file + offset, &r);
      char expected[POLL_LINE_MAX + 1];
      const int length = BuildNodeLine(int(node), r, expected);
      FUZZ_CHECK(length <= POLL_LINE_MAX && std::strlen(text) == size_t(length));
      FUZZ_CHECK(std::strcmp(text, expected) == 0);
    }
  }
  FUZZ_CHECK(reports.empty());

  // The selected node, as the edit dialog reads and writes it.
  if (selected >= 1 && selected <= count) {
    const uint64_t offset = 6 + 2 * ((uint64_t(count) + 7) / 8) + uint64_t(selected - 1) * 189;
    FUZZ_CHECK(offset + NODE_RECORD_SIZE <= UINT32_MAX);
    FUZZ_CHECK(NodeRecordOffset(selected) == offset);
    NodeRecord r;
    const bool read = ReadRecord(selected, &r);
    if (offset + NODE_RECORD_SIZE <= fileSize) {
      FUZZ_CHECK(read && reports.empty());
      uint8_t bytes[NODE_RECORD_SIZE];
      EncodeNodeRecord(r, bytes);
      FUZZ_CHECK(std::memcmp(bytes, file + offset, NODE_RECORD_SIZE) == 0);
      FUZZ_CHECK(WriteNodeRecord(selected, r, r) == NodeWriteResult::Written);
      const std::vector<uint8_t> after = FileBytes();
      FUZZ_CHECK(after.size() == fileSize && std::memcmp(after.data(), file, fileSize) == 0);
    } else {
      FUZZ_CHECK(!read);
      FUZZ_CHECK(reports.size() == 2 && reports[0] == "Read error.\rERROR Line 885");
      FUZZ_CHECK(usernetHandle < 0);  // the stop closed it
    }
  }
  CloseUsernetFile();
  return 0;
}
