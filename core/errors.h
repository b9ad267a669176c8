// The shared failure helpers. Every message of the program goes through
// ReportError; FatalStop ends the process. The window layer binds the real
// message box and its own teardown through the seams below.
#pragma once

#include <cstdio>

// The busy seams (SetBusySink, SetWaitPump, BusyWait) live below the
// usernet code, which calls them; they are part of what the front ends bind.
#include "core/busy_wait.h"

// Shows one modal warning box with `text` and returns when it is answered.
void ReportError(const char* text);
// Reports the critical error, closes the usernet file, releases the window
// system (through the teardown seam) and ends the process with exit code 1.
[[noreturn]] void FatalStop();

// Writes `text` to standard error as one line after "PROGRAM: ", its line
// breaks as spaces: for a message that no operator is there to answer.
// The line goes out in one write, whole beside lines other threads write.
void WriteMessageLine(const char* program, const char* text);
// The same to `stream` (a program's news on standard output).
void WriteMessageLineTo(FILE* stream, const char* program, const char* text);

// Seam: where ReportError's text goes. Null restores the default, which
// writes the text to standard error.
using ReportSink = void (*)(const char* text);
void SetReportSink(ReportSink sink);

// Seam: what FatalStop runs after closing the usernet file and before the
// process ends (the shell destroys the message queue and the anchor block).
using FatalTeardown = void (*)();
void SetFatalTeardown(FatalTeardown teardown);
