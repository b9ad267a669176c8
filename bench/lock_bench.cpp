// The record update's lock wait against its limits: how soon after another
// process lets go of the record the monitor's write goes through (limit:
// 20 ms), and how long a conflict that outlasts the wait holds it up
// (limit: the ten-second wait plus one retry interval).
#include <benchmark/benchmark.h>

#include "bench/bench_board.h"
#include "bench/ratio_reporter.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/record.h"
#include "core/usernet.h"
#include "settings/settings.h"

namespace {

constexpr uint16_t NODES = 8;
constexpr int TARGET_NODE = 3;
constexpr double LATENCY_LIMIT_S = 0.020;
std::string dir, path;

int64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void Quiet(const char*) {}

void MakeFile() {
  char tmpl[] = "/tmp/kxlockbench.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  path = dir + "/usernet.dat";
  NodeFileHeader h{152, NODES, {0, 0}};
  WriteBenchBoard(path, BenchBoardImage(NODES, [](unsigned) { return NodeRecord{}; }));
  std::memcpy(settings.usernetPath, path.c_str(), path.size() + 1);
  if (OpenUsernetFile(path.c_str()) != 0) std::abort();
  nodeFileHeader = h;
  SetReportSink(Quiet);
}

// A host process: on 'l' it locks the record (classic POSIX lock) and
// answers; on a hold command "h<ms>\n" it keeps the lock that long, lets go
// and answers with the monotonic time just after the release.
struct Host {
  pid_t pid = -1;
  int toHost = -1, fromHost = -1;
  Host() {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      close(a[1]);
      close(b[0]);
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_whence = SEEK_SET;
      fl.l_start = off_t(RecordOffsetFor(NODES, TARGET_NODE));
      fl.l_len = NODE_RECORD_SIZE;
      char c;
      while (read(a[0], &c, 1) == 1) {
        if (c == 'l') {
          fl.l_type = F_WRLCK;
          char ok = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
          (void)!write(b[1], &ok, 1);
        } else if (c == 'h') {
          long us = 0;
          while (read(a[0], &c, 1) == 1 && c != '\n') us = us * 10 + (c - '0');
          usleep(useconds_t(us));
          fl.l_type = F_UNLCK;
          fcntl(fd, F_SETLK, &fl);
          int64_t released = MonotonicNs();
          (void)!write(b[1], &released, sizeof released);
        }
      }
      _exit(0);
    }
    close(a[0]);
    close(b[1]);
    toHost = a[1];
    fromHost = b[0];
  }
  ~Host() {
    close(toHost);
    close(fromHost);
    waitpid(pid, nullptr, 0);
  }
  bool Lock() {
    char ok = 'n';
    return write(toHost, "l", 1) == 1 && read(fromHost, &ok, 1) == 1 && ok == 'y';
  }
  void HoldThenRelease(long us) {
    std::string cmd = "h" + std::to_string(us) + "\n";
    if (write(toHost, cmd.data(), cmd.size()) != ssize_t(cmd.size())) std::abort();
  }
  int64_t ReleasedAt() {
    int64_t t = 0;
    if (read(fromHost, &t, sizeof t) != ssize_t(sizeof t)) std::abort();
    return t;
  }
};

void BM_WriteAfterRelease(benchmark::State& state) {
  Host host;
  recordLockWaitMs = 10000;
  const NodeRecord opened{};  // the file's records start as zeros
  NodeRecord r{};
  std::memcpy(r.name, "LOCK BENCH", 10);
  double worst = 0;
  long i = 0;
  for (auto _ : state) {
    if (!host.Lock()) {
      state.SkipWithError("host could not lock");
      break;
    }
    // Holds of 30 to 35 ms, spread over the retry interval, so the release
    // falls at every point between two of the write's requests.
    host.HoldThenRelease(30000 + (i++ * 1237) % 5000);
    NodeWriteResult result = WriteNodeRecord(TARGET_NODE, opened, r);
    int64_t written = MonotonicNs();
    int64_t released = host.ReleasedAt();
    if (result != NodeWriteResult::Written) state.SkipWithError("write refused");
    double latency = double(written - released) / 1e9;
    worst = std::max(worst, latency);
    state.SetIterationTime(std::max(latency, 0.0));
  }
  state.counters["worst_ms"] = worst * 1000;
  state.counters["worst_over_limit"] = worst / LATENCY_LIMIT_S;
}
BENCHMARK(BM_WriteAfterRelease)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_TenSecondConflict(benchmark::State& state) {
  Host host;
  recordLockWaitMs = 10000;
  NodeRecord r{};
  for (auto _ : state) {
    if (!host.Lock()) {
      state.SkipWithError("host could not lock");
      break;
    }
    host.HoldThenRelease(11000000);
    int64_t start = MonotonicNs();
    NodeWriteResult result = WriteNodeRecord(TARGET_NODE, r, r);
    int64_t end = MonotonicNs();
    host.ReleasedAt();
    if (result != NodeWriteResult::LockRefused) state.SkipWithError("the conflict did not refuse the write");
    state.SetIterationTime(double(end - start) / 1e9);
  }
}
BENCHMARK(BM_TenSecondConflict)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MakeFile();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (const auto* after = reporter.find("BM_WriteAfterRelease")) {
    const double meanMs = after->GetAdjustedRealTime();
    auto worst = after->counters.find("worst_ms");
    std::printf("write after release: mean %.2f ms, worst %.2f ms; worst / 20 ms: %.2f\n", meanMs,
                worst == after->counters.end() ? 0.0 : double(worst->second),
                worst == after->counters.end() ? 0.0 : double(worst->second) / 20.0);
  }
  if (const auto* conflict = reporter.find("BM_TenSecondConflict"))
    std::printf("ten-second conflict: %.0f ms; / (10000 ms + one %d ms retry): %.4f\n",
                conflict->GetAdjustedRealTime(), RECORD_LOCK_RETRY_MS,
                conflict->GetAdjustedRealTime() / (10000.0 + RECORD_LOCK_RETRY_MS));
  CloseUsernetFile();
  std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
