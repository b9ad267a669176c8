// The Statistics window from the View menu, over a history of the last
// days (tests/history/stats_history.h): its table holds the figures that
// kestrix2-watch --stats --csv prints, every one of them, and the pictures
// are painted (bars and heat cells in their colours). The whole program
// runs in a child (see shell_harness.h).
#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "history/history.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "shell/shell.h"
#include "tests/history/stats_history.h"
#include "tests/shell/shell_harness.h"

using namespace kxtest;

namespace {

// Runs one end-to-end test of the Statistics window against a temporary directory holding a user
// file, settings and a history database. Board sets XDG_STATE_HOME before anything starts, because
// both the program and the command-line tool must find that same database through it. A callback
// in the program's loop opens the window from the menu, reads its table through window messages
// and compares it with the tool's CSV. It then counts coloured pels in grabbed images and records
// another call, to see the window refresh by itself.
struct Board {
  // Must stay the first member: members are initialised in declaration order and the paths below
  // are built from it.
  TempDir dir;
  std::string usernet = dir.file("usernet.dat");
  std::string state = dir.file("state");
  std::string db = dir.file("state/kestrix2/history.db");
  Board() {
    WriteUsernet(usernet, {{'D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", ""}});
    WriteSettingsFile(dir.file("kestrix2.ini"), MakeSettings(usernet, 600000, 0, 20, 30, 700, 300));
    setenv("XDG_STATE_HOME", state.c_str(), 1);
  }
  ~Board() { unsetenv("XDG_STATE_HOME"); }
};

// Compares the raw menu texts, so the ampersands of the mnemonics count. Null when the menu bar or
// the item is missing.
QAction* StatisticsItem() {
  QMenuBar* bar = pmtest::Widget(hwndFrame)->findChild<QMenuBar*>();
  if (!bar) return nullptr;
  for (QAction* top : bar->actions())
    if (top->text() == "&View" && top->menu())
      for (QAction* item : top->menu()->actions())
        if (item->text() == "&Statistics") return item;
  return nullptr;
}

// NULLHANDLE until the window exists, so a wait can poll it.
HWND Table() { return hwndStatistics ? pmtest::FindById(hwndStatistics, ID_STATSTABLE) : NULLHANDLE; }

LONG Rows() { return LONGFROMMR(WinSendMsg(Table(), TM_QUERYROWCOUNT, nullptr, nullptr)); }

std::string Cell(int row, int column) {
  char buf[TABLE_TEXT_MAX];
  LONG n = LONGFROMMR(WinSendMsg(Table(), TM_QUERYCELLTEXT, MPFROM2SHORT(row, column), MPFROMP(buf)));
  return n < 0 ? "<none>" : std::string(buf, size_t(n));
}

// Tests the condition before the clock, so one that already holds succeeds at once. Messages are
// pumped between tests because the caller occupies the program's own loop, and the window could
// not progress otherwise.
bool PumpUntil(const std::function<bool()>& done, int boundMs = 15000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > boundMs) return false;
    pmtest::Pump();
    QTest::qWait(10);
  }
  return true;
}

// "table,key,field" -> value from kestrix2-watch --stats --csv.
std::map<std::string, std::string> CliFigures() {
  std::map<std::string, std::string> out;
  FILE* p = popen((std::string("'") + KX_WATCH_EXE + "' --stats --csv").c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // Splits at the third comma only, so a value may hold commas itself. "caller,3,name,ANNA" has
    // its commas at 6, 8 and 13 and gives key "caller,3,name" with value "ANNA".
    size_t a = l.find(','), b = l.find(',', a + 1), c = l.find(',', b + 1);
    if (c != std::string::npos) out[l.substr(0, c)] = l.substr(c + 1);
  }
  EXPECT_EQ(pclose(p), 0);
  return out;
}

// Colours of the pictures: the bars' dark cyan and the busiest hours' dark
// blue, counted in pels of the chart's side.
int Pels(const QImage& image, QColor colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < std::min(image.width(), 560); ++x) n += image.pixelColor(x, y) == colour;
  return n;
}

TEST(StatisticsWindow, TableHoldsTheCliFiguresFollowsTheHistoryAndPaints) {
  Board board;
  kxstats::WriteRecentHistory(board.db);
  RunSpec run;
  run.dir = board.dir.path();
  // A failed ASSERT in here leaves only the callback, not the whole test.
  run.inLoop = [&board] {
    QAction* item = StatisticsItem();
    ASSERT_NE(item, nullptr) << "no View > Statistics";
    item->trigger();
    // The window can exist before its rows do, so both are awaited.
    ASSERT_TRUE(PumpUntil([] { return Table() != NULLHANDLE && Rows() > 0; }));
    std::map<std::string, std::vector<std::string>> table;
    for (int r = 0; r < Rows(); ++r) {
      std::vector<std::string> cells;
      for (int c = 1; c <= 5; ++c) cells.push_back(Cell(r, c));
      table[Cell(r, 0)] = cells;
    }
    // Worked out by hand in stats_history.h.
    const std::string yesterday = FormatLocalTime(kxstats::LocalMidnightDaysAgo(1), false).substr(0, 10);
    EXPECT_EQ(table[yesterday], (std::vector<std::string>{"2", "55", "1.3", "2", "1"}));
    EXPECT_EQ(table["Node 3"], (std::vector<std::string>{"0", "0", "0.0", "", ""}));
    EXPECT_EQ(table["Caller ANNA (Molde)"], (std::vector<std::string>{"2", "60", "", "", ""}));

    // Every figure the CLI gives is in the table, the same.
    auto cli = CliFigures();
    // Keeps a short or empty CSV from passing the loop below with nothing compared.
    ASSERT_GT(cli.size(), 200u);
    const char* const FIELDS[5] = {"calls", "minutes", "percent", "peak", "first_time"};
    // Compares just the fields the CLI printed for the key. A missing row ends this call only, so
    // the remaining rows are still checked.
    auto expectRow = [&](const std::string& figure, const std::string& table_, const std::string& key) {
      SCOPED_TRACE(figure);
      ASSERT_TRUE(table.count(figure)) << "no row " << figure;
      for (int f = 0; f < 5; ++f) {
        auto it = cli.find(table_ + "," + key + "," + FIELDS[f]);
        if (it != cli.end()) {
          EXPECT_EQ(table[figure][size_t(f)], it->second) << FIELDS[f];
        }
      }
    };
    expectRow("Total", "total", "");
    size_t days = 0, hours = 0, callers = 0;
    // Days, nodes and callers are each picked by one field, so a key with several lines is checked
    // once. Hours have no such filter: 168 is 7 × 24, one line per hour of the week.
    for (const auto& [where, value] : cli) {
      size_t a = where.find(','), b = where.find(',', a + 1);
      std::string t = where.substr(0, a), key = where.substr(a + 1, b - a - 1), field = where.substr(b + 1);
      if (t == "day" && field == "calls") {
        expectRow(key, "day", key);
        ++days;
      } else if (t == "node" && field == "calls") {
        expectRow("Node " + key, "node", key);
      } else if (t == "hour") {
        expectRow(key + ":00", "hour", key);
        ++hours;
      } else if (t == "caller" && field == "name") {
        // The CLI keys callers by its own key, while the table titles them by name and city.
        // Should the lookup insert a missing city, std::map iterators stay valid.
        std::string figure = "Caller " + value + " (" + cli["caller," + key + ",city"] + ")";
        expectRow(figure, "caller", key);
        ++callers;
      }
    }
    EXPECT_EQ(days, 30u);
    EXPECT_EQ(hours, 168u);
    EXPECT_EQ(callers, 3u);
    // These two figures are part of the row's first cell, so finding the key proves the value.
    EXPECT_TRUE(table.count("Callers: " + cli["total,,callers"]));
    EXPECT_TRUE(table.count("Average session: " + FormatDuration(std::stoll(cli["total,,average_seconds"]))));

    // The pictures: bars and the busiest hours' cells.
    QWidget* frame = pmtest::Widget(hwndStatistics);
    ASSERT_NE(frame, nullptr);
    QWidget* client = pmtest::Widget(WinWindowFromID(hwndStatistics, FID_CLIENT));
    ASSERT_NE(client, nullptr);
    // Filled rows do not prove the chart is painted, so wait for the first bar pels before taking
    // pictures.
    ASSERT_TRUE(PumpUntil([&] { return Pels(client->grab().toImage(), QColor(0x00, 0x80, 0x80)) > 0; }));
    QImage shot = frame->grab().toImage();
    const char* dir = std::getenv("KX_SCREENSHOT_DIR");
    shot.save(QString::fromStdString(std::string(dir ? dir : board.dir.path()) + "/statistics.png"));
    QImage inside = client->grab().toImage();
    EXPECT_GT(Pels(inside, QColor(0x00, 0x80, 0x80)), 2 * 100);  // two days' bars, the highest 150 pels
    EXPECT_GT(Pels(inside, QColor(0x00, 0x00, 0x80)), 0);        // the busiest hours

    // The watcher records a call: the window follows without being asked.
    std::vector<LeftOpenSession> left;
    double seen;
    std::string why;
    ASSERT_EQ(OpenHistoryStore(board.db.c_str(), 1000, &left, &seen, &why), 0) << why;
    // The call starts 120 seconds ago and ends 60 seconds later, so it is already over when
    // written.
    const double t = HistoryNow() - 120;
    ASSERT_EQ(WriteHistoryOps({HistoryOpenOp(10, 2, t, 'D', false, "DORA", "Voss"),
                               HistoryCloseOp(10, t + 60, 'D', 60, SESSION_LOGOFF)},
                              t + 60, &why),
              STORE_WRITTEN)
        << why;
    CloseHistoryStore();
    // Row 0 is read afresh on each pass, and on a time-out the message shows the count it stuck
    // at.
    EXPECT_TRUE(PumpUntil([] { return Cell(0, 0) == "Total" && Cell(0, 1) == "5"; })) << Cell(0, 1);
    // Posted, not sent, so the callback returns before the close is handled.
    WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr);
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.boxes().empty());
}

}  // namespace
