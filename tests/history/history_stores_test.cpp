// What the views read, one behaviour table run against each store the
// history can live in: the last callers of every board or of one, by node
// and by time, the figures of a period (first-time callers counted within
// the board asked for), and the version a live view watches. Then the
// read-only role of the guide on a real PostgreSQL server.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "history/history_pg.h"
#include "history/history_source.h"
#include "history/history_store.h"
#include "history/history_view.h"
#include "tests/core/zone_fixture.h"
#include "tests/support/pg_server.h"

namespace {

// A store the table runs against: where the views find it, and how the
// watcher writes a board's changes into it.
struct StoreUnderTest {
  virtual ~StoreUnderTest() = default;
  virtual std::string Where() = 0;
  virtual void Write(const std::string& board, const std::vector<HistoryOp>& ops, double seen) = 0;
  // Runs plain SQL on it, outside the store: its rows as "a|b" lines.
  virtual std::string Sql(const std::string& sql) = 0;
  // The history's tables, by the name the plain SQL gives them.
  virtual std::string Tables() = 0;
  // The schema of `version` as that version's watcher left it, no rows.
  virtual void MakeVersion(int version) = 0;
};

struct SqliteStore : StoreUnderTest {
  std::string dir;
  SqliteStore() {
    char tmpl[] = "/tmp/kxstores.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  ~SqliteStore() override { EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }
  std::string Where() override { return dir + "/history.db"; }
  void Write(const std::string& board, const std::vector<HistoryOp>& ops, double seen) override {
    CloseHistoryStore();
    std::vector<LeftOpenSession> left;
    double lastSeen;
    std::string why;
    SetHistoryBoard(board);
    ASSERT_EQ(OpenHistoryStore(Where().c_str(), 1000, &left, &lastSeen, &why), 0) << why;
    ASSERT_EQ(WriteHistoryOps(ops, seen, &why), STORE_WRITTEN) << why;
    CloseHistoryStore();
  }
  std::string Sql(const std::string& sql) override {
    sqlite3* db = nullptr;
    std::string out;
    EXPECT_EQ(sqlite3_open(Where().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    auto line = [](void* to, int n, char** values, char**) {
      std::string& text = *static_cast<std::string*>(to);
      if (!text.empty()) text += "\n";
      for (int i = 0; i < n; ++i) text += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), line, &out, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
    sqlite3_free(error);
    sqlite3_close(db);
    return out;
  }
  std::string Tables() override { return ""; }
  void MakeVersion(int version) override {
    std::string steps;
    for (int step = 0; step < version; ++step) steps += HISTORY_SQLITE_STEPS[step];
    Sql(steps + "PRAGMA user_version = " + std::to_string(version) + ";");
  }
};

// One server for the suite (a cluster costs seconds to make), a database
// of its own for each test.
kxsession::PgServer* server = nullptr;

struct PostgresStore : SqliteStore {
  std::string database;
  PostgresStore() {
    if (server == nullptr) {
      server = new kxsession::PgServer;
      const std::string why = server->Start();
      EXPECT_EQ(why, "");
      for (const auto& [k, v] : server->env()) setenv(k.c_str(), v.c_str(), 1);
    }
    static int made = 0;
    database = "stores_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    int st = 0;
    const std::string out = server->Psql("CREATE DATABASE " + database, &st, "postgres");
    EXPECT_EQ(st, 0) << out;
  }
  std::string Where() override { return server->Uri(database); }
  std::string Sql(const std::string& sql) override {
    std::string out;
    PGconn* conn = PQconnectdb(server->ConnInfo(database).c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    // Every statement's result, the last one's rows kept.
    PQsendQuery(conn, sql.c_str());
    while (PGresult* r = PQgetResult(conn)) {
      const ExecStatusType status = PQresultStatus(r);
      EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQresultErrorMessage(r) << sql;
      if (status == PGRES_TUPLES_OK) out.clear();
      for (int i = 0; i < PQntuples(r); ++i) {
        if (!out.empty()) out += "\n";
        for (int j = 0; j < PQnfields(r); ++j)
          out += (j ? "|" : "") + std::string(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
      }
      PQclear(r);
    }
    PQfinish(conn);
    return out;
  }
  std::string Tables() override { return "kestrix2."; }
  void MakeVersion(int version) override {
    std::string steps = "CREATE SCHEMA kestrix2; CREATE TABLE kestrix2.schema_version (version integer NOT NULL);";
    for (int step = 0; step < version; ++step) steps += HISTORY_PG_STEPS[step];
    Sql(steps + "INSERT INTO kestrix2.schema_version VALUES (" + std::to_string(version) + ");");
  }
};

enum StoreKind { SQLITE, POSTGRES };

std::unique_ptr<StoreUnderTest> MakeStore(StoreKind kind) {
  if (kind == POSTGRES) return std::make_unique<PostgresStore>();
  return std::make_unique<SqliteStore>();
}

std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == POSTGRES ? "PostgreSQL" : "SQLite";
}

// The server goes with the suite.
struct ServerStopper : ::testing::Environment {
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};
const auto* const stopper = ::testing::AddGlobalTestEnvironment(new ServerStopper);

// Two boards' watchers, one history:
//   south  ANN  n1   500- 600           before the figures' period
//   north  ANN  n1  1000-1100 logoff
//   north  BOB  n2  1050-1500 offline   seen from the watcher's start
//   south  CAT  n1  2000-2010 no-caller
//   south  EVE  n1  2500-2600 logoff
//   north  DAN  n2  3000-               still on
class HistoryStores : public ::testing::TestWithParam<StoreKind> {
 protected:
  std::unique_ptr<StoreUnderTest> store;
  kxtest::Zone zone{"UTC"};
  void SetUp() override {
    store = MakeStore(GetParam());
    store->Write("north", {HistoryOpenOp(1, 1, 1000, 'D', false, "ANN", "OSLO"),
                           HistoryCloseOp(1, 1100, 'D', 100, SESSION_LOGOFF),
                           HistoryOpenOp(2, 2, 1050, 'O', true, "BOB", "RIGA"),
                           HistoryCloseOp(2, 1500, 'O', 450, SESSION_OFFLINE)},
                 1500);
    store->Write("south", {HistoryOpenOp(11, 1, 500, 'D', false, "ANN", "BERGEN"),
                           HistoryCloseOp(11, 600, 'D', 100, SESSION_LOGOFF),
                           HistoryOpenOp(12, 1, 2000, 'D', false, "CAT", "BERN"),
                           HistoryCloseOp(12, 2010, 'D', 10, SESSION_NO_CALLER),
                           HistoryOpenOp(13, 1, 2500, 'D', false, "EVE", "GRAZ"),
                           HistoryCloseOp(13, 2600, 'D', 100, SESSION_LOGOFF)},
                 2600);
    store->Write("north", {HistoryOpenOp(3, 2, 3000, 'T', false, "DAN", "ROME")}, 3000);
  }
  void TearDown() override { store.reset(); }
};

std::string Line(const CallerSession& s) {
  return s.board + " " + std::to_string(s.node) + " " + s.caller + " " + s.city + " " + std::to_string(int(s.start)) +
         "-" + std::to_string(int(s.end)) + " " + (s.ended.empty() ? "-" : s.ended) + (s.seenFrom ? " seen" : "");
}

TEST_P(HistoryStores, LastCallersOfEveryBoardOrOne) {
  using V = std::vector<std::string>;
  const struct {
    LastCallersQuery query;
    V rows;
  } cases[] = {
      {{3, 0, 0, ""}, {"north 2 DAN ROME 3000-0 -", "south 1 EVE GRAZ 2500-2600 logoff",
                       "south 1 CAT BERN 2000-2010 no-caller"}},
      {{0, 0, 0, "north"}, {"north 2 DAN ROME 3000-0 -", "north 2 BOB RIGA 1050-1500 offline seen",
                            "north 1 ANN OSLO 1000-1100 logoff"}},
      {{0, 1, 0, "south"}, {"south 1 EVE GRAZ 2500-2600 logoff", "south 1 CAT BERN 2000-2010 no-caller",
                            "south 1 ANN BERGEN 500-600 logoff"}},
      {{0, 1, 0, ""}, {"south 1 EVE GRAZ 2500-2600 logoff", "south 1 CAT BERN 2000-2010 no-caller",
                       "north 1 ANN OSLO 1000-1100 logoff", "south 1 ANN BERGEN 500-600 logoff"}},
      {{0, 0, 1500, "north"}, {"north 2 DAN ROME 3000-0 -", "north 2 BOB RIGA 1050-1500 offline seen"}},
      {{0, 2, 2600, ""}, {"north 2 DAN ROME 3000-0 -"}},
      {{0, 0, 0, "east"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.board + " node " + std::to_string(c.query.node) + " since " + std::to_string(c.query.since));
    std::vector<CallerSession> rows;
    std::string why;
    ASSERT_EQ(ReadLastCallersFrom(store->Where(), c.query, &rows, &why), 0) << why;
    V got;
    for (const CallerSession& s : rows) got.push_back(Line(s));
    EXPECT_EQ(got, c.rows);
  }
}

TEST_P(HistoryStores, FiguresOfEveryBoardOrOne) {
  const struct {
    const char* board;
    unsigned node;
    int calls, minutes, peak, firstTime, callers;
    const char* top;
  } cases[] = {
      // DAN counts to `now`, 3500. ANN's call at 500 on south makes her no
      // first-time caller of every board, but one of north.
      {"", 0, 5, 19, 2, 4, 5, "DAN"},
      {"north", 0, 3, 18, 2, 3, 3, "DAN"},
      {"south", 0, 2, 2, 1, 2, 2, "EVE"},
      {"south", 1, 2, 2, 1, 2, 2, "EVE"},
      {"north", 1, 1, 2, 1, 1, 1, "ANN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " node " + std::to_string(c.node));
    HistoryStats st;
    std::string why;
    ASSERT_EQ(ReadStatsFrom(store->Where(), StatsQuery{900, 4000, c.node, 2, 3500, c.board}, &st, &why), 0) << why;
    EXPECT_EQ(st.calls, c.calls);
    EXPECT_EQ(StatsMinutes(st.seconds), c.minutes);
    EXPECT_EQ(st.peak, c.peak);
    EXPECT_EQ(st.firstTime, c.firstTime);
    EXPECT_EQ(st.callers, c.callers);
    ASSERT_FALSE(st.top.empty());
    EXPECT_EQ(st.top.front().caller, c.top);
    ASSERT_EQ(st.days.size(), 1u);
    EXPECT_EQ(st.days[0].calls, c.calls);
  }
}

// A live view reads again only when the version moved: it must move when a
// watcher writes, and stay while nothing is written.
TEST_P(HistoryStores, TheVersionMovesWhenAWatcherWrites) {
  HistorySource* source = nullptr;
  std::string why;
  ASSERT_EQ(OpenHistorySource(store->Where(), &source, &why), HISTORY_OPENED) << why;
  const int64_t before = HistorySourceVersion(source);
  EXPECT_EQ(HistorySourceVersion(source), before);
  store->Write("north", {HistoryCloseOp(3, 3600, 'T', 600, SESSION_LOGOFF)}, 3600);
  EXPECT_NE(HistorySourceVersion(source), before);
  std::vector<CallerSession> rows;
  ASSERT_EQ(ReadSourceLastCallers(source, {1, 0, 0, "north"}, &rows, &why), 0) << why;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Line(rows[0]), "north 2 DAN ROME 3000-3600 logoff");
  CloseHistorySource(source);
}

// The guide's read-only role: it runs every view and cannot write, and no
// message shows its password, right or wrong.
TEST(HistoryStoresRoles, AReadOnlyRoleReadsTheViewsAndCannotWrite) {
  PostgresStore store;
  store.Write("north", {HistoryOpenOp(1, 1, 1000, 'D', false, "ANN", "OSLO"),
                        HistoryCloseOp(1, 1100, 'D', 100, SESSION_LOGOFF),
                        HistoryOpenOp(2, 2, 1050, 'D', false, "BOB", "RIGA")},
                1100);
  CloseHistoryStore();
  int st = 0;
  // As docs/user-guide.md sets it up.
  const std::string out = server->Psql(
      "CREATE ROLE kx_view LOGIN PASSWORD 'view-secret';"
      "GRANT CONNECT ON DATABASE " + store.database + " TO kx_view;"
      "GRANT USAGE ON SCHEMA kestrix2 TO kx_view;"
      "GRANT SELECT ON ALL TABLES IN SCHEMA kestrix2 TO kx_view;",
      &st, store.database);
  ASSERT_EQ(st, 0) << out;
  const std::string where = "postgresql://kx_view:view-secret@127.0.0.1:" + std::to_string(server->port()) + "/" +
                            store.database;

  std::vector<CallerSession> rows;
  std::string why;
  ASSERT_EQ(ReadLastCallersFrom(where, {0, 0, 0, ""}, &rows, &why), 0) << why;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Line(rows[0]), "north 2 BOB RIGA 1050-0 -");
  HistoryStats stats;
  ASSERT_EQ(ReadStatsFrom(where, StatsQuery{900, 4000, 0, 2, 1200, ""}, &stats, &why), 0) << why;
  EXPECT_EQ(stats.calls, 2);
  EXPECT_EQ(stats.firstTime, 2);
  SetHistoryForViews(where);
  HistoryView view = MakeHistoryView(HISTORY_VIEW_LAST, "");
  EXPECT_TRUE(RefreshHistoryView(&view, 1200));
  EXPECT_EQ(view.message, "");
  EXPECT_EQ(view.rows.size(), 2u);
  EXPECT_EQ(view.place.find("view-secret"), std::string::npos) << view.place;
  CloseHistoryView(&view);
  SetHistoryForViews("");

  // The role itself, not only the views' read-only sessions, is refused.
  PGconn* conn = PQconnectdb(("host=127.0.0.1 port=" + std::to_string(server->port()) + " dbname=" + store.database +
                              " user=kx_view password=view-secret")
                                 .c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  for (const char* sql : {"INSERT INTO kestrix2.sessions (board, id, node, caller, city, start_time)"
                          " VALUES ('north', 9, 1, 'EVE', 'X', 1)",
                          "UPDATE kestrix2.sessions SET end_time = 2", "DELETE FROM kestrix2.events",
                          "CREATE TABLE kestrix2.mine (a integer)"}) {
    SCOPED_TRACE(sql);
    PGresult* r = PQexec(conn, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    EXPECT_STREQ(state ? state : "", "42501");  // insufficient_privilege
    PQclear(r);
  }
  PQfinish(conn);
  EXPECT_EQ(server->Psql("SELECT count(*) FROM kestrix2.sessions", &st, store.database), "2");

  const std::string wrong = "postgresql://kx_view:not-the-secret@127.0.0.1:" + std::to_string(server->port()) + "/" +
                            store.database;
  EXPECT_EQ(ReadLastCallersFrom(wrong, {0, 0, 0, ""}, &rows, &why), 1);
  EXPECT_NE(why.find("password authentication failed"), std::string::npos) << why;
  EXPECT_EQ(why.find("not-the-secret"), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Stores, HistoryStores, ::testing::Values(SQLITE, POSTGRES), StoreName);

// A history of the version before, as its watchers left it (two boards,
// a caller on both): the next watcher's start brings it up to date, every
// row as it was, and the figures of one board read it by the new index.
class HistoryStoresMigration : public ::testing::TestWithParam<StoreKind> {};

TEST_P(HistoryStoresMigration, TheVersionBeforeIsBroughtUpToDateWithItsRowsAsTheyWere) {
  std::unique_ptr<StoreUnderTest> store = MakeStore(GetParam());
  const std::string t = store->Tables();
  store->MakeVersion(HISTORY_SCHEMA_VERSION - 1);
  store->Sql("INSERT INTO " + t + "sessions (id, node, caller, city, start_time, end_time, end_reason, board) VALUES"
             " (1, 1, 'ANN', 'OSLO', 1000, 1100, 'logoff', 'north'),"
             " (2, 2, 'BOB', 'RIGA', 1050, 1500, 'offline', 'north'),"
             " (11, 1, 'ANN', 'BERGEN', 500, 600, 'logoff', 'south'),"
             " (12, 1, 'CAT', 'BERN', 2000, 2010, 'no-caller', 'south');");
  const std::string rows = "SELECT board, id, node, caller, city, start_time, end_time, end_reason, seen_from FROM " +
                           t + "sessions ORDER BY board, id";
  const std::string before = store->Sql(rows);
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 3) << before;

  SetHistoryBoard("north");
  std::vector<LeftOpenSession> left;
  double seen = 0;
  std::string why;
  ASSERT_EQ(OpenHistoryStore(store->Where().c_str(), 1000, &left, &seen, &why), 0) << why;
  CloseHistoryStore();
  EXPECT_EQ(store->Sql(GetParam() == SQLITE ? "PRAGMA user_version" : "SELECT version FROM kestrix2.schema_version"),
            std::to_string(HISTORY_SCHEMA_VERSION));
  EXPECT_EQ(store->Sql(rows), before);
  EXPECT_TRUE(left.empty());
  const std::string indexes =
      GetParam() == SQLITE ? store->Sql("SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'sessions'"
                                        " AND name LIKE 'sessions_by_caller%'")
                           : store->Sql("SELECT indexname FROM pg_indexes WHERE schemaname = 'kestrix2'"
                                        " AND indexname LIKE 'sessions_by_caller%'");
  EXPECT_EQ(indexes, "sessions_by_caller_board");

  // ANN called south first: a first-time caller of north, not of both.
  for (const auto& [board, firstTime] : {std::pair<const char*, int>{"north", 2}, {"", 2}, {"south", 1}}) {
    SCOPED_TRACE(board);
    HistoryStats st;
    ASSERT_EQ(ReadStatsFrom(store->Where(), StatsQuery{900, 4000, 0, 2, 3500, board}, &st, &why), 0) << why;
    EXPECT_EQ(st.firstTime, firstTime);
  }
  if (GetParam() == SQLITE) {
    EXPECT_NE(store->Sql("EXPLAIN QUERY PLAN SELECT EXISTS (SELECT 1 FROM sessions WHERE caller = 'ANN'"
                         " AND start_time < 1000 AND board = 'north')")
                  .find("COVERING INDEX sessions_by_caller_board (caller=? AND board=? AND start_time<?)"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, HistoryStoresMigration, ::testing::Values(SQLITE, POSTGRES), StoreName);

}  // namespace
