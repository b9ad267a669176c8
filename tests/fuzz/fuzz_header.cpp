// The usernet header: its decoding and the whole start-up check on a file
// holding the input. The check ends the process on every failure; here
// the fatal teardown jumps back instead, after the usernet file has been
// closed, so that each input's verdict and exact messages can be compared.
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "core/poller.h"
#include "core/usernet.h"
#include "fuzz_check.h"
#include "settings/settings.h"

namespace {

std::jmp_buf stopped;
std::vector<std::string> reports;
std::string filePath;

void Capture(const char* text) { reports.emplace_back(text); }
[[noreturn]] void JumpBack() { std::longjmp(stopped, 1); }

const char* const CRITICAL = "A Critical Error Has Occured\rTerminating The Process";

// Runs the real header read; true when it returned, false when it stopped.
bool HeaderAccepted() {
  if (setjmp(stopped) != 0) return false;
  ReadNodeFileHeader();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  filePath = std::string(FuzzScratchDir()) + "/usernet.dat";
  SetReportSink(Capture);
  SetFatalTeardown(JumpBack);
  std::memset(settings.usernetPath, 0, sizeof settings.usernetPath);
  std::memcpy(settings.usernetPath, filePath.c_str(), filePath.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return -1;  // only the first six bytes matter; keep runs fast

  NodeFileHeader decoded{};
  if (size >= size_t(NODE_HEADER_SIZE)) {
    DecodeNodeFileHeader(data, &decoded);
    uint8_t again[NODE_HEADER_SIZE];
    EncodeNodeFileHeader(decoded, again);
    FUZZ_CHECK(std::memcmp(again, data, NODE_HEADER_SIZE) == 0);
    // Every count locates its last record's end within 32 bits.
    uint32_t area = recordAreaOffset(decoded.nodeCount);
    FUZZ_CHECK(area >= 6 && area <= 6 + 2 * 8192);
    if (decoded.nodeCount > 0) {
      uint64_t end = uint64_t(RecordOffsetFor(decoded.nodeCount, decoded.nodeCount)) + NODE_RECORD_SIZE;
      FUZZ_CHECK(end == uint64_t(area) + uint64_t(NODE_RECORD_SIZE) * decoded.nodeCount);
    }
  }

  WriteFuzzFile(filePath.c_str(), data, size);
  FUZZ_CHECK(OpenUsernetFile(filePath.c_str()) == 0);
  reports.clear();
  nodeFileHeader = NodeFileHeader{};
  bool accepted = HeaderAccepted();

  if (size < size_t(NODE_HEADER_SIZE)) {
    FUZZ_CHECK(!accepted);
    FUZZ_CHECK(reports.size() == 2 && reports[0] == "Read error\rERROR Line 625" && reports[1] == CRITICAL);
  } else if (decoded.version < 150 || decoded.version > 155) {
    FUZZ_CHECK(!accepted);
    FUZZ_CHECK(reports.size() == 2 && reports[0] == "Invalid version, or corupted\rusernet file" &&
               reports[1] == CRITICAL);
  } else {
    FUZZ_CHECK(accepted);
    FUZZ_CHECK(reports.empty());
    FUZZ_CHECK(nodeFileHeader.version == decoded.version && nodeFileHeader.nodeCount == decoded.nodeCount);
  }
  // A stop closes the file itself; an accepted header leaves it open.
  FUZZ_CHECK(accepted == (usernetHandle >= 0));
  CloseUsernetFile();
  return 0;
}
