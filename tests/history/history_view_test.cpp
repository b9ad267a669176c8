// The live view both front ends draw from: what it says before the watcher
// has run and when the history appears, that it reads again only when the
// watcher wrote (the figures also once a minute), the cap on the rows, and
// what an old or newer history says.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "history/history_view.h"
#include "tests/history/stats_history.h"

namespace {

// Drives the view against a real SQLite history in a temporary directory that XDG_STATE_HOME
// points to. The tests write sessions through the store, then call RefreshHistoryView with a clock
// value of their choosing. Its bool result says whether there is something new to draw, and the
// view's message, rows or stats say what. A view is made first, refreshed as often as needed and
// closed at the end.
const char HINT[] = "\r\rStart it.";

class HistoryViewTest : public ::testing::Test {
 protected:
  std::string dir, db;
  void SetUp() override {
    char tmpl[] = "/tmp/kxview.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The view is never handed this path: it has to arrive at the same one from XDG_STATE_HOME, so
    // both must change together.
    db = dir + "/kestrix2/history.db";
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
    kxstats::UseLondonTime();
  }
  void TearDown() override {
    // A failed ASSERT leaves a test before its own close, so the store is closed here before its
    // directory is removed.
    CloseHistoryStore();
    unsetenv("XDG_STATE_HOME");
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  // Sessions `first` .. `first + count - 1`, a minute apart, each ended.
  void Write(int first, int count) {
    std::vector<LeftOpenSession> left;
    double seen;
    std::string why;
    ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
    std::vector<HistoryOp> ops;
    for (int id = first; id < first + count; ++id) {
      // With Write(1, 2), session 1 starts at 1714587360 on node 2 and session 2 at 1714587420 on
      // node 3; each ends 30 seconds after it starts, so none overlap.
      const double t = 1714587300 + 60.0 * id;
      ops.push_back(HistoryOpenOp(id, unsigned(id % 4 + 1), t, 'D', false, "CALLER " + std::to_string(id), "CITY"));
      ops.push_back(HistoryCloseOp(id, t + 30, 'D', 30, SESSION_LOGOFF));
    }
    ASSERT_EQ(WriteHistoryOps(ops, 1714587300 + 60.0 * (first + count), &why), STORE_WRITTEN) << why;
    CloseHistoryStore();
  }
};

TEST_F(HistoryViewTest, SaysHowToStartTheWatcherThenFollowsTheHistoryWhenItComes) {
  HistoryView view = MakeHistoryView(HISTORY_VIEW_LAST, HINT);
  EXPECT_TRUE(RefreshHistoryView(&view, 1000));
  EXPECT_EQ(view.message, "no history at " + db + " yet: start kestrix2-watch beside the board to record who calls" + HINT);
  EXPECT_TRUE(view.rows.empty());
  EXPECT_FALSE(RefreshHistoryView(&view, 1001)) << "nothing changed, yet it says it did";
  EXPECT_NE(access(db.c_str(), F_OK), 0) << "the view made the history";

  Write(1, 2);
  EXPECT_TRUE(RefreshHistoryView(&view, 1002));
  EXPECT_EQ(view.message, "");
  ASSERT_EQ(view.rows.size(), 2u);
  EXPECT_EQ(view.rows[0].caller, "CALLER 2");
  EXPECT_FALSE(RefreshHistoryView(&view, 1003)) << "read again with nothing written";

  Write(3, 1);
  EXPECT_TRUE(RefreshHistoryView(&view, 1004));
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_EQ(view.rows[0].caller, "CALLER 3");

  CloseHistoryView(&view);
  EXPECT_TRUE(view.rows.empty());
  // Nothing was written since 1004, so true here shows that closing forgot what had been read.
  EXPECT_TRUE(RefreshHistoryView(&view, 1005)) << "a closed view starts again";
  EXPECT_EQ(view.rows.size(), 3u);
  CloseHistoryView(&view);
}

TEST_F(HistoryViewTest, RowsStopAtTheCapNewestFirst) {
  Write(1, HISTORY_VIEW_ROWS + 5);
  HistoryView view = MakeHistoryView(HISTORY_VIEW_LAST, "");
  ASSERT_TRUE(RefreshHistoryView(&view, 1000));
  ASSERT_EQ(view.rows.size(), size_t(HISTORY_VIEW_ROWS));
  EXPECT_EQ(view.rows.front().caller, "CALLER " + std::to_string(HISTORY_VIEW_ROWS + 5));
  // Sessions 1 to HISTORY_VIEW_ROWS + 5 exist; counting down from the newest, the cap is reached
  // at 6, and 1 to 5 drop out.
  EXPECT_EQ(view.rows.back().caller, "CALLER 6");
  CloseHistoryView(&view);
}

// The figures are the default period's, read when the watcher wrote and
// once a minute whatever it did; the hint is for a missing history only.
TEST_F(HistoryViewTest, FiguresReadOnWritesAndEachMinute) {
  kxstats::WriteRecentHistory(db);
  HistoryView view = MakeHistoryView(HISTORY_VIEW_STATS, HINT);
  // WriteRecentHistory dates its sessions back from the real clock, so a small made-up time such
  // as 1000 would not do here.
  const double now = double(time(nullptr));
  ASSERT_TRUE(RefreshHistoryView(&view, now));
  ASSERT_TRUE(view.haveStats) << view.message;
  EXPECT_EQ(view.stats.calls, 4);
  // The calls start on only two days, so days without calls must have entries too.
  EXPECT_EQ(view.stats.days.size(), size_t(STATS_DEFAULT_DAYS));
  EXPECT_FALSE(RefreshHistoryView(&view, now + 59));
  EXPECT_TRUE(RefreshHistoryView(&view, now + 60));
  // One second after the read at now + 60: the minute counts from the latest read, not the first.
  EXPECT_FALSE(RefreshHistoryView(&view, now + 61));

  std::vector<LeftOpenSession> left;
  double seen;
  std::string why;
  ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
  const double t = kxstats::LocalTimeDaysAgo(1, 16, 0);
  // Id 10 is clear of the ids 1 to 4 already in the history.
  ASSERT_EQ(WriteHistoryOps({HistoryOpenOp(10, 3, t, 'D', false, "DORA", "Voss"),
                             HistoryCloseOp(10, t + 600, 'D', 600, SESSION_LOGOFF)},
                            t + 600, &why),
            STORE_WRITTEN)
      << why;
  CloseHistoryStore();
  // Only two seconds after the last read, so the write alone must cause this one.
  EXPECT_TRUE(RefreshHistoryView(&view, now + 62));
  EXPECT_EQ(view.stats.calls, 5);
  CloseHistoryView(&view);
}

TEST_F(HistoryViewTest, AnOldOrNewerHistorySaysSoAndShowsNothing) {
  struct Case {
    HistoryViewKind kind;
    int version;
    const char* says;
  } cases[] = {
      {HISTORY_VIEW_LAST, 1, " was written by an older kestrix2-watch: start kestrix2-watch once to bring it up to date"},
      {HISTORY_VIEW_STATS, 99, " was written by a newer kestrix2-watch than this program knows"},
  };
  // One real session is stored, so empty rows below come from the version and not from an empty
  // history.
  Write(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    sqlite3* w = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &w), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(w, ("PRAGMA user_version = " + std::to_string(c.version)).c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(w);
    HistoryView view = MakeHistoryView(c.kind, HINT);
    EXPECT_TRUE(RefreshHistoryView(&view, 1000));
    // The view was made with HINT, yet the message must end without it.
    EXPECT_EQ(view.message, db + c.says);
    EXPECT_TRUE(view.rows.empty());
    EXPECT_FALSE(view.haveStats);
    CloseHistoryView(&view);
  }
}

}  // namespace
