// What every program of the suite says about a command line it cannot
// use, so that a user meets the same two lines from each of them.
#pragma once

#include <cstdio>

// The exit status of a bad command line.
constexpr int EXIT_BAD_USAGE = 2;

// Writes "PROGRAM: PROBLEM" and "Try 'PROGRAM --help' for more
// information." to `err` and returns EXIT_BAD_USAGE. The problem is
// printf-formatted from `format`, in one line without a final full stop.
int ReportBadUsage(FILE* err, const char* program, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
