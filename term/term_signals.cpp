// The full screen's signals: a stop signal or a resize is noted and wakes
// the key wait through a pipe; a crash gives the terminal back first.
// Line mode catches the same stop signals.
#include <curses.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "term/term.h"
#include "term/term_screen.h"

namespace {

// A stop signal or a resize also wakes the key wait through this pipe, so
// the wait can last until the tick is due instead of looking for signals
// in slices.
int signalPipe[2] = {-1, -1};

}  // namespace

// Set by SIGWINCH. We take the resize ourselves rather than through
// ncurses' KEY_RESIZE, which it gives only once the keys already waiting
// have been read: a key typed after the screen shrank would still act on
// an overlay that no longer shows.
volatile sig_atomic_t resizePending = 0;
// How many stop signals have come: a second one while the file server
// holds a call up ends the program at once (TermWaitPump).
volatile sig_atomic_t stopSignalsSeen = 0;

namespace {

void OnStopSignal(int sig) {
  int saved = errno;
  termStopSignal = sig;
  if (stopSignalsSeen < 2) stopSignalsSeen = stopSignalsSeen + 1;
  if (signalPipe[1] >= 0) (void)!write(signalPipe[1], "s", 1);
  errno = saved;
}

void OnResizeSignal(int) {
  int saved = errno;
  resizePending = 1;
  if (signalPipe[1] >= 0) (void)!write(signalPipe[1], "w", 1);
  errno = saved;
}

// A crash still gives the operator the terminal back, cursor included,
// then dies as it would have.
void OnCrashSignal(int sig) {
  if (screenActive) {
    curs_set(1);
    endwin();
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void CatchTermSignals() {
  if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) signalPipe[0] = signalPipe[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // A signal ignored by whoever started us (nohup, a shell's trap '') stays
  // ignored.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    sigaction(s, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaction(s, &sa, nullptr);
  }
  // Installed before initscr, so ncurses leaves the resize to us.
  struct sigaction winch {};
  winch.sa_handler = OnResizeSignal;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &winch, nullptr);
  struct sigaction crash {};
  crash.sa_handler = OnCrashSignal;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &crash, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int TermSignalFd() { return signalPipe[0]; }

void DrainTermSignals() {
  char drain[16];
  while (signalPipe[0] >= 0 && read(signalPipe[0], drain, sizeof drain) > 0) {
  }
}
