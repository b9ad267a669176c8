// kestrix2-term's cost per tick, each beside its floor in the same run:
// - the CPU time of a tick on an 80x24 terminal at the 100 ms and the 1 s
//   interval, against a process that reads the same rows with the same
//   calls at the same ticks (the access test, then each record under a
//   shared lock held for one read), and the alerts' reader's slices at
//   theirs, and draws nothing;
// - the wake-ups per tick at the 1 s interval, against the same reading
//   process, which wakes once per tick.
// Both run as fresh processes on a pseudo-terminal of 80x24 that this
// benchmark drains; CPU time is the kernel's own account of the process
// (/proc/PID/schedstat, nanoseconds), wake-ups its voluntary context
// switches, both sampled after a warm-up so start-up is not counted; the
// bytes the monitor sends to the terminal are counted beside them. The
// figures are medians over five runs, the two sides interleaved.
#include <benchmark/benchmark.h>

#include "bench/bench_board.h"
#include "bench/ratio_reporter.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/event_reader.h"
#include "core/poller.h"
#include "core/usernet.h"
#include "settings/settings.h"
#include "term/term.h"

namespace {

constexpr int RUNS = 5;
constexpr int WARMUP_MS = 1200;
std::string selfExe;
// The monitor measured: the one built here, or another build named by
// KX_BENCH_TERM_EXE (a "before" figure from an older commit).
std::string termExe = KX_TERM_EXE;

// ---- Boards ----------------------------------------------------------------

std::string MakeBoard(int nodes) {
  char tmpl[] = "/tmp/kxtermbench.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  std::string dir = tmpl;
  std::string usernet = dir + "/usernet.dat";
  WriteBenchBoard(usernet, BenchBoardImage(unsigned(nodes), BenchDoorGameRecord));
  return usernet;
}

void RemoveBoard(const std::string& usernet) {
  std::string dir = usernet.substr(0, usernet.rfind('/'));
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// ---- The reading process: the floor ------------------------------------------

// Reads what the monitor reads at each tick, with the same calls, and the
// alerts' reader's slices at their own period, as the monitor runs them;
// waits for the next of the two as the monitor waits for keys (one ppoll
// on the terminal until it is due); draws nothing.
int ChildReads(const char* usernet, int intervalMs, int rows) {
  std::memset(settings.usernetPath, 0, sizeof settings.usernetPath);
  std::snprintf(settings.usernetPath, sizeof settings.usernetPath, "%s", usernet);
  char alertReport[4096];
  LoadTermAlerts(alertReport, sizeof alertReport);
  if (OpenUsernetFile(usernet) != 0) return 1;
  ReadNodeFileHeader();
  StartTermAlerts();
  BoardInit();
  int64_t next = MonotonicNs(), nextSlice = next;
  for (;;) {
    int64_t left = std::min(next, nextSlice) - MonotonicNs();
    if (left > 0) {
      timespec timeout{time_t(left / 1000000000), long(left % 1000000000)};
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      ppoll(&fd, 1, &timeout, nullptr);
      continue;
    }
    const int64_t now = MonotonicNs();
    if (now >= nextSlice) {
      TermAlertSlice();
      nextSlice += int64_t(EventReaderSliceMs()) * 1000000;
    }
    if (now >= next) {
      BoardTick(1, rows);
      next += int64_t(intervalMs) * 1000000;
    }
  }
}

// ---- Running a process on a pseudo-terminal -------------------------------------

struct Sample {
  int64_t runNs;
  long wakeUps;
  int64_t atNs;
};

bool SampleOf(pid_t pid, Sample* s) {
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  long long run = -1;
  if (!(sched >> run)) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long wake = -1;
  while (status >> key)
    if (key == "voluntary_ctxt_switches:" && status >> wake) break;
  s->runNs = run;
  s->wakeUps = wake;
  s->atNs = MonotonicNs();
  return wake >= 0;
}

// Reads whatever the process draws until `untilNs`, so it never blocks on
// a full terminal; returns how many bytes it drew.
long Drain(int master, int64_t untilNs) {
  char buf[8192];
  long bytes = 0;
  for (;;) {
    int64_t left = untilNs - MonotonicNs();
    if (left <= 0) return bytes;
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, int(left / 1000000) + 1) <= 0) continue;
    ssize_t got = read(master, buf, sizeof buf);
    if (got <= 0) return bytes;
    bytes += got;
  }
}

struct PerTick {
  double cpuUs;
  double wakeUps;
  double bytes;  // sent to the terminal
};

// Starts argv on a fresh 80x24 pseudo-terminal, lets it settle, and
// measures `measureMs` of its ticks.
bool MeasureOnTerminal(const std::vector<std::string>& argv, int intervalMs, int measureMs, PerTick* out) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return false;
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("ESCDELAY");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Drain(master, MonotonicNs() + int64_t(WARMUP_MS) * 1000000);
  Sample a{}, b{};
  bool ok = SampleOf(pid, &a);
  long bytes = Drain(master, MonotonicNs() + int64_t(measureMs) * 1000000);
  ok = ok && SampleOf(pid, &b);
  kill(pid, SIGTERM);
  Drain(master, MonotonicNs() + 200 * 1000000LL);
  int status;
  waitpid(pid, &status, 0);
  close(master);
  if (!ok) return false;
  double ticks = double(b.atNs - a.atNs) / (double(intervalMs) * 1e6);
  out->cpuUs = double(b.runNs - a.runNs) / 1e3 / ticks;
  out->wakeUps = double(b.wakeUps - a.wakeUps) / ticks;
  out->bytes = double(bytes) / ticks;
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Five runs of the monitor and of the reading process, interleaved, on a
// board of `nodes` nodes; the medians become the benchmark's counters.
void MeasureBoth(benchmark::State& state, int nodes, int intervalMs, int measureMs) {
  std::string usernet = MakeBoard(nodes);
  const int rows = 24 - 3;  // title, headings and the bottom line
  std::vector<double> termCpu, termWake, termBytes, readCpu, readWake;
  for (auto _ : state) {
    for (int run = 0; run < RUNS; ++run) {
      PerTick t{}, r{};
      bool ok = MeasureOnTerminal({termExe, "--file", usernet, "--interval", std::to_string(intervalMs)},
                                  intervalMs, measureMs, &t) &&
                MeasureOnTerminal({selfExe, "--child=reads", usernet, std::to_string(intervalMs),
                                   std::to_string(rows)},
                                  intervalMs, measureMs, &r);
      if (!ok) {
        state.SkipWithError("a process could not be measured");
        break;
      }
      termCpu.push_back(t.cpuUs);
      termWake.push_back(t.wakeUps);
      termBytes.push_back(t.bytes);
      readCpu.push_back(r.cpuUs);
      readWake.push_back(r.wakeUps);
    }
    state.SetIterationTime(Median(termCpu) / 1e6);
  }
  state.counters["term_cpu_us"] = Median(termCpu);
  state.counters["reads_cpu_us"] = Median(readCpu);
  state.counters["term_wakeups"] = Median(termWake);
  state.counters["reads_wakeups"] = Median(readWake);
  state.counters["term_bytes"] = Median(termBytes);
  RemoveBoard(usernet);
}

// A still board at the 100 ms interval: the screen changes only in the
// title's clock, once a second.
void BM_TermTickCpu(benchmark::State& state) { MeasureBoth(state, int(state.range(0)), 100, 3000); }
BENCHMARK(BM_TermTickCpu)->ArgName("nodes")->Arg(20)->Arg(200)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMicrosecond);

// The same at the 1 s interval, where the clock changes at every tick; on
// the largest board the rows off screen and the alerts' reader read far
// more than the screen shows. The 20-node run also gives what wakes the
// monitor between ticks.
void BM_TermTickCpuAtOneSecond(benchmark::State& state) { MeasureBoth(state, int(state.range(0)), 1000, 5000); }
BENCHMARK(BM_TermTickCpuAtOneSecond)->ArgName("nodes")->Arg(20)->Arg(65535)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMicrosecond);


double Counter(const benchmark::BenchmarkReporter::Run* run, const char* name) {
  auto it = run->counters.find(name);
  return it == run->counters.end() ? 0 : double(it->second);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--child=reads") == 0)
    return ChildReads(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  selfExe = "/proc/self/exe";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) selfExe.assign(self, size_t(n));
  if (const char* other = std::getenv("KX_BENCH_TERM_EXE")) termExe = other;
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  struct Line {
    const char* name;
    const char* what;
  } lines[] = {{"BM_TermTickCpu/nodes:20", "20 nodes, 100 ms"},
               {"BM_TermTickCpu/nodes:200", "200 nodes, 100 ms"},
               {"BM_TermTickCpuAtOneSecond/nodes:20", "20 nodes, 1 s"},
               {"BM_TermTickCpuAtOneSecond/nodes:65535", "65535 nodes, 1 s"}};
  for (const Line& line : lines) {
    const auto* run = reporter.find(line.name);
    if (!run) continue;
    double term = Counter(run, "term_cpu_us"), reads = Counter(run, "reads_cpu_us");
    std::printf("%s, 80x24: CPU per tick %.1f us, reading the same records and drawing nothing %.1f us: %.2f x"
                " (%.1f bytes to the terminal per tick)\n",
                line.what, term, reads, reads > 0 ? term / reads : 0, Counter(run, "term_bytes"));
  }
  if (const auto* run = reporter.find("BM_TermTickCpuAtOneSecond/nodes:20"))
    std::printf("wake-ups per tick at 1 s: %.2f, the reading process %.2f\n", Counter(run, "term_wakeups"),
                Counter(run, "reads_wakeups"));
  return 0;
}
