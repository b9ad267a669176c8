// The Last Callers window from the View menu: the rows --last gives, sorted
// by a heading, read again when the watcher writes, one window however often
// it is asked for, closed without the node list, and what it says without a
// history. The whole program runs in a child (see shell_harness.h).
#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QWidget>
#include <cstdlib>

#include "history/history.h"
#include "history/history_store.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "shell/shell.h"
#include "tests/shell/shell_harness.h"

using namespace kxtest;

namespace {

struct Board {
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
  RunSpec run() const {
    RunSpec r;
    r.dir = dir.path();
    return r;
  }
};

// Sessions written as the watcher writes them: ids from `first`, one a
// minute, the last of them still on.
void Record(const std::string& db, int first, const std::vector<std::pair<unsigned, const char*>>& callers) {
  std::vector<LeftOpenSession> left;
  double seen;
  std::string why;
  ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
  std::vector<HistoryOp> ops;
  for (size_t i = 0; i < callers.size(); ++i) {
    const int id = first + int(i);
    const double t = 1714587300 + 60.0 * id;
    ops.push_back(HistoryOpenOp(id, callers[i].first, t, 'D', false, callers[i].second, "CITY"));
    if (i + 1 < callers.size()) ops.push_back(HistoryCloseOp(id, t + 30 * (id % 3 + 1), 'D', 30, SESSION_LOGOFF));
  }
  ASSERT_EQ(WriteHistoryOps(ops, 1714587300 + 60.0 * (first + int(callers.size())), &why), STORE_WRITTEN) << why;
  CloseHistoryStore();
}

QAction* LastCallersItem() {
  QMenuBar* bar = pmtest::Widget(hwndFrame)->findChild<QMenuBar*>();
  if (!bar) return nullptr;
  for (QAction* top : bar->actions())
    if (top->text() == "&View" && top->menu())
      for (QAction* item : top->menu()->actions())
        if (item->text() == "&Last Callers") return item;
  return nullptr;
}

HWND Table() { return hwndLastCallers ? pmtest::FindById(hwndLastCallers, ID_CALLERTABLE) : NULLHANDLE; }

std::string Cell(int row, int column) {
  char buf[TABLE_TEXT_MAX];
  LONG n = LONGFROMMR(WinSendMsg(Table(), TM_QUERYCELLTEXT, MPFROM2SHORT(row, column), MPFROMP(buf)));
  return n < 0 ? "<none>" : std::string(buf, size_t(n));
}

// The callers column, top to bottom.
std::string Callers() {
  std::string all;
  LONG count = LONGFROMMR(WinSendMsg(Table(), TM_QUERYROWCOUNT, nullptr, nullptr));
  for (int r = 0; r < count; ++r) all += (r ? "," : "") + Cell(r, 1);
  return all;
}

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

TEST(LastCallersWindow, ShowsTheHistorySortableAndLive) {
  Board board;
  Record(board.db, 1, {{3, "ALAN"}, {12, "bob"}, {2, "CAROL"}});
  RunSpec run = board.run();
  run.inLoop = [&board] {
    QAction* item = LastCallersItem();
    ASSERT_NE(item, nullptr) << "no View > Last Callers";
    item->trigger();
    ASSERT_TRUE(PumpUntil([] { return Table() != NULLHANDLE && Callers() == "CAROL,bob,ALAN"; })) << Callers();
    // The columns and texts of --last, newest logon first.
    EXPECT_EQ(Cell(0, 0), "2");
    EXPECT_EQ(Cell(0, 3), FormatLocalTime(1714587300 + 180, false));
    EXPECT_EQ(Cell(0, 4), "on now");
    EXPECT_EQ(Cell(1, 4), FormatLocalTime(1714587300 + 120 + 90, false));
    EXPECT_EQ(Cell(1, 5), "0:01:30");
    EXPECT_EQ(Cell(2, 5), "0:01:00");
    // By node as numbers, by caller without regard to case, by duration.
    WinSendMsg(Table(), TM_SORT, MPFROMSHORT(0), MPFROMLONG(FALSE));
    EXPECT_EQ(Callers(), "CAROL,ALAN,bob");
    WinSendMsg(Table(), TM_SORT, MPFROMSHORT(1), MPFROMLONG(TRUE));
    EXPECT_EQ(Callers(), "CAROL,bob,ALAN");
    WinSendMsg(Table(), TM_SORT, MPFROMSHORT(5), MPFROMLONG(FALSE));
    EXPECT_EQ(Callers(), "ALAN,bob,CAROL");  // 60 s, 90 s, on now
    WinSendMsg(Table(), TM_SORT, MPFROMSHORT(0xFFFF), MPFROMLONG(FALSE));

    // The watcher writes: the window shows it without being asked.
    Record(board.db, 4, {{7, "DAVE"}});
    EXPECT_TRUE(PumpUntil([] { return Callers() == "DAVE,CAROL,bob,ALAN"; })) << Callers();
    // Asked again, the one window comes forward.
    const HWND first = hwndLastCallers;
    item->trigger();
    pmtest::Pump();
    EXPECT_EQ(hwndLastCallers, first);
    // Closed, it goes; the node list stays.
    WinPostMsg(WinWindowFromID(hwndLastCallers, FID_CLIENT), WM_CLOSE, nullptr, nullptr);
    EXPECT_TRUE(PumpUntil([] { return hwndLastCallers == NULLHANDLE; }));
    EXPECT_NE(pmtest::Widget(hwndFrame), nullptr);
    EXPECT_TRUE(pmtest::Widget(hwndFrame)->isVisible());
    WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr);
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.boxes().empty());
}

TEST(LastCallersWindow, WithoutAHistoryItSaysHowToStartTheWatcher) {
  Board board;
  RunSpec run = board.run();
  run.inLoop = [&board] {
    QAction* item = LastCallersItem();
    ASSERT_NE(item, nullptr);
    item->trigger();
    ASSERT_TRUE(PumpUntil([] { return Table() != NULLHANDLE; }));
    char note[400];
    WinQueryWindowText(Table(), sizeof note, note);
    EXPECT_EQ(std::string(note).rfind("no history at " + board.db + " yet", 0), 0u) << note;
    EXPECT_NE(std::string(note).find("kestrix2-watch"), std::string::npos) << note;
    EXPECT_EQ(LONGFROMMR(WinSendMsg(Table(), TM_QUERYROWCOUNT, nullptr, nullptr)), 0);
    // The watcher starts: the rows come.
    Record(board.db, 1, {{5, "EVE"}});
    EXPECT_TRUE(PumpUntil([] { return Callers() == "EVE"; })) << Callers();
    WinQueryWindowText(Table(), sizeof note, note);
    EXPECT_STREQ(note, "");
    WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr);
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
}

// A history that comes where the window did not look when it opened (the
// watcher started as the service writes to the service's place) is found
// all the same.
TEST(LastCallersWindow, FindsAHistoryThatComesAtAnotherPlace) {
  Board board;
  const std::string elsewhere = board.dir.file("elsewhere");
  RunSpec run = board.run();
  run.inLoop = [&board, &elsewhere] {
    QAction* item = LastCallersItem();
    ASSERT_NE(item, nullptr);
    item->trigger();
    ASSERT_TRUE(PumpUntil([] { return Table() != NULLHANDLE; }));
    char note[400];
    WinQueryWindowText(Table(), sizeof note, note);
    EXPECT_EQ(std::string(note).rfind("no history at " + board.db + " yet", 0), 0u) << note;
    setenv("XDG_STATE_HOME", elsewhere.c_str(), 1);
    Record(elsewhere + "/kestrix2/history.db", 1, {{5, "EVE"}});
    EXPECT_TRUE(PumpUntil([] { return Callers() == "EVE"; })) << Callers();
    WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr);
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
