// The simulator's command line. Everything is checked before any file is
// opened, so a bad command line never touches the usernet file.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cli.h"
#include "tools/host.h"

// Turns the argument list into a HostOptions, or into one line of error text in hostErrorText.
// ParseHostOptions sets the defaults, then takes one item at a time from the CliReader: a plain
// word goes to SetPath, an option to SetOption, which parses its value. Which options appeared is
// kept in an array indexed by option id, and CheckTogether judges the combinations only after the
// last item, so options may come in any order. The first failure ends the parse, and opts may then
// be half filled.
const char HOST_USAGE[] =
    "Usage: kestrix2-host [OPTIONS] FILE\n"
    "       kestrix2-host --help | --version\n"
    "Plays a multi-node bulletin-board host on the usernet file FILE, for Kestrix/2\n"
    "to watch.\n"
    "\n"
    "  --create           write a fresh usernet file FILE (replaces an existing one)\n"
    "  --nodes N          number of nodes of the new file, 1 to 65535 (default 20)\n"
    "  --file-version V   header version of the new file, 150 to 155 (default 155)\n"
    "  --seed S           seed of the random board: the same seed on the same file\n"
    "                     plays the same board, and with --create makes the same\n"
    "                     file\n"
    "  --rate R           node updates per second across all nodes, 0.001 to 1000\n"
    "                     (default 2)\n"
    "  --hold-lock MS     keep each record locked MS milliseconds after its write,\n"
    "                     0 to 600000, while the other nodes go on (default 0)\n"
    "  --node N           play node N alone; the others keep still but still obey\n"
    "                     the operator\n"
    "  --duration SEC     stop after SEC seconds (default: run until Ctrl+C)\n"
    "  --once             create (or check) FILE and exit without playing\n"
    "  --quiet            print nothing but errors\n"
    "  --write-ini DIR    write DIR/kestrix2.ini pointing Kestrix/2 at FILE\n"
    "  --interval MS      update interval that --write-ini stores, 100 to 3600000\n"
    "                     (default: keep the file's, or 250 in a new one)\n"
    "  --frame X,Y,W,H    window position and size that --write-ini stores, in\n"
    "                     pels, Y counted from the bottom of the screen (default:\n"
    "                     keep, or 40,120,1040,400)\n"
    "  -h, --help         show this help and exit\n"
    "  --version          show the version, build stamp and licence and exit\n"
    "\n"
    "Options take their value as the next word or after \"=\"; \"--\" ends the\n"
    "options. Without --create FILE must already be a usernet file; its node count\n"
    "is taken from it.\n"
    "Exit status: 0 done, 1 file or I/O error, 2 bad command line.\n";

namespace {

// What each option sets.
enum HostOptionId {
  // These ids index given[] in ParseHostOptions, which is sized H_FRAME + 1, so they must start at
  // 0 and H_FRAME must stay the last one.
  H_HELP, H_VERSION, H_CREATE, H_ONCE, H_QUIET, H_NODES, H_FILE_VERSION, H_SEED, H_RATE, H_HOLD_LOCK, H_NODE,
  H_DURATION, H_WRITE_INI, H_INTERVAL, H_FRAME,
};

// Rows with two limits and a message are the ones SetOption hands to CliNumber. A row with
// CLI_VALUE alone needs its own case in SetOption's first switch, because its value is not a small
// whole number.
constexpr CliOption HOST_OPTIONS[] = {
    {"-h", CLI_NO_VALUE, H_HELP},
    {"--help", CLI_NO_VALUE, H_HELP},
    {"--version", CLI_NO_VALUE, H_VERSION},
    {"--create", CLI_NO_VALUE, H_CREATE},
    {"--once", CLI_NO_VALUE, H_ONCE},
    {"--quiet", CLI_NO_VALUE, H_QUIET},
    {"--nodes", CLI_VALUE, H_NODES, 1, 65535, "%s %s: give 1 to 65535 nodes"},
    {"--file-version", CLI_VALUE, H_FILE_VERSION, NODE_VERSION_MIN, NODE_VERSION_MAX,
     "%s %s: a usernet file has version 150 to 155"},
    {"--seed", CLI_VALUE, H_SEED},
    {"--rate", CLI_VALUE, H_RATE},
    {"--hold-lock", CLI_VALUE, H_HOLD_LOCK, 0, HOST_MAX_HOLD_MS, "%s %s: give 0 to 600000 milliseconds"},
    {"--node", CLI_VALUE, H_NODE, 1, 65535, "%s %s: give a node number from 1"},
    {"--duration", CLI_VALUE, H_DURATION},
    {"--write-ini", CLI_VALUE, H_WRITE_INI},
    {"--interval", CLI_VALUE, H_INTERVAL, 100, 3600000, "%s %s: give 100 to 3600000 milliseconds"},
    {"--frame", CLI_VALUE, H_FRAME},
};

// A number with a fraction: the whole text, finite, within [lo, hi].
bool ParseDouble(const char* text, double lo, double hi, double* out) {
  // For an empty text strtod returns 0 and leaves end on the zero byte, which would look like a
  // complete number.
  if (text == nullptr || *text == '\0') return false;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // spoil the test below.
  errno = 0;
  char* end = nullptr;
  double v = strtod(text, &end);
  // Text left over, as in "2x", leaves end short of the zero byte. strtod also accepts "inf" and
  // "nan", and a NaN would slip through both comparisons with the limits, hence isfinite.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "X,Y,W,H": four whole numbers; the size within what a screen can hold.
bool ParseFrame(const char* text, int32_t out[4]) {
  // One pair of limits for each part, in the order X, Y, W, H: the position may be negative, the
  // size may not.
  static const long LO[4] = {-10000, -10000, 50, 20}, HI[4] = {10000, 10000, 10000, 10000};
  char part[16];
  for (int i = 0; i < 4; ++i) {
    // The first three parts end at a comma, the fourth at the zero byte. "40,120,1040,400" gives
    // "40", "120", "1040" and "400"; with "40,120" the search for the second comma finds nothing
    // and the frame is refused.
    const char* end = strchr(text, i < 3 ? ',' : '\0');
    // A part may have at most 15 characters, which leaves room in the buffer for the zero byte.
    if (end == nullptr || size_t(end - text) >= sizeof part) return false;
    memcpy(part, text, size_t(end - text));
    part[end - text] = '\0';
    long long v;
    if (!ReadBoundedNumber(part, LO[i], HI[i], &v)) return false;
    out[i] = int32_t(v);
    // After the fourth part this points past the zero byte, but the loop ends before it is read.
    text = end + 1;
  }
  return true;
}

// The result is false every time, so a caller can report and fail in one return statement. A
// format with fewer than two %s ignores the spare arguments.
bool Fail(const char* format, const char* a = "", const char* b = "") {
  snprintf(hostErrorText, sizeof hostErrorText, format, a, b);
  return false;
}

// What an option sets, once its value is known to be one.
bool SetOption(HostOptions* opts, const CliReader& r) {
  const char* value = r.value;
  long long n = 0;
  switch (r.option->id) {
    case H_CREATE:
      opts->create = true;
      return true;
    case H_ONCE:
      opts->once = true;
      return true;
    case H_QUIET:
      opts->quiet = true;
      return true;
    case H_SEED: {
      unsigned long long seed;
      // The whole 64-bit range is valid, 0 included, so seedGiven and not the value tells main
      // whether to make up a seed.
      if (!ReadBoundedUnsigned(value, UINT64_MAX, &seed)) return Fail("--seed %s: give a whole number of 0 or more", value);
      opts->seed = seed;
      opts->seedGiven = true;
      return true;
    }
    case H_RATE:
      // A good value ends the expression with true; only a refused one reaches Fail, whose false
      // becomes the result.
      return ParseDouble(value, 1e-3, HOST_MAX_RATE, &opts->rate) ||
             Fail("--rate %s: give 0.001 to 1000 updates per second", value);
    case H_DURATION:
      return ParseDouble(value, 0.001, 1e9, &opts->durationSec) ||
             Fail("--duration %s: give a number of seconds above 0", value);
    case H_WRITE_INI:
      // An empty value, as from "--write-ini=", is refused here. Otherwise the pointer itself is
      // stored, so the text must outlive opts.
      if (*value == '\0') return Fail("--write-ini needs a directory");
      opts->iniDir = value;
      return true;
    case H_FRAME:
      opts->frameGiven = true;
      return ParseFrame(value, opts->frame) ||
             Fail("--frame %s: give X,Y,WIDTH,HEIGHT in pels (width 50 to 10000, height 20 to 10000)", value);
    default:
      break;
  }
  // Only the options with limits in the table get here. Those limits stay within 3600000, so the
  // casts below lose nothing.
  if (!CliNumber(r, &n, hostErrorText, sizeof hostErrorText)) return false;
  switch (r.option->id) {
    case H_NODES:
      opts->nodes = unsigned(n);
      break;
    case H_FILE_VERSION:
      opts->fileVersion = unsigned(n);
      break;
    case H_HOLD_LOCK:
      opts->holdLockMs = int(n);
      break;
    case H_NODE:
      opts->onlyNode = unsigned(n);
      break;
    // A new numeric option needs a case of its own above, or its value would land in the update
    // interval.
    default:  // H_INTERVAL
      opts->iniIntervalMs = int(n);
      break;
  }
  return true;
}

// The one word that is no option: the usernet file.
bool SetPath(HostOptions* opts, const char* word) {
  if (opts->path != nullptr) return Fail("more than one usernet file: %s and %s", opts->path, word);
  if (*word == '\0') return Fail("an empty usernet file name");
  opts->path = word;
  return true;
}

// What only makes sense beside other options.
bool CheckTogether(const HostOptions* opts, const bool given[], bool ended) {
  // reader.ended tells whether "--" was seen, which picks the more helpful wording.
  if (opts->path == nullptr) return Fail(ended ? "no usernet file after --" : "no usernet file given");
  if ((given[H_NODES] || given[H_FILE_VERSION]) && !opts->create)
    return Fail("%s is used only with --create", given[H_NODES] ? "--nodes" : "--file-version");
  // Without --node onlyNode is 0 and passes. With the default 20 nodes, --node 21 is refused here;
  // for an existing file the count is known only once it is open, so main makes that check.
  if (opts->create && opts->onlyNode > opts->nodes) {
    snprintf(hostErrorText, sizeof hostErrorText, "--node %u: the new board has %u nodes", opts->onlyNode, opts->nodes);
    return false;
  }
  if (given[H_INTERVAL] && opts->iniDir == nullptr) return Fail("--interval is used only with --write-ini");
  if (given[H_FRAME] && opts->iniDir == nullptr) return Fail("--frame is used only with --write-ini");
  return true;
}

}  // namespace

int ParseHostOptions(int argc, const char* const argv[], HostOptions* opts) {
  *opts = HostOptions{};
  opts->nodes = HOST_DEFAULT_NODES;
  opts->fileVersion = HOST_DEFAULT_VERSION;
  opts->rate = HOST_DEFAULT_RATE;
  // A negative duration means no end: main sets an end time only for a value above 0.
  opts->durationSec = -1;
  bool given[H_FRAME + 1] = {};
  CliReader reader;
  CliStart(&reader, argc, argv, HOST_OPTIONS);
  for (int id; (id = CliNext(&reader, hostErrorText, sizeof hostErrorText)) != CLI_END;) {
    if (id == CLI_BAD) return HOST_PARSE_ERROR;
    // Help and version end the parse at once, so no file name is needed and later words are not
    // looked at; a mistake before them is still reported.
    if (id == H_HELP) return HOST_PARSE_HELP;
    if (id == H_VERSION) return HOST_PARSE_VERSION;
    const bool ok = id == CLI_WORD ? SetPath(opts, reader.word) : SetOption(opts, reader);
    if (!ok) return HOST_PARSE_ERROR;
    // The test keeps a negative code, which is no option's id, from indexing in front of the
    // array.
    if (id >= 0) given[id] = true;
  }
  return CheckTogether(opts, given, reader.ended) ? HOST_PARSE_OK : HOST_PARSE_ERROR;
}
