// The watcher's command line. Everything is checked before any file is
// opened, so a bad command line never touches the board or the history.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/cli.h"
#include "settings/settings.h"
#include "watch/watch.h"

// Turns the watcher's command line into a WatchOptions, and holds the date and board-name checks
// it needs. ParseWatchOptions fills in defaults, learns whether a report is asked for, then hands
// each option to a setter chosen by its id. Setters store values at once and note in WatchParse
// the options that depend on others; CheckReport and CheckPublishing judge those after the last
// word, so dependent options may come in either order. A failure leaves its message in `why` and
// ends the parse. Path and URL options are kept as pointers, not copies, so the words must outlive
// the options.
const char WATCH_USAGE[] =
    "Usage: kestrix2-watch [--file USERNET] [--db PATH] [--interval MS]\n"
    "                      [--max-reads-per-second N] [--keep-days DAYS]\n"
    "                      [--json PATH [--json-fields LIST] [--json-interval MS]]\n"
    "                      [--mqtt URL [--mqtt-auth FILE] [--mqtt-ca FILE]\n"
    "                       [--mqtt-discovery[=PREFIX]]]\n"
    "                      [--stats-json PATH] [--board NAME]\n"
    "                      [--metrics [ADDR:]PORT [--metrics-per-node on|off]]\n"
    "       kestrix2-watch --last [N] [--node N] [--board NAME] [--since DATE]\n"
    "                      [--csv | --json] [--db PATH]\n"
    "       kestrix2-watch --stats [--node N] [--board NAME] [--since DATE]\n"
    "                      [--until DATE] [--csv | --json] [--db PATH]\n"
    "       kestrix2-watch --help | --version\n"
    "Records who was on which node of a multi-node bulletin-board host, and when,\n"
    "in an SQLite or PostgreSQL database, reading the usernet file named in\n"
    "kestrix2.ini in the current directory. Never writes the usernet file. With\n"
    "--json and --mqtt it also publishes who is online, to a file and to an MQTT\n"
    "broker; it subscribes to nothing.\n"
    "\n"
    "  --file USERNET  watch this usernet file instead of the one in kestrix2.ini\n"
    "  --db PATH       the history database (default:\n"
    "                  $XDG_STATE_HOME/kestrix2/history.db, that is\n"
    "                  ~/.local/state/kestrix2/history.db), or a PostgreSQL\n"
    "                  URI postgresql://[USER@]HOST[:PORT]/DATABASE shared by\n"
    "                  the watchers of many boards; the password from\n"
    "                  ~/.pgpass or PGPASSFILE, never the command line\n"
    "  --interval MS   time between rounds of reads, 100 or more (default 1000)\n"
    "  --max-reads-per-second N\n"
    "                  read at most N records a second (default 2000); a board\n"
    "                  with more nodes is read in turns over several rounds\n"
    "  --keep-days DAYS\n"
    "                  delete sessions that ended more than DAYS days ago\n"
    "                  (default 365, at most 36500; 0 keeps everything)\n"
    "  --json PATH     keep PATH current with who is online: one JSON document,\n"
    "                  replaced whole when the board changed, at most once an\n"
    "                  interval of --json-interval\n"
    "  --json-interval MS\n"
    "                  the least time between two writes of the --json file,\n"
    "                  100 to 3600000 (default 1000)\n"
    "  --json-fields LIST\n"
    "                  the fields each node keeps (node, status, flag, caller_on,\n"
    "                  caller, city, operation, message, mail_waiting, since),\n"
    "                  or after a leading - those it leaves out, in the file and\n"
    "                  on the broker; a public page leaves out caller and city\n"
    "  --mqtt URL      publish who is online to an MQTT broker at\n"
    "                  mqtt://HOST[:PORT][/PREFIX] or mqtts://... (TLS); the\n"
    "                  topics begin with PREFIX (default kestrix2)\n"
    "  --mqtt-auth FILE\n"
    "                  the broker's user (first line) and password (second\n"
    "                  line), in a file no other user may read\n"
    "  --mqtt-ca FILE  with mqtts://: trust these CA certificates instead of the\n"
    "                  system's\n"
    "  --mqtt-discovery[=PREFIX]\n"
    "                  publish Home Assistant discovery configs (under PREFIX,\n"
    "                  default homeassistant): the board as a device with its\n"
    "                  callers on and whether a node pages; without it, the\n"
    "                  configs this watcher published before are emptied\n"
    "  --stats-json PATH\n"
    "                  keep PATH current with the figures of the last 30 days\n"
    "                  (the --stats --json document), rewritten once a minute\n"
    "  --board NAME    the board's name in the --json file, on the broker and in\n"
    "                  the metrics (default: the usernet file's directory name);\n"
    "                  letters, digits, '.', '_' and '-', at most 64; with --last\n"
    "                  or --stats: only that board's sessions\n"
    "  --metrics [ADDR:]PORT\n"
    "                  serve Prometheus metrics at http://ADDR:PORT/metrics\n"
    "                  (ADDR 127.0.0.1 unless given; [::1] for IPv6)\n"
    "  --metrics-per-node on|off\n"
    "                  whether each node has series of its own (default on;\n"
    "                  two series a node)\n"
    "  --last [N]      print the last N callers (default 20, 0 for all), newest\n"
    "                  first, and exit\n"
    "  --stats         print the board's figures for a period (calls per day and\n"
    "                  by hour, minutes used, peaks, top callers) and exit\n"
    "  --node N        with --last or --stats: only node N\n"
    "                  --db may also name a PostgreSQL history, as a URI\n"
    "                  (postgresql://...); without --db they read the history\n"
    "                  kestrix2.conf names (history = PATH or URI), else the\n"
    "                  watcher's default file\n"
    "  --since DATE    with --last: only sessions going on at or after DATE; with\n"
    "                  --stats: the period's start (default: 29 days before\n"
    "                  today). Local time: YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS],\n"
    "                  today or yesterday\n"
    "  --until DATE    with --stats: the period ends before DATE (default: now)\n"
    "  --csv           with --last or --stats: comma-separated values with a\n"
    "                  heading line\n"
    "  --json          with --last: a JSON array of objects; with --stats: one\n"
    "                  JSON object (its shape is in kestrix2-watch(1))\n"
    "  -h, --help      show this help and exit\n"
    "  --version       show the version, build stamp and licence and exit\n"
    "\n"
    "--last's --csv and --json give the columns node, caller, city, from, to,\n"
    "seconds, ended, seen_from and board; times are ISO 8601 local times with\n"
    "their UTC offset. --stats --csv gives one row per figure: table, key,\n"
    "field, value.\n"
    "\n"
    "Exit status: 0 done (SIGTERM, SIGINT and SIGHUP end the watcher normally);\n"
    "1 when the usernet file, the history, the --json file's directory or the\n"
    "--mqtt-auth or --mqtt-ca file cannot be used; 2 bad command line, or a file\n"
    "to write (--db, --json) that names a file the watcher reads.\n";

namespace {

// Local midnight `daysBack` days before today.
double MidnightDaysAgo(int daysBack) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The day may drop to zero or below; mktime carries it into the month before. On 1 March, one
  // day back gives day 0, which becomes the last day of February.
  local.tm_mday -= daysBack;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // -1 makes mktime work out daylight saving for the target day. Today's flag would put midnight
  // an hour off when the clocks changed in between.
  local.tm_isdst = -1;
  return double(mktime(&local));
}

}  // namespace

// Reads a local date, with an optional time, into seconds since the epoch. *out is written only on
// success, so a refused text leaves the caller's value as it was.
bool ParseSinceDate(const char* text, double* out) {
  if (std::strcmp(text, "today") == 0) {
    *out = MidnightDaysAgo(0);
    return true;
  }
  if (std::strcmp(text, "yesterday") == 0) {
    *out = MidnightDaysAgo(1);
    return true;
  }
  int year, month, day, hour = 0, minute = 0, second = 0, used = 0;
  // %n stores how many characters were read and is not counted in sscanf's result, hence 3. Asking
  // for exactly 10 enforces the padded form: "2024-3-05" has three numbers but uses only 9
  // characters and is refused.
  if (std::sscanf(text, "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10) return false;
  const char* rest = text + used;
  // The time may follow a space or a 'T'. Without either, hour, minute and second keep their zeros
  // and the date means its midnight.
  if (*rest == ' ' || *rest == 'T') {
    int more = 0;
    // The same width test for the time: "09:30" uses 5 characters and passes, "9:30" uses 4 and is
    // refused.
    if (std::sscanf(rest + 1, "%2d:%2d%n", &hour, &minute, &more) != 2 || more != 5) return false;
    // Steps over the separator and the five characters of HH:MM, so that `rest` stands on the ':'
    // of the seconds or on the end.
    rest += 1 + more;
    if (*rest == ':') {
      if (std::sscanf(rest + 1, "%2d%n", &second, &more) != 1 || more != 2) return false;
      rest += 1 + more;
    }
  }
  // Whatever is left makes the text invalid, so a zone suffix such as "Z" is refused instead of
  // being silently ignored.
  if (*rest != '\0') return false;
  // A coarse check that lets day 31 through for every month; the comparison after mktime catches
  // the days a month does not have.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  struct tm local {};
  // struct tm counts years from 1900 and months from 0, so 2024-03-05 is stored as 124, 2 and 5.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  // mktime also rewrites `local` to the normalised date, which the test below relies on: 31
  // February 2024 comes back as day 2 of month index 2, and both differ from what was typed.
  time_t t = mktime(&local);
  // mktime moves 31 February on to March: such a date is no date.
  if (t == time_t(-1) || local.tm_mday != day || local.tm_mon != month - 1) return false;
  *out = double(t);
  return true;
}

// Accepts a name as it stands or refuses it, and never alters it; BoardNameFromPath, which has to
// make a name out of any directory, replaces bytes instead. `why` is written only on refusal.
bool CheckBoardName(const char* name, char* why, size_t whyLen) {
  size_t len = std::strlen(name);
  // The length is tested before the first character, and the loop below stops at the first bad
  // byte because `ok` is part of its condition.
  bool ok = len >= 1 && len <= BOARD_NAME_MAX && name[0] != '.' && name[0] != '-';
  for (size_t i = 0; ok && i < len; ++i) {
    // isalnum is defined only for unsigned char values and EOF, so a negative char must not reach
    // it. The c < 128 test keeps out letters that the locale may add above ASCII.
    unsigned char c = (unsigned char)name[i];
    ok = std::isalnum(c) && c < 128 ? true : c == '.' || c == '_' || c == '-';
  }
  if (!ok)
    std::snprintf(why, whyLen,
                  "--board: '%.40s' is not a board's name (1 to %zu letters, digits, '.', '_' or '-', not "
                  "beginning with '.' or '-')",
                  name, BOARD_NAME_MAX);
  return ok;
}

// A sysop keeps each board in a directory of its own, named after it: the
// usual name without a --board. Bytes a name may not have become '_'.
std::string BoardNameFromPath(const std::string& usernetPath) {
  std::string dir = usernetPath;
  size_t slash = dir.rfind('/');
  // A bare file name lies in the current directory, so that directory's name is used. If getcwd
  // fails, the empty string falls through to "board" at the end.
  if (slash == std::string::npos) {
    char cwd[4096];
    dir = getcwd(cwd, sizeof cwd) ? cwd : "";
  } else {
    // For a file directly under the root, the "/" itself is kept. Its last part is then empty and
    // the result is "board".
    dir.erase(slash == 0 ? 1 : slash);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // When there is no slash, rfind gives npos and adding 1 wraps to 0, so the whole string is
  // taken: "boards/usernet" gives "boards".
  std::string base = dir.substr(dir.rfind('/') + 1);
  std::string name;
  for (unsigned char c : base) {
    // Stops at the limit so that the result has a length CheckBoardName would accept. Each output
    // character stands for one byte, so a two-byte UTF-8 letter becomes "__".
    if (name.size() == BOARD_NAME_MAX) break;
    bool keep = (c < 128 && std::isalnum(c)) || c == '.' || c == '_' || c == '-';
    name += keep ? char(c) : '_';
  }
  while (!name.empty() && (name[0] == '.' || name[0] == '-')) name.erase(0, 1);
  // A name of nothing but underscores says nothing about the directory, as when it was written
  // wholly in non-ASCII letters, so it gets the fallback too. "/bbs/My Board/usernet" gives
  // "My_Board".
  return name.empty() || name.find_first_not_of('_') == std::string::npos ? "board" : name;
}

namespace {

// What each option sets. --json is two options in one: the who's-online
// file it takes a path for, and with --last or --stats their output format.
enum WatchOptionId {
  // The order of these ids is part of the logic: SetOption picks the setter by comparing with
  // W_KEEP_DAYS and W_CSV. A new id must go inside the group whose setter handles it, or it lands
  // in another setter's default case.
  W_HELP, W_VERSION,
  W_FILE, W_DB, W_INTERVAL, W_READS, W_KEEP_DAYS,                            // watching
  // W_JSON stands after W_CSV on purpose, outside the range that always goes to SetReport, because
  // its meaning depends on the rest of the line.
  W_LAST, W_STATS, W_NODE, W_SINCE, W_UNTIL, W_CSV, W_JSON,                  // the history's reports
  W_JSON_FIELDS, W_JSON_INTERVAL, W_MQTT, W_MQTT_AUTH, W_MQTT_CA, W_DISCOVERY,  // publishing
  W_STATS_JSON, W_BOARD, W_METRICS, W_PER_NODE,
};

// Numeric options carry their lowest and highest value and the message for a bad one, which takes
// the option's name and the word given. The upper bounds all fit an int, so the setters' casts
// from long long lose nothing.
constexpr CliOption WATCH_OPTIONS[] = {
    {"-h", CLI_NO_VALUE, W_HELP},
    {"--help", CLI_NO_VALUE, W_HELP},
    {"--version", CLI_NO_VALUE, W_VERSION},
    {"--file", CLI_VALUE, W_FILE},
    {"--db", CLI_VALUE, W_DB},
    {"--interval", CLI_VALUE, W_INTERVAL, 0, 3600000, "%s: '%.40s' is not a number of milliseconds up to 3600000"},
    {"--max-reads-per-second", CLI_VALUE, W_READS, 1, 10000000, "%s: '%.40s' is not a number from 1 to 10000000"},
    {"--keep-days", CLI_VALUE, W_KEEP_DAYS, 0, 36500, "%s: '%.40s' is not a number of days from 0 to 36500"},
    {"--last", CLI_VALUE_AFTER_EQUALS, W_LAST, 0, 1000000000, "%s: '%.40s' is not a number of callers"},
    {"--stats", CLI_NO_VALUE, W_STATS},
    {"--node", CLI_VALUE, W_NODE, 1, 65535, "%s: '%.40s' is not a node number from 1 to 65535"},
    {"--since", CLI_VALUE, W_SINCE},
    {"--until", CLI_VALUE, W_UNTIL},
    {"--csv", CLI_NO_VALUE, W_CSV},
    {"--json", CLI_VALUE_AFTER_EQUALS, W_JSON},  // its PATH as the next word too: TakeJson
    {"--json-fields", CLI_VALUE, W_JSON_FIELDS},
    {"--json-interval", CLI_VALUE, W_JSON_INTERVAL, 100, 3600000,
     "%s: '%.40s' is not a number of milliseconds from 100 to 3600000"},
    {"--mqtt", CLI_VALUE, W_MQTT},
    {"--mqtt-auth", CLI_VALUE, W_MQTT_AUTH},
    {"--mqtt-ca", CLI_VALUE, W_MQTT_CA},
    {"--mqtt-discovery", CLI_VALUE_AFTER_EQUALS, W_DISCOVERY},  // a word after it may be anything else
    {"--stats-json", CLI_VALUE, W_STATS_JSON},
    {"--board", CLI_VALUE, W_BOARD},
    {"--metrics", CLI_VALUE, W_METRICS},
    {"--metrics-per-node", CLI_VALUE, W_PER_NODE},
};

// A command line being read: the options, and what was given that only
// makes sense beside other options, for CheckReport and CheckPublishing.
struct WatchParse {
  WatchOptions* opts;
  bool report;            // --last or --stats on the line: --json is a format
  // These three hold an option's name for the message, or null when no such option was given.
  const char* lastOnly;   // an option that needs --last or --stats
  const char* statsOnly;  // an option that needs --stats
  const char* watchOnly;  // an option that --last and --stats do not take
  // The "given" flags are needed because the options themselves have defaults: a value equal to
  // its default does not tell whether it was typed.
  bool csv, json, fieldsGiven, jsonIntervalGiven, perNodeGiven;
  char* why;
  size_t whyLen;
};

// Returns false in every case, so a setter or check can refuse with a single return statement. A
// format may use none, one or both of the strings; snprintf ignores arguments left over.
bool Fail(WatchParse* p, const char* format, const char* a = "", const char* b = "") {
  std::snprintf(p->why, p->whyLen, format, a, b);
  return false;
}

// Keeps the earliest name, so that the message points at the first such option on the line.
void First(const char** slot, const char* name) {
  if (*slot == nullptr) *slot = name;
}

// Which --json this line means is told by --last or --stats anywhere on
// it, before "--".
bool AsksForReport(int argc, const char* const argv[]) {
  // This has to be known before any option is set: in "--json --last 5" the --json comes first,
  // and without looking ahead it would be taken for the form that needs a path.
  bool report = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    report |= std::strcmp(argv[i], "--last") == 0 || std::strncmp(argv[i], "--last=", 7) == 0 ||
              std::strcmp(argv[i], "--stats") == 0;
  return report;
}

// The initialiser below is positional and follows the order of WatchOptions' fields, so a field
// added in the middle of that struct needs its value at the same place here.
void SetDefaults(WatchOptions* opts) {
  *opts = WatchOptions{nullptr, nullptr, WATCH_DEFAULT_INTERVAL_MS, WATCH_DEFAULT_READS_PER_SECOND,
                       WATCH_DEFAULT_KEEP_DAYS, false, WATCH_DEFAULT_LAST, false, 0, 0, 0, WATCH_TABLE, OnlineOptions{},
                       nullptr, nullptr, nullptr, true};
  // OnlineOptions{} leaves its numbers zero, and a zero mask would select no field at all, so
  // these two defaults are set by hand.
  opts->online.fields = FIELD_ALL;
  opts->online.jsonIntervalMs = ONLINE_DEFAULT_JSON_INTERVAL_MS;
}

// The board, the history and the pace of the rounds.
bool SetWatching(WatchParse* p, const CliReader& r) {
  WatchOptions* o = p->opts;
  const char* value = r.value;
  long long n = 0;
  switch (r.option->id) {
    case W_FILE:
      // The limit leaves room for the terminating null in a buffer of SETTINGS_PATH_LEN. The
      // message is printed directly because Fail takes only strings.
      if (*value == '\0' || std::strlen(value) >= size_t(SETTINGS_PATH_LEN)) {
        std::snprintf(p->why, p->whyLen, "--file: the path must have 1 to %d characters", SETTINGS_PATH_LEN - 1);
        return false;
      }
      o->file = value;
      return true;
    case W_DB:
      if (*value == '\0') return Fail(p, "--db needs a path");
      o->db = value;
      return true;
    case W_INTERVAL:
      if (!CliNumber(r, &n, p->why, p->whyLen)) return false;
      // The table admits 0 and up, so a small interval is not an error but is raised to the
      // minimum, and a script passing a low number still runs.
      o->intervalMs = n < WATCH_MIN_INTERVAL_MS ? WATCH_MIN_INTERVAL_MS : int(n);
      return true;
    case W_READS:
      if (!CliNumber(r, &n, p->why, p->whyLen)) return false;
      o->maxReadsPerSecond = int(n);
      return true;
    // Only W_KEEP_DAYS is left here: SetOption sends no id above it, and ParseWatchOptions returns
    // on help and version before any setter is called.
    default:  // W_KEEP_DAYS
      if (!CliNumber(r, &n, p->why, p->whyLen)) return false;
      o->keepDays = int(n);
      return true;
  }
}

// --last takes a count after "=", or as the next word when that is one.
bool SetLast(WatchParse* p, CliReader* r) {
  long long n;
  p->opts->last = true;
  // A count attached with "=" must be valid, so "--last=abc" fails. A separate word is only tried:
  // in "--last --csv" it is no number, stays in place as the next option, and the default count
  // holds.
  if (r->value) {
    if (!CliNumber(*r, &n, p->why, p->whyLen)) return false;
    p->opts->lastCount = int(n);
  } else if (ReadBoundedNumber(CliPeek(*r), r->option->lo, r->option->hi, &n)) {
    p->opts->lastCount = int(n);
    // The count was only peeked at; without this skip the reader would meet it again as a word of
    // its own.
    CliSkip(r);
  }
  return true;
}

bool SetDate(WatchParse* p, const CliReader& r, double* out) {
  if (ParseSinceDate(r.value, out)) return true;
  return Fail(p, "%s: '%.40s' is not a date (YYYY-MM-DD [HH:MM[:SS]], today, yesterday)", r.option->name, r.value);
}

// --last, --stats and what chooses their rows and their format.
bool SetReport(WatchParse* p, CliReader* r) {
  long long n;
  switch (r->option->id) {
    case W_LAST:
      return SetLast(p, r);
    case W_STATS:
      p->opts->stats = true;
      return true;
    case W_NODE:
      if (!CliNumber(*r, &n, p->why, p->whyLen)) return false;
      p->opts->node = unsigned(n);
      First(&p->lastOnly, "--node");
      return true;
    case W_SINCE:
      First(&p->lastOnly, "--since");
      return SetDate(p, *r, &p->opts->since);
    case W_UNTIL:
      // A plain assignment does here, since --until is the only option that sets statsOnly.
      p->statsOnly = "--until";
      return SetDate(p, *r, &p->opts->until);
    default:  // W_CSV, and W_JSON as a format
      // The table lets --json carry a value after "=", because its other form takes a path. As a
      // report format it has none, so "--stats --json=x" is refused here.
      if (r->value) return Fail(p, "%s takes no value", r->option->name);
      (r->option->id == W_CSV ? p->csv : p->json) = true;
      First(&p->lastOnly, r->option->name);
      return true;
  }
}

// --json PATH: its path after "=" or as the next word.
bool TakeJson(WatchParse* p, CliReader* r) {
  const char* path = r->value;
  // The attached value wins; otherwise the next word is looked at and then consumed, so that it is
  // not read again.
  if (path == nullptr && (path = CliPeek(*r)) != nullptr) CliSkip(r);
  // Covers both a line that ends after --json and an empty path, as in "--json=".
  if (path == nullptr || *path == '\0') return Fail(p, "--json needs a value");
  p->opts->online.jsonPath = path;
  First(&p->watchOnly, "--json PATH");
  return true;
}

// A topic prefix for the discovery configs: no wildcard, no '/' at its ends.
bool SetDiscovery(WatchParse* p, const char* value) {
  // Only a missing value means the default. "--mqtt-discovery=" gives an empty string, which the
  // check below refuses.
  const char* prefix = value ? value : DISCOVERY_DEFAULT_PREFIX;
  // The empty test must come first: strlen minus 1 would wrap round for an empty prefix and index
  // far outside it.
  if (*prefix == '\0' || *prefix == '/' || prefix[std::strlen(prefix) - 1] == '/' ||
      std::strpbrk(prefix, "+#") != nullptr)
    return Fail(p, "--mqtt-discovery: '%.40s' is not a topic prefix (no wildcard, no '/' at its ends)", prefix);
  p->opts->online.discovery = prefix;
  First(&p->watchOnly, "--mqtt-discovery");
  return true;
}

// The broker and its files.
bool SetMqtt(WatchParse* p, const CliReader& r) {
  OnlineOptions& o = p->opts->online;
  if (*r.value == '\0') return Fail(p, "%s needs a value", r.option->name);
  // All three broker options are noted under the one name, so beside --last even --mqtt-auth is
  // reported as "--mqtt".
  First(&p->watchOnly, "--mqtt");
  if (r.option->id == W_MQTT) {
    // The URL is recorded only once it has parsed, so a non-null mqttUrl means that o.mqtt is
    // filled in. CheckPublishing depends on this when it reads the tls flag.
    if (!ParseMqttUrl(r.value, &o.mqtt, p->why, p->whyLen)) return false;
    o.mqttUrl = r.value;
  } else {
    (r.option->id == W_MQTT_AUTH ? o.mqttAuth : o.mqttCa) = r.value;
  }
  return true;
}

// The board's name and the metrics.
bool SetBoardAndMetrics(WatchParse* p, const CliReader& r) {
  WatchOptions* o = p->opts;
  // With --last or --stats, --board names the board whose sessions they show.
  if (r.option->id != W_BOARD) First(&p->watchOnly, "--metrics");
  if (r.option->id == W_BOARD) {
    if (!CheckBoardName(r.value, p->why, p->whyLen)) return false;
    o->board = r.value;
  } else if (r.option->id == W_METRICS) {
    // The parsed address is dropped: the call is made for its check alone, and the options keep
    // the text as given.
    std::string listen;
    if (!ParseMetricsAddress(r.value, &listen, p->why, p->whyLen)) return false;
    o->metrics = r.value;
  } else {
    if (std::strcmp(r.value, "on") != 0 && std::strcmp(r.value, "off") != 0)
      return Fail(p, "--metrics-per-node: '%.40s' is neither on nor off", r.value);
    // The word is known to be "on" or "off" by now, and the second letter tells them apart: 'n' or
    // 'f'.
    o->metricsPerNode = r.value[1] == 'n';
    p->perNodeGiven = true;
  }
  return true;
}

// Who's online to the --json file and the broker, and the figures' file.
bool SetPublishing(WatchParse* p, CliReader* r) {
  OnlineOptions& o = p->opts->online;
  long long n;
  switch (r->option->id) {
    // Reached only when the line asks for no report; SetOption sends --json to SetReport
    // otherwise.
    case W_JSON:
      return TakeJson(p, r);
    case W_JSON_FIELDS:
      p->fieldsGiven = true;
      return ParseJsonFields(r->value, &o.fields, p->why, p->whyLen);
    case W_JSON_INTERVAL:
      if (!CliNumber(*r, &n, p->why, p->whyLen)) return false;
      o.jsonIntervalMs = int(n);
      p->jsonIntervalGiven = true;
      return true;
    case W_DISCOVERY:
      return SetDiscovery(p, r->value);
    case W_STATS_JSON:
      if (*r->value == '\0') return Fail(p, "--stats-json needs a path");
      p->opts->statsJson = r->value;
      First(&p->watchOnly, "--stats-json");
      return true;
    case W_MQTT:
    case W_MQTT_AUTH:
    case W_MQTT_CA:
      return SetMqtt(p, *r);
    // Takes the board's name and the two metrics options, the ids left over from the cases above.
    default:
      return SetBoardAndMetrics(p, *r);
  }
}

bool SetOption(WatchParse* p, CliReader* r) {
  const int id = r->option->id;
  if (id <= W_KEEP_DAYS) return SetWatching(p, *r);
  // With a report on the line, --json joins the format options; without one it falls through to
  // SetPublishing and takes a path.
  if (id <= W_CSV || (id == W_JSON && p->report)) return SetReport(p, r);
  return SetPublishing(p, r);
}

// --last and --stats, and the options only they take.
bool CheckReport(WatchParse* p) {
  const WatchOptions* o = p->opts;
  // p->json is set only for the format form, so this never fires for --json PATH.
  // ParseWatchOptions relies on it when it picks a single format.
  if (p->csv && p->json) return Fail(p, "--csv and --json exclude each other");
  if (o->last && o->stats) return Fail(p, "--last and --stats exclude each other");
  if (p->lastOnly && !o->last && !o->stats) return Fail(p, "%s is used only with --last or --stats", p->lastOnly);
  if (p->statsOnly && !o->stats) return Fail(p, "%s is used only with --stats", p->statsOnly);
  // Zero stands for a bound that was not given. Equal bounds are refused as well, because the
  // period ends before --until and would be empty: "--since today --until today" fails, "--since
  // yesterday --until today" passes.
  if (o->stats && o->since > 0 && o->until > 0 && o->until <= o->since)
    return Fail(p, "--until must come after --since");
  if ((o->last || o->stats) && p->watchOnly)
    return Fail(p, "%s is not used with %s", p->watchOnly, o->last ? "--last" : "--stats");
  return true;
}

// The publishing options that only make sense beside another.
bool CheckPublishing(WatchParse* p) {
  const WatchOptions* opts = p->opts;
  const OnlineOptions& o = opts->online;
  // Both files are rewritten whole, so with one path each document would keep replacing the other.
  // The two words are compared as typed.
  if (opts->statsJson && o.jsonPath && std::strcmp(opts->statsJson, o.jsonPath) == 0)
    return Fail(p, "--stats-json and --json name the same file");
  // The mask always has a value, so only the flag shows that the option was typed. Any one of the
  // three outputs is enough to justify it.
  if (p->fieldsGiven && !o.jsonPath && !o.mqttUrl && !opts->statsJson)
    return Fail(p, "--json-fields is used only with --json PATH, --mqtt or --stats-json");
  if (p->perNodeGiven && !opts->metrics) return Fail(p, "--metrics-per-node is used only with --metrics");
  if (p->jsonIntervalGiven && !o.jsonPath) return Fail(p, "--json-interval is used only with --json PATH");
  if (o.discovery && !o.mqttUrl) return Fail(p, "--mqtt-discovery is used only with --mqtt");
  if ((o.mqttAuth || o.mqttCa) && !o.mqttUrl)
    return Fail(p, "%s is used only with --mqtt", o.mqttAuth ? "--mqtt-auth" : "--mqtt-ca");
  // The check before has already made sure that --mqtt-ca comes with a URL, so the tls flag here
  // is a parsed one and not the default.
  if (o.mqttCa && !o.mqtt.tls) return Fail(p, "--mqtt-ca needs an mqtts:// URL");
  return true;
}

}  // namespace

// The words in order, each option set as it comes, then what only makes
// sense together.
int ParseWatchOptions(int argc, const char* const argv[], WatchOptions* opts, char* why, size_t whyLen) {
  // The defaults come first because the setters touch only what the line names, and some checks
  // read fields that no option has set.
  SetDefaults(opts);
  WatchParse p{opts, AsksForReport(argc, argv), nullptr, nullptr, nullptr, false, false, false, false, false,
               why, whyLen};
  CliReader reader;
  CliStart(&reader, argc, argv, WATCH_OPTIONS);
  for (int id; (id = CliNextOption(&reader, why, whyLen)) != CLI_END;) {
    if (id == CLI_BAD) return WATCH_BAD_OPTION;
    // Help and version end the parse where they stand: later words are not looked at and the
    // combination checks are skipped, but a bad option before them still fails.
    if (id == W_HELP) return WATCH_HELP;
    if (id == W_VERSION) return WATCH_VERSION;
    if (!SetOption(&p, &reader)) return WATCH_BAD_OPTION;
  }
  // The || stops at the first failing check, so its message in `why` is not overwritten by the
  // second.
  if (!CheckReport(&p) || !CheckPublishing(&p)) return WATCH_BAD_OPTION;
  // At most one of the two flags can be set after CheckReport. A --json PATH leaves p.json false,
  // so watching keeps WATCH_TABLE.
  opts->format = p.csv ? WATCH_CSV : p.json ? WATCH_JSON : WATCH_TABLE;
  return WATCH_RUN;
}
