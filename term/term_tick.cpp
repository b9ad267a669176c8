// The full screen's time: the list's ticks and the alerts' slices, each at
// its own period, run from the one wait for keys, which sleeps until a key,
// a signal or the next tick; and the screen kept alive while the file
// server holds a call up.
#include <curses.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "core/deadline.h"
#include "core/errors.h"
#include "core/event_reader.h"
#include "term/term.h"
#include "term/term_screen.h"

namespace {

int64_t nextTickNs = 0;
int64_t nextSliceNs = 0;  // the alerts' reader, apart from the list's ticks
bool inTick = false;

}  // namespace

void ScheduleTick() { nextTickNs = MonotonicNs() + int64_t(termIntervalMs) * 1000000; }

bool InTick() { return inTick; }

// The first screenful is read before it is shown, and the alerts' first
// slice with it (a node already paging rings at once).
void FirstTick() {
  TermAlertSlice();
  nextSliceNs = MonotonicNs() + int64_t(EventReaderSliceMs()) * 1000000;
  BoardTick(1, ListRows());
  if (TakeTermBell()) beep();
}

void TermBusy(bool busy) {
  if (busy || !screenActive) return;
  flushinp();
  SetWaitLine("");
}

// A call the file server holds up keeps the screen alive: the bottom line
// counts the seconds, the title's clock goes on and a resize is drawn at
// the new size. Keys stay unread (TermBusy drops them when the wait ends,
// as after every other wait) and no tick runs: it would only wait on the
// same server, from inside this wait. The call itself cannot be cut
// short, so a stop signal ends the program once it returns; a second one
// means the sysop will not wait for the server, and ends it now, with the
// terminal given back.
void TermWaitPump() {
  if (stopSignalsSeen >= 2) {
    const int sig = int(termStopSignal);
    ScreenEnd();
    WriteMessageLine("kestrix2-term", "stopped while the file server still held up a call to the usernet file");
    std::fflush(nullptr);
    _exit(128 + sig);
  }
  if (!screenActive) return;
  if (resizePending) {
    OnResize();
    return;
  }
  UpdateScreen(false);
}

// Ticks keep their period from the moment they were due, not from when a
// slow tick ended; a machine far behind starts afresh instead of racing.
// The alerts' reader keeps its own period the same way, whatever the
// list's interval.
void TickIfDue() {
  if (inTick || !screenActive) return;
  int64_t now = MonotonicNs();
  const bool tickDue = now >= nextTickNs, sliceDue = now >= nextSliceNs;
  if (!tickDue && !sliceDue) return;
  inTick = true;
  if (sliceDue) {
    TermAlertSlice();
    nextSliceNs += int64_t(EventReaderSliceMs()) * 1000000;
    if (nextSliceNs < now) nextSliceNs = now + int64_t(EventReaderSliceMs()) * 1000000;
  }
  if (tickDue) {
    ClampView();
    BoardTick(topNode, ListRows());
    nextTickNs += int64_t(termIntervalMs) * 1000000;
    if (nextTickNs < now) ScheduleTick();
  }
  inTick = false;
  if (TakeTermBell()) beep();
  // An overlay may show what changes with time (the last callers read the
  // watcher's history as they draw): while one is up, a tick draws it.
  UpdateScreen(OverlaysUp());
}

int PollKey(wint_t* key) {
  if (resizePending) OnResize();
  wtimeout(inputWin, 0);
  int r = wget_wch(inputWin, key);
  if (r == ERR) return -1;
  return r == KEY_CODE_YES ? KEY_GOT_KEY : KEY_GOT_CHAR;
}

namespace {

// Sleeps until a key arrives, a signal asks us to end, or the tick is due:
// one wake-up per tick while nothing is typed. A resize also ends the
// sleep (its handler writes to the pipe). Inside the tick's own box no
// tick can run, so that wait is for a key alone (rather than spin on a
// tick long due). A terminal that went away (its line hung up, standard
// input closed) ends the program as its SIGHUP does, also when SIGHUP is
// ignored: poll would report it at once on every turn, and nothing could
// ever be shown or typed again.
// False when the sleep ran out with nothing to read.
bool SleepUntilInputOrTick() {
  int64_t left = std::min(nextTickNs, nextSliceNs) - MonotonicNs();
  if (left < 0) left = 0;
  timespec timeout{time_t(left / 1000000000), long(left % 1000000000)};
  const int signalFd = TermSignalFd();
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
  int ready = ppoll(fds, signalFd >= 0 ? 2 : 1, inTick ? nullptr : &timeout, nullptr);
  if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !termStopSignal) termStopSignal = SIGHUP;
  if (ready > 0 && (fds[1].revents & POLLIN)) DrainTermSignals();
  return ready != 0;
}

}  // namespace

// The whole screen is sent afresh: a terminal that reflows
// its lines on a resize (tmux, many emulators) shows text curses does not
// know is there.
void OnResize() {
  resizePending = 0;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
    resize_term(size.ws_row, size.ws_col);
  OverlaysResized();
  clearok(curscr, TRUE);
  ForgetShown();
  RedrawAll();
}

// Keys are looked for when something may have come: at the first turn,
// after a sleep that did not just run out, and after a key (which may have
// been given back, or brought more with it into curses' own buffer).
int WaitForKey(wint_t* key) {
  bool mayHaveKey = true;
  for (;;) {
    if (TermEnding()) return KEY_STOP;
    TickIfDue();
    if (TermEnding()) return KEY_STOP;
    if (mayHaveKey || resizePending) {
      int got = PollKey(key);
      if (got == KEY_GOT_KEY && *key == KEY_RESIZE) {
        OnResize();
        continue;
      }
      if (got >= 0) return got;
    }
    mayHaveKey = SleepUntilInputOrTick();
  }
}
