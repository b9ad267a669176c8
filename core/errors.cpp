// The shared failure helpers and the two seams through which the window
// layer gives them a message box and its own teardown.
#include "core/errors.h"

#include <cstdio>
#include <unistd.h>

#include "core/usernet.h"

namespace {

// Without a window layer (the host simulator, tests) a message goes to
// standard error, one line per text line.
void WriteToStderr(const char* text) {
  for (const char* p = text; *p; ++p) std::fputc(*p == '\r' ? '\n' : *p, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

ReportSink reportSink = WriteToStderr;
FatalTeardown fatalTeardown = nullptr;
BusySink busySink = nullptr;
WaitPump waitPump = nullptr;
// Waits shown at this moment: a call held up inside a lock wait that
// already shows must not take the busy pointer away when it returns.
int busyDepth = 0;

}  // namespace

void WriteMessageLine(const char* program, const char* text) {
  std::fputs(program, stderr);
  std::fputs(": ", stderr);
  for (const char* p = text; *p; ++p) std::fputc(*p == '\r' ? ' ' : *p, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void SetReportSink(ReportSink sink) { reportSink = sink ? sink : WriteToStderr; }

void SetFatalTeardown(FatalTeardown teardown) { fatalTeardown = teardown; }

void ReportError(const char* text) { reportSink(text); }

void SetBusySink(BusySink sink) { busySink = sink; }

void BusyWait::Begin() {
  if (shown_) return;
  shown_ = true;
  if (busyDepth++ == 0 && busySink) busySink(true);
}

void SetWaitPump(WaitPump pump) { waitPump = pump; }

void BusyWait::Pump() {
  if (shown_ && waitPump) waitPump();
}

void BusyWait::End() {
  if (!shown_) return;
  shown_ = false;
  if (--busyDepth == 0 && busySink) busySink(false);
}

// The process ends with _exit after flushing stdio, not with exit: exit
// would run static destructors (Qt's among them) while windows, timers and
// a modal loop may still be alive on the stack above us, which can crash or
// hang a dying process. The kernel releases everything else, including any
// byte-range lock still held through the usernet handle.
[[noreturn]] void FatalStop() {
  ReportError("A Critical Error Has Occured\rTerminating The Process");
  CloseUsernetFile();
  if (fatalTeardown) fatalTeardown();
  std::fflush(nullptr);
  _exit(1);
}
