// The window's Last Callers and Statistics over a PostgreSQL history that
// kestrix2.conf's history key names, on a real server of the test's own:
// both boards' callers, a watcher's commit followed, the figures, and the
// URI's password kept off the window.
#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QWidget>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "history/history.h"
#include "history/history_store.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "shell/shell.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/pg_server.h"

using namespace kxtest;

namespace {

// Drives the program's View menu against a PostgreSQL server started for the test and checks what
// the two history windows show. The test first records calls on two boards, then writes a
// configuration file naming that database and runs the program with a callback inside its message
// loop. In the callback, menu items are triggered by their text, and table contents are polled
// until they match or a time limit passes. The window handles are the shell's globals, so each
// helper looks its table up afresh and copes with a window that is not open.
QAction* ViewItem(const char* text) {
  QMenuBar* bar = pmtest::Widget(hwndFrame)->findChild<QMenuBar*>();
  if (!bar) return nullptr;
  for (QAction* top : bar->actions())
    if (top->text() == "&View" && top->menu())
      for (QAction* item : top->menu()->actions())
        if (item->text() == text) return item;
  return nullptr;
}

HWND CallerTable() { return hwndLastCallers ? pmtest::FindById(hwndLastCallers, ID_CALLERTABLE) : NULLHANDLE; }
HWND StatsTable() { return hwndStatistics ? pmtest::FindById(hwndStatistics, ID_STATSTABLE) : NULLHANDLE; }

std::string CellOf(HWND table, int row, int column) {
  char buf[TABLE_TEXT_MAX];
  LONG n = LONGFROMMR(WinSendMsg(table, TM_QUERYCELLTEXT, MPFROM2SHORT(row, column), MPFROMP(buf)));
  return n < 0 ? "<none>" : std::string(buf, size_t(n));
}

// Joins column 1 from top to bottom with commas, so one comparison checks both the names and their
// order; no rows give an empty string.
std::string Callers() {
  std::string all;
  LONG count = LONGFROMMR(WinSendMsg(CallerTable(), TM_QUERYROWCOUNT, nullptr, nullptr));
  for (int r = 0; r < count; ++r) all += (r ? "," : "") + CellOf(CallerTable(), r, 1);
  return all;
}

// The condition is tested before the clock, so one that already holds succeeds at once. Each round
// delivers pending messages and then waits 10 ms, which lets the windows work while the test
// waits.
bool PumpUntil(const std::function<bool()>& done, int boundMs = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > boundMs) return false;
    pmtest::Pump();
    QTest::qWait(10);
  }
  return true;
}

// Writes one finished call of 60 seconds. The board is set before the store is opened, and the
// store is closed again so that the next call can open it for another board.
void Record(const std::string& uri, const char* board, int64_t id, const char* caller, double at) {
  std::vector<LeftOpenSession> left;
  double seen;
  std::string why;
  SetHistoryBoard(board);
  ASSERT_EQ(OpenHistoryStore(uri.c_str(), 1000, &left, &seen, &why), 0) << why;
  ASSERT_EQ(WriteHistoryOps({HistoryOpenOp(id, 1, at, 'D', false, caller, "SALEM"),
                             HistoryCloseOp(id, at + 60, 'D', 60, SESSION_LOGOFF)},
                            at + 60, &why),
            STORE_WRITTEN)
      << why;
  CloseHistoryStore();
}

TEST(HistoryWindowsOnPostgres, LastCallersAndStatisticsReadTheNamedHistory) {
  kxsession::PgServer server;
  ASSERT_EQ(server.Start(), "");
  for (const auto& [k, v] : server.env()) setenv(k.c_str(), v.c_str(), 1);
  int st = 0;
  server.Psql("CREATE DATABASE boards", &st, "postgres");
  ASSERT_EQ(st, 0);
  const std::string uri = server.Uri("boards");
  const double now = double(time(nullptr));
  // Both boards use id 1, so the board must tell the calls apart. South's call is an hour newer
  // and is expected first.
  Record(uri, "north", 1, "NORTH CALLER", now - 7200);
  Record(uri, "south", 1, "SOUTH CALLER", now - 3600);

  TempDir dir;
  const std::string usernet = dir.file("usernet.dat");
  WriteUsernet(usernet, {{'D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", ""}});
  WriteSettingsFile(dir.file("kestrix2.ini"), MakeSettings(usernet, 600000, 0, 20, 30, 700, 300));
  // The harness makes the run's folder the program's XDG_CONFIG_HOME.
  ASSERT_EQ(mkdir(dir.file("kestrix2").c_str(), 0700), 0);
  const std::string withPassword = "postgresql://kestrix:" + server.password() + "@127.0.0.1:" +
                                   std::to_string(server.port()) + "/boards";
  std::ofstream(dir.file("kestrix2/kestrix2.conf")) << "history = " << withPassword << "\n";

  RunSpec run;
  run.dir = dir.path();
  const std::string password = server.password();
  run.inLoop = [&] {
    QAction* last = ViewItem("&Last Callers");
    ASSERT_NE(last, nullptr);
    last->trigger();
    ASSERT_TRUE(PumpUntil([] { return CallerTable() != NULLHANDLE && Callers() == "SOUTH CALLER,NORTH CALLER"; }))
        << Callers();
    // North already has id 1, so this takes 2. At ten minutes old it is the newest call and must
    // appear on top without the menu being used again.
    Record(uri, "north", 2, "LATE CALLER", now - 600);
    EXPECT_TRUE(PumpUntil([] { return Callers() == "LATE CALLER,SOUTH CALLER,NORTH CALLER"; })) << Callers();
    WinPostMsg(WinWindowFromID(hwndLastCallers, FID_CLIENT), WM_CLOSE, nullptr, nullptr);
    // The close is only posted, so wait for the handle to clear; the later trigger then has to
    // open a new window.
    EXPECT_TRUE(PumpUntil([] { return hwndLastCallers == NULLHANDLE; }));

    QAction* stats = ViewItem("&Statistics");
    ASSERT_NE(stats, nullptr);
    stats->trigger();
    // The first row holds the totals: three calls.
    EXPECT_TRUE(PumpUntil([] { return StatsTable() != NULLHANDLE && CellOf(StatsTable(), 0, 1) == "3"; }))
        << CellOf(StatsTable(), 0, 1);
    WinPostMsg(WinWindowFromID(hwndStatistics, FID_CLIENT), WM_CLOSE, nullptr, nullptr);
    EXPECT_TRUE(PumpUntil([] { return hwndStatistics == NULLHANDLE; }));

    // The server away: the note names it, password masked.
    ASSERT_EQ(server.Stop(), "");
    last->trigger();
    char note[600] = "";
    // Finding the host proves the note has arrived, so the password check below does not pass
    // merely on an empty text.
    EXPECT_TRUE(PumpUntil([&note] {
      if (CallerTable() == NULLHANDLE) return false;
      WinQueryWindowText(CallerTable(), sizeof note, note);
      return std::string(note).find("127.0.0.1") != std::string::npos;
    })) << note;
    EXPECT_EQ(std::string(note).find(password), std::string::npos) << note;
    WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr);
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
