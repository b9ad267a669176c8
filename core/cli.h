// What every program of the suite says about a command line it cannot
// use, so that a user meets the same two lines from each of them, how each
// of them reads its options and numbers, and what each of them makes sure
// of before it opens anything.
#pragma once

#include <cstddef>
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

// The usernet file of a program that takes --file PATH: `file`, when
// given, becomes the settings' usernet path; without it the path is the
// one kestrix2.ini gave (`loaded`: LoadSettings found the file). False
// when there is neither (or `file` does not fit the settings), said on
// standard error as "PROGRAM: no kestrix2.ini in this directory: name the
// usernet file with --file PATH".
bool TakeUsernetPath(const char* program, const char* file, bool loaded);

// ---- Options ----------------------------------------------------------------
//
// Each program lists its options in a constant table of CliOption and reads
// its words with CliNext, which leaves the values to getopt_long. The rules
// every program keeps, whatever its table:
// - a long option is its whole name: no abbreviations, so that adding an
//   option never changes what an old command line means;
// - a value comes as the next word or after "=" (CLI_VALUE), only after "="
//   (CLI_VALUE_AFTER_EQUALS), or never (CLI_NO_VALUE);
// - short options stand alone ("-h", never "-hx");
// - "--" ends the options: every word after it is a word, whatever it
//   looks like;
// - words are handed back in order, between the options.

enum CliValue { CLI_NO_VALUE, CLI_VALUE, CLI_VALUE_AFTER_EQUALS };

struct CliOption {
  const char* name;      // "--keep-days", or a short option such as "-h"
  CliValue value;        // how it takes a value
  int id;                // what CliNext returns for it (0 or more): what it sets
  long long lo = 0, hi = 0;        // a number's bounds, for CliNumber
  const char* badValue = nullptr;  // CliNumber's message: printf with the name and the value
};

// What CliNext returns besides an option's id.
enum { CLI_END = -1, CLI_WORD = -2, CLI_BAD = -3 };

constexpr int CLI_OPTIONS_MAX = 40;

struct CliReader {
  int argc;
  char* const* argv;
  const CliOption* table;
  int count;
  int next;                  // the index of the next word
  bool ended;                // "--" was read
  const CliOption* option;   // the option just read
  const char* word;          // the word just read, as written
  const char* value;         // the option's value, or null
};

// Starts reading argv[1] on. The table holds at most CLI_OPTIONS_MAX rows.
void CliStart(CliReader* reader, int argc, const char* const argv[], const CliOption* table, int count);
template <int N>
void CliStart(CliReader* reader, int argc, const char* const argv[], const CliOption (&table)[N]) {
  static_assert(N <= CLI_OPTIONS_MAX, "more options than CliNext holds");
  CliStart(reader, argc, argv, table, N);
}

// The next option's id (reader->option, ->word and ->value say more),
// CLI_WORD for a word that is no option (reader->word), CLI_END after the
// last word, or CLI_BAD with `why` saying what was wrong: "unknown option
// WORD", "NAME needs a value", "NAME takes no value".
int CliNext(CliReader* reader, char* why, size_t whyLen);

// The next word when it is there and no option has to be read from it:
// for an option whose value may be left out (--last [N]). CliSkip takes
// it.
const char* CliPeek(const CliReader& reader);
void CliSkip(CliReader* reader);

// CliNext for a program that takes no words: a word is CLI_BAD, "unknown
// option WORD" for what looks like one before "--" ("-"), else
// "unexpected argument WORD".
int CliNextOption(CliReader* reader, char* why, size_t whyLen);

// The option's value as a number within its row's bounds, or false with
// the row's message in `why`.
bool CliNumber(const CliReader& reader, long long* out, char* why, size_t whyLen);

// The one reader of a whole number in a command line or a setting: decimal
// digits only, with a '-' before them where lo is below 0 (no '+', no
// blanks, no other base), within [lo, hi]; false for anything else, an
// empty text and a number too large to hold included.
bool ReadBoundedNumber(const char* text, long long lo, long long hi, long long* out);
// The same for numbers up to hi of the full unsigned 64 bits (a seed).
bool ReadBoundedUnsigned(const char* text, unsigned long long hi, unsigned long long* out);
