// The terminal's "Statistics" overlay in a real terminal (tmux), over a
// history of the last days (tests/history/stats_history.h): the figures are
// the ones kestrix2-watch --stats prints, the pictures are block bars and
// shaded cells in UTF-8 and plain ASCII in the C locale.
#include "tmux_fixture.h"

#include "tests/history/stats_history.h"

using namespace kxtest;
using namespace kxterm;
using namespace kxstats;

namespace {

std::string Day(double time) {
  time_t t = time_t(time);
  struct tm local;
  localtime_r(&t, &local);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &local);
  return out;
}

class Statistics : public ::testing::Test {
 protected:
  std::string dir, path, state, db;
  TermSession term;

  void SetUp() override {
    // One zone for the test's own dates and both programs.
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/kxtermstats.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/usernet.dat";
    state = dir + "/state";
    db = state + "/kestrix2/history.db";
    WriteAll(path, UsernetImage(152, 3, {MakeRecord(' '), MakeRecord('D', "ON THE BOARD"), MakeRecord(' ')}));
  }
  void TearDown() override {
    term.Tmux({"kill-server"});
    unsetenv("TZ");
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  void Start(const std::string& lang, int cols, int rows) {
    term.Start(dir, {"--file", path}, cols, rows, "XDG_STATE_HOME='" + state + "' TZ=UTC LANG=" + lang);
    ASSERT_TRUE(term.WaitForText("ON THE BOARD"));
  }
  // The lines of kestrix2-watch --stats that the overlay's list repeats.
  std::vector<std::string> CliLines() {
    int status = -1;
    std::string out = kxterm::Run({"env", "TZ=UTC", "LC_ALL=C.UTF-8", KX_WATCH_EXE, "--stats", "--db", db}, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    bool inTables = false;
    for (const std::string& line : Lines(out)) {
      if (line.rfind("Day ", 0) == 0) inTables = true;
      if (line.rfind("Calls by hour", 0) == 0) break;
      if (inTables && !line.empty()) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(Statistics, SameFiguresAsTheCliInUtf8) {
  WriteRecentHistory(db);
  Start("C.UTF-8", 100, 60);
  term.Keys({"s"});
  ASSERT_TRUE(term.WaitForText("Statistics"));
  ASSERT_TRUE(term.WaitForText("Top callers"));
  std::string screen = term.Screen();
  std::string yesterday = Day(LocalMidnightDaysAgo(1)), before = Day(LocalMidnightDaysAgo(2));
  // Worked out by hand in stats_history.h.
  EXPECT_TRUE(Has(screen, "Calls 4  Minutes used 115")) << screen;
  EXPECT_TRUE(Has(screen, before + "      2       60     1.4     1           2")) << screen;
  EXPECT_TRUE(Has(screen, yesterday + "      2       55     1.3     2           1")) << screen;
  EXPECT_TRUE(Has(screen, "   3      0        0     0.0")) << screen;  // the node never used
  EXPECT_TRUE(Has(screen, "ANNA             2       60  Molde")) << screen;
  std::vector<std::string> cli = CliLines();
  EXPECT_GT(cli.size(), 30u);
  for (const std::string& line : cli) EXPECT_TRUE(Has(screen, line)) << "not on the screen: " << line;
  // Two days' bars reach the top row in full blocks; the busiest hours are
  // full cells, quiet ones dots.
  EXPECT_TRUE(Has(screen, "\u2588\u2588")) << screen;
  EXPECT_TRUE(Has(screen, "\u00B7")) << screen;
  // The watcher records a call: the overlay follows without a key.
  {
    std::vector<LeftOpenSession> left;
    double seen;
    std::string why;
    ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
    const double t = double(time(nullptr)) - 120;
    ASSERT_EQ(WriteHistoryOps({HistoryOpenOp(10, 2, t, 'D', false, "DORA", "Voss"),
                               HistoryCloseOp(10, t + 60, 'D', 60, SESSION_LOGOFF)},
                              t + 60, &why),
              STORE_WRITTEN)
        << why;
    CloseHistoryStore();
  }
  ASSERT_TRUE(term.WaitForText("Calls 5  Minutes used 116"));
  // Escape closes it, back to the board.
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Top callers"); }));
  EXPECT_TRUE(Has(term.Screen(), "ON THE BOARD"));
  term.Keys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

TEST_F(Statistics, AsciiWithoutUtf8AndScrollsOn80x24) {
  WriteRecentHistory(db);
  Start("C", 80, 24);
  term.Keys({"s"});
  ASSERT_TRUE(term.WaitForText("Calls per day"));
  std::string screen = term.SettledScreen();
  for (unsigned char c : screen) EXPECT_LT(c, 0x80) << screen;
  EXPECT_TRUE(Has(screen, "##")) << screen;  // the bars and the busiest hours
  EXPECT_TRUE(Has(screen, "Calls 4  Minutes used 115")) << screen;
  // The list scrolls down to the top callers.
  EXPECT_FALSE(Has(screen, "Top callers"));
  term.Keys({"End"});
  ASSERT_TRUE(term.WaitForText("CARL"));
  EXPECT_TRUE(Has(term.Screen(), "Top callers"));
  term.Keys({"s"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Calls per day"); }));
  term.Keys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// Without a history it says so, whole, however narrow the screen.
TEST_F(Statistics, WithoutAHistoryItSaysHowToStartTheWatcher) {
  Start("C.UTF-8", 80, 24);
  term.Keys({"s"});
  ASSERT_TRUE(term.WaitForText("no history at"));
  ASSERT_TRUE(term.WaitForText("kestrix2-watch"));
  std::string screen = term.Screen();
  EXPECT_TRUE(Has(screen, "record who calls")) << screen;  // the message's last words, on a line of their own
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "no history at"); }));
  term.Keys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

}  // namespace
