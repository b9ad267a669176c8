// The shared failure helpers and the two seams through which the window
// layer gives them a message box and its own teardown.
#include "core/errors.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/usernet.h"

namespace {

// Held while a message goes out: the watcher's broker thread writes its
// lines while the main thread writes its own, and a line longer than a
// pipe takes at once goes out in several writes.
std::mutex writeLock;

// The text in one write wherever the descriptor takes it whole, after
// what stdio still holds for the stream, so the order stays. A stream that
// fails is given up: there is no one left to tell.
void WriteWhole(FILE* stream, const std::string& text) {
  std::lock_guard<std::mutex> hold(writeLock);
  std::fflush(stream);
  const int fd = fileno(stream);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= size_t(n);
  }
}

// Without a window layer (the host simulator, tests) a message goes to
// standard error, one line per text line.
void WriteToStderr(const char* text) {
  std::string lines(text);
  for (char& c : lines)
    if (c == '\r') c = '\n';
  WriteWhole(stderr, lines + "\n");
}

ReportSink reportSink = WriteToStderr;
FatalTeardown fatalTeardown = nullptr;

}  // namespace

void WriteMessageLineTo(FILE* stream, const char* program, const char* text) {
  std::string line = std::string(program) + ": " + text;
  for (char& c : line)
    if (c == '\r') c = ' ';
  WriteWhole(stream, line + "\n");
}

void WriteMessageLine(const char* program, const char* text) { WriteMessageLineTo(stderr, program, text); }

void SetReportSink(ReportSink sink) { reportSink = sink ? sink : WriteToStderr; }

void SetFatalTeardown(FatalTeardown teardown) { fatalTeardown = teardown; }

void ReportError(const char* text) { reportSink(text); }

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
