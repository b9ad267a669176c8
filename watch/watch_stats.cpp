// --stats: the figures of a period as a table for people, as CSV (one row
// per figure: table, key, field, value) or as one JSON document whose shape
// is versioned; the same document is the watcher's stats file.
#include <langinfo.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "history/history.h"
#include "core/errors.h"
#include "history/history_stats.h"
#include "history/history_pg.h"
#include "history/history_source.h"
#include "watch/watch.h"
#include "watch/watch_online.h"

namespace {

// The position is the first index of hourOfWeek, so row 0 of that grid is read as Monday. The
// table and the CSV hour keys both take their labels from here, so the order has to match the way
// the grid is filled.
const char* const WEEKDAYS[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// The period as people read it: minutes are enough.
std::string Short(double time) { return FormatLocalTime(time, false).substr(0, 16); }

// Rounds to the nearest second by adding a half and taking the floor: 89.4 gives 89 and 89.5 gives
// 90. The table, the CSV and the JSON all use it for the average and longest session, so the three
// agree.
int64_t WholeSeconds(double seconds) { return int64_t(std::floor(seconds + 0.5)); }

// The percentage as a JSON number with its one decimal.
double PercentNumber(double seconds, double available) { return std::stod(StatsPercent(seconds, available)); }

// Pads on the left to a width counted by Cells, not in bytes. Text already as wide or wider comes
// back whole, which pushes its row out of line but loses no digits; the test also keeps the
// unsigned subtraction from wrapping round.
std::string Right(const std::string& text, size_t width) {
  size_t cells = Cells(text);
  return cells >= width ? text : std::string(width - cells, ' ') + text;
}

std::string Num(int64_t n, size_t width) { return Right(std::to_string(n), width); }

// Prints the summary, then the days, the nodes, the top callers and the hours of the week. The
// headings are literal text, so their spacing has to be kept in step with the widths given to Num
// and Right below them.
void PrintTable(const HistoryStats& st) {
  // The current locale's character set, compared exactly, is handed to ForTerminal for every name
  // and city printed below.
  bool utf8 = std::string(nl_langinfo(CODESET)) == "UTF-8";
  std::string which = st.node ? "node " + std::to_string(st.node) : "every node (" + std::to_string(st.nodes) + ")";
  std::printf("Statistics from %s to %s, %s\n\n", Short(st.since).c_str(), Short(st.until).c_str(), which.c_str());
  std::printf("Calls            %8d    Callers %d, %d of them first-time\n", st.calls, st.callers, st.firstTime);
  std::printf("Minutes used     %8lld    %s%% of %lld node-minutes\n", (long long)StatsMinutes(st.seconds),
              StatsPercent(st.seconds, st.available).c_str(), (long long)StatsMinutes(st.available));
  std::printf("Peak on at once  %8d    Sessions: average %s, longest %s\n\n", st.peak,
              FormatDuration(WholeSeconds(st.averageSeconds)).c_str(),
              FormatDuration(WholeSeconds(st.longestSeconds)).c_str());

  // Each column's heading takes one cell more than the width used in the rows, for the space
  // between them: "  Minutes" is nine characters, against a space and Num(..., 8).
  std::printf("Day         Calls  Minutes  Used %%  Peak  First-time\n");
  for (const StatsDay& d : st.days)
    std::printf("%s %s %s %s %s %s\n", d.date.c_str(), Num(d.calls, 6).c_str(), Num(StatsMinutes(d.seconds), 8).c_str(),
                Right(StatsPercent(d.seconds, d.available), 7).c_str(), Num(d.peak, 5).c_str(),
                Num(d.firstTime, 11).c_str());

  std::printf("\nNode  Calls  Minutes  Used %%\n");
  for (const StatsNode& n : st.perNode)
    std::printf("%s %s %s %s\n", Num(n.node, 4).c_str(), Num(n.calls, 6).c_str(),
                Num(StatsMinutes(n.seconds), 8).c_str(), Right(StatsPercent(n.seconds, n.available), 7).c_str());

  // Starts at the length of the heading "Top callers", so the column is never narrower than its
  // title. The names are measured after ForTerminal, since that form is the one printed.
  size_t wCaller = 11;
  for (const StatsCaller& c : st.top) wCaller = std::max(wCaller, Cells(ForTerminal(c.caller, utf8)));
  std::printf("\n%s  Calls  Minutes  City\n", Pad("Top callers", wCaller).c_str());
  for (const StatsCaller& c : st.top)
    std::printf("%s %s %s  %s\n", Pad(ForTerminal(c.caller, utf8), wCaller).c_str(), Num(c.calls, 6).c_str(),
                Num(StatsMinutes(c.seconds), 8).c_str(), ForTerminal(c.city, utf8).c_str());

  // The hour of the week: a dot where no one called, so the busy hours
  // stand out.
  size_t width = 2;
  // One width serves the whole grid: the longest count, but at least the two digits of an hour
  // heading. With a highest count of 137 the width is 3, and each hour takes four characters with
  // its leading space.
  for (const auto& day : st.hourOfWeek)
    for (int n : day) width = std::max(width, std::to_string(n).size());
  std::string head = "\nCalls by hour";
  // Three spaces stand above the three-letter weekday names, so the hour headings line up with the
  // counts.
  std::string hours = "   ";
  for (int h = 0; h < 24; ++h) {
    char hh[4];
    std::snprintf(hh, sizeof hh, "%02d", h);
    hours += " " + Right(hh, width);
  }
  std::printf("%s\n%s\n", head.c_str(), hours.c_str());
  for (int d = 0; d < 7; ++d) {
    std::string line = WEEKDAYS[d];
    for (int h = 0; h < 24; ++h)
      line += " " + Right(st.hourOfWeek[d][h] ? std::to_string(st.hourOfWeek[d][h]) : ".", width);
    std::printf("%s\n", line.c_str());
  }
}

// Only the key and the value pass through CsvField, as they can hold names and cities. The table
// and field names are written as they stand, so they must stay plain words without commas or
// quotes.
void Row(const char* table, const std::string& key, const char* field, const std::string& value) {
  std::printf("%s,%s,%s,%s\n", table, CsvField(key).c_str(), field, CsvField(value).c_str());
}

void PrintCsv(const HistoryStats& st) {
  std::printf("table,key,field,value\n");
  Row("period", "", "since", FormatLocalTime(st.since, true));
  Row("period", "", "until", FormatLocalTime(st.until, true));
  // An empty value means the figures cover every node; the JSON document says the same with null.
  Row("period", "", "node", st.node ? std::to_string(st.node) : "");
  Row("period", "", "nodes", std::to_string(st.nodes));
  Row("total", "", "calls", std::to_string(st.calls));
  Row("total", "", "minutes", std::to_string(StatsMinutes(st.seconds)));
  Row("total", "", "available_minutes", std::to_string(StatsMinutes(st.available)));
  Row("total", "", "percent", StatsPercent(st.seconds, st.available));
  Row("total", "", "peak", std::to_string(st.peak));
  Row("total", "", "callers", std::to_string(st.callers));
  Row("total", "", "first_time", std::to_string(st.firstTime));
  Row("total", "", "average_seconds", std::to_string(WholeSeconds(st.averageSeconds)));
  Row("total", "", "longest_seconds", std::to_string(WholeSeconds(st.longestSeconds)));
  for (const StatsDay& d : st.days) {
    Row("day", d.date, "calls", std::to_string(d.calls));
    Row("day", d.date, "minutes", std::to_string(StatsMinutes(d.seconds)));
    Row("day", d.date, "available_minutes", std::to_string(StatsMinutes(d.available)));
    Row("day", d.date, "percent", StatsPercent(d.seconds, d.available));
    Row("day", d.date, "peak", std::to_string(d.peak));
    Row("day", d.date, "first_time", std::to_string(d.firstTime));
  }
  for (const StatsNode& n : st.perNode) {
    std::string key = std::to_string(n.node);
    Row("node", key, "calls", std::to_string(n.calls));
    Row("node", key, "minutes", std::to_string(StatsMinutes(n.seconds)));
    Row("node", key, "percent", StatsPercent(n.seconds, n.available));
  }
  // All 168 hours get a row, zeros included, so a reader finds the same keys for any period, from
  // "Mon 00" to "Sun 23".
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) {
      char key[16];
      std::snprintf(key, sizeof key, "%s %02d", WEEKDAYS[d], h);
      Row("hour", key, "calls", std::to_string(st.hourOfWeek[d][h]));
    }
  for (size_t i = 0; i < st.top.size(); ++i) {
    const StatsCaller& c = st.top[i];
    // The key is the place in the list, counted from 1, and the name is a value of its own. The
    // four rows of one caller are joined by that number.
    std::string key = std::to_string(i + 1);
    Row("caller", key, "name", c.caller);
    Row("caller", key, "city", c.city);
    Row("caller", key, "calls", std::to_string(c.calls));
    Row("caller", key, "minutes", std::to_string(StatsMinutes(c.seconds)));
  }
}

}  // namespace

// Serves both --stats, with an indent of 2, and the stats file, with -1, which puts the document
// on one line. The library's default object sorts its keys, so the order of the assignments here
// does not show in the output. The fields mask affects only the list of callers.
std::string StatsJson(const HistoryStats& st, double now, int indent, unsigned fields) {
  nlohmann::json doc;
  doc["version"] = STATS_JSON_VERSION;
  doc["generated"] = FormatLocalTime(now, true);
  doc["since"] = FormatLocalTime(st.since, true);
  doc["until"] = FormatLocalTime(st.until, true);
  // Both branches are wrapped as json because the conditional needs one common type for a number
  // and null.
  doc["node"] = st.node ? nlohmann::json(st.node) : nlohmann::json(nullptr);
  doc["nodes"] = st.nodes;
  doc["totals"] = {{"calls", st.calls},
                   {"minutes", StatsMinutes(st.seconds)},
                   {"available_minutes", StatsMinutes(st.available)},
                   {"percent", PercentNumber(st.seconds, st.available)},
                   {"peak", st.peak},
                   {"callers", st.callers},
                   {"first_time", st.firstTime},
                   {"average_seconds", WholeSeconds(st.averageSeconds)},
                   {"longest_seconds", WholeSeconds(st.longestSeconds)}};
  nlohmann::json days = nlohmann::json::array();
  for (const StatsDay& d : st.days)
    days.push_back({{"date", d.date},
                    {"calls", d.calls},
                    {"minutes", StatsMinutes(d.seconds)},
                    {"available_minutes", StatsMinutes(d.available)},
                    {"percent", PercentNumber(d.seconds, d.available)},
                    {"peak", d.peak},
                    {"first_time", d.firstTime}});
  doc["days"] = std::move(days);
  nlohmann::json nodes = nlohmann::json::array();
  for (const StatsNode& n : st.perNode)
    nodes.push_back({{"node", n.node},
                     {"calls", n.calls},
                     {"minutes", StatsMinutes(n.seconds)},
                     {"percent", PercentNumber(n.seconds, n.available)}});
  doc["per_node"] = std::move(nodes);
  nlohmann::json week = nlohmann::json::array();
  // Each day is copied as a range of exactly 24 counts, giving an array of days that each hold an
  // array of hours.
  for (const auto& day : st.hourOfWeek) week.push_back(nlohmann::json(std::vector<int>(day, day + 24)));
  doc["hour_of_week"] = std::move(week);
  // Names and cities are personal data: a public page's file, written with
  // --json-fields that leave them out, has none.
  if (fields & FIELD_CALLER) {
    // Without FIELD_CALLER the top_callers key is absent, not an empty list. The city is tested
    // inside this block, so FIELD_CITY alone brings out nothing.
    nlohmann::json top = nlohmann::json::array();
    for (const StatsCaller& c : st.top) {
      nlohmann::json one = {{"caller", c.caller}, {"calls", c.calls}, {"minutes", StatsMinutes(c.seconds)}};
      if (fields & FIELD_CITY) one["city"] = c.city;
      top.push_back(std::move(one));
    }
    doc["top_callers"] = std::move(top);
  }
  // Bytes of a hand-edited history that are no UTF-8 show as U+FFFD.
  return doc.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The pointer is kept and not the text, so the string given to StatsFileCheck must outlive the
// rounds. Null means no stats file is wanted.
const char* statsPath = nullptr;
std::string statsDb;
std::string statsBoard;  // a database many boards share: this board's figures
unsigned statsFields = FIELD_ALL;
double statsTried = 0;  // when the file was last written or tried
// Set while writes fail, so the trouble is said once when it begins and once when it ends.
bool statsFailing = false;

void StatsSay(const char* what, const std::string& detail) {
  std::string text = std::string(what) + detail;
  WriteMessageLine("kestrix2-watch", text.c_str());
}

}  // namespace

// Stores the settings StatsFileRound works from, so it has to run before the first round. Clearing
// statsTried makes that round write at once. The settings are stored even when the check of the
// path then returns false.
bool StatsFileCheck(const char* path, const std::string& dbPath, const std::string& board, unsigned fields) {
  statsPath = path;
  statsDb = dbPath;
  // A history file is one board's (with its sessions from before names);
  // a PostgreSQL history holds every board's.
  statsBoard = HistoryIsPostgres(dbPath) ? board : "";
  statsFields = fields;
  statsTried = 0;
  statsFailing = false;
  return path == nullptr || CheckOutputFile("--stats-json", path);
}

// Read through a connection of its own, read-only, as any view reads: the
// watcher's writes of the round are committed by now.
void StatsFileRound(double now) {
  // A clock set back writes at once rather than waiting for it to catch up.
  const bool recent = statsTried > 0 && now >= statsTried && now - statsTried < STATS_FILE_SECONDS;
  if (statsPath == nullptr || watchStopCode || recent) return;
  // Noted before the work, so a failed attempt also waits out STATS_FILE_SECONDS instead of being
  // repeated every round.
  statsTried = now;
  std::string why;
  // Tested before each write, not only at the start, because the path can come to name another
  // file while the watcher runs. Once the stop code is set, the test above keeps later rounds from
  // writing.
  if (!OutputNamesNoInput("--stats-json", statsPath, &why)) {
    StatsSay(why.c_str(), ": the watcher stops");
    watchStopCode = WATCH_EXIT_OUTPUT_IS_INPUT;
    return;
  }
  // Up to this moment, a little after the round's time: a caller whose
  // logon the round recorded counts already.
  const double at = HistoryNow();
  // Node 0 asks for the whole board; the default period then fills in since and until.
  StatsQuery query{0, 0, 0, 0, at, statsBoard};
  StatsDefaultPeriod(at, &query.since, &query.until);
  HistoryStats stats;
  // A failed read leaves its reason in why. After a good read, why is overwritten by the answer of
  // ReplaceFile, where empty means written, so the one test below covers both steps.
  if (ReadStatsFrom(statsDb, query, &stats, &why) == 0)
    why = ReplaceFile(statsPath, StatsJson(stats, at, -1, statsFields) + "\n");
  if (why.empty()) {
    if (statsFailing) StatsSay(statsPath, ": written again");
    statsFailing = false;
  } else if (!statsFailing) {
    statsFailing = true;
    // "In a minute" is fixed text while the real wait is STATS_FILE_SECONDS, so the two have to be
    // changed together.
    StatsSay(("cannot write " + std::string(statsPath) + " (").c_str(),
             why + "): watching goes on, and the file is written again in a minute");
  }
}

// Returns 0 when the figures were read and fully written out, otherwise 1. The errors go to
// stderr, which keeps them out of CSV or JSON sent to a file.
int PrintStats(const WatchOptions& opts, const std::string& where) {
  double now = HistoryNow();
  StatsQuery query{0, 0, opts.node, 0, now, opts.board ? opts.board : ""};
  // The default period is set first and each bound given replaces only its own side, so --stats
  // with just a start keeps the default end. A bound of zero or less counts as not given.
  StatsDefaultPeriod(now, &query.since, &query.until);
  if (opts.since > 0) query.since = opts.since;
  if (opts.until > 0) query.until = opts.until;
  HistoryStats stats;
  std::string why;
  if (ReadStatsFrom(where, query, &stats, &why) != 0) {
    std::fprintf(stderr, "kestrix2-watch: %s\n", why.c_str());
    return 1;
  }
  switch (opts.format) {
    case WATCH_CSV:
      PrintCsv(stats);
      break;
    case WATCH_JSON:
      std::printf("%s\n", StatsJson(stats, now, 2, FIELD_ALL).c_str());
      break;
    default:
      PrintTable(stats);
      break;
  }
  // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
  // that failed earlier. Either one turns a cut-short table or document into exit code 1.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
