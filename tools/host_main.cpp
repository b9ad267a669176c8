// kestrix2-host: the command around the simulated board. Paces the steps
// and the release of held records on one clock, and ends cleanly on Ctrl+C
// or SIGTERM: the write in progress completes and every lock is released
// before the process exits.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "core/cli.h"
#include "stamp/build_stamp.h"
#include "tools/host.h"

static void OnStopSignal(int) { hostStopRequested = 1; }

// No SA_RESTART, so a signal wakes the pacing sleep at once.
static void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

static int64_t NowMs(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Sleeps until `ms` after `start`; a stop request ends the sleep early.
static void SleepUntil(const struct timespec& start, int64_t ms) {
  struct timespec at = start;
  long long ns = at.tv_nsec + (long long)(ms % 1000) * 1000000LL;
  at.tv_sec += time_t(ms / 1000 + ns / 1000000000LL);
  at.tv_nsec = long(ns % 1000000000LL);
  while (!hostStopRequested && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

static int Fail(const char* what) {
  fprintf(stderr, "kestrix2-host: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  OpenStandardStreams();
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

  // One clock in milliseconds from the start: step k is due at k periods,
  // a held record at its write's due time plus the hold. The loop sleeps
  // until whichever comes first, so a held record neither stops the other
  // nodes nor outlives its hold by more than the wake-up's delay.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const double periodMs = 1000.0 / opts.rate;
  const int64_t endMs = opts.durationSec > 0 ? int64_t(opts.durationSec * 1000.0 + 0.5) : -1;
  int64_t shiftMs = 0;  // how far the schedule was moved on after a stall
  long long steps = 0;
  int rc = 0;
  while (!hostStopRequested) {
    const int64_t stepAt = shiftMs + int64_t(double(steps) * periodMs + 0.5);
    const bool stepping = endMs < 0 || stepAt <= endMs;
    const int64_t release = HostNextLockRelease();
    int64_t wakeAt = stepping ? stepAt : endMs;
    if (release >= 0 && release < wakeAt) wakeAt = release;
    SleepUntil(start, wakeAt);
    if (hostStopRequested) break;
    if (!stepping || wakeAt < stepAt) {
      HostReleaseDueLocks(wakeAt);
      if (!stepping && wakeAt >= endMs) break;
      continue;
    }
    hostClockMs = stepAt;
    if (HostStep() != 0) {
      rc = Fail(hostErrorText);
      break;
    }
    ++steps;
    // A machine that fell far behind (a suspend) resumes pacing from now
    // instead of racing through the missed steps.
    const int64_t lateMs = NowMs(start) - stepAt;
    if (lateMs > 1000) shiftMs += lateMs;
  }
  HostCloseFile();
  if (!opts.quiet && rc == 0) printf("stopped\n");
  return rc;
}
