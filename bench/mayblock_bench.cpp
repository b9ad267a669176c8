// What the helper thread costs a poll step on a file server's mount: the
// step on a local file made directly, and the same step with its calls
// handed to the helper thread as on a mount (one hand-over per tick), and
// one bare hand-over of an empty call. The difference is what a sysop pays
// per tick for a window that keeps painting while the server is away.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "core/errors.h"
#include "core/mayblock.h"
#include "core/poller.h"
#include "core/usernet.h"
#include "settings/settings.h"

namespace {

constexpr uint16_t NODES = 20;
std::string dir, path;

void Quiet(const char*) {}

void OpenBoard() {
  char tmpl[] = "/tmp/kxmayblock.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  path = dir + "/usernet.dat";
  WriteBenchBoard(path, BenchBoardImage(NODES, [](unsigned) { return NodeRecord{}; }));
  SetReportSink(Quiet);
  std::memset(&settings, 0, sizeof settings);
  std::memcpy(settings.usernetPath, path.c_str(), path.size());
  if (OpenUsernetFile(path.c_str()) != 0) std::abort();
  ReadNodeFileHeader();
}

void PollStep(benchmark::State& state) {
  usernetCallsMayBlock = state.range(0) != 0;
  int index;
  char line[POLL_LINE_MAX + 1];
  for (auto _ : state) {
    PollNextNode(&index, line);
    benchmark::DoNotOptimize(index);
  }
  usernetCallsMayBlock = false;
}
BENCHMARK(PollStep)->ArgName("helper")->Arg(0)->Arg(1);

void EmptyHandOver(benchmark::State& state) {
  usernetCallsMayBlock = true;
  for (auto _ : state) benchmark::DoNotOptimize(MayBlock([] { return 1; }));
  usernetCallsMayBlock = false;
}
BENCHMARK(EmptyHandOver);

}  // namespace

int main(int argc, char** argv) {
  OpenBoard();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  CloseUsernetFile();
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
