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

#include "settings/settings.h"
#include "watch/watch.h"

const char WATCH_USAGE[] =
    "Usage: kestrix2-watch [--file USERNET] [--db PATH] [--interval MS]\n"
    "                      [--max-reads-per-second N] [--keep-days DAYS]\n"
    "                      [--json PATH [--json-fields LIST] [--json-interval MS]]\n"
    "                      [--mqtt URL [--mqtt-auth FILE] [--mqtt-ca FILE]\n"
    "                       [--mqtt-discovery[=PREFIX]]]\n"
    "                      [--stats-json PATH] [--board NAME]\n"
    "                      [--metrics [ADDR:]PORT [--metrics-per-node on|off]]\n"
    "       kestrix2-watch --last [N] [--node N] [--since DATE] [--csv | --json]\n"
    "                      [--db PATH]\n"
    "       kestrix2-watch --stats [--node N] [--since DATE] [--until DATE]\n"
    "                      [--csv | --json] [--db PATH]\n"
    "       kestrix2-watch --help | --version\n"
    "Records who was on which node of a multi-node bulletin-board host, and when,\n"
    "in an SQLite database, reading the usernet file named in kestrix2.ini in the\n"
    "current directory. Never writes the usernet file. With --json and --mqtt it\n"
    "also publishes who is online, to a file and to an MQTT broker; it subscribes\n"
    "to nothing.\n"
    "\n"
    "  --file USERNET  watch this usernet file instead of the one in kestrix2.ini\n"
    "  --db PATH       the history database (default:\n"
    "                  $XDG_STATE_HOME/kestrix2/history.db, that is\n"
    "                  ~/.local/state/kestrix2/history.db)\n"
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
    "                  callers on and whether a node pages\n"
    "  --stats-json PATH\n"
    "                  keep PATH current with the figures of the last 30 days\n"
    "                  (the --stats --json document), rewritten once a minute\n"
    "  --board NAME    the board's name in the --json file, on the broker and in\n"
    "                  the metrics (default: the usernet file's directory name);\n"
    "                  letters, digits, '.', '_' and '-', at most 64\n"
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

bool ParseNumber(const char* text, long lo, long hi, long* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Local midnight `daysBack` days before today.
double MidnightDaysAgo(int daysBack) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  local.tm_mday -= daysBack;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return double(mktime(&local));
}

}  // namespace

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
  if (std::sscanf(text, "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10) return false;
  const char* rest = text + used;
  if (*rest == ' ' || *rest == 'T') {
    int more = 0;
    if (std::sscanf(rest + 1, "%2d:%2d%n", &hour, &minute, &more) != 2 || more != 5) return false;
    rest += 1 + more;
    if (*rest == ':') {
      if (std::sscanf(rest + 1, "%2d%n", &second, &more) != 1 || more != 2) return false;
      rest += 1 + more;
    }
  }
  if (*rest != '\0') return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  time_t t = mktime(&local);
  // mktime moves 31 February on to March: such a date is no date.
  if (t == time_t(-1) || local.tm_mday != day || local.tm_mon != month - 1) return false;
  *out = double(t);
  return true;
}

bool CheckBoardName(const char* name, char* why, size_t whyLen) {
  size_t len = std::strlen(name);
  bool ok = len >= 1 && len <= BOARD_NAME_MAX && name[0] != '.' && name[0] != '-';
  for (size_t i = 0; ok && i < len; ++i) {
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
  if (slash == std::string::npos) {
    char cwd[4096];
    dir = getcwd(cwd, sizeof cwd) ? cwd : "";
  } else {
    dir.erase(slash == 0 ? 1 : slash);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string base = dir.substr(dir.rfind('/') + 1);
  std::string name;
  for (unsigned char c : base) {
    if (name.size() == BOARD_NAME_MAX) break;
    bool keep = (c < 128 && std::isalnum(c)) || c == '.' || c == '_' || c == '-';
    name += keep ? char(c) : '_';
  }
  while (!name.empty() && (name[0] == '.' || name[0] == '-')) name.erase(0, 1);
  return name.empty() || name.find_first_not_of('_') == std::string::npos ? "board" : name;
}

// Options take their value as the next word or after "=". --last takes a
// count only when the next word is a number.
int ParseWatchOptions(int argc, const char* const argv[], WatchOptions* opts, char* why, size_t whyLen) {
  *opts = WatchOptions{nullptr, nullptr, WATCH_DEFAULT_INTERVAL_MS, WATCH_DEFAULT_READS_PER_SECOND,
                       WATCH_DEFAULT_KEEP_DAYS, false, WATCH_DEFAULT_LAST, false, 0, 0, 0, WATCH_TABLE, OnlineOptions{},
                       nullptr, nullptr, nullptr, true};
  opts->online.fields = FIELD_ALL;
  opts->online.jsonIntervalMs = ONLINE_DEFAULT_JSON_INTERVAL_MS;
  const char* lastOnly = nullptr;  // an option that needs --last or --stats
  const char* statsOnly = nullptr;  // an option that needs --stats
  const char* watchOnly = nullptr;  // an option that --last and --stats do not take
  bool csv = false, json = false, fieldsGiven = false, jsonIntervalGiven = false, perNodeGiven = false;
  // --json is the output format of --last and --stats and, without them,
  // the who's-online file it takes a path for: which one is told by --last
  // or --stats anywhere on the line.
  bool lastGiven = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    lastGiven |= std::strcmp(argv[i], "--last") == 0 || std::strncmp(argv[i], "--last=", 7) == 0 ||
                 std::strcmp(argv[i], "--stats") == 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // "--" ends the options; the program takes no other words.
    if (std::strcmp(arg, "--") == 0) {
      if (i + 1 < argc) {
        std::snprintf(why, whyLen, "unexpected argument %.80s", argv[i + 1]);
        return WATCH_BAD_OPTION;
      }
      break;
    }
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) return WATCH_HELP;
    if (std::strcmp(arg, "--version") == 0) return WATCH_VERSION;
    char name[32];
    const char* value = nullptr;
    const char* eq = std::strchr(arg, '=');
    size_t len = eq && std::strncmp(arg, "--", 2) == 0 ? size_t(eq - arg) : std::strlen(arg);
    if (len >= sizeof name) len = sizeof name - 1;
    std::memcpy(name, arg, len);
    name[len] = '\0';
    if (eq && std::strncmp(arg, "--", 2) == 0) value = eq + 1;

    if (std::strcmp(name, "--csv") == 0 || (std::strcmp(name, "--json") == 0 && lastGiven)) {
      if (value) {
        std::snprintf(why, whyLen, "%s takes no value", name);
        return WATCH_BAD_OPTION;
      }
      (name[2] == 'c' ? csv : json) = true;
      lastOnly = lastOnly ? lastOnly : (name[2] == 'c' ? "--csv" : "--json");
      continue;
    }
    if (std::strcmp(name, "--stats") == 0) {
      if (value) {
        std::snprintf(why, whyLen, "--stats takes no value");
        return WATCH_BAD_OPTION;
      }
      opts->stats = true;
      continue;
    }
    if (std::strcmp(name, "--last") == 0) {
      opts->last = true;
      long n;
      if (value) {
        if (!ParseNumber(value, 0, 1000000000, &n)) {
          std::snprintf(why, whyLen, "--last: '%.40s' is not a number of callers", value);
          return WATCH_BAD_OPTION;
        }
        opts->lastCount = int(n);
      } else if (i + 1 < argc && ParseNumber(argv[i + 1], 0, 1000000000, &n)) {
        opts->lastCount = int(n);
        ++i;
      }
      continue;
    }
    // Its prefix only after "=": a word after it may be anything else.
    if (std::strcmp(name, "--mqtt-discovery") == 0) {
      const char* prefix = value ? value : DISCOVERY_DEFAULT_PREFIX;
      if (*prefix == '\0' || *prefix == '/' || prefix[std::strlen(prefix) - 1] == '/' ||
          std::strpbrk(prefix, "+#") != nullptr) {
        std::snprintf(why, whyLen, "--mqtt-discovery: '%.40s' is not a topic prefix (no wildcard, no '/' at its ends)",
                      prefix);
        return WATCH_BAD_OPTION;
      }
      opts->online.discovery = prefix;
      watchOnly = watchOnly ? watchOnly : "--mqtt-discovery";
      continue;
    }
    static const char* const VALUED[] = {"--file",   "--db",          "--interval", "--max-reads-per-second",
                                         "--keep-days", "--node",     "--since",    "--until", "--json",
                                         "--json-fields", "--json-interval", "--mqtt", "--mqtt-auth", "--mqtt-ca",
                                         "--stats-json", "--board", "--metrics", "--metrics-per-node"};
    bool known = false;
    for (const char* v : VALUED) known |= std::strcmp(name, v) == 0;
    if (!known) {
      std::snprintf(why, whyLen, "%s %.80s", arg[0] == '-' ? "unknown option" : "unexpected argument", arg);
      return WATCH_BAD_OPTION;
    }
    if (value == nullptr) {
      if (i + 1 >= argc) {
        std::snprintf(why, whyLen, "%s needs a value", name);
        return WATCH_BAD_OPTION;
      }
      value = argv[++i];
    }
    long n;
    if (std::strcmp(name, "--json") == 0 || std::strncmp(name, "--mqtt", 6) == 0) {
      if (*value == '\0') {
        std::snprintf(why, whyLen, "%s needs a value", name);
        return WATCH_BAD_OPTION;
      }
      watchOnly = watchOnly ? watchOnly : (std::strcmp(name, "--json") == 0 ? "--json PATH" : "--mqtt");
      if (std::strcmp(name, "--json") == 0) {
        opts->online.jsonPath = value;
      } else if (std::strcmp(name, "--mqtt") == 0) {
        if (!ParseMqttUrl(value, &opts->online.mqtt, why, whyLen)) return WATCH_BAD_OPTION;
        opts->online.mqttUrl = value;
      } else if (std::strcmp(name, "--mqtt-auth") == 0) {
        opts->online.mqttAuth = value;
      } else {
        opts->online.mqttCa = value;
      }
      continue;
    }
    if (std::strcmp(name, "--stats-json") == 0) {
      if (*value == '\0') {
        std::snprintf(why, whyLen, "--stats-json needs a path");
        return WATCH_BAD_OPTION;
      }
      opts->statsJson = value;
      watchOnly = watchOnly ? watchOnly : "--stats-json";
      continue;
    }
    if (std::strcmp(name, "--board") == 0 || std::strncmp(name, "--metrics", 9) == 0) {
      watchOnly = watchOnly ? watchOnly : name[2] == 'b' ? "--board" : "--metrics";
      if (name[2] == 'b') {
        if (!CheckBoardName(value, why, whyLen)) return WATCH_BAD_OPTION;
        opts->board = value;
      } else if (std::strcmp(name, "--metrics") == 0) {
        std::string listen;
        if (!ParseMetricsAddress(value, &listen, why, whyLen)) return WATCH_BAD_OPTION;
        opts->metrics = value;
      } else {
        if (std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0) {
          std::snprintf(why, whyLen, "--metrics-per-node: '%.40s' is neither on nor off", value);
          return WATCH_BAD_OPTION;
        }
        opts->metricsPerNode = value[1] == 'n';
        perNodeGiven = true;
      }
      continue;
    }
    if (std::strcmp(name, "--json-interval") == 0) {
      if (!ParseNumber(value, 100, 3600000, &n)) {
        std::snprintf(why, whyLen, "--json-interval: '%.40s' is not a number of milliseconds from 100 to 3600000",
                      value);
        return WATCH_BAD_OPTION;
      }
      opts->online.jsonIntervalMs = int(n);
      jsonIntervalGiven = true;
      continue;
    }
    if (std::strcmp(name, "--json-fields") == 0) {
      if (!ParseJsonFields(value, &opts->online.fields, why, whyLen)) return WATCH_BAD_OPTION;
      fieldsGiven = true;
      continue;
    }
    if (std::strcmp(name, "--file") == 0) {
      if (*value == '\0' || std::strlen(value) >= size_t(SETTINGS_PATH_LEN)) {
        std::snprintf(why, whyLen, "--file: the path must have 1 to %d characters", SETTINGS_PATH_LEN - 1);
        return WATCH_BAD_OPTION;
      }
      opts->file = value;
    } else if (std::strcmp(name, "--db") == 0) {
      if (*value == '\0') {
        std::snprintf(why, whyLen, "--db needs a path");
        return WATCH_BAD_OPTION;
      }
      opts->db = value;
    } else if (std::strcmp(name, "--interval") == 0) {
      if (!ParseNumber(value, 0, 3600000, &n)) {
        std::snprintf(why, whyLen, "--interval: '%.40s' is not a number of milliseconds up to 3600000", value);
        return WATCH_BAD_OPTION;
      }
      opts->intervalMs = n < WATCH_MIN_INTERVAL_MS ? WATCH_MIN_INTERVAL_MS : int(n);
    } else if (std::strcmp(name, "--max-reads-per-second") == 0) {
      if (!ParseNumber(value, 1, 10000000, &n)) {
        std::snprintf(why, whyLen, "--max-reads-per-second: '%.40s' is not a number from 1 to 10000000", value);
        return WATCH_BAD_OPTION;
      }
      opts->maxReadsPerSecond = int(n);
    } else if (std::strcmp(name, "--keep-days") == 0) {
      if (!ParseNumber(value, 0, 36500, &n)) {
        std::snprintf(why, whyLen, "--keep-days: '%.40s' is not a number of days from 0 to 36500", value);
        return WATCH_BAD_OPTION;
      }
      opts->keepDays = int(n);
    } else if (std::strcmp(name, "--node") == 0) {
      if (!ParseNumber(value, 1, 65535, &n)) {
        std::snprintf(why, whyLen, "--node: '%.40s' is not a node number from 1 to 65535", value);
        return WATCH_BAD_OPTION;
      }
      opts->node = unsigned(n);
      lastOnly = lastOnly ? lastOnly : "--node";
    } else if (std::strcmp(name, "--until") == 0) {
      if (!ParseSinceDate(value, &opts->until)) {
        std::snprintf(why, whyLen, "--until: '%.40s' is not a date (YYYY-MM-DD [HH:MM[:SS]], today, yesterday)",
                      value);
        return WATCH_BAD_OPTION;
      }
      statsOnly = "--until";
    } else {
      if (!ParseSinceDate(value, &opts->since)) {
        std::snprintf(why, whyLen, "--since: '%.40s' is not a date (YYYY-MM-DD [HH:MM[:SS]], today, yesterday)",
                      value);
        return WATCH_BAD_OPTION;
      }
      lastOnly = lastOnly ? lastOnly : "--since";
    }
  }
  if (csv && json) {
    std::snprintf(why, whyLen, "--csv and --json exclude each other");
    return WATCH_BAD_OPTION;
  }
  if (opts->last && opts->stats) {
    std::snprintf(why, whyLen, "--last and --stats exclude each other");
    return WATCH_BAD_OPTION;
  }
  if (lastOnly && !opts->last && !opts->stats) {
    std::snprintf(why, whyLen, "%s is used only with --last or --stats", lastOnly);
    return WATCH_BAD_OPTION;
  }
  if (statsOnly && !opts->stats) {
    std::snprintf(why, whyLen, "%s is used only with --stats", statsOnly);
    return WATCH_BAD_OPTION;
  }
  if (opts->stats && opts->since > 0 && opts->until > 0 && opts->until <= opts->since) {
    std::snprintf(why, whyLen, "--until must come after --since");
    return WATCH_BAD_OPTION;
  }
  const OnlineOptions& o = opts->online;
  if ((opts->last || opts->stats) && watchOnly) {
    std::snprintf(why, whyLen, "%s is not used with %s", watchOnly, opts->last ? "--last" : "--stats");
    return WATCH_BAD_OPTION;
  }
  if (opts->statsJson && o.jsonPath && std::strcmp(opts->statsJson, o.jsonPath) == 0) {
    std::snprintf(why, whyLen, "--stats-json and --json name the same file");
    return WATCH_BAD_OPTION;
  }
  if (fieldsGiven && !o.jsonPath && !o.mqttUrl && !opts->statsJson) {
    std::snprintf(why, whyLen, "--json-fields is used only with --json PATH, --mqtt or --stats-json");
    return WATCH_BAD_OPTION;
  }
  if (perNodeGiven && !opts->metrics) {
    std::snprintf(why, whyLen, "--metrics-per-node is used only with --metrics");
    return WATCH_BAD_OPTION;
  }
  if (jsonIntervalGiven && !o.jsonPath) {
    std::snprintf(why, whyLen, "--json-interval is used only with --json PATH");
    return WATCH_BAD_OPTION;
  }
  if (o.discovery && !o.mqttUrl) {
    std::snprintf(why, whyLen, "--mqtt-discovery is used only with --mqtt");
    return WATCH_BAD_OPTION;
  }
  if ((o.mqttAuth || o.mqttCa) && !o.mqttUrl) {
    std::snprintf(why, whyLen, "%s is used only with --mqtt", o.mqttAuth ? "--mqtt-auth" : "--mqtt-ca");
    return WATCH_BAD_OPTION;
  }
  if (o.mqttCa && !o.mqtt.tls) {
    std::snprintf(why, whyLen, "--mqtt-ca needs an mqtts:// URL");
    return WATCH_BAD_OPTION;
  }
  opts->format = csv ? WATCH_CSV : json ? WATCH_JSON : WATCH_TABLE;
  return WATCH_RUN;
}
