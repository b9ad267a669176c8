// The exporter's costs on boards of 20, 1000 and 65535 nodes: a scrape of
// the watcher's /metrics beside a round of the same board (nothing
// changed), and beside the floor, a bare prometheus-cpp exposer serving as
// many series and holding none of our code; then what the exporter costs
// while nobody scrapes: its threads' wake-ups and CPU time in a second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "bench/bench_board.h"
#include "core/poller.h"
#include "core/usernet.h"
#include "settings/settings.h"
#include "watch/watch.h"

namespace {

std::string dir;
unsigned boardNodes = 0;
int port = -1, floorPort = -1;
double clock0 = 1.7e9;
std::unique_ptr<prometheus::Exposer> floorExposer;
std::shared_ptr<prometheus::Registry> floorRegistry;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int p = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    p = ntohs(a.sin_port);
  close(fd);
  return p;
}

// One GET of /metrics; the bytes of the answer.
size_t Scrape(int at) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(at));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t got = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    static const char req[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
      static char buf[1 << 16];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got += size_t(n);
    }
  }
  close(fd);
  if (got == 0) std::abort();
  return got;
}

// The watcher of an N-node board with its exporter, and the floor's exposer
// with as many series, made once per size outside the timing.
void UseBoard(unsigned nodes) {
  if (boardNodes == nodes) return;
  if (dir.empty()) {
    char tmpl[] = "/tmp/kxbench-metrics.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    if (!StoreOpen((dir + "/history.db").c_str(), 1000)) std::abort();
  }
  MetricsStop();
  floorExposer.reset();
  std::string usernet = dir + "/usernet" + std::to_string(nodes) + ".dat";
  WriteBenchBoard(usernet, BenchBoardImage(nodes, BenchDoorGameRecord));
  std::memset(settings.usernetPath, 0, sizeof settings.usernetPath);
  std::memcpy(settings.usernetPath, usernet.c_str(), usernet.size());
  if (OpenUsernetFileReadOnly(usernet.c_str()) != 0) std::abort();
  ReadNodeFileHeader();
  WatchInit(usernet.c_str(), 1000, 100000000);
  port = FreePort();
  if (!MetricsStart("127.0.0.1:" + std::to_string(port), "bench", true, false)) std::abort();
  clock0 += 10;
  WatchRound(clock0);
  StoreFlush(clock0);
  MetricsRoundEnd(0.001);

  floorPort = FreePort();
  floorExposer = std::make_unique<prometheus::Exposer>("127.0.0.1:" + std::to_string(floorPort), 1);
  floorRegistry = std::make_shared<prometheus::Registry>();
  auto& a = prometheus::BuildGauge().Name("floor_a").Help("a").Register(*floorRegistry);
  auto& b = prometheus::BuildGauge().Name("floor_b").Help("b").Register(*floorRegistry);
  for (unsigned n = 1; n <= nodes; ++n) {
    a.Add({{"board", "bench"}, {"node", std::to_string(n)}}).Set(n % 2);
    b.Add({{"board", "bench"}, {"node", std::to_string(n)}}).Set(0);
  }
  floorExposer->RegisterCollectable(floorRegistry);
  boardNodes = nodes;
}

void BM_Round(benchmark::State& state) {
  UseBoard(unsigned(state.range(0)));
  for (auto _ : state) {
    clock0 += 1;
    WatchRound(clock0);
    StoreFlush(clock0);
    MetricsRoundEnd(0.001);
  }
}

void BM_Scrape(benchmark::State& state) {
  UseBoard(unsigned(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes = Scrape(port);
  state.counters["bytes"] = double(bytes);
}

void BM_ScrapeFloor(benchmark::State& state) {
  UseBoard(unsigned(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes = Scrape(floorPort);
  state.counters["bytes"] = double(bytes);
}

// Context switches and CPU ticks of every thread but this one.
void OtherThreads(long* switches, long* ticks) {
  *switches = *ticks = 0;
  long self = syscall(SYS_gettid);
  DIR* d = opendir("/proc/self/task");
  if (!d) std::abort();
  while (dirent* e = readdir(d)) {
    long tid = std::atol(e->d_name);
    if (tid <= 0 || tid == self) continue;
    std::string base = "/proc/self/task/" + std::to_string(tid);
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        *switches += std::atol(line.c_str() + line.find(':') + 1);
    std::ifstream stat(base + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream f(all.substr(all.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) f >> skip;
    long utime = 0, stime = 0;
    f >> utime >> stime;
    *ticks += utime + stime;
  }
  closedir(d);
}

// A second with no scrape, the exporter's threads (and the floor's, at the
// same size, which are the same library's) left alone.
void BM_IdleSecond(benchmark::State& state) {
  UseBoard(20);
  floorExposer.reset();
  long s0, t0, s1, t1, switches = 0, ticks = 0;
  double seconds = 0;
  for (auto _ : state) {
    OtherThreads(&s0, &t0);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    OtherThreads(&s1, &t1);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    switches += s1 - s0;
    ticks += t1 - t0;
  }
  state.counters["wakeups_per_s"] = double(switches) / seconds;
  state.counters["cpu_ms_per_s"] = double(ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK)) / seconds;
  boardNodes = 0;
}

BENCHMARK(BM_Round)->Arg(20)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scrape)->Arg(20)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrapeFloor)->Arg(20)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleSecond)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
