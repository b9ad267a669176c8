// The monitor's command line: a few options that answer and end, and one
// that changes how start-up begins.
#pragma once

#include <cstdint>
#include <cstdio>

// 1 when --settings asked for the settings dialog before anything else,
// with the stored values filled in.
extern int16_t settingsFirst;

// The result of reading the command line: run the monitor, or end at once
// with the exit code given.
constexpr int OPTIONS_RUN = -1;

// Reads argv (argv[0] is the program). --help and --version write to `out`
// and return 0; a word it does not know is reported on `err` in the two
// lines every program uses and gives 2; otherwise OPTIONS_RUN, with
// settingsFirst set for --settings.
int ReadMonitorOptions(int argc, const char* const argv[], FILE* out, FILE* err);

// The line written to stderr when no display could be opened.
extern const char NO_DISPLAY_TEXT[];
