/*
 * Reads the words of a command line one at a time and turns number texts into bounded values. A
 * CliReader holds all the parsing state: CliStart sets it to word 1, and each CliNext moves it on.
 * CliNext sorts a word into plain word, "--" or option; an option is looked up in the program's
 * table, then getopt_long takes its value. CliNumber checks that value against the bounds of the
 * row just read, so it comes after a CliNext that returned an id.
 */
#include "core/cli.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "settings/settings.h"

int ReportBadUsage(FILE* err, const char* program, const char* format, ...) {
  std::fprintf(err, "%s: ", program);
  va_list args;
  va_start(args, format);
  std::vfprintf(err, format, args);
  va_end(args);
  std::fprintf(err, "\nTry '%s --help' for more information.\n", program);
  return EXIT_BAD_USAGE;
}

// In order from 0, so the lowest free number, which open() takes, is the
// one being filled. Without /dev/null (a bare chroot) nothing can be done.
void OpenStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) (void)open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}

bool TakeUsernetPath(const char* program, const char* file, bool loaded) {
  // A given path decides alone: when the settings refuse it, a loaded ini does not stand in for
  // it.
  if (file ? SetSettingsUsernetPath(file) : loaded) return true;
  if (file)
    std::fprintf(stderr, "%s: --file: the path must have 1 to %d characters\n", program, SETTINGS_PATH_LEN - 1);
  else
    std::fprintf(stderr, "%s: no kestrix2.ini in this directory: name the usernet file with --file PATH\n", program);
  return false;
}

// ---- Options ----------------------------------------------------------------

void CliStart(CliReader* reader, int argc, const char* const argv[], const CliOption* table, int count) {
  *reader = CliReader{argc, const_cast<char* const*>(argv), table, count, 1, false, nullptr, nullptr, nullptr};
}

namespace {

const CliOption* FindOption(const CliReader& reader, const char* word) {
  // A long option's name ends at its "="; a short one is the whole word.
  const size_t len = word[1] == '-' ? std::strcspn(word, "=") : std::strlen(word);
  for (int i = 0; i < reader.count; ++i) {
    const char* name = reader.table[i].name;
    // Equal lengths first, so "--keep" does not find "--keep-days" and "-hx" does not find "-h".
    if (std::strlen(name) == len && std::strncmp(name, word, len) == 0) return &reader.table[i];
  }
  return nullptr;
}

// getopt_long reads the one option word at reader.next (and its value),
// in a view of argv that starts there: each call starts afresh, so no
// state of getopt's own outlives it or depends on an earlier parse.
int ReadValue(CliReader* reader, const CliOption* row, char* why, size_t whyLen) {
  // One row more than the options can fill: getopt_long stops at an all-zero row.
  option longs[CLI_OPTIONS_MAX + 1] = {};
  char shorts[2 * CLI_OPTIONS_MAX + 4] = "-:";  // words in order; ':' for a missing value
  size_t nShorts = 2;
  int nLongs = 0;
  for (int i = 0; i < reader->count && i < CLI_OPTIONS_MAX; ++i) {
    const CliOption& o = reader->table[i];
    const int has = o.value == CLI_NO_VALUE ? no_argument : o.value == CLI_VALUE ? required_argument : optional_argument;
    if (o.name[1] == '-') {
      // Results from 256 up cannot be mistaken for a short option's character, or for ':' , '?' or
      // 1.
      longs[nLongs++] = option{o.name + 2, has, nullptr, 256 + i};
    } else {
      shorts[nShorts++] = o.name[1];
      if (has != no_argument) shorts[nShorts++] = ':';
      if (has == optional_argument) shorts[nShorts++] = ':';
    }
  }
  // getopt_long skips the first entry as the program's name, so the view begins one word early.
  // With next at least 1 it never begins before argv.
  char* const* view = reader->argv + reader->next - 1;
  const int viewCount = reader->argc - reader->next + 1;
  optind = 0;  // start afresh
  opterr = 0;  // the messages are ours
  const int got = getopt_long(viewCount, view, shorts, longs, nullptr);
  // "--file x" leaves optind at 3, so 2 words were used; "--file=x" leaves it at 2, so 1.
  const int read = optind - 1;  // words used: the option and maybe its value
  reader->next += read > 0 ? read : 1;
  if (got == ':') {
    std::snprintf(why, whyLen, "%s needs a value", row->name);
    return CLI_BAD;
  }
  if (got == '?' || got == 1 || got == -1) {
    // The row was found by its exact name, so a refusal here means a value was attached, as in
    // "--help=1".
    if (row->value == CLI_NO_VALUE)
      std::snprintf(why, whyLen, "%s takes no value", row->name);
    else
      std::snprintf(why, whyLen, "unknown option %.80s", reader->word);
    return CLI_BAD;
  }
  reader->option = row;
  // Points into argv, not to a copy; null when the option came without a value.
  reader->value = optarg;
  return row->id;
}

}  // namespace

int CliNext(CliReader* reader, char* why, size_t whyLen) {
  reader->option = nullptr;
  reader->value = nullptr;
  while (reader->next < reader->argc) {
    const char* word = reader->argv[reader->next];
    reader->word = word;
    // Only the first "--" is swallowed; a later one is handed back as a word.
    if (!reader->ended && std::strcmp(word, "--") == 0) {
      reader->ended = true;
      ++reader->next;
      continue;
    }
    // A lone "-" counts as a word too.
    if (reader->ended || word[0] != '-' || word[1] == '\0') {
      ++reader->next;
      return CLI_WORD;
    }
    const CliOption* row = FindOption(*reader, word);
    if (row == nullptr) {
      std::snprintf(why, whyLen, "unknown option %.80s", word);
      return CLI_BAD;
    }
    return ReadValue(reader, row, why, whyLen);
  }
  return CLI_END;
}

const char* CliPeek(const CliReader& reader) {
  // Null after "--" even when words remain. The word may itself be an option, which the caller has
  // to tell apart.
  return reader.ended || reader.next >= reader.argc ? nullptr : reader.argv[reader.next];
}

void CliSkip(CliReader* reader) {
  if (reader->next < reader->argc) ++reader->next;
}

int CliNextOption(CliReader* reader, char* why, size_t whyLen) {
  const int id = CliNext(reader, why, whyLen);
  if (id != CLI_WORD) return id;
  // Before "--", the only word CliNext returns with a leading '-' is "-" itself.
  const bool looksLikeOption = !reader->ended && reader->word[0] == '-';
  std::snprintf(why, whyLen, "%s %.80s", looksLikeOption ? "unknown option" : "unexpected argument", reader->word);
  return CLI_BAD;
}

bool CliNumber(const CliReader& reader, long long* out, char* why, size_t whyLen) {
  const CliOption& row = *reader.option;
  // A missing value is null, which the reader refuses; the message then shows it as empty.
  if (ReadBoundedNumber(reader.value, row.lo, row.hi, out)) return true;
  std::snprintf(why, whyLen, row.badValue, row.name, reader.value ? reader.value : "");
  return false;
}

namespace {

// Decimal digits, at least one, that fit 64 bits.
bool ReadDigits(const char* text, unsigned long long* out) {
  if (*text < '0' || *text > '9') return false;
  unsigned long long v = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    const unsigned digit = unsigned(*text - '0');
    // Tested before multiplying, so v never wraps: after 1844674407370955161 a digit 5 still fits,
    // a 6 does not.
    if (v > (ULLONG_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

}  // namespace

bool ReadBoundedNumber(const char* text, long long lo, long long hi, long long* out) {
  if (text == nullptr) return false;
  // Where lo is 0 or more the '-' stays in the text, and ReadDigits refuses it.
  const bool negative = lo < 0 && *text == '-';
  unsigned long long magnitude;
  if (!ReadDigits(text + negative, &magnitude)) return false;
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const unsigned long long limit = negative ? 0ULL - (unsigned long long)LLONG_MIN : (unsigned long long)LLONG_MAX;
  if (magnitude > limit) return false;
  // Negated while unsigned, since LLONG_MIN has no positive counterpart in long long.
  const long long v = negative ? (long long)(0ULL - magnitude) : (long long)magnitude;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool ReadBoundedUnsigned(const char* text, unsigned long long hi, unsigned long long* out) {
  unsigned long long v;
  if (text == nullptr || !ReadDigits(text, &v) || v > hi) return false;
  *out = v;
  return true;
}
