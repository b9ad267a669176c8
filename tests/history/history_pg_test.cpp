// The history in PostgreSQL, on a real server of the test's own: the
// schema that several watchers starting at once make once, its tables
// beside the SQLite history's, a history of the previous version brought
// up to date, and the password kept out of what is shown.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history/history_pg.h"
#include "history/history_store.h"
#include "tests/support/pg_server.h"

namespace {

using kxsession::PgServer;

// One server for the suite: a cluster costs seconds to make. Each test
// works in a database of its own.
PgServer* server = nullptr;

class PgHistory : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new PgServer;
    std::string why = server->Start();
    ASSERT_EQ(why, "");
    for (const auto& [k, v] : server->env()) setenv(k.c_str(), v.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    database_ = std::string("t_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : database_) c = char(std::tolower(static_cast<unsigned char>(c)));
    int st = 0;
    std::string out = server->Psql("CREATE DATABASE " + database_, &st, "postgres");
    ASSERT_EQ(st, 0) << out;
  }
  void TearDown() override { CloseHistoryStore(); }

  std::string Sql(const std::string& sql) {
    int st = 0;
    std::string out = server->Psql(sql, &st, database_);
    EXPECT_EQ(st, 0) << sql << ": " << out;
    return out;
  }

  std::string database_;
};

// The columns of each table, "table.column" in a set.
std::set<std::string> SqliteColumns(const std::string& path) {
  std::set<std::string> columns;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT m.name, p.name FROM sqlite_schema m, pragma_table_info(m.name) p"
                     " WHERE m.type IN ('table', 'view')",
                     -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW)
    columns.insert(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + "." +
                   reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return columns;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(PgHistory, WatchersStartingAtOnceMakeTheSchemaOnce) {
  // Eight connections migrate at the same moment: the advisory lock lets
  // one make the schema; the others find it made. Without the lock the
  // second CREATE TABLE fails.
  const std::string uri = server->Uri(database_);
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      std::string why;
      PGconn* conn = HistoryPgConnect(uri, &why);
      if (conn == nullptr) {
        results[i] = "connect: " + why;
        return;
      }
      results[i] = HistoryPgMigrate(conn, &why) == 0 ? "" : why;
      PQfinish(conn);
    });
  for (auto& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "");
  EXPECT_EQ(Sql("SELECT version FROM kestrix2.schema_version"), std::to_string(HISTORY_SCHEMA_VERSION));
}

TEST_F(PgHistory, SameTablesColumnsAndIndexesAsTheSqliteHistory) {
  char dir[] = "/tmp/kx-pg-sqlite-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/history.db";
  std::vector<LeftOpenSession> left;
  double seen = 0;
  std::string why;
  ASSERT_EQ(OpenHistoryStore(file.c_str(), 1000, &left, &seen, &why), 0) << why;
  CloseHistoryStore();
  ASSERT_EQ(OpenHistoryStore(server->Uri(database_).c_str(), 1000, &left, &seen, &why), 0) << why;
  CloseHistoryStore();

  // The board joins the keys of the tables it was not in; the watcher's
  // row is the board's, so its constant id goes.
  std::set<std::string> expected = SqliteColumns(file);
  expected.insert({"session_status.board", "events.board", "watcher.board", "callers.board"});
  expected.erase("watcher.id");
  expected.insert("schema_version.version");  // SQLite keeps it in a pragma
  std::set<std::string> columns = Lines(Sql(
      "SELECT table_name || '.' || column_name FROM information_schema.columns WHERE table_schema = 'kestrix2'"));
  EXPECT_EQ(columns, expected);

  // The same indexes by name and columns, the primary keys with the board.
  std::set<std::string> sqliteIndexes;
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT i.name, group_concat(c.name, ',') FROM sqlite_schema i, pragma_index_info(i.name) c"
                       " WHERE i.type = 'index' AND i.sql IS NOT NULL GROUP BY i.name",
                       -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW)
      sqliteIndexes.insert(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + "(" +
                           reinterpret_cast<const char*>(sqlite3_column_text(s, 1)) + ")");
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  sqliteIndexes.insert({"sessions_pkey(board,id)", "session_status_pkey(board,session,flag)", "events_pkey(id)",
                        "watcher_pkey(board)"});
  std::set<std::string> pgIndexes = Lines(Sql(
      "SELECT i.relname || '(' || string_agg(a.attname, ',' ORDER BY k.n) || ')'"
      " FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = x.indrelid"
      " JOIN pg_namespace s ON s.oid = t.relnamespace"
      " CROSS JOIN LATERAL unnest(x.indkey) WITH ORDINALITY AS k(attnum, n)"
      " JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum"
      " WHERE s.nspname = 'kestrix2' GROUP BY i.relname"));
  EXPECT_EQ(pgIndexes, sqliteIndexes);
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_F(PgHistory, AHistoryOfTheThirdVersionIsBroughtUpToDate) {
  // A history of version 3 as its watcher left it: a finished session, one
  // still open with time in a status, an event, the watcher's row.
  std::string steps = "CREATE SCHEMA kestrix2; CREATE TABLE kestrix2.schema_version (version integer NOT NULL);";
  for (int step = 0; step < 3; ++step) steps += HISTORY_PG_STEPS[step];
  steps += "INSERT INTO kestrix2.schema_version VALUES (3);";
  Sql(steps);
  Sql("INSERT INTO kestrix2.sessions (id, node, caller, city, start_time, end_time, end_reason) VALUES"
      " (1, 2, 'Ann', 'Oslo', 1000, 1100, 'logoff');"
      "INSERT INTO kestrix2.sessions (id, node, caller, city, start_time, status, status_since) VALUES"
      " (2, 3, 'Bo', 'Rome', 1200, 4, 1250);"
      "INSERT INTO kestrix2.session_status VALUES (2, 1, 'Waiting', 50);"
      "INSERT INTO kestrix2.events (time, kind) VALUES (1000, 'watch-start');"
      "INSERT INTO kestrix2.watcher VALUES (1, 1300, 99)");

  // Its watcher, which had no board's name, starts again on the new version.
  SetHistoryBoard("");
  std::vector<LeftOpenSession> left;
  double seen = 0;
  std::string why;
  ASSERT_EQ(OpenHistoryStore(server->Uri(database_).c_str(), 1000, &left, &seen, &why), 0) << why;
  EXPECT_EQ(Sql("SELECT version FROM kestrix2.schema_version"), std::to_string(HISTORY_SCHEMA_VERSION));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].session, 2);
  EXPECT_EQ(left[0].node, 3u);
  EXPECT_TRUE(left[0].statusKnown);
  EXPECT_EQ(left[0].status, 4);
  EXPECT_EQ(left[0].statusSince, 1250);
  EXPECT_EQ(seen, 1300);
  EXPECT_EQ(NextSessionId(), 3);

  // It writes on: the open session closed, a new one, its rows with the rest.
  std::vector<HistoryOp> ops = {HistoryCloseOp(2, 1300, 4, 50, SESSION_WATCH_DIED),
                                HistoryOpenOp(3, 1, 1400, 1, false, "Cy", "Bergen")};
  ASSERT_EQ(WriteHistoryOps(ops, 1400, &why), STORE_WRITTEN) << why;
  EXPECT_EQ(Sql("SELECT id, board, end_reason, coalesce(end_time, 0) FROM kestrix2.sessions ORDER BY id"),
            "1||logoff|1100\n2||watch-died|1300\n3|||0");
  EXPECT_EQ(Sql("SELECT session, flag, seconds FROM kestrix2.session_status ORDER BY session, flag"),
            "2|1|50\n2|4|50");
  EXPECT_EQ(Sql("SELECT board, seen FROM kestrix2.watcher"), "|1400");
}

TEST_F(PgHistory, ASchemaOfAnotherProgramOrANewerVersionIsRefused) {
  std::vector<LeftOpenSession> left;
  double seen = 0;
  std::string why;
  Sql("CREATE SCHEMA kestrix2; CREATE TABLE kestrix2.sessions (x integer)");
  EXPECT_EQ(OpenHistoryStore(server->Uri(database_).c_str(), 1000, &left, &seen, &why), 1);
  EXPECT_NE(why.find("not a Kestrix/2 history"), std::string::npos) << why;
  EXPECT_EQ(Sql("SELECT count(*) FROM kestrix2.sessions"), "0");

  Sql("DROP SCHEMA kestrix2 CASCADE; CREATE SCHEMA kestrix2;"
      "CREATE TABLE kestrix2.schema_version (version integer NOT NULL);"
      "INSERT INTO kestrix2.schema_version VALUES (" + std::to_string(HISTORY_SCHEMA_VERSION + 1) + ")");
  why.clear();
  EXPECT_EQ(OpenHistoryStore(server->Uri(database_).c_str(), 1000, &left, &seen, &why), 1);
  EXPECT_NE(why.find("newer kestrix2-watch"), std::string::npos) << why;
}

TEST(PgHistoryNames, PasswordsAreMaskedWhereverTheUriHoldsThem) {
  struct Case {
    const char* uri;
    const char* shown;
    bool hasPassword;
  } cases[] = {
      {"postgresql://watch:s3cret@db.example:5433/board", "postgresql://watch:***@db.example:5433/board", true},
      {"postgres://watch:p%40ss@db/board?sslmode=require", "postgres://watch:***@db/board?sslmode=require", true},
      {"postgresql://db/board?user=w&password=hunter2&sslmode=verify-full",
       "postgresql://db/board?user=w&password=***&sslmode=verify-full", true},
      {"postgresql://watch@db/board", "postgresql://watch@db/board", false},
      {"postgresql:///board?host=/run/postgresql", "postgresql:///board?host=/run/postgresql", false},
      {"postgresql://watch:@db/board", "postgresql://watch:***@db/board", false},  // an empty one
      {"/home/sysop/history.db", "/home/sysop/history.db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(HistoryShownName(c.uri), c.shown);
    EXPECT_EQ(HistoryUriHasPassword(c.uri), c.hasPassword);
  }
  EXPECT_TRUE(HistoryIsPostgres("postgres://x"));
  EXPECT_FALSE(HistoryIsPostgres("history.db"));
}

TEST_F(PgHistory, AWrongPasswordIsReportedWithoutIt) {
  std::string why;
  std::string uri = "postgresql://kestrix:wrong-secret@127.0.0.1:" + std::to_string(server->port()) + "/" + database_;
  EXPECT_EQ(HistoryPgConnect(uri, &why), nullptr);
  EXPECT_NE(why.find("password authentication failed"), std::string::npos) << why;
  EXPECT_EQ(why.find("wrong-secret"), std::string::npos) << why;
}

}  // namespace

namespace {

// The roles of the user guide: one that owns the history's schema and
// nothing else records (and makes the tables); one with only the rights
// to read and write the tables records into a schema made already. Neither
// can make anything outside the history's schema.
TEST_F(PgHistory, RolesWithOnlyTheRightsTheWatcherNeeds) {
  Sql("CREATE ROLE kx_owner_" + database_ + " LOGIN PASSWORD 'owner-pw';"
      "CREATE ROLE kx_writer_" + database_ + " LOGIN PASSWORD 'writer-pw';"
      "REVOKE ALL ON DATABASE " + database_ + " FROM PUBLIC;"
      "GRANT CONNECT ON DATABASE " + database_ + " TO kx_owner_" + database_ + ", kx_writer_" + database_ + ";"
      "CREATE SCHEMA kestrix2 AUTHORIZATION kx_owner_" + database_);
  auto uriFor = [&](const std::string& role, const std::string& password) {
    return "postgresql://" + role + ":" + password + "@127.0.0.1:" + std::to_string(server->port()) + "/" + database_;
  };
  const std::string owner = uriFor("kx_owner_" + database_, "owner-pw");
  const std::string writer = uriFor("kx_writer_" + database_, "writer-pw");
  std::vector<LeftOpenSession> left;
  double seen = 0;
  std::string why;
  SetHistoryBoard("one");
  ASSERT_EQ(OpenHistoryStore(owner.c_str(), 1000, &left, &seen, &why), 0) << why;
  std::vector<HistoryOp> ops = {HistoryOpenOp(NextSessionId(), 1, 100, 'D', false, "Ann", "Oslo"),
                                HistoryEventOp(100, 0, "watch-start", "")};
  ASSERT_EQ(WriteHistoryOps(ops, 100, &why), STORE_WRITTEN) << why;
  CloseHistoryStore();

  // The owner hands the writer what a watcher does and no more.
  PGconn* conn = HistoryPgConnect(owner, &why);
  ASSERT_NE(conn, nullptr) << why;
  const std::string writerRole = "kx_writer_" + database_;
  const std::string grants = "GRANT USAGE ON SCHEMA kestrix2 TO " + writerRole +
                             "; GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA kestrix2 TO " +
                             writerRole + "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA kestrix2 TO " + writerRole;
  PGresult* r = PQexec(conn, grants.c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn);
  PQclear(r);
  // Neither makes anything elsewhere: not in public, not a schema.
  for (const char* sql : {"CREATE TABLE public.x (i integer)", "CREATE SCHEMA other"}) {
    r = PQexec(conn, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR) << sql;
    PQclear(r);
  }
  PQfinish(conn);

  SetHistoryBoard("two");
  ASSERT_EQ(OpenHistoryStore(writer.c_str(), 1000, &left, &seen, &why), 0) << why;
  ops = {HistoryOpenOp(NextSessionId(), 2, 200, 'D', false, "Bo", "Rome"), HistoryEventOp(200, 0, "watch-start", "")};
  ASSERT_EQ(WriteHistoryOps(ops, 200, &why), STORE_WRITTEN) << why;
  int deleted = 0;
  EXPECT_EQ(PruneHistory(300, &deleted, &why), STORE_WRITTEN) << why;
  CloseHistoryStore();
  EXPECT_EQ(Sql("SELECT board, caller FROM kestrix2.sessions ORDER BY board"), "one|Ann\ntwo|Bo");
  conn = HistoryPgConnect(writer, &why);
  ASSERT_NE(conn, nullptr) << why;
  for (const char* sql : {"CREATE TABLE kestrix2.x (i integer)", "CREATE TABLE public.x (i integer)",
                          "DROP TABLE kestrix2.sessions"}) {
    r = PQexec(conn, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR) << sql;
    PQclear(r);
  }
  PQfinish(conn);
  SetHistoryBoard("");
}

}  // namespace

namespace {

// A server that takes the connection and never answers (a host whose
// network went quiet): the store gives up the attempt after its bound,
// not holding up the writes meanwhile, and once the real server is back
// every change that waited is written.
TEST_F(PgHistory, AServerThatNeverAnswersIsLeftAndTheChangesWait) {
  std::vector<LeftOpenSession> left;
  double seen = 0;
  std::string why;
  SetHistoryBoard("quiet");
  ASSERT_EQ(OpenHistoryStore(server->Uri(database_).c_str(), 1000, &left, &seen, &why), 0) << why;
  ASSERT_EQ(server->Stop(), "");
  int quiet = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(quiet, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(server->port()));
  ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(listen(quiet, 16), 0);

  std::vector<HistoryOp> ops;
  int64_t id = NextSessionId();
  ops.push_back(HistoryOpenOp(id, 1, 100, 'D', false, "Ann", "Oslo"));
  StoreResult result = WriteHistoryOps(ops, 100, &why);
  EXPECT_EQ(result, STORE_AWAY) << why;
  // The attempt under way is given up after its bound, and said so.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  double t = 101;
  bool connecting = false, givenUp = false;
  while (!givenUp && std::chrono::steady_clock::now() < end) {
    ops.push_back(HistoryStatusOp(id, t, 'D', 1, 'T'));
    result = WriteHistoryOps(ops, t, &why);
    ASSERT_EQ(result, STORE_AWAY) << why;
    connecting |= why == "connecting to the database server";
    givenUp = connecting && why == "the database server does not answer";
    t += 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(connecting);
  EXPECT_TRUE(givenUp) << why;
  close(quiet);

  ASSERT_EQ(server->Start(), "");
  ops.push_back(HistoryCloseOp(id, t, 'T', 1, SESSION_LOGOFF));
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((result = WriteHistoryOps(ops, t, &why)) != STORE_WRITTEN && std::chrono::steady_clock::now() < back)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(result, STORE_WRITTEN) << why;
  EXPECT_EQ(Sql("SELECT caller, end_reason, end_time FROM kestrix2.sessions WHERE board = 'quiet'"),
            "Ann|logoff|" + Sql("SELECT " + std::to_string(t) + "::double precision"));
  EXPECT_EQ(Sql("SELECT sum(seconds) FROM kestrix2.session_status WHERE board = 'quiet'"),
            std::to_string(ops.size() - 1));
  SetHistoryBoard("");
}

}  // namespace

namespace {

// A TCP relay to the server that, once armed, cuts the connection at the
// server's answer to COMMIT instead of passing it on: the commit is made,
// and the client cannot know.
class CommitCutter {
 public:
  explicit CommitCutter(int serverPort) : serverPort_(serverPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CommitCutter() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  void Arm() { armed_ = true; }
  bool cut() const { return cut_; }

 private:
  void Run() {
    std::vector<std::pair<int, int>> pairs;  // (client, server)
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& [c, s] : pairs) {
        fds.push_back({c, POLLIN, 0});
        fds.push_back({s, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(serverPort_));
        if (c >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pairs.emplace_back(c, s);
      }
      // The pairs polled this time; one just accepted waits for the next.
      const size_t polled = (fds.size() - 1) / 2;
      for (size_t i = 0; i < polled; ++i) {
        auto [c, s] = pairs[i];
        bool closed = false;
        for (int side = 0; side < 2 && !closed; ++side) {
          if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[65536];
          ssize_t n = read(side ? s : c, buf, sizeof buf);
          static const char COMMIT_DONE[] = "C\0\0\0\x0b" "COMMIT";
          if (n > 0 && side == 1 && armed_ &&
              std::search(buf, buf + n, COMMIT_DONE, COMMIT_DONE + sizeof COMMIT_DONE - 1) != buf + n) {
            armed_ = false;
            cut_ = true;
            n = 0;
          }
          if (n <= 0 || write(side ? c : s, buf, size_t(n)) != n) closed = true;
        }
        if (closed) {
          close(c);
          close(s);
          pairs.erase(pairs.begin() + long(i));
          break;
        }
      }
    }
    for (auto& [c, s] : pairs) {
      close(c);
      close(s);
    }
  }

  int serverPort_, port_ = 0, listener_ = -1;
  std::atomic<bool> stop_{false}, armed_{false}, cut_{false};
  std::thread thread_;
};

// A commit whose answer was lost with the connection was made: the changes
// it held are not written a second time when the store reconnects, and the
// ones after it are.
TEST_F(PgHistory, ACommitWhoseAnswerWasLostIsNotWrittenTwice) {
  CommitCutter cutter(server->port());
  const std::string uri = "postgresql://kestrix@127.0.0.1:" + std::to_string(cutter.port()) + "/" + database_;
  std::vector<LeftOpenSession> left;
  double seen = 0;
  std::string why;
  SetHistoryBoard("cut");
  ASSERT_EQ(OpenHistoryStore(uri.c_str(), 1000, &left, &seen, &why), 0) << why;
  int64_t id = NextSessionId();
  std::vector<HistoryOp> ops = {HistoryOpenOp(id, 1, 100, 'D', false, "Ann", "Oslo"),
                                HistoryStatusOp(id, 102, 'D', 2, 'T'), HistoryEventOp(102, 1, "file-missing", "")};
  cutter.Arm();
  EXPECT_EQ(WriteHistoryOps(ops, 102, &why), STORE_AWAY) << why;
  ASSERT_TRUE(cutter.cut());
  EXPECT_EQ(Sql("SELECT count(*) FROM kestrix2.events WHERE board = 'cut'"), "1");  // it was made

  // The watcher gives the same changes again, with the next ones.
  ops.push_back(HistoryCloseOp(id, 105, 'T', 3, SESSION_LOGOFF));
  StoreResult result;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((result = WriteHistoryOps(ops, 105, &why)) != STORE_WRITTEN && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(result, STORE_WRITTEN) << why;
  EXPECT_EQ(Sql("SELECT count(*) FROM kestrix2.events WHERE board = 'cut'"), "1");
  EXPECT_EQ(Sql("SELECT status, seconds FROM kestrix2.session_status WHERE board = 'cut' ORDER BY flag"),
            "In DOOR|2\nFile Transfer|3");
  EXPECT_EQ(Sql("SELECT end_reason, end_time FROM kestrix2.sessions WHERE board = 'cut'"), "logoff|105");
  CloseHistoryStore();
  SetHistoryBoard("");
}

}  // namespace
