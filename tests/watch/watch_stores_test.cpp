// The watcher's writes, one test body for each store: the same rounds on
// a SQLite history and on a PostgreSQL one (a real server of the test's
// own) give the same rows. Sessions with their times in each status,
// UTF-8 texts, a database held by another writer, a dead watcher's
// sessions closed by the next, the stop, and the retention.
#include "../core/usernet_fixture.h"
#include "watch_process.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include "history/history.h"
#include "history/history_store.h"
#include "tests/support/pg_server.h"
#include "watch/watch.h"

using namespace kxtest;

namespace {

kxsession::PgServer* server = nullptr;

// A connection of the test's own to either store, as a sysop's shell
// would be; the PostgreSQL one looks in the history's schema first, so
// one query serves both.
struct Conn {
  sqlite3* lite = nullptr;
  PGconn* pg = nullptr;
  Conn(bool postgres, const std::string& where) {
    if (postgres) {
      pg = PQconnectdb((where + " options='-c search_path=kestrix2'").c_str());
      EXPECT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
    } else {
      EXPECT_EQ(sqlite3_open_v2(where.c_str(), &lite, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << where;
      sqlite3_busy_timeout(lite, 2000);
    }
  }
  ~Conn() {
    sqlite3_close(lite);
    PQfinish(pg);
  }
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    if (lite) return kxwatch::RowsOf(lite, sql);
    std::vector<std::vector<std::string>> rows;
    PGresult* r = PQexec(pg, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r); ++j) row.push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
        rows.push_back(row);
      }
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQerrorMessage(pg);
    }
    PQclear(r);
    return rows;
  }
  void Exec(const std::string& sql) { Query(sql); }
};

struct Row {
  unsigned node;
  std::string caller, city;
  double start, end;  // end -1 while on
  std::string reason;
  int seenFrom;
};

class WatchStores : public UsernetTest, public testing::WithParamInterface<const char*> {
 protected:
  bool postgres = false;
  std::string db;    // what the watcher is given
  std::string conn;  // what the test's own connection takes
  uint16_t nodes = 0;

  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    UsernetTest::SetUp();
    postgres = std::string(GetParam()) == "postgresql";
    if (!postgres) {
      db = conn = dir + "/state/kestrix2/history.db";
      return;
    }
    if (server == nullptr) {
      server = new kxsession::PgServer;
      ASSERT_EQ(server->Start(), "");
      for (const auto& [k, v] : server->env()) setenv(k.c_str(), v.c_str(), 1);
    }
    std::string name = std::string("s_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    int st = 0;
    std::string out = server->Psql("CREATE DATABASE " + name, &st, "postgres");
    ASSERT_EQ(st, 0) << out;
    db = server->Uri(name);
    conn = server->ConnInfo(name);
  }
  void TearDown() override {
    CloseHistoryStore();
    UsernetTest::TearDown();
  }

  void Start(uint16_t nodeCount, const std::vector<NodeRecord>& records, int intervalMs = 1000) {
    nodes = nodeCount;
    WriteAll(path, UsernetImage(152, nodeCount, records));
    SetPath(path);
    ASSERT_EQ(OpenUsernetFileReadOnly(path.c_str()), 0);
    nodeFileHeader = NodeFileHeader{152, nodeCount, {0, 0}};
    SetHistoryBoard("main");
    ASSERT_TRUE(StoreOpen(db.c_str(), intervalMs));
    WatchInit(path.c_str(), intervalMs, 2000);
  }
  void Put(int n, const NodeRecord& rec) {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(rec, bytes);
    ASSERT_EQ(pwrite(fd, bytes, NODE_RECORD_SIZE, RecordOffsetFor(nodes, n)), NODE_RECORD_SIZE);
    close(fd);
  }
  void Round(double t) {
    WatchRound(t);
    StoreFlush(t);
  }
  std::vector<Row> Sessions() {
    Conn c(postgres, conn);
    std::vector<Row> rows;
    for (auto& r : c.Query("SELECT node, caller, city, start_time, coalesce(end_time, -1), end_reason, seen_from"
                           " FROM sessions ORDER BY id"))
      rows.push_back(Row{unsigned(std::stoul(r[0])), r[1], r[2], std::stod(r[3]), std::stod(r[4]), r[5], std::stoi(r[6])});
    return rows;
  }
  // (session, status text, seconds) in session and flag order.
  std::vector<std::tuple<int, std::string, double>> Spent() {
    Conn c(postgres, conn);
    std::vector<std::tuple<int, std::string, double>> rows;
    for (auto& r : c.Query("SELECT session, status, seconds FROM session_status ORDER BY session, flag"))
      rows.emplace_back(std::stoi(r[0]), r[1], std::stod(r[2]));
    return rows;
  }
};

const NodeRecord IDLE = MakeRecord(' ', "", "", "WAITING FOR CALLER");

TEST_P(WatchStores, RoundsRecordSessionsWithTheirStatusTimes) {
  NodeRecord john = MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME");
  Start(3, {john, IDLE, MakeRecord('0')});
  Round(100);
  Put(2, MakeRecord('O', "MARY SMITH", "SALEM", "LOGGING ON"));
  Round(101);
  NodeRecord johnT = john;
  johnT.statusFlag = 'T';
  Put(1, johnT);
  Round(102.5);
  Put(1, IDLE);
  Round(103);
  Put(2, MakeRecord('0'));
  Round(104);

  std::vector<Row> rows = Sessions();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].node, 1u);
  EXPECT_EQ(rows[0].caller, "JOHN DOE");
  EXPECT_EQ(rows[0].city, "SPRINGFIELD");
  EXPECT_DOUBLE_EQ(rows[0].start, 100);
  EXPECT_DOUBLE_EQ(rows[0].end, 103);
  EXPECT_EQ(rows[0].reason, "logoff");
  EXPECT_EQ(rows[0].seenFrom, 1);  // on before the watcher came
  EXPECT_EQ(rows[1].caller, "MARY SMITH");
  EXPECT_DOUBLE_EQ(rows[1].start, 101);
  EXPECT_DOUBLE_EQ(rows[1].end, 104);
  EXPECT_EQ(rows[1].reason, "offline");
  EXPECT_EQ(rows[1].seenFrom, 0);
  auto spent = Spent();
  ASSERT_EQ(spent.size(), 3u);
  EXPECT_EQ(spent[0], std::make_tuple(1, std::string("In DOOR"), 2.5));
  EXPECT_EQ(spent[1], std::make_tuple(1, std::string("File Transfer"), 0.5));
  EXPECT_EQ(spent[2], std::make_tuple(2, std::string("User Login"), 3.0));
  Conn c(postgres, conn);
  EXPECT_EQ(c.Query("SELECT DISTINCT board FROM sessions"), (std::vector<std::vector<std::string>>{{"main"}}));
}

// The board's texts are code page 437; the history holds UTF-8.
TEST_P(WatchStores, TextsAreStoredAsUtf8) {
  Start(1, {MakeRecord('D', "REN\x82 L\x94W", "K\x99LN")});
  Round(10);
  std::vector<Row> rows = Sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].caller, "REN\xC3\xA9 L\xC3\xB6W");
  EXPECT_EQ(rows[0].city, "K\xC3\x96LN");
}

// Another process holds the tables: the round's changes wait in memory,
// the rounds go on, and the changes are written, at the times they were
// seen, once it lets go.
TEST_P(WatchStores, BusyDatabaseKeepsChangesUntilFree) {
  Start(2, {IDLE, IDLE}, /*intervalMs=*/200);
  Round(100);
  const uint64_t failedBefore = StoreWriteFailures();
  Conn other(postgres, conn);
  other.Exec(postgres ? "BEGIN; LOCK TABLE sessions IN EXCLUSIVE MODE" : "BEGIN IMMEDIATE");
  Put(1, MakeRecord('O', "JOHN DOE"));
  Round(101);  // waits its busy timeout, then goes on
  Put(2, MakeRecord('O', "MARY SMITH"));
  Round(102);
  EXPECT_GT(StoreWriteFailures(), failedBefore);
  EXPECT_EQ(other.Query("SELECT count(*) FROM sessions")[0][0], "0");
  other.Exec("COMMIT");
  const uint64_t failedWhileHeld = StoreWriteFailures();
  Round(103);
  EXPECT_EQ(StoreWriteFailures(), failedWhileHeld) << "the write once free failed";
  std::vector<Row> rows = Sessions();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(rows[0].start, 101);
  EXPECT_DOUBLE_EQ(rows[1].start, 102);
}

// A watcher that dies with callers on has noted at least once a minute that
// it was watching; the next one closes their sessions there and opens new
// ones "seen from" its own start.
TEST_P(WatchStores, RestartClosesWhatADeadWatcherLeftOpen) {
  Start(1, {MakeRecord('D', "JOHN DOE")});
  Round(100);
  Round(130);  // nothing changed, nothing written
  Round(161);  // a minute since the last write: the watcher notes it is alive
  Round(170);
  CloseHistoryStore();  // killed: no stop, nothing closed

  ASSERT_TRUE(StoreOpen(db.c_str(), 1000));
  WatchInit(path.c_str(), 1000, 2000);
  Round(200);
  std::vector<Row> rows = Sessions();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(rows[0].end, 161);
  EXPECT_EQ(rows[0].reason, "watch-died");
  EXPECT_DOUBLE_EQ(rows[1].start, 200);
  EXPECT_EQ(rows[1].seenFrom, 1);
  EXPECT_DOUBLE_EQ(rows[1].end, -1);
  auto spent = Spent();
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0], std::make_tuple(1, std::string("In DOOR"), 61.0));
}

TEST_P(WatchStores, StopClosesOpenSessions) {
  Start(2, {MakeRecord('D', "JOHN DOE"), IDLE});
  Round(100);
  WatchStop(105);
  StoreClose(105);
  std::vector<Row> rows = Sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].end, 105);
  EXPECT_EQ(rows[0].reason, "watch-stopped");
}

TEST_P(WatchStores, RetentionDeletesOnlyWhatIsOld) {
  Start(2, {MakeRecord('D', "OLD CALLER"), IDLE});
  double day = 86400;
  Round(10 * day);
  Put(1, IDLE);
  Round(10 * day + 60);
  Put(2, MakeRecord('D', "NEW CALLER"));
  Round(12 * day);
  StorePrune(12 * day + 1, 5);  // nothing is five days old
  EXPECT_EQ(Sessions().size(), 2u);
  StorePrune(12 * day + 3601, 1);
  std::vector<Row> rows = Sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].caller, "NEW CALLER");
  Conn c(postgres, conn);
  EXPECT_EQ(c.Query("SELECT count(*) FROM session_status WHERE session = 1")[0][0], "0");
  EXPECT_EQ(c.Query("SELECT count(*) FROM events WHERE time < " + std::to_string(11 * day))[0][0], "0");
}

INSTANTIATE_TEST_SUITE_P(BothStores, WatchStores, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
