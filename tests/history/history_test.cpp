// The history's reader as the views use it: which sessions a query gives
// and in what order, what an unusable history opens as, and the texts the
// views show for times (in zones with half-hour offsets and with summer
// time), durations and the history's own characters.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_source.h"
#include "history/history_store.h"
#include "tests/core/zone_fixture.h"

namespace {

using kxtest::Zone;

TEST(HistoryTexts, LocalTimesInZonesWithHalfHoursAndSummerTime) {
  struct Case {
    const char* tz;
    double time;
    const char* plain;
    const char* iso;
  } cases[] = {
      {"UTC", 1714590000, "2024-05-01 19:00:00", "2024-05-01T19:00:00+00:00"},
      {"Asia/Kolkata", 1714590000, "2024-05-02 00:30:00", "2024-05-02T00:30:00+05:30"},
      {"America/St_Johns", 1714590000.75, "2024-05-01 16:30:00", "2024-05-01T16:30:00-02:30"},
      {"Australia/Adelaide", 1714590000, "2024-05-02 04:30:00", "2024-05-02T04:30:00+09:30"},
      {"Australia/Adelaide", 1704067200, "2024-01-01 10:30:00", "2024-01-01T10:30:00+10:30"},  // summer time
      {"Europe/Berlin", 1704067200, "2024-01-01 01:00:00", "2024-01-01T01:00:00+01:00"},
      // Either side of the spring change: the offset follows the moment.
      {"Europe/Berlin", 1711846799, "2024-03-31 01:59:59", "2024-03-31T01:59:59+01:00"},
      {"Europe/Berlin", 1711846800, "2024-03-31 03:00:00", "2024-03-31T03:00:00+02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.time));
    Zone zone(c.tz);
    EXPECT_EQ(FormatLocalTime(c.time, false), c.plain);
    EXPECT_EQ(FormatLocalTime(c.time, true), c.iso);
  }
}

TEST(HistoryTexts, DurationsAndSessionSeconds) {
  EXPECT_EQ(FormatDuration(0), "0:00:00");
  EXPECT_EQ(FormatDuration(725), "0:12:05");
  EXPECT_EQ(FormatDuration(90061), "25:01:01");  // past a day stays hours
  EXPECT_EQ(FormatDuration(-5), "0:00:00");
  CallerSession ended{1, "A", "B", 100.2, 160.6, "logoff", false};
  EXPECT_EQ(SessionSeconds(ended, 1000), 60);
  CallerSession on{1, "A", "B", 100, 0, "", false};
  EXPECT_EQ(SessionSeconds(on, 130.4), 30);
  EXPECT_EQ(SessionSeconds(on, 50), 0);  // a clock set back
}

TEST(HistoryTexts, TextForTheTerminal) {
  struct Case {
    const char* in;
    bool utf8;
    const char* out;
  } cases[] = {
      {"JOHN DOE", true, "JOHN DOE"},
      {"REN\xC3\xA9 K\xC3\x96LN", true, "REN\xC3\xA9 K\xC3\x96LN"},
      {"REN\xC3\xA9 K\xC3\x96LN", false, "REN? K?LN"},
      {"\xE2\x94\x80\xF0\x9F\x98\x80", false, "??"},
      {"A\x1B[2JB\x07\tC\x7F", true, "A?[2JB??C?"},
      {"A\xC2\x9B" "B", true, "A?B"},           // a C1 control, written as UTF-8
      {"A\xFF\xC3" "B", true, "A??B"},          // bytes that are no UTF-8
      {"END\xE2\x94", true, "END??"},           // a sequence cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HistoryTextForTerminal(c.in, c.utf8), c.out);
  }
}

class HistoryReader : public ::testing::Test {
 protected:
  std::string dir, db;
  void SetUp() override {
    char tmpl[] = "/tmp/kxhistory.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    db = dir + "/history.db";
  }
  void TearDown() override {
    CloseHistoryStore();
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  // Four sessions on two nodes, the last still on, written by the store.
  void Make() {
    std::vector<LeftOpenSession> left;
    double seen;
    std::string why;
    ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
    std::vector<HistoryOp> ops = {
        HistoryOpenOp(1, 1, 1000, 'D', false, "ANN", "OSLO"),
        HistoryCloseOp(1, 1100, 'D', 100, SESSION_LOGOFF),
        HistoryOpenOp(2, 2, 1050, 'O', true, "BOB", "RIGA"),
        HistoryCloseOp(2, 1500, 'O', 450, SESSION_OFFLINE),
        HistoryOpenOp(3, 1, 2000, 'D', false, "CAT", "BERN"),
        HistoryCloseOp(3, 2010, 'D', 10, SESSION_NO_CALLER),
        HistoryOpenOp(4, 2, 3000, 'T', false, "DAN", "ROME"),
    };
    ASSERT_EQ(WriteHistoryOps(ops, 3000, &why), STORE_WRITTEN) << why;
    CloseHistoryStore();
  }
  std::vector<std::string> Read(const LastCallersQuery& q) {
    std::vector<CallerSession> rows;
    std::string why;
    EXPECT_EQ(ReadLastCallersFrom(db, q, &rows, &why), 0) << why;
    std::vector<std::string> out;
    for (const CallerSession& s : rows)
      out.push_back(std::to_string(s.node) + " " + s.caller + " " + s.city + " " + std::to_string(int(s.start)) +
                    "-" + std::to_string(int(s.end)) + " " + (s.ended.empty() ? "-" : s.ended) +
                    (s.seenFrom ? " seen" : ""));
    return out;
  }
};

// Newest logon first; a limit, a node and a time narrow it; a session that
// ended before the time is left out, one still on never is.
TEST_F(HistoryReader, QueriesGiveTheSessionsNewestFirst) {
  Make();
  using V = std::vector<std::string>;
  EXPECT_EQ(Read({0, 0, 0}), (V{"2 DAN ROME 3000-0 -", "1 CAT BERN 2000-2010 no-caller", "2 BOB RIGA 1050-1500 offline seen",
                                "1 ANN OSLO 1000-1100 logoff"}));
  EXPECT_EQ(Read({2, 0, 0}), (V{"2 DAN ROME 3000-0 -", "1 CAT BERN 2000-2010 no-caller"}));
  EXPECT_EQ(Read({0, 1, 0}), (V{"1 CAT BERN 2000-2010 no-caller", "1 ANN OSLO 1000-1100 logoff"}));
  EXPECT_EQ(Read({0, 0, 1500}), (V{"2 DAN ROME 3000-0 -", "1 CAT BERN 2000-2010 no-caller",
                                   "2 BOB RIGA 1050-1500 offline seen"}));
  EXPECT_EQ(Read({0, 2, 5000}), (V{"2 DAN ROME 3000-0 -"}));
  EXPECT_EQ(Read({0, 7, 0}), V{});
}

// A view never makes or changes a history; what it cannot read says how.
TEST_F(HistoryReader, WhatCannotBeReadSaysWhy) {
  sqlite3* conn = nullptr;
  std::string why;
  EXPECT_EQ(OpenHistoryReader(db.c_str(), &conn, &why), HISTORY_MISSING);
  EXPECT_EQ(access(db.c_str(), F_OK), -1) << "the reader made a file";
  struct Case {
    const char* sql;
    HistoryOpenResult result;
    const char* says;
  } cases[] = {
      {"CREATE TABLE sessions (id INTEGER); PRAGMA user_version = 1;", HISTORY_OLD,
       "was written by an older kestrix2-watch: start kestrix2-watch once to bring it up to date"},
      {"CREATE TABLE sessions (id INTEGER); PRAGMA user_version = 99;", HISTORY_NEWER,
       "was written by a newer kestrix2-watch than this program knows"},
      {"CREATE TABLE customers (id INTEGER);", HISTORY_UNREADABLE, ": not a Kestrix/2 history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    unlink(db.c_str());
    sqlite3* w = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &w), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(w, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(w);
    why.clear();
    EXPECT_EQ(OpenHistoryReader(db.c_str(), &conn, &why), c.result);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(HistoryOpenMessage(c.result, db, why), (c.result == HISTORY_UNREADABLE ? db : db + " ") + c.says);
    std::vector<CallerSession> rows;
    EXPECT_EQ(ReadLastCallersFrom(db, {0, 0, 0}, &rows, &why), 1);
    EXPECT_TRUE(rows.empty());
  }
  unlink(db.c_str());
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  EXPECT_EQ(OpenHistoryReader(db.c_str(), &conn, &why), HISTORY_UNREADABLE);
  EXPECT_EQ(why, db + ": not a regular file");
}

// A view that keeps the history open reads the file as it stands while no
// watcher records into it, making nothing beside it; is told to open again
// when a watcher starts and when it stops; and in between re-reads only
// when the watcher committed something.
TEST_F(HistoryReader, AViewFollowsTheWatcherAndMakesNoFiles) {
  Make();
  auto files = [&] {
    std::vector<std::string> names;
    for (const char* suffix : {"-wal", "-shm", "-journal"})
      if (access((db + suffix).c_str(), F_OK) == 0) names.push_back(suffix);
    return names;
  };
  sqlite3* conn = nullptr;
  std::string why;
  ASSERT_EQ(OpenHistoryReader(db.c_str(), &conn, &why), HISTORY_OPENED) << why;
  std::vector<CallerSession> rows;
  ASSERT_EQ(ReadLastCallers(conn, {0, 0, 0}, &rows, &why), 0) << why;
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_FALSE(HistoryReaderStale(conn));
  EXPECT_FALSE(HistoryWatcherThere(db.c_str()));

  std::vector<LeftOpenSession> left;
  double seen;
  ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
  EXPECT_TRUE(HistoryWatcherThere(db.c_str()));
  EXPECT_TRUE(HistoryReaderStale(conn));
  CloseHistoryReader(conn);
  ASSERT_EQ(OpenHistoryReader(db.c_str(), &conn, &why), HISTORY_OPENED) << why;
  EXPECT_FALSE(HistoryReaderStale(conn));
  const int64_t before = HistoryDataVersion(conn);
  ASSERT_GE(before, 0);
  EXPECT_EQ(HistoryDataVersion(conn), before);
  ASSERT_EQ(WriteHistoryOps({HistoryCloseOp(4, 3100, 'T', 100, SESSION_LOGOFF)}, 3100, &why), STORE_WRITTEN) << why;
  EXPECT_NE(HistoryDataVersion(conn), before);
  EXPECT_FALSE(HistoryReaderStale(conn));
  ASSERT_EQ(ReadLastCallers(conn, {1, 0, 0}, &rows, &why), 0) << why;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].end, 3100);

  // The watcher stops: the view is told before it reads again. (Here in
  // one process it closes first; beside a real watcher, see the program's
  // tests.)
  CloseHistoryReader(conn);
  CloseHistoryStore();
  EXPECT_FALSE(HistoryWatcherThere(db.c_str()));
  EXPECT_EQ(files(), std::vector<std::string>{});
  ASSERT_EQ(OpenHistoryReader(db.c_str(), &conn, &why), HISTORY_OPENED) << why;
  ASSERT_EQ(ReadLastCallers(conn, {1, 0, 0}, &rows, &why), 0) << why;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].end, 3100);
  // A history restored over the one a reader read as it stands: it is
  // told to open again.
  ASSERT_EQ(std::system(("cp '" + db + "' '" + db + ".new' && mv '" + db + ".new' '" + db + "'").c_str()), 0);
  EXPECT_TRUE(HistoryReaderStale(conn));
  CloseHistoryReader(conn);
  EXPECT_EQ(files(), std::vector<std::string>{});
}

// A round's writes go in as one: one that fails halfway (here a session
// number already taken, as a history restored under a running watcher
// would give) leaves nothing of the round, not its first changes, its
// event or the watcher's sign of life, and says why.
TEST_F(HistoryReader, ARoundThatFailsHalfwayLeavesNothing) {
  Make();
  auto count = [&](const char* sql) {
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const double n = HistoryQueryNumber(conn, sql, -1);
    sqlite3_close(conn);
    return n;
  };
  const char* const probes[] = {"SELECT count(*) FROM sessions", "SELECT count(*) FROM events",
                                "SELECT count(*) FROM session_status", "SELECT total(seconds) FROM session_status",
                                "SELECT count(*) FROM sessions WHERE end_time IS NULL", "SELECT seen FROM watcher"};
  std::vector<double> before;
  for (const char* p : probes) before.push_back(count(p));
  std::vector<LeftOpenSession> left;
  double seen;
  std::string why;
  ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
  std::vector<HistoryOp> round = {
      HistoryStatusOp(4, 3050, 'T', 50, 'D'),
      HistoryCloseOp(4, 3060, 'D', 10, SESSION_LOGOFF),
      HistoryEventOp(3060, 0, "file-replaced", "2 nodes (before: 2)"),
      HistoryOpenOp(5, 2, 3070, 'O', false, "EVE", "LYON"),
      HistoryOpenOp(5, 1, 3070, 'O', false, "FAY", "BONN"),  // the number again
  };
  EXPECT_EQ(WriteHistoryOps(round, 3070, &why), STORE_FAILED);
  EXPECT_NE(why.find("UNIQUE"), std::string::npos) << why;
  CloseHistoryStore();
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(count(probes[i]), before[i]) << probes[i];
}

}  // namespace
