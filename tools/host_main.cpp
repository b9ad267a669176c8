// kestrix2-host: the command around the simulated board. Paces the steps,
// and ends cleanly on Ctrl+C or SIGTERM: the write in progress completes and
// its lock is released before the process exits.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "core/cli.h"
#include "stamp/build_stamp.h"
#include "tools/host.h"

static void OnStopSignal(int) { hostStopRequested = 1; }

// No SA_RESTART, so a signal wakes the pacing sleep and a lock hold at once.
static void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

static double Seconds(const struct timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) * 1e-9; }

static void AddSeconds(struct timespec* t, double s) {
  long long ns = t->tv_nsec + (long long)(s * 1e9);
  t->tv_sec += time_t(ns / 1000000000LL);
  t->tv_nsec = long(ns % 1000000000LL);
}

static int Fail(const char* what) {
  fprintf(stderr, "kestrix2-host: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  HostOptions opts;
  int parsed = ParseHostOptions(argc, argv, &opts);
  if (parsed == HOST_PARSE_HELP) {
    fputs(HOST_USAGE, stdout);
    return 0;
  }
  if (parsed == HOST_PARSE_VERSION) {
    WriteVersion(stdout, "kestrix2-host");
    return 0;
  }
  if (parsed != HOST_PARSE_OK) return ReportBadUsage(stderr, "kestrix2-host", "%s", hostErrorText);

  // Without a seed each run plays a different board; the seed is printed so
  // an interesting run can be played again.
  uint64_t seed = opts.seed;
  if (!opts.seedGiven) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    seed = uint64_t(now.tv_sec) * 1000003u ^ uint64_t(now.tv_nsec);
  }
  HostSeed(seed);
  hostHoldLockMs = opts.holdLockMs;
  if (opts.quiet) hostReport = nullptr;
  CatchStopSignals();

  if (opts.create) {
    if (HostCreateFile(opts.path, opts.nodes, opts.fileVersion) != 0) return Fail(hostErrorText);
    if (!opts.quiet) printf("created %s: %u nodes, version %u\n", opts.path, opts.nodes, opts.fileVersion);
  }
  if (HostOpenFile(opts.path) != 0) return Fail(hostErrorText);
  if (opts.onlyNode > HostNodeCount()) {
    fprintf(stderr, "kestrix2-host: --node %u: %s has %u nodes\n", opts.onlyNode, opts.path, HostNodeCount());
    return 2;
  }
  hostOnlyNode = opts.onlyNode;
  if (opts.iniDir != nullptr) {
    if (HostWriteIni(opts.iniDir, opts.path, opts.iniIntervalMs, opts.frameGiven ? opts.frame : nullptr) != 0) return Fail(hostErrorText);
    if (!opts.quiet) printf("wrote %s/kestrix2.ini for %s\n", opts.iniDir, opts.path);
  }
  if (opts.once) {
    HostCloseFile();
    return 0;
  }
  if (!opts.quiet) {
    printf("playing %u nodes of %s at %g updates/s, seed %llu; Ctrl+C ends\n", HostNodeCount(), opts.path,
           opts.rate, (unsigned long long)seed);
    fflush(stdout);
  }

  struct timespec start, next;
  clock_gettime(CLOCK_MONOTONIC, &start);
  next = start;
  double period = 1.0 / opts.rate;
  int rc = 0;
  while (!hostStopRequested) {
    if (HostStep() != 0) {
      rc = Fail(hostErrorText);
      break;
    }
    AddSeconds(&next, period);
    if (opts.durationSec > 0 && Seconds(next) - Seconds(start) > opts.durationSec) {
      // Sleep out the rest of the duration, then stop.
      next = start;
      AddSeconds(&next, opts.durationSec);
      while (!hostStopRequested && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
      break;
    }
    while (!hostStopRequested && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    // A machine that fell far behind (suspend, a long lock hold) resumes
    // pacing from now instead of racing through the missed steps.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (Seconds(now) - Seconds(next) > 1.0) next = now;
  }
  HostCloseFile();
  if (!opts.quiet && rc == 0) printf("stopped\n");
  return rc;
}
