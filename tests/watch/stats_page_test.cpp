// --stats-json and the who's-online page: the real watcher keeps the file
// of the figures beside the history it writes, and the page, served over
// HTTP on loopback and read by headless Chromium, shows today's calls and
// minutes and draws the 30 days as SVG bars.
#include "watch_process.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "../core/usernet_fixture.h"
#include "tests/history/stats_history.h"

using namespace kxwatch;
using kxtest::MakeRecord;
using kxtest::UsernetImage;
using kxtest::WriteAll;

namespace {

const std::string WATCH = KX_WATCH_EXE;
constexpr auto BOUND = std::chrono::seconds(30);

// A node with a caller on: the watcher records a call today as it starts.
void MakeBoard(const Scratch& s) {
  WriteAll(s / "usernet.dat", UsernetImage(152, 3, {MakeRecord(' '), MakeRecord('D', "TOM THUMB", "LEEDS"),
                                                    MakeRecord(' ')}));
}

// Runs the watcher until its stats file is there, then stops it.
nlohmann::json WatchUntilTheStatsFile(const Scratch& s, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {WATCH, "--file", s / "usernet.dat", "--db", s / "history.db", "--stats-json",
                                   s / "who-online-stats.json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Program w;
  w.Start(argv, s.path, "watch");
  struct stat st;
  EXPECT_TRUE(WaitFor([&] { return stat((s / "who-online-stats.json").c_str(), &st) == 0; }, BOUND))
      << Slurp(w.err);
  w.Signal(SIGTERM);
  EXPECT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0) << Slurp(w.err);
  return nlohmann::json::parse(Slurp(s / "who-online-stats.json"));  // throws, failing the test, when invalid
}

TEST(StatsFile, TheWatcherKeepsItAndLeavesNamesOutWhenTold) {
  Scratch s;
  MakeBoard(s);
  kxstats::WriteRecentHistory(s / "history.db");
  nlohmann::json doc = WatchUntilTheStatsFile(s, {});
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["days"].size(), 30u);
  // The four calls of the fixture and TOM, on since the watcher came.
  EXPECT_EQ(doc["totals"]["calls"], 5);
  EXPECT_EQ(doc["totals"]["minutes"], 115);
  EXPECT_EQ(doc["nodes"], 3);
  ASSERT_EQ(doc["top_callers"].size(), 4u);
  EXPECT_EQ(doc["top_callers"][0]["caller"], "ANNA");
  EXPECT_EQ(doc["top_callers"][0]["city"], "Molde");
  // No file left half-written or beside it.
  for (const auto& entry : std::filesystem::directory_iterator(s.path))
    EXPECT_EQ(entry.path().filename().string().rfind(".who-online-stats.json.", 0), std::string::npos) << entry.path();

  // A public page's fields: no names, no cities.
  unlink((s / "who-online-stats.json").c_str());
  doc = WatchUntilTheStatsFile(s, {"--json", s / "who-online.json", "--json-fields", "node,status,caller_on"});
  EXPECT_FALSE(doc.contains("top_callers"));
  EXPECT_EQ(doc["totals"]["calls"], 6);  // TOM called again as far as the history knows: a new watcher, a new session
  EXPECT_EQ(Slurp(s / "who-online-stats.json").find("ANNA"), std::string::npos);
}

// A served directory: Python's http.server on a free loopback port.
struct Server {
  Program p;
  std::string url;
  explicit Server(const std::string& dir) {
    p.Start({KX_PYTHON_EXE, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir}, dir, "http");
    std::smatch m;
    EXPECT_TRUE(WaitFor(
        [&] {
          std::string out = Slurp(p.out);
          if (!std::regex_search(out, m, std::regex("port ([0-9]+)"))) return false;
          url = "http://127.0.0.1:" + m[1].str() + "/";
          return true;
        },
        BOUND));
  }
};

TEST(StatsPage, ChromiumShowsTodayAndDrawsTheDays) {
  Scratch s;
  MakeBoard(s);
  kxstats::WriteRecentHistory(s / "history.db");
  nlohmann::json doc = WatchUntilTheStatsFile(s, {"--json", s / "who-online.json"});
  ASSERT_EQ(doc["days"].size(), 30u);
  ASSERT_EQ(std::system(("cp '" KX_PAGE "' '" + s.path + "/'").c_str()), 0);
  Server server(s.path);
  ASSERT_FALSE(server.url.empty()) << Slurp(server.p.err);
  mkdir((s / "profile").c_str(), 0700);
  std::vector<std::string> argv = {KX_CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--user-data-dir=" + s / "profile", "--virtual-time-budget=10000", "--dump-dom",
                                   server.url + "who-online.html"};
  if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  Program chromium;
  chromium.Start(argv, s.path, "chromium");
  ASSERT_TRUE(chromium.Wait(std::chrono::seconds(120)));
  const std::string dom = Slurp(chromium.out);
  const nlohmann::json& today = doc["days"].back();
  char expected[160];
  std::snprintf(expected, sizeof expected, "Today: %d %s, %d minutes used (%.1f %% of the nodes' time)",
                today["calls"].get<int>(), today["calls"] == 1 ? "call" : "calls", today["minutes"].get<int>(),
                today["percent"].get<double>());
  EXPECT_NE(dom.find(expected), std::string::npos) << expected << "\n" << dom;
  EXPECT_NE(dom.find("5 calls and 115 minutes from " + doc["days"][0]["date"].get<std::string>()), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<svg id=\"chart\""), std::string::npos) << dom;
  EXPECT_EQ(Count(dom, "<rect class=\"bar\""), 30u) << dom;
  EXPECT_EQ(Count(dom, "<section id=\"stats\" hidden"), 0u) << dom;
  // Both busy days of the fixture are bars as tall as the chart's scale.
  EXPECT_EQ(Count(dom, "height=\"120\""), 2u) << dom;
  // And who is online, from the other file, as before.
  EXPECT_NE(dom.find("TOM THUMB"), std::string::npos) << dom;
  server.p.Signal(SIGTERM);
  EXPECT_TRUE(server.p.Wait());
}

}  // namespace
