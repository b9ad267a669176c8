// A poll step against a 65535-node file beside the floors it cannot beat:
// a bare stat of the path and a pread of one record, and the torn-free read
// (stat, a shared lock on the record, pread, unlock), since a read without
// the lock can mix two host writes. The ratios printed at the end are what
// the step costs over each floor (the access test's tries, the decode and
// the line over the second). Beside them, the alerts' reader per record
// against its own floor, the locked read without the access test (it
// makes none), so that the rule on each record stays small beside the
// read every record needs once a pass.
#include <benchmark/benchmark.h>

#include "bench/bench_board.h"
#include "bench/ratio_reporter.h"
#include "bench/syscall_counts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/event_reader.h"
#include "core/poller.h"
#include "core/record_lock.h"
#include "core/usernet.h"
#include "settings/settings.h"

namespace {

constexpr uint16_t NODES = 65535;
std::string dir;
std::string path;

void MakeUsernetFile() {
  char tmpl[] = "/tmp/kxbench.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  path = dir + "/usernet.dat";
  // Every text at its longest: the line the step builds is at its dearest.
  WriteBenchBoard(path, BenchBoardImage(NODES, [](unsigned n) {
                    NodeRecord r{};
                    r.statusFlag = uint8_t("DOTE "[n % 5]);
                    std::memset(r.name, 'N', REC_NAME_LEN - 1);
                    std::memset(r.city, 'C', REC_CITY_LEN - 1);
                    std::memset(r.operation, 'O', REC_OPERATION_LEN - 1);
                    return r;
                  }));
  std::memcpy(settings.usernetPath, path.c_str(), path.size() + 1);
  if (OpenUsernetFile(path.c_str()) != 0) std::abort();
  ReadNodeFileHeader();
  nextNode = NODES + 1;
}

void BM_PollStep(benchmark::State& state) {
  char line[POLL_LINE_MAX + 1];
  int index;
  for (auto _ : state) {
    int result = PollNextNode(&index, line);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PollStep);

void BM_BareStatPread(benchmark::State& state) {
  uint8_t record[NODE_RECORD_SIZE];
  int n = 0;
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(stat(path.c_str(), &st));
    n = n % NODES + 1;
    benchmark::DoNotOptimize(pread(usernetHandle, record, sizeof record, RecordOffsetFor(NODES, n)));
  }
}
BENCHMARK(BM_BareStatPread);

void BM_TornFreeRead(benchmark::State& state) {
  uint8_t record[NODE_RECORD_SIZE];
  int n = 0;
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(stat(path.c_str(), &st));
    n = n % NODES + 1;
    const uint32_t offset = RecordOffsetFor(NODES, n);
    benchmark::DoNotOptimize(RequestRecordLock(usernetHandle, F_RDLCK, offset));
    benchmark::DoNotOptimize(pread(usernetHandle, record, sizeof record, offset));
    ReleaseRecordLock(usernetHandle, offset);
  }
}
BENCHMARK(BM_TornFreeRead);

// One slice of the alerts' reader, counted per record it reads.
void BM_EventReaderPerRecord(benchmark::State& state) {
  if (!EventReaderStart()) std::abort();
  const int perSlice = PlanEventReads(NODES).readsPerSlice;
  for (auto _ : state) EventReaderSlice([](unsigned, unsigned, const NodeRecord&) {});
  state.SetItemsProcessed(state.iterations() * perSlice);
  state.counters["ns_per_record"] =
      benchmark::Counter(double(state.iterations()) * perSlice, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EventReaderPerRecord);

void BM_LockedPread(benchmark::State& state) {
  uint8_t record[NODE_RECORD_SIZE];
  int n = 0;
  for (auto _ : state) {
    n = n % NODES + 1;
    const uint32_t offset = RecordOffsetFor(NODES, n);
    benchmark::DoNotOptimize(RequestRecordLock(usernetHandle, F_RDLCK, offset));
    benchmark::DoNotOptimize(pread(usernetHandle, record, sizeof record, offset));
    ReleaseRecordLock(usernetHandle, offset);
  }
}
BENCHMARK(BM_LockedPread);


}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = WithRepetitions(argc, argv);
  int n = int(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  MakeUsernetFile();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto* step = reporter.find("BM_PollStep");
  const auto* bare = reporter.find("BM_BareStatPread");
  if (step && bare && bare->GetAdjustedRealTime() > 0)
    std::printf("poll step / (stat + pread): %.2f\n", step->GetAdjustedRealTime() / bare->GetAdjustedRealTime());
  const auto* tornFree = reporter.find("BM_TornFreeRead");
  if (step && tornFree && tornFree->GetAdjustedRealTime() > 0)
    std::printf("poll step / (stat + shared lock + pread + unlock): %.2f (target 1.1)\n",
                step->GetAdjustedRealTime() / tornFree->GetAdjustedRealTime());
  const auto* reader = reporter.find("BM_EventReaderPerRecord");
  const auto* locked = reporter.find("BM_LockedPread");
  if (reader && locked && locked->GetAdjustedRealTime() > 0)
    std::printf("alerts' reader per record / (shared lock + pread + unlock): %.2f\n",
                reader->GetAdjustedRealTime() / PlanEventReads(NODES).readsPerSlice / locked->GetAdjustedRealTime());
  // What one step asks of the system, over a thousand steps.
  calls = {};
  char line[POLL_LINE_MAX + 1];
  int index;
  constexpr int STEPS = 1000;
  for (int i = 0; i < STEPS; ++i) PollNextNode(&index, line);
  std::printf("system calls per poll step: stat %.2f, fstat %.2f, fcntl %.2f (lock and unlock), pread %.2f\n",
              double(calls.stat) / STEPS, double(calls.fstat) / STEPS, double(calls.fcntl) / STEPS,
              double(calls.pread) / STEPS);
  CloseUsernetFile();
  std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
