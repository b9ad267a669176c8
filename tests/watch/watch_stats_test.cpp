// kestrix2-watch --stats over the history of known shape (see
// tests/history/stats_history.h): every figure in the CSV and the JSON as
// worked out by hand, run in London's time; the table for people; the
// options that go with it.
#include "watch_process.h"

#include <nlohmann/json.hpp>

#include <map>

#include "tests/history/stats_history.h"
#include "watch/watch.h"

using namespace kxwatch;
using namespace kxstats;

namespace {

const std::string WATCH = KX_WATCH_EXE;
// The end is the midnight that opens 2 April, so the period is the four days from 29 March to 1
// April. London's clocks go forward on the 31st, which leaves that day 23 hours: 4 nodes × 1380
// minutes is 5520, against 5760 on each other day, 22800 in all.
const std::vector<std::string> PERIOD = {"--since", "2024-03-29", "--until", "2024-04-02"};

// One expected number or text, named as the CSV names it: table, key and field joined by commas
// find the CSV row, and JsonFigure turns the same three into a place in the document. The value is
// kept as text so that both outputs are compared exactly, decimals included. The key is empty for
// the tables that have a single entry, period and total.
struct Figure {
  std::string table, key, field, value;
};

// Every figure of the period but the sessions' average and longest, which
// run on to the real now through EVE's open session.
const std::vector<Figure> EVERY_NODE = {
    {"period", "", "since", "2024-03-29T00:00:00+00:00"},
    {"period", "", "until", "2024-04-02T00:00:00+01:00"},
    {"period", "", "nodes", "4"},
    {"total", "", "calls", "10"},
    {"total", "", "minutes", "1110"},
    {"total", "", "available_minutes", "22800"},
    {"total", "", "percent", "4.9"},
    {"total", "", "peak", "3"},
    {"total", "", "callers", "7"},
    {"total", "", "first_time", "5"},
    // date: calls, minutes, available, percent, peak, first-time
    {"day", "2024-03-29", "calls", "2"}, {"day", "2024-03-29", "minutes", "120"},
    {"day", "2024-03-29", "available_minutes", "5760"}, {"day", "2024-03-29", "percent", "2.1"},
    {"day", "2024-03-29", "peak", "1"}, {"day", "2024-03-29", "first_time", "1"},
    {"day", "2024-03-30", "calls", "3"}, {"day", "2024-03-30", "minutes", "65"},
    {"day", "2024-03-30", "available_minutes", "5760"}, {"day", "2024-03-30", "percent", "1.1"},
    {"day", "2024-03-30", "peak", "3"}, {"day", "2024-03-30", "first_time", "2"},
    {"day", "2024-03-31", "calls", "2"}, {"day", "2024-03-31", "minutes", "150"},
    {"day", "2024-03-31", "available_minutes", "5520"}, {"day", "2024-03-31", "percent", "2.7"},
    {"day", "2024-03-31", "peak", "2"}, {"day", "2024-03-31", "first_time", "1"},
    {"day", "2024-04-01", "calls", "3"}, {"day", "2024-04-01", "minutes", "775"},
    {"day", "2024-04-01", "available_minutes", "5760"}, {"day", "2024-04-01", "percent", "13.5"},
    {"day", "2024-04-01", "peak", "2"}, {"day", "2024-04-01", "first_time", "1"},
    {"node", "1", "calls", "4"}, {"node", "1", "minutes", "135"}, {"node", "1", "percent", "2.4"},
    {"node", "2", "calls", "4"}, {"node", "2", "minutes", "185"}, {"node", "2", "percent", "3.2"},
    {"node", "3", "calls", "2"}, {"node", "3", "minutes", "790"}, {"node", "3", "percent", "13.9"},
    {"node", "4", "calls", "0"}, {"node", "4", "minutes", "0"}, {"node", "4", "percent", "0.0"},
    {"hour", "Mon 08", "calls", "1"}, {"hour", "Mon 12", "calls", "1"}, {"hour", "Mon 23", "calls", "1"},
    {"hour", "Fri 10", "calls", "1"}, {"hour", "Fri 23", "calls", "1"}, {"hour", "Sat 00", "calls", "2"},
    {"hour", "Sat 14", "calls", "1"}, {"hour", "Sun 00", "calls", "1"}, {"hour", "Sun 01", "calls", "0"},
    {"hour", "Sun 02", "calls", "1"},
    {"caller", "1", "name", "DAVE"}, {"caller", "1", "city", "Wells"}, {"caller", "1", "calls", "2"},
    {"caller", "1", "minutes", "165"},
    {"caller", "3", "name", "ALICE"}, {"caller", "3", "city", "York"}, {"caller", "3", "calls", "2"},
    {"caller", "3", "minutes", "40"},
    {"caller", "7", "name", "FRANK"}, {"caller", "7", "calls", "0"}, {"caller", "7", "minutes", "60"},
};

// Node 2 alone has no open session: its average and longest are fixed.
const std::vector<Figure> NODE_2 = {
    {"period", "", "node", "2"},
    {"period", "", "nodes", "1"},
    {"total", "", "calls", "4"},
    {"total", "", "minutes", "185"},
    {"total", "", "available_minutes", "5700"},
    {"total", "", "first_time", "3"},
    {"total", "", "average_seconds", "2925"},
    {"total", "", "longest_seconds", "7200"},
    {"day", "2024-03-31", "percent", "8.7"},
    {"day", "2024-04-01", "first_time", "0"},
    {"node", "2", "percent", "3.2"},
    {"caller", "2", "name", "BOB"}, {"caller", "2", "minutes", "50"},
};

// Maps "table,key,field" to the value, and counts in *rows the lines after the header. A row that
// came twice would be counted twice but leave one entry, the later one.
std::map<std::string, std::string> CsvFigures(const std::string& text, size_t* rows) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  *rows = 0;
  std::getline(in, line);
  EXPECT_EQ(line, "table,key,field,value");
  while (std::getline(in, line)) {
    ++*rows;
    // No key or value of this fixture needs quoting.
    size_t a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1);
    // Cut at the third comma: "day,2024-03-29,calls,2" gives the key "day,2024-03-29,calls" and
    // the value "2". An empty key keeps its place, as in "total,,calls".
    out[line.substr(0, c)] = line.substr(c + 1);
  }
  return out;
}

// The figure's place in the JSON document, as text.
std::string JsonFigure(const nlohmann::json& doc, const Figure& f) {
  // Monday comes first because a name's index here is also the day's index in hour_of_week.
  static const char* const DAYS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  // Points into the document at the object that holds the field. It stays null when no day or node
  // matches, which ends in "(missing)" below.
  const nlohmann::json* at = nullptr;
  std::string field = f.field;
  if (f.table == "period") {
    at = &doc;
  } else if (f.table == "total") {
    at = &doc["totals"];
  } else if (f.table == "day") {
    for (const auto& d : doc["days"])
      if (d["date"] == f.key) at = &d;
  } else if (f.table == "node") {
    // The key is text and the document's node is a number, so the key is converted before the
    // comparison.
    for (const auto& n : doc["per_node"])
      if (n["node"] == std::stoi(f.key)) at = &n;
  } else if (f.table == "caller") {
    // Callers are keyed by rank from 1, the array counts from 0: key "3" is element 2.
    at = &doc["top_callers"][size_t(std::stoi(f.key) - 1)];
    // The CSV's "name" is called "caller" in the JSON; the other fields have the same name in
    // both.
    if (field == "name") field = "caller";
  } else if (f.table == "hour") {
    // An hour's cell is a bare count with no field to look up, so this branch returns by itself.
    // "Sat 14" gives day 5 and, from the fifth character on, hour 14. The key must begin with one
    // of the seven names, as only a match ends the search.
    size_t day = 0;
    while (f.key.substr(0, 3) != DAYS[day]) ++day;
    return doc["hour_of_week"][day][size_t(std::stoi(f.key.substr(4)))].dump();
  }
  if (at == nullptr || !at->contains(field)) return "(missing)";
  const nlohmann::json& v = (*at)[field];
  // Taken as the plain text, since dump() would put quotes around it.
  if (v.is_string()) return v.get<std::string>();
  // Percentages are brought to the one decimal the CSV shows, so an idle node's zero reads "0.0".
  // Whole numbers go through dump() below and get no decimal.
  if (v.is_number_float()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v.get<double>());
    return text;
  }
  return v.dump();
}

class WatchStats : public ::testing::Test {
 protected:
  Scratch s;
  // Built from s, so it has to be declared after it.
  std::string db = s / "history.db";
  void SetUp() override {
    UseLondonTime();
    WriteStatsHistory(db);
  }
  // Later tests in this process must not inherit London's time.
  void TearDown() override { unsetenv("TZ"); }
  // Runs the program over the period with the extra options and returns its standard output. The
  // tag names the .out and .err files in the scratch directory, so two runs in one test need
  // different tags to keep both outputs. A failed exit is reported with the error text, and the
  // test goes on with whatever was printed.
  std::string Run(const std::vector<std::string>& extra, const std::string& tag) {
    std::vector<std::string> argv = {WATCH, "--stats", "--db", db};
    argv.insert(argv.end(), PERIOD.begin(), PERIOD.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(RunToEnd(argv, s.path, tag), 0) << Slurp(s / (tag + ".err"));
    return Slurp(s / (tag + ".out"));
  }
};

TEST_F(WatchStats, EveryFigureInCsvAndJson) {
  for (const auto& [extra, figures] :
       {std::pair{std::vector<std::string>{}, EVERY_NODE}, std::pair{std::vector<std::string>{"--node", "2"}, NODE_2}}) {
    SCOPED_TRACE(extra.empty() ? "every node" : "node 2");
    size_t rows = 0;
    std::vector<std::string> csvArgs = extra;
    csvArgs.push_back("--csv");
    auto csv = CsvFigures(Run(csvArgs, "csv"), &rows);
    std::vector<std::string> jsonArgs = extra;
    jsonArgs.push_back("--json");
    nlohmann::json doc = nlohmann::json::parse(Run(jsonArgs, "json"));  // throws, failing the test, when invalid
    EXPECT_EQ(doc["version"], 1);
    for (const Figure& f : figures) {
      std::string where = f.table + "," + f.key + "," + f.field;
      // Asking count() first matters: csv[where] alone would add an empty entry for an absent row,
      // and an absent hour would then be counted among the hour rows below.
      EXPECT_EQ(csv.count(where) ? csv[where] : "(missing)", f.value) << "CSV " << where;
      EXPECT_EQ(JsonFigure(doc, f), f.value) << "JSON " << where;
    }
    // The whole week is there, 7 × 24, in both.
    EXPECT_EQ(doc["hour_of_week"].size(), 7u);
    for (const auto& day : doc["hour_of_week"]) EXPECT_EQ(day.size(), 24u);
    size_t hourRows = 0;
    // Adds one for each key that starts with "hour,". Map keys are distinct, so 168 means that
    // many different hours, the ones without calls included.
    for (const auto& [where, value] : csv) hourRows += where.rfind("hour,", 0) == 0;
    EXPECT_EQ(hourRows, 168u);
  }
}

TEST_F(WatchStats, TableForPeople) {
  // LC_ALL overrides the other locale variables, so the expected lines do not depend on the locale
  // the tests are started in.
  setenv("LC_ALL", "C.UTF-8", 1);
  std::string text = Run({}, "table");
  unsetenv("LC_ALL");
  // Each text must reach the end of its line, because the newline is part of the search; anything
  // may stand before it on that line.
  for (const char* line : {"Statistics from 2024-03-29 00:00 to 2024-04-02 00:00, every node (4)",
                           "Minutes used         1110    4.9% of 22800 node-minutes",
                           "2024-03-31      2      150     2.7     2           1",
                           "   4      0        0     0.0",
                           "DAVE             2      165  Wells",
                           "Sat  2  .  .  .  .  .  .  .  .  .  .  .  .  .  1  .  .  .  .  .  .  .  .  ."})
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  // Every line fits an 80-column terminal.
  std::istringstream in(text);
  // size() counts bytes, and a UTF-8 character never has more columns than bytes, so the check is
  // at least as strict as the terminal's width.
  for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(WatchStatsOptions, WhatGoesWithStats) {
  struct Case {
    std::vector<const char*> args;
    int result;
    // A part of the expected message, not the whole of it.
    const char* why;
  } cases[] = {
      {{"--until", "2024-04-02"}, WATCH_BAD_OPTION, "--until is used only with --stats"},
      {{"--last", "--until", "2024-04-02"}, WATCH_BAD_OPTION, "--until is used only with --stats"},
      {{"--stats", "--last"}, WATCH_BAD_OPTION, "--last and --stats exclude each other"},
      {{"--stats", "--since", "2024-04-02", "--until", "2024-04-01"}, WATCH_BAD_OPTION, "--until must come after"},
      {{"--stats=yes"}, WATCH_BAD_OPTION, "--stats takes no value"},
      {{"--stats", "--mqtt", "mqtt://h"}, WATCH_BAD_OPTION, "--mqtt is not used with --stats"},
      {{"--stats", "--stats-json", "s.json"}, WATCH_BAD_OPTION, "--stats-json is not used with --stats"},
      {{"--json", "a.json", "--stats-json", "a.json"}, WATCH_BAD_OPTION, "--stats-json and --json name the same file"},
      {{"--stats-json="}, WATCH_BAD_OPTION, "--stats-json needs a path"},
      {{"--stats", "--json", "--node", "3"}, WATCH_RUN, ""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"kestrix2-watch"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Fresh for each case, so that no option carries over from the one before.
    WatchOptions opts;
    char why[200] = "";
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseWatchOptions(int(argv.size()), argv.data(), &opts, why, sizeof why), c.result) << why;
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    // These checks belong to the one good command line in the table, with --json and --node 3.
    // Another good case with different options would need its own expectations.
    if (c.result == WATCH_RUN) {
      EXPECT_TRUE(opts.stats);
      EXPECT_EQ(opts.format, WATCH_JSON);  // the format, not a who's-online file
      // Without --stats, --json takes a path, as in the "a.json" case above. Here it must take
      // none and leave the following --node to be read as an option, which the node number
      // confirms.
      EXPECT_EQ(opts.online.jsonPath, nullptr);
      EXPECT_EQ(opts.node, 3u);
    }
  }
}

}  // namespace
