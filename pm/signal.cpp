// Termination signals as messages. SIGTERM (kill, systemctl stop), SIGHUP
// (the terminal or the session went away) and SIGINT (Ctrl+C) would end the
// process at once; a window-system program wants them as a request to
// close, handled where every other request is handled: in the message loop.
//
// The handler does no work. It writes the signal number into a self-pipe
// whose read end a socket notifier watches, so that whichever loop runs
// next (WinGetMsg, a modal loop, pmtest::Pump) posts the message. It also
// raises a flag that a wait outside the loop can poll. A second signal
// means the request was not enough (the closing hangs on a box, a disk or
// an operator who is not there): the handler puts the default action back
// and raises the signal again, which ends the process at once.
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGINT};

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_noted = 0;
HWND g_target = NULLHANDLE;
ULONG g_msg = 0;
QPointer<QSocketNotifier> g_notifier;

void OnTerminationSignal(int sig) {
  if (g_noted) {
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as soon as the handler returns
    return;
  }
  g_noted = sig;
  const int saved = errno;
  const char byte = char(sig);
  (void)!write(g_pipe[1], &byte, 1);
  errno = saved;
}

// Runs inside a loop: the pipe is drained and the one message posted.
void OnPipeReadable() {
  char bytes[16];
  int sig = 0;
  ssize_t n;
  while ((n = read(g_pipe[0], bytes, sizeof bytes)) > 0) sig = bytes[n - 1];
  if (sig != 0 && g_target != NULLHANDLE) WinPostMsg(g_target, g_msg, MPFROMLONG(sig), nullptr);
}

}  // namespace

BOOL PmPostTerminationSignals(HWND hwnd, ULONG msg) {
  if (!QCoreApplication::instance() || !pm::find(hwnd)) return FALSE;
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return FALSE;
  g_target = hwnd;
  g_msg = msg;
  if (!g_notifier) {
    g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(g_notifier.data(), &QSocketNotifier::activated, [] { OnPipeReadable(); });
  }
  struct sigaction sa = {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kTerminationSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  for (int s : kTerminationSignals) sigaction(s, &sa, nullptr);
  return TRUE;
}

BOOL PmTerminationPending() { return g_noted != 0; }
