// The usernet files the benchmarks read: one place that lays out the
// header and the records, so every benchmark measures the same file format
// the programs read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/usernet.h"

// The bytes of a usernet file of `nodes` records, node n's made by record(n).
template <class MakeRecord>
std::vector<uint8_t> BenchBoardImage(unsigned nodes, MakeRecord record) {
  std::vector<uint8_t> bytes(RecordOffsetFor(nodes, 1) + size_t(nodes) * NODE_RECORD_SIZE, 0);
  EncodeNodeFileHeader(NodeFileHeader{152, uint16_t(nodes), {0, 0}}, bytes.data());
  for (unsigned n = 1; n <= nodes; ++n) EncodeNodeRecord(record(n), bytes.data() + RecordOffsetFor(nodes, n));
  return bytes;
}

// A board of callers in doors, offline, in file transfers and idle in
// turn, as the program benchmarks show it.
inline NodeRecord BenchDoorGameRecord(unsigned n) {
  NodeRecord r{};
  r.statusFlag = uint8_t("DOTE "[n % 5]);
  std::snprintf(r.name, sizeof r.name, "CALLER %u", n);
  std::snprintf(r.city, sizeof r.city, "SPRINGFIELD");
  std::snprintf(r.operation, sizeof r.operation, "PLAYING A DOOR GAME");
  return r;
}

// Writes the image whole, or ends the benchmark: a figure over a file that
// is not there would mean nothing.
inline void WriteBenchBoard(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) std::abort();
}
