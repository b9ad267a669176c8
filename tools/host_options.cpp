// The simulator's command line. Everything is checked before any file is
// opened, so a bad command line never touches the usernet file.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/host.h"

// Turns the simulator's command line into a HostOptions and holds the help text that goes with it.
// ParseHostOptions first fills in the defaults, then walks the words once: each one is a file
// name, a flag or an option with a value, and the values go through small parsers that check
// syntax and range together. Rules that join several options wait until the walk is over, so the
// order of the words doesn't matter to them. The first failure ends the parse with its reason in
// hostErrorText. The ranges quoted in the help and in the error messages are plain text, to be
// changed along with the checks.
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

// Strict decimal number: the whole text, within [lo, hi].
static bool ParseLong(const char* text, long lo, long hi, long* out) {
  // The empty text needs its own test: strtol would return 0 with end already at the terminator,
  // so "--hold-lock=" would pass as 0.
  if (text == nullptr || *text == '\0') return false;
  // strtol sets errno on overflow but doesn't clear it on success, so a value left by an earlier
  // call would fail a good number.
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A first character that isn't a digit is refused because strtoull accepts a minus sign and wraps
// the result: "-1" would become the largest 64-bit seed.
static bool ParseUnsigned64(const char* text, uint64_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

static bool ParseDouble(const char* text, double lo, double hi, double* out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  double v = strtod(text, &end);
  // NaN compares false with both bounds, so the range test alone would let "nan" through; isfinite
  // stops it.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "X,Y,W,H": four whole numbers; the size within what a screen can hold.
static bool ParseFrame(const char* text, int32_t out[4]) {
  static const long LO[4] = {-10000, -10000, 50, 20}, HI[4] = {10000, 10000, 10000, 10000};
  char part[16];
  for (int i = 0; i < 4; ++i) {
    // The last field looks for the terminator instead of a comma. In "40,120,1040,400,7" the
    // fourth part is therefore "400,7", which ParseLong refuses, and with fewer than three commas
    // strchr returns null.
    const char* end = strchr(text, i < 3 ? ',' : '\0');
    // A part may have at most 15 characters, which leaves room for the terminator added below.
    if (end == nullptr || size_t(end - text) >= sizeof part) return false;
    memcpy(part, text, size_t(end - text));
    part[end - text] = '\0';
    long v;
    if (!ParseLong(part, LO[i], HI[i], &v)) return false;
    out[i] = int32_t(v);
    // After the fourth field this points just past the terminator, but the loop ends before it is
    // read.
    text = end + 1;
  }
  return true;
}

// The format may use one or two strings. Messages with nothing to insert still carry a "%s" and
// pass "" for it. Text beyond the buffer is cut off.
static int ParseError(const char* format, const char* a, const char* b = "") {
  snprintf(hostErrorText, sizeof hostErrorText, format, a, b);
  return HOST_PARSE_ERROR;
}

// Options take their value as the next word or after "=".
int ParseHostOptions(int argc, const char* const argv[], HostOptions* opts) {
  *opts = HostOptions{};
  // The fields not set here stay zero from the reset above: no file, no ini directory, node 0 for
  // the whole board.
  opts->nodes = HOST_DEFAULT_NODES;
  opts->fileVersion = HOST_DEFAULT_VERSION;
  opts->rate = HOST_DEFAULT_RATE;
  // The accepted durations start at 0.001, so a negative value can only mean that none was given.
  opts->durationSec = -1;
  // The values alone can't tell "--nodes 20" from the default of 20, so these record whether the
  // option was typed.
  bool nodesGiven = false, versionGiven = false, intervalGiven = false;

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) return HOST_PARSE_HELP;
    if (strcmp(arg, "--version") == 0) return HOST_PARSE_VERSION;
    if (strncmp(arg, "--", 2) != 0 || arg[2] == '\0') {
      // A lone "-" gets past this test and is taken as a file name.
      if (arg[0] == '-' && arg[1] != '\0' && strcmp(arg, "--") != 0)
        return ParseError("unknown option %s", arg);
      if (strcmp(arg, "--") == 0) {
        if (i + 1 >= argc) return ParseError("no usernet file after %s", arg);
        // The word after "--" is taken as the file even if it starts with a dash, as in "--
        // --board".
        arg = argv[++i];
      }
      if (opts->path != nullptr) return ParseError("more than one usernet file: %s and %s", opts->path, arg);
      if (*arg == '\0') return ParseError("an empty usernet file name%s", "");
      // The pointer goes into argv and isn't a copy, as with iniDir below, so argv must outlive
      // the options.
      opts->path = arg;
      continue;
    }
    // Split "--name=value".
    char name[32];
    const char* value = nullptr;
    const char* eq = strchr(arg, '=');
    // Only the part before the first "=" counts as the name, so a long value, or one with its own
    // "=", passes intact.
    size_t len = eq ? size_t(eq - arg) : strlen(arg);
    if (len >= sizeof name) return ParseError("unknown option %s", arg);
    memcpy(name, arg, len);
    name[len] = '\0';
    if (eq) value = eq + 1;

    static const char* const FLAGS[] = {"--create", "--once", "--quiet"};
    bool isFlag = false;
    for (const char* f : FLAGS) isFlag |= strcmp(name, f) == 0;
    if (isFlag) {
      if (value) return ParseError("%s takes no value", name);
      if (strcmp(name, "--create") == 0) opts->create = true;
      if (strcmp(name, "--once") == 0) opts->once = true;
      if (strcmp(name, "--quiet") == 0) opts->quiet = true;
      continue;
    }
    static const char* const VALUED[] = {"--nodes", "--file-version", "--seed",  "--rate",
                                         "--hold-lock", "--node", "--duration", "--write-ini", "--interval", "--frame"};
    bool known = false;
    // Unknown names are refused before a value is fetched, so a mistyped last option isn't
    // reported as lacking one.
    for (const char* v : VALUED) known |= strcmp(name, v) == 0;
    if (!known) return ParseError("unknown option %s", name);
    // "--nodes=" gives an empty value, not null, so it doesn't swallow the next word. A separate
    // value is taken whatever it starts with, which lets "--frame -10,0,800,400" work.
    if (value == nullptr) {
      if (i + 1 >= argc) return ParseError("%s needs a value", name);
      value = argv[++i];
    }

    long l;
    if (strcmp(name, "--nodes") == 0) {
      if (!ParseLong(value, 1, 65535, &l)) return ParseError("--nodes %s: give 1 to 65535 nodes", value);
      opts->nodes = unsigned(l);
      nodesGiven = true;
    } else if (strcmp(name, "--file-version") == 0) {
      if (!ParseLong(value, NODE_VERSION_MIN, NODE_VERSION_MAX, &l))
        return ParseError("--file-version %s: a usernet file has version 150 to 155", value);
      opts->fileVersion = unsigned(l);
      versionGiven = true;
    } else if (strcmp(name, "--seed") == 0) {
      if (!ParseUnsigned64(value, &opts->seed)) return ParseError("--seed %s: give a whole number of 0 or more", value);
      opts->seedGiven = true;
    } else if (strcmp(name, "--rate") == 0) {
      if (!ParseDouble(value, 1e-3, HOST_MAX_RATE, &opts->rate))
        return ParseError("--rate %s: give 0.001 to 1000 updates per second", value);
    } else if (strcmp(name, "--hold-lock") == 0) {
      if (!ParseLong(value, 0, HOST_MAX_HOLD_MS, &l))
        return ParseError("--hold-lock %s: give 0 to 600000 milliseconds", value);
      opts->holdLockMs = int(l);
    } else if (strcmp(name, "--node") == 0) {
      if (!ParseLong(value, 1, 65535, &l)) return ParseError("--node %s: give a node number from 1", value);
      opts->onlyNode = unsigned(l);
    } else if (strcmp(name, "--duration") == 0) {
      if (!ParseDouble(value, 0.001, 1e9, &opts->durationSec))
        return ParseError("--duration %s: give a number of seconds above 0", value);
    } else if (strcmp(name, "--write-ini") == 0) {
      if (*value == '\0') return ParseError("--write-ini needs a directory%s", "");
      opts->iniDir = value;
    } else if (strcmp(name, "--interval") == 0) {
      if (!ParseLong(value, 100, 3600000, &l))
        return ParseError("--interval %s: give 100 to 3600000 milliseconds", value);
      opts->iniIntervalMs = int(l);
      intervalGiven = true;
    } else if (strcmp(name, "--frame") == 0) {
      if (!ParseFrame(value, opts->frame))
        return ParseError("--frame %s: give X,Y,WIDTH,HEIGHT in pels (width 50 to 10000, height 20 to 10000)", value);
      opts->frameGiven = true;
    }
  }
  if (opts->path == nullptr) return ParseError("no usernet file given%s", "");
  // When both were given, the message names --nodes.
  if ((nodesGiven || versionGiven) && !opts->create)
    return ParseError("%s is used only with --create", nodesGiven ? "--nodes" : "--file-version");
  // Checked here so that "--create --node 25" with the default 20 nodes fails before an existing
  // file is replaced. Without --create the count is known only once the file is open, and main
  // compares it there.
  if (opts->create && opts->onlyNode > opts->nodes) {
    snprintf(hostErrorText, sizeof hostErrorText, "--node %u: the new board has %u nodes", opts->onlyNode, opts->nodes);
    return HOST_PARSE_ERROR;
  }
  if (intervalGiven && opts->iniDir == nullptr) return ParseError("--interval is used only with --write-ini%s", "");
  if (opts->frameGiven && opts->iniDir == nullptr) return ParseError("--frame is used only with --write-ini%s", "");
  return HOST_PARSE_OK;
}
