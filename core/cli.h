// What every program of the suite says about a command line it cannot
// use, so that a user meets the same two lines from each of them, and what
// each of them makes sure of before it opens anything.
#pragma once

#include <cstdio>

// The exit status of a bad command line.
constexpr int EXIT_BAD_USAGE = 2;

// Writes "PROGRAM: PROBLEM" and "Try 'PROGRAM --help' for more
// information." to `err` and returns EXIT_BAD_USAGE. The problem is
// printf-formatted from `format`, in one line without a final full stop.
int ReportBadUsage(FILE* err, const char* program, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Opens /dev/null as each of standard input, output and error that the
// program was started without (`prog >&- 2>&-`, a launcher that closes
// them). Otherwise the first files it opens take those numbers, and what
// is written to standard output or error (its own messages, the window
// system's warnings, an alert command's output) lands in them: over the
// header of the board's usernet file or of the history database. The
// first call in main.
void OpenStandardStreams();
