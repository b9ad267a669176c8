// The watcher's clock: the times it records, in Unix seconds. Within a run
// they only go forward and their differences are the monotonic clock's, so
// a session's length and its seconds in each status agree and a later
// session never sorts above an earlier one, whatever is done to the system
// clock meanwhile. The system clock is followed as long as it moves with
// the monotonic one (the small corrections of time synchronisation
// included); a step of it is said once and recorded as an event. A step
// forward (a clock set right after a boot, a machine woken from sleep) is
// followed; a step back is not, since it would take the times back: they
// go on that far ahead of the system clock until the watcher restarts.
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/errors.h"
#include "history/history_store.h"
#include "watch/watch.h"

namespace {

// Less than this between the two clocks is the system clock being
// corrected gently; more, a step.
constexpr double STEP_SECONDS = 2.0;

double anchorTime = 0;     // the watcher's time at anchorMono
int64_t anchorMono = 0;    // ns
double behind = 0;         // how far the system clock is behind the watcher's since a step back
double lastTime = 0;

double SystemNow() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int64_t MonoNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void SayStep(double seconds, double at) {
  long s = std::lround(seconds);
  char detail[40], line[200];
  std::snprintf(detail, sizeof detail, "%+ld s", s);
  std::snprintf(line, sizeof line,
                s > 0 ? "the system clock was set forward %ld s: the history's times follow it"
                      : "the system clock was set back %ld s: the history's times go on from the watcher's own clock",
                s > 0 ? s : -s);
  WriteMessageLine("kestrix2-watch", line);
  StoreQueue(HistoryEventOp(at, 0, "clock-step", detail));
}

}  // namespace

void WatchClockStart() {
  anchorTime = lastTime = SystemNow();
  anchorMono = MonoNs();
  behind = 0;
}

double WatchClockNow() {
  const int64_t mono = MonoNs();
  const double carried = anchorTime + double(mono - anchorMono) / 1e9;
  const double system = SystemNow();
  const double wanted = system + behind;  // the system clock as the watcher's times run
  double now;
  if (std::fabs(wanted - carried) < STEP_SECONDS) {
    now = wanted;
  } else if (system >= carried) {
    now = system;
    behind = 0;
    SayStep(wanted - carried, now);
  } else {
    now = carried;
    double before = behind;
    behind = carried - system;
    SayStep(before - behind, now);
  }
  if (now < lastTime) now = lastTime;
  anchorTime = lastTime = now;
  anchorMono = mono;
  return now;
}
