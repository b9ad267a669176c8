// The watcher's rounds in process, on a usernet file the test writes and a
// history in a scratch directory: the sessions they record, when they write
// and when not, locked records, the read budget, a replaced file, the
// migration and the retention. What both stores must do alike is in
// watch_stores_test.cpp.
#include "../core/usernet_fixture.h"
#include "../core/zone_fixture.h"
#include "watch_process.h"

#include <sqlite3.h>
#include <sys/file.h>

#include "history/history.h"
#include "history/history_store.h"
#include "watch/watch.h"

using namespace kxtest;

namespace {

struct Row {
  int64_t id;
  unsigned node;
  std::string caller, city;
  double start;
  double end;  // -1 while on
  std::string reason;
  int seenFrom;
};

// A connection of the test's own, as a sysop's sqlite3 shell would be.
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK) << path;
    sqlite3_busy_timeout(db, 2000);
  }
  ~Db() { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  }
  std::vector<std::vector<std::string>> Query(const std::string& sql) { return kxwatch::RowsOf(db, sql); }
  std::string One(const std::string& sql) {
    auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }
};

class WatchTest : public UsernetTest {
 protected:
  std::string db;
  uint16_t nodes = 0;

  void SetUp() override {
    UsernetTest::SetUp();
    db = dir + "/state/kestrix2/history.db";
  }
  void TearDown() override {
    CloseHistoryStore();
    UsernetTest::TearDown();
  }

  void Start(uint16_t nodeCount, const std::vector<NodeRecord>& records, int budget = 2000, int intervalMs = 1000) {
    nodes = nodeCount;
    WriteAll(path, UsernetImage(152, nodeCount, records));
    SetPath(path);
    ASSERT_EQ(OpenUsernetFileReadOnly(path.c_str()), 0);
    nodeFileHeader = NodeFileHeader{152, nodeCount, {0, 0}};
    ASSERT_TRUE(StoreOpen(db.c_str(), intervalMs));
    WatchInit(path.c_str(), intervalMs, budget);
  }

  // The board rewrites one record in place, as a host does.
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
    Db conn(db, SQLITE_OPEN_READONLY);
    std::vector<Row> rows;
    for (auto& r : conn.Query("SELECT id, node, caller, city, start_time, coalesce(end_time, -1), end_reason,"
                              " seen_from FROM sessions ORDER BY id"))
      rows.push_back(Row{std::stoll(r[0]), unsigned(std::stoul(r[1])), r[2], r[3], std::stod(r[4]), std::stod(r[5]),
                         r[6], std::stoi(r[7])});
    return rows;
  }
};

const NodeRecord IDLE = MakeRecord(' ', "", "", "WAITING FOR CALLER");

TEST_F(WatchTest, RoundsRecordSessionsWithTheirStatusTimes) {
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

  Db conn(db);
  auto spent = conn.Query("SELECT session, status, seconds FROM session_status ORDER BY session, flag");
  ASSERT_EQ(spent.size(), 3u);
  EXPECT_EQ(spent[0], (std::vector<std::string>{"1", "In DOOR", "2.5"}));
  EXPECT_EQ(spent[1], (std::vector<std::string>{"1", "File Transfer", "0.5"}));
  EXPECT_EQ(spent[2], (std::vector<std::string>{"2", "User Login", "3.0"}));
  EXPECT_EQ(conn.One("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(conn.One("PRAGMA user_version"), std::to_string(HISTORY_SCHEMA_VERSION));
}

// A round that changed nothing writes nothing: another connection sees no
// new data version and the write-ahead log does not grow.
TEST_F(WatchTest, RoundWithoutChangeWritesNothing) {
  Start(2, {MakeRecord('D', "JOHN DOE"), IDLE});
  Round(100);
  Db reader(db, SQLITE_OPEN_READONLY);
  std::string version = reader.One("PRAGMA data_version");
  struct stat before, after;
  ASSERT_EQ(stat((db + "-wal").c_str(), &before), 0);
  for (double t = 101; t < 110; t += 1) Round(t);
  ASSERT_EQ(stat((db + "-wal").c_str(), &after), 0);
  EXPECT_EQ(reader.One("PRAGMA data_version"), version);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  Put(2, MakeRecord('O', "MARY SMITH"));
  Round(111);
  EXPECT_NE(reader.One("PRAGMA data_version"), version);
}

// A record the board holds locked is left for the next round.
TEST_F(WatchTest, LockedRecordIsReadNextRound) {
  Start(2, {IDLE, MakeRecord('D', "JOHN DOE")});
  {
    LockHolder board(path, RecordOffsetFor(2, 2), NODE_RECORD_SIZE);
    ASSERT_TRUE(board.locked());
    Round(100);
    EXPECT_TRUE(Sessions().empty());
  }
  Round(101);
  std::vector<Row> rows = Sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].node, 2u);
  EXPECT_DOUBLE_EQ(rows[0].start, 101);
}

// A budget of 6 reads a second at 500 ms is 3 reads a round: ten nodes are
// read in turns, three new callers a round.
TEST_F(WatchTest, ReadBudgetMakesARoundRobin) {
  std::vector<NodeRecord> callers;
  for (int i = 0; i < 10; ++i) callers.push_back(MakeRecord('D', ("CALLER " + std::to_string(i + 1)).c_str()));
  Start(10, callers, /*budget=*/6, /*intervalMs=*/500);
  const size_t expected[] = {3, 6, 9, 10};
  for (int round = 0; round < 4; ++round) {
    Round(100 + round);
    std::vector<Row> rows = Sessions();
    ASSERT_EQ(rows.size(), expected[round]) << "after round " << round + 1;
    EXPECT_EQ(rows.back().node, unsigned(expected[round]));
  }
}

// The board's file replaced by rename is followed: the new file's nodes
// are read, a session whose caller is still there goes on, a node the new
// file lacks ends its session, and the replacement is an event.
TEST_F(WatchTest, FileReplacedByRenameIsFollowed) {
  NodeRecord john = MakeRecord('D', "JOHN DOE");
  Start(2, {john, MakeRecord('T', "MARY SMITH")});
  Round(100);
  std::string fresh = dir + "/usernet.new";
  WriteAll(fresh, UsernetImage(152, 1, {john}));
  ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
  Round(101);
  nodes = 1;
  Put(1, IDLE);
  Round(102);

  std::vector<Row> rows = Sessions();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].caller, "JOHN DOE");
  EXPECT_DOUBLE_EQ(rows[0].end, 102);  // read from the new file
  EXPECT_EQ(rows[0].reason, "logoff");
  EXPECT_EQ(rows[1].caller, "MARY SMITH");
  EXPECT_DOUBLE_EQ(rows[1].end, 101);
  EXPECT_EQ(rows[1].reason, "node-gone");
  Db conn(db);
  EXPECT_EQ(conn.One("SELECT detail FROM events WHERE kind = 'file-replaced'"), "1 nodes (before: 2)");
  EXPECT_TRUE(reports.empty());
}

// A history of the first version: the sessions alone. Opening it brings it
// up to date in place, keeps its rows, and closes the session its watcher
// left open at the latest time the history shows.
TEST_F(WatchTest, MigratesAFirstVersionHistory) {
  ASSERT_EQ(system(("mkdir -p '" + dir + "/state/kestrix2'").c_str()), 0);
  {
    Db v1(db);
    v1.Exec(
        "CREATE TABLE sessions (id INTEGER PRIMARY KEY, node INTEGER NOT NULL, caller TEXT NOT NULL,"
        " city TEXT NOT NULL, start_time REAL NOT NULL, end_time REAL, end_reason TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX sessions_by_start ON sessions (start_time);"
        "INSERT INTO sessions VALUES (1, 3, 'JOHN DOE', 'SALEM', 1000, 1500, 'logoff');"
        "INSERT INTO sessions VALUES (2, 4, 'MARY SMITH', 'OXFORD', 1400, NULL, '');"
        "PRAGMA user_version = 1;");
  }
  Start(1, {IDLE});
  Round(2000);
  Db conn(db);
  EXPECT_EQ(conn.One("PRAGMA user_version"), std::to_string(HISTORY_SCHEMA_VERSION));
  EXPECT_EQ(conn.One("PRAGMA integrity_check"), "ok");
  std::vector<Row> rows = Sessions();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].caller, "JOHN DOE");
  EXPECT_DOUBLE_EQ(rows[0].end, 1500);
  EXPECT_EQ(rows[0].reason, "logoff");
  EXPECT_DOUBLE_EQ(rows[1].end, 1500);
  EXPECT_EQ(rows[1].reason, "watch-died");
  EXPECT_EQ(conn.One("SELECT caller || ' ' || logoff FROM callers WHERE id = 1"),
            "JOHN DOE " + FormatLocalTime(1500, false));
  // The next session takes the next id.
  Put(1, MakeRecord('O', "NEW CALLER"));
  Round(2001);
  EXPECT_EQ(Sessions().back().id, 3);
}

TEST_F(WatchTest, RefusesWhatItCannotWrite) {
  ASSERT_EQ(system(("mkdir -p '" + dir + "/state/kestrix2'").c_str()), 0);
  struct Case {
    const char* what;
    const char* sql;
    const char* because;
  } cases[] = {
      {"newer", "CREATE TABLE sessions (id INTEGER); PRAGMA user_version = 99;", "newer kestrix2-watch"},
      {"foreign", "CREATE TABLE customers (id INTEGER);", "not a Kestrix/2 history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(db.c_str());
    { Db(db).Exec(c.sql); }
    std::vector<LeftOpenSession> left;
    double seen;
    std::string why;
    EXPECT_EQ(OpenHistoryStore(db.c_str(), 100, &left, &seen, &why), 1);
    EXPECT_NE(why.find(c.because), std::string::npos) << why;
    EXPECT_EQ(Db(db).One("PRAGMA user_version"), c.what[0] == 'n' ? "99" : "0");  // left as it was
  }
  // A second watcher on the same history.
  unlink(db.c_str());
  int fd = open(db.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::vector<LeftOpenSession> left;
  double seen;
  std::string why;
  EXPECT_EQ(OpenHistoryStore(db.c_str(), 100, &left, &seen, &why), 1);
  EXPECT_NE(why.find("another kestrix2-watch"), std::string::npos) << why;
  close(fd);
}

TEST_F(WatchTest, RetentionDeletesOnlyWhatIsOld) {
  Start(2, {MakeRecord('D', "OLD CALLER"), IDLE});
  double day = 86400;
  Round(10 * day);
  Put(1, IDLE);
  Round(10 * day + 60);
  Put(2, MakeRecord('D', "NEW CALLER"));
  Round(12 * day);
  Db reader(db, SQLITE_OPEN_READONLY);
  std::string version = reader.One("PRAGMA data_version");
  StorePrune(12 * day + 1, 5);  // nothing is five days old
  EXPECT_EQ(reader.One("PRAGMA data_version"), version);
  StorePrune(12 * day + 3601, 1);
  std::vector<Row> rows = Sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].caller, "NEW CALLER");
  EXPECT_EQ(Db(db).One("SELECT count(*) FROM session_status WHERE session = 1"), "0");
}

// A deletion that fails (here a sysop's trigger keeps the old sessions) is
// said at once and once, while it goes on failing, and deletes nothing.
TEST_F(WatchTest, FailedRetentionIsSaidOnce) {
  Start(1, {MakeRecord('D', "OLD CALLER")});
  double day = 86400;
  Round(10 * day);
  Put(1, IDLE);
  Round(10 * day + 60);
  Db(db).Exec("CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'kept by hand'); END");
  ::testing::internal::CaptureStderr();
  StorePrune(20 * day, 1);
  StorePrune(20 * day + 3601, 1);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "kestrix2-watch: " + db +
                      ": cannot delete what is older than 1 day (kept by hand): watching goes on, and the deletion"
                      " is tried again in an hour\n");
  EXPECT_EQ(Sessions().size(), 1u);
  Db(db).Exec("DROP TRIGGER keep_sessions");
  StorePrune(20 * day + 7202, 1);
  EXPECT_EQ(Sessions().size(), 0u);
}

std::vector<std::string> hooked;
void Hook(const NodeChange* changes, size_t count, double t) {
  for (size_t i = 0; i < count; ++i)
    hooked.push_back(std::to_string(changes[i].node) + ":" + (changes[i].firstSight ? "first" : "change") + ":" +
                     std::string(changes[i].before->name, FieldTextLength(changes[i].before->name, REC_NAME_LEN)) +
                     ">" + std::string(changes[i].after->name, FieldTextLength(changes[i].after->name, REC_NAME_LEN)) +
                     "@" + std::to_string(int(t)));
}

// A hook added twice is called once, and one removed is no longer called,
// so the test runs the same when repeated.
TEST_F(WatchTest, RoundHookGetsTheChangedRecords) {
  hooked.clear();
  AddRoundHook(Hook);
  AddRoundHook(Hook);
  Start(2, {MakeRecord('D', "JOHN DOE"), IDLE});
  Round(100);
  Round(101);
  Put(2, MakeRecord('O', "MARY SMITH"));
  Round(102);
  RemoveRoundHook(Hook);
  Put(1, IDLE);
  Round(103);
  EXPECT_EQ(hooked, (std::vector<std::string>{"1:first:>JOHN DOE@100", "2:first:>@100", "2:change:>MARY SMITH@102"}));
}

TEST(WatchOptions, BadCommandLines) {
  struct Case {
    std::vector<const char*> args;
    const char* why;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"stray"}, "unexpected argument stray"},
      {{"--interval"}, "--interval needs a value"},
      {{"--interval", "fast"}, "--interval: 'fast' is not a number"},
      {{"--max-reads-per-second", "0"}, "--max-reads-per-second: '0'"},
      {{"--keep-days", "-1"}, "--keep-days: '-1'"},
      {{"--node", "3"}, "--node is used only with --last"},
      {{"--csv"}, "--csv is used only with --last"},
      {{"--last", "--csv", "--json"}, "--csv and --json exclude each other"},
      {{"--last", "--node", "65536"}, "--node: '65536'"},
      {{"--last", "--since", "2024-02-30"}, "--since: '2024-02-30' is not a date"},
      {{"--last", "--since", "2024-01-01 25:00"}, "--since: "},
      {{"--last=many"}, "--last: 'many'"},
      {{"--csv=1", "--last"}, "--csv takes no value"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"kestrix2-watch"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    WatchOptions opts;
    char why[200] = "";
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseWatchOptions(int(argv.size()), argv.data(), &opts, why, sizeof why), WATCH_BAD_OPTION);
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
  }
}

TEST(WatchOptions, GoodCommandLines) {
  WatchOptions opts;
  char why[200];
  const char* a[] = {"w", "--interval", "20", "--file=/srv/bbs/usernet.dat", "--db", "/x/h.db", "--keep-days", "0"};
  ASSERT_EQ(ParseWatchOptions(8, a, &opts, why, sizeof why), WATCH_RUN);
  EXPECT_EQ(opts.intervalMs, 100);  // raised to the floor
  EXPECT_STREQ(opts.file, "/srv/bbs/usernet.dat");
  EXPECT_STREQ(opts.db, "/x/h.db");
  EXPECT_EQ(opts.keepDays, 0);
  EXPECT_FALSE(opts.last);

  const char* b[] = {"w", "--last", "5", "--node", "3", "--since", "2024-05-01 20:15", "--json"};
  {
    kxtest::Zone zone("Australia/Adelaide");  // local time, UTC+09:30 in May
    ASSERT_EQ(ParseWatchOptions(8, b, &opts, why, sizeof why), WATCH_RUN);
  }
  EXPECT_DOUBLE_EQ(opts.since, 1714560300);
  EXPECT_TRUE(opts.last);
  EXPECT_EQ(opts.lastCount, 5);
  EXPECT_EQ(opts.node, 3u);
  EXPECT_EQ(opts.format, WATCH_JSON);

  const char* c[] = {"w", "--last", "--csv"};  // --last without a count
  ASSERT_EQ(ParseWatchOptions(3, c, &opts, why, sizeof why), WATCH_RUN);
  EXPECT_EQ(opts.lastCount, WATCH_DEFAULT_LAST);
  EXPECT_EQ(opts.format, WATCH_CSV);
}

}  // namespace
