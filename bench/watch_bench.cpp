// The watcher's round against what it cannot do without: at 20, 1000 and
// 65535 nodes, a round that finds nothing changed beside the system calls of
// reading every record torn-free (a stat of the path, then for each record a
// shared lock, one pread and the unlock, made bare in a loop); the bytes a
// round writes when nothing changed (none) and when 100 records changed; and
// the time of a round with 100 changes. Each round here reads every node:
// the read budget is set above the node count.
#include <benchmark/benchmark.h>

#include "bench/bench_board.h"
#include "bench/ratio_reporter.h"
#include "bench/syscall_counts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "core/poller.h"
#include "core/record_lock.h"
#include "core/usernet.h"
#include "settings/settings.h"
#include "watch/watch.h"

namespace {

std::string dir;
std::string path;
unsigned nodes = 0;
double clockNow = 1.7e9;  // the rounds' times, a second apart

NodeRecord Caller(unsigned n, uint8_t flag) {
  NodeRecord r{};
  r.statusFlag = flag;
  std::snprintf(r.name, REC_NAME_LEN, "CALLER %u", n);
  std::snprintf(r.city, REC_CITY_LEN, "CITY %u", n % 97);
  std::snprintf(r.operation, REC_OPERATION_LEN, "PLAYING A DOOR GAME");
  return r;
}

// A board of `count` nodes, every one with a caller on, and a fresh history
// that has seen it once.
void Setup(unsigned count) {
  if (nodes == count) return;
  if (!dir.empty()) {
    StoreClose(clockNow);
    CloseUsernetFile();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  char tmpl[] = "/tmp/kxwatchbench.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  path = dir + "/usernet.dat";
  nodes = count;
  WriteBenchBoard(path, BenchBoardImage(count, [](unsigned n) { return Caller(n, 'D'); }));
  std::memset(settings.usernetPath, 0, sizeof settings.usernetPath);
  std::memcpy(settings.usernetPath, path.c_str(), path.size());
  if (OpenUsernetFileReadOnly(path.c_str()) != 0) std::abort();
  ReadNodeFileHeader();
  if (!StoreOpen((dir + "/history.db").c_str(), 1000)) std::abort();
  WatchInit(path.c_str(), 1000, int(count) + 1);
  WatchRound(clockNow);
  StoreFlush(clockNow);
}

void Round() {
  clockNow += 1;
  WatchRound(clockNow);
  StoreFlush(clockNow);
}

// Bytes this process has handed to write system calls, and how many calls.
struct Written {
  long long bytes = 0, calls = 0;
};
Written WrittenSoFar() {
  std::ifstream io("/proc/self/io");
  Written w;
  std::string key;
  long long value;
  while (io >> key >> value) {
    if (key == "wchar:") w.bytes = value;
    if (key == "syscw:") w.calls = value;
  }
  return w;
}

void BM_RoundNothingChanged(benchmark::State& state) {
  Setup(unsigned(state.range(0)));
  for (auto _ : state) Round();
  state.SetItemsProcessed(int64_t(state.iterations()) * nodes);
}
BENCHMARK(BM_RoundNothingChanged)->Arg(20)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);

void BM_FloorOfReading(benchmark::State& state) {
  Setup(unsigned(state.range(0)));
  uint8_t record[NODE_RECORD_SIZE];
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(stat(path.c_str(), &st));
    for (unsigned n = 1; n <= nodes; ++n) {
      const uint32_t offset = RecordOffsetFor(nodes, n);
      benchmark::DoNotOptimize(RequestRecordLock(usernetHandle, F_RDLCK, offset));
      benchmark::DoNotOptimize(pread(usernetHandle, record, sizeof record, offset));
      ReleaseRecordLock(usernetHandle, offset);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * nodes);
}
BENCHMARK(BM_FloorOfReading)->Arg(20)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);

// 100 of 1000 nodes change status between rounds: the board's writes are
// left out of the time.
void ChangeHundred(int round) {
  int fd = open(path.c_str(), O_WRONLY);
  uint8_t bytes[NODE_RECORD_SIZE];
  for (unsigned n = 1; n <= 100; ++n) {
    EncodeNodeRecord(Caller(n * 10, (round & 1) ? 'T' : 'D'), bytes);
    if (pwrite(fd, bytes, sizeof bytes, RecordOffsetFor(nodes, n * 10)) != NODE_RECORD_SIZE) std::abort();
  }
  close(fd);
}

void BM_RoundHundredChanges(benchmark::State& state) {
  Setup(1000);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChangeHundred(++round);
    state.ResumeTiming();
    Round();
  }
}
BENCHMARK(BM_RoundHundredChanges)->Unit(benchmark::kMicrosecond);

// Bytes written per round, over many rounds (a count, which load cannot
// change). Rounds are a second apart; with callers on, the watcher notes
// once a minute that it is alive, which is counted on its own.
void ReportWrites() {
  constexpr int ROUNDS = 200;
  Setup(1000);
  int round = 0;
  ChangeHundred(++round);
  Round();  // a write: the minute of quiet counts from here
  Written before = WrittenSoFar();
  constexpr int QUIET = 59;
  for (int i = 0; i < QUIET; ++i) Round();
  Written after = WrittenSoFar();
  std::printf("nothing changed: %.1f bytes in %.2f write calls per round over %d rounds (target 0)\n",
              double(after.bytes - before.bytes) / QUIET, double(after.calls - before.calls) / QUIET, QUIET);
  Round();  // the sixtieth second: the alive note
  Written note = WrittenSoFar();
  std::printf("the alive note, once a minute while callers are on and nothing else is written: %lld bytes in "
              "%lld write calls\n",
              note.bytes - after.bytes, note.calls - after.calls);
  long long bytes = 0, writes = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    ChangeHundred(++round);
    Written a = WrittenSoFar();  // the board's own writes are not the watcher's
    Round();
    Written b = WrittenSoFar();
    bytes += b.bytes - a.bytes;
    writes += b.calls - a.calls;
  }
  std::printf("100 changes: %.0f bytes in %.1f write calls per round (one transaction)\n", double(bytes) / ROUNDS,
              double(writes) / ROUNDS);
  // A quiet hour with callers on: what the notes cost, checkpoints of the
  // log included. The floor is the note's own row (its time and the pid,
  // about 20 bytes) sixty times.
  Written hour0 = WrittenSoFar();
  for (int i = 0; i < 3600; ++i) Round();
  Written hour1 = WrittenSoFar();
  std::printf("a quiet hour with callers on (60 notes): %lld bytes in %lld write calls, %.0f bytes a note\n",
              hour1.bytes - hour0.bytes, hour1.calls - hour0.calls, double(hour1.bytes - hour0.bytes) / 60);
}

void ReportCalls(unsigned count) {
  Setup(count);
  calls = {};
  constexpr int ROUNDS = 10;
  for (int i = 0; i < ROUNDS; ++i) Round();
  std::printf("system calls per round at %u nodes: stat %.1f, fstat %.1f, fcntl %.1f, pread %.1f\n", count,
              double(calls.stat) / ROUNDS, double(calls.fstat) / ROUNDS, double(calls.fcntl) / ROUNDS,
              double(calls.pread) / ROUNDS);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = WithRepetitions(argc, argv);
  int n = int(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int count : {20, 1000, 65535}) {
    const auto* round = reporter.find("BM_RoundNothingChanged/" + std::to_string(count));
    const auto* floor = reporter.find("BM_FloorOfReading/" + std::to_string(count));
    if (round && floor && floor->GetAdjustedRealTime() > 0)
      std::printf("round / floor of reading at %d nodes: %.2f (target 1.5)\n", count,
                  round->GetAdjustedRealTime() / floor->GetAdjustedRealTime());
  }
  ReportWrites();
  for (unsigned count : {20u, 1000u, 65535u}) ReportCalls(count);
  StoreClose(clockNow);
  CloseUsernetFile();
  return std::system(("rm -rf '" + dir + "'").c_str()) == 0 ? 0 : 1;
}
