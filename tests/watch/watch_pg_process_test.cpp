// The real kestrix2-watch keeping its history in a real PostgreSQL server
// (started by the test, on a free loopback port) beside the real
// simulator: two boards into one database, the server away for twenty
// seconds, kill -9 and restart, one watcher per board, and a password on
// the command line kept out of sight.
#include "watch_process.h"

#include <libpq-fe.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "history/history.h"
#include "history/history_store.h"
#include "tests/support/pg_server.h"

using namespace kxwatch;
using kxsession::PgServer;

namespace {

// Both programs run as processes of their own, from paths the build passes in as macros.
const std::string WATCH = KX_WATCH_EXE;
const std::string HOST = KX_HOST_EXE;
// Limits for waiting, not pauses. SHORT is for something to appear in the database or a file; LONG
// is for a simulator to end, and so must stay above the longest --duration used here, 45 seconds.
constexpr auto SHORT = std::chrono::seconds(30);
constexpr auto LONG = std::chrono::seconds(90);

// One server for the whole suite, made before the first test and deleted after the last; the tests
// share it but not their databases.
PgServer* server = nullptr;

// Every test gets a database of its own on the shared server, so counts over a whole table see
// that test's rows alone. The members are public because the free functions below ask their
// questions through a WatchPg&.
class WatchPg : public testing::Test {
 public:
  // Runs once, before any test. The server's variables go into this process's environment, where
  // the watchers started later inherit them; the URIs of most tests can then do without a
  // password.
  static void SetUpTestSuite() {
    server = new PgServer;
    ASSERT_EQ(server->Start(), "");
    // The watchers find the password where a sysop keeps it.
    for (const auto& [k, v] : server->env()) setenv(k.c_str(), v.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    // One test stops the server on purpose. If it fails before starting it again, the next test
    // finds it down and starts it here.
    if (!server->running()) ASSERT_EQ(server->Start(), "");
    // The test's name makes the database's name unique. PostgreSQL keeps 63 bytes of a name, so
    // two tests that agree in their first 61 letters would meet in one database.
    database_ = std::string("w_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    // Unquoted names in SQL are folded to lower case, but the name in a connection string is not,
    // so both have to be lower case to match. The cast keeps tolower from getting a negative
    // value.
    for (char& c : database_) c = char(std::tolower(static_cast<unsigned char>(c)));
    int st = 0;
    std::string out = server->Psql("CREATE DATABASE " + database_, &st, "postgres");
    ASSERT_EQ(st, 0) << out;
  }

  std::string uri() const { return server->Uri(database_); }

  // The rows of a query, each value as text ("NULL" for none); none when
  // the server cannot be asked.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    // Each call opens a connection of its own, so it works again as soon as a stopped server is
    // back. A failed query gives no rows either: the tests can poll before the watcher has made
    // its tables.
    std::vector<std::vector<std::string>> rows;
    PGconn* conn = PQconnectdb(server->ConnInfo(database_).c_str());
    if (PQstatus(conn) == CONNECTION_OK) {
      PGresult* r = PQexec(conn, sql.c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK)
        for (int i = 0; i < PQntuples(r); ++i) {
          std::vector<std::string> row;
          // PQgetvalue gives empty text for a null, so the null has to be asked for separately.
          for (int j = 0; j < PQnfields(r); ++j) row.push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
          rows.push_back(row);
        }
      // A result is freed whether the query succeeded or not.
      PQclear(r);
    }
    // Needed after a failed connection too, since PQconnectdb allocates the object even then.
    PQfinish(conn);
    return rows;
  }
  // The first value of the first row, or "" when there are no rows, so a poll that compares it
  // with a number in text simply goes on waiting.
  std::string One(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

  std::string database_;
};

// A board of the simulator's in a folder of its own.
struct Board : Scratch {
  // The base is built before the members, so its path is ready when the file's name is made from
  // it.
  std::string name, usernet = path + "/usernet.dat";
  // The simulator makes the file and ends before the constructor returns, so a watcher started
  // afterwards finds it there. A given seed is used for each board.
  Board(const std::string& boardName, int nodes, int seed) : name(boardName) {
    EXPECT_EQ(RunToEnd({HOST, "--create", "--nodes", std::to_string(nodes), "--seed", std::to_string(seed), "--once",
                        "--quiet", usernet},
                       path, "create"),
              0);
  }
  // The tag goes on to Start: a second watcher in the same folder is given another one than the
  // first.
  void StartWatcher(Program& w, const std::string& db, const std::string& tag = "watch") {
    w.Start({WATCH, "--file", usernet, "--board", name, "--db", db, "--interval", "200"}, path, tag);
  }
};

// The logons a simulator's log tells, as (node, caller) with their count.
std::map<std::pair<unsigned, std::string>, int> LoggedLogons(const std::string& log) {
  // Counted, not just collected: the same caller may log on to the same node more than once, and a
  // session lost or stored twice must show.
  std::map<std::pair<unsigned, std::string>, int> logons;
  std::stringstream s(log);
  for (std::string line; std::getline(s, line);) {
    int h, m, sec, used = 0;
    unsigned node;
    // %n does not add to sscanf's result, so 4 says only that the time and the node were read.
    // That used is no longer 0 shows the colon after the node was matched too.
    if (std::sscanf(line.c_str(), "%2d:%2d:%2d Node %u: %n", &h, &m, &sec, &node, &used) != 4 || used == 0) continue;
    if (line.find("[caller logs on]") == std::string::npos) continue;
    std::string rest = line.substr(size_t(used));
    size_t a = rest.find(", ");
    // npos is passed on as it is: npos + 2 would wrap round to 1 and start a search near the front
    // of the text.
    size_t b = a == std::string::npos ? a : rest.find(", ", a + 2);
    if (b == std::string::npos) continue;
    // The caller stands between the first two ", ". In "a, JOHN DOE, b" they are at 1 and 11, so 8
    // characters are taken from 3 on.
    ++logons[{node, rest.substr(a + 2, b - a - 2)}];
  }
  return logons;
}

// The last caller the log shows on each node ("" once logged off).
std::map<unsigned, std::string> LastCallers(const std::string& log) {
  // Every line that names a node counts here, not only logons: a later line overwrites an earlier
  // one, and what remains is the state at the end of the log.
  std::map<unsigned, std::string> last;
  std::stringstream s(log);
  for (std::string line; std::getline(s, line);) {
    int h, m, sec, used = 0;
    unsigned node;
    if (std::sscanf(line.c_str(), "%2d:%2d:%2d Node %u: %n", &h, &m, &sec, &node, &used) != 4 || used == 0) continue;
    std::string rest = line.substr(size_t(used));
    size_t a = rest.find(", ");
    size_t b = a == std::string::npos ? a : rest.find(", ", a + 2);
    // With nobody on, the second ", " follows the first at once, the length is 0 and the node gets
    // "".
    if (b != std::string::npos) last[node] = rest.substr(a + 2, b - a - 2);
  }
  return last;
}

// The board's sessions the watcher opened itself, as the log would count them.
std::map<std::pair<unsigned, std::string>, int> StoredLogons(WatchPg& t, const std::string& board) {
  // Sessions with another seen_from are left out: their callers were on before the watcher looked,
  // so the log has no logon for them.
  std::map<std::pair<unsigned, std::string>, int> logons;
  for (auto& r : t.Rows("SELECT node, caller FROM kestrix2.sessions WHERE seen_from = 0 AND board = '" + board + "'"))
    ++logons[{unsigned(std::stoul(r[0])), r[1]}];
  return logons;
}

// Whether the history shows each node's caller as the log last did.
bool CaughtUp(WatchPg& t, const std::string& board, const std::map<unsigned, std::string>& last) {
  // Built from the sessions still open, at most one name kept for each node.
  std::map<unsigned, std::string> open;
  for (auto& r :
       t.Rows("SELECT node, caller FROM kestrix2.sessions WHERE end_time IS NULL AND board = '" + board + "'"))
    open[unsigned(std::stoul(r[0]))] = r[1];
  for (const auto& [node, name] : last) {
    auto it = open.find(node);
    // A node with no open session counts as "", which is what LastCallers gives after a logoff.
    // Nodes the log never mentions are not compared.
    if ((it == open.end() ? std::string() : it->second) != name) return false;
  }
  return true;
}

// Compares the history with the simulators' own logs, logon by logon. For the two to be equal the
// watchers must be recording before the first logon and must not be stopped before they have read
// the last change.
TEST_F(WatchPg, TwoBoardsWriteOneDatabaseAsTheirLogsSay) {
  Board alpha("alpha", 12, 11), beta("beta", 8, 12);
  Program wa, wb, ha, hb;
  alpha.StartWatcher(wa, uri());
  beta.StartWatcher(wb, uri());
  // Both watchers have to be recording before a simulator starts, or early logons would be in a
  // log and not in the history.
  ASSERT_TRUE(WaitFor([&] { return One("SELECT count(*) FROM kestrix2.events WHERE kind = 'watch-start'") == "2"; },
                      SHORT))
      << Slurp(wa.err) << Slurp(wb.err);
  ha.Start({HOST, "--rate", "10", "--seed", "11", "--duration", "15", alpha.usernet}, alpha.path, "host");
  hb.Start({HOST, "--rate", "10", "--seed", "12", "--duration", "15", beta.usernet}, beta.path, "host");
  ASSERT_TRUE(ha.Wait(LONG));
  ASSERT_TRUE(hb.Wait(LONG));
  ASSERT_EQ(ha.ExitCode(), 0);
  ASSERT_EQ(hb.ExitCode(), 0);
  // Read after the simulators have ended, so the logs are complete.
  const std::string logA = Slurp(ha.out), logB = Slurp(hb.out);
  // The watchers look at the file at intervals and may still be behind when the simulator ends;
  // stopping them now could lose the last changes.
  ASSERT_TRUE(WaitFor([&] { return CaughtUp(*this, "alpha", LastCallers(logA)); }, SHORT));
  ASSERT_TRUE(WaitFor([&] { return CaughtUp(*this, "beta", LastCallers(logB)); }, SHORT));
  wa.Signal(SIGTERM);
  wb.Signal(SIGTERM);
  ASSERT_TRUE(wa.Wait());
  ASSERT_TRUE(wb.Wait());
  EXPECT_EQ(wa.ExitCode(), 0);
  EXPECT_EQ(wb.ExitCode(), 0);
  EXPECT_EQ(Slurp(wa.err), "");
  EXPECT_EQ(Slurp(wb.err), "");

  auto loggedA = LoggedLogons(logA), loggedB = LoggedLogons(logB);
  // More than ten different pairs of node and caller, so that the equality below is not one of two
  // nearly empty maps.
  ASSERT_GT(loggedA.size(), 10u);
  ASSERT_GT(loggedB.size(), 10u);
  EXPECT_EQ(StoredLogons(*this, "alpha"), loggedA);
  EXPECT_EQ(StoredLogons(*this, "beta"), loggedB);
  // Each board numbers its own sessions; the stop closed them all.
  EXPECT_EQ(One("SELECT min(id) FROM kestrix2.sessions WHERE board = 'beta'"), "1");
  EXPECT_EQ(One("SELECT count(*) FROM kestrix2.sessions WHERE end_time IS NULL"), "0");
  EXPECT_EQ(One("SELECT string_agg(board, ',' ORDER BY board) FROM kestrix2.watcher"), "alpha,beta");
  EXPECT_EQ(One("SELECT count(*) FROM kestrix2.session_status WHERE board NOT IN ('alpha', 'beta')"), "0");
  // The left join keeps sessions with no matching status row, and the null picks them out.
  // Sessions that ended in the moment they began are excepted.
  EXPECT_EQ(One("SELECT count(*) FROM kestrix2.sessions s LEFT JOIN kestrix2.session_status t"
                " ON t.board = s.board AND t.session = s.id WHERE t.session IS NULL AND s.end_time > s.start_time"),
            "0");
}

// --stats-json beside a shared database: the file holds the figures of the
// watcher's own board, read from the server, with no file of the history's
// to check or make.
TEST_F(WatchPg, TheStatsFileHoldsItsOwnBoardsFigures) {
  const double now = HistoryNow();
  // Puts one finished call into each board straight through the history store, in this process:
  // ANN on alpha, BOB on beta. The board is set before the store is opened, so that the rows go
  // under its name.
  for (const auto& [board, caller] : {std::pair<const char*, const char*>{"alpha", "ANN"}, {"beta", "BOB"}}) {
    SetHistoryBoard(board);
    std::vector<LeftOpenSession> left;
    double seen = 0;
    std::string why;
    ASSERT_EQ(OpenHistoryStore(uri().c_str(), 1000, &left, &seen, &why), 0) << why;
    // Opened 900 seconds ago and closed 300 ago: 600 seconds, the figure the close is given.
    ASSERT_EQ(WriteHistoryOps({HistoryOpenOp(1, 1, now - 900, 'D', false, caller, "OSLO"),
                               HistoryCloseOp(1, now - 300, 'D', 600, SESSION_LOGOFF)},
                              now - 300, &why),
              STORE_WRITTEN)
        << why;
    // Closed before the next board's turn and before the watcher opens alpha, as a board has one
    // recorder at a time.
    CloseHistoryStore();
  }
  Board alpha("alpha", 12, 11);
  const std::string statsFile = alpha.path + "/stats.json";
  Program w;
  w.Start({WATCH, "--file", alpha.usernet, "--board", "alpha", "--db", uri(), "--interval", "200", "--stats-json",
           statsFile},
          alpha.path, "watch");
  struct stat st;
  // The file does not exist until the watcher writes it, so its appearing shows that the figures
  // have been worked out once.
  ASSERT_TRUE(WaitFor([&] { return stat(statsFile.c_str(), &st) == 0; }, SHORT)) << Slurp(w.err);
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0) << Slurp(w.err);
  EXPECT_EQ(Slurp(w.err), "");
  // Parsed after the watcher has ended, when it can no longer replace the file during the reading.
  const nlohmann::json doc = nlohmann::json::parse(Slurp(statsFile));
  ASSERT_EQ(doc["days"].size(), 30u);
  // ANN's call and the callers the watcher found on as it started: alpha's
  // sessions, none of beta's.
  EXPECT_EQ(doc["totals"]["calls"].get<int>(),
            std::stoi(One("SELECT count(*) FROM kestrix2.sessions WHERE board = 'alpha'")));
  // The nodes of alpha's file, as it was created above.
  EXPECT_EQ(doc["nodes"], 12);
  std::vector<std::string> top;
  for (const auto& c : doc["top_callers"]) top.push_back(c["caller"].get<std::string>());
  // Both names are in the one database, so ANN in the list and BOB not in it shows that the
  // figures are picked by board.
  EXPECT_NE(std::find(top.begin(), top.end(), "ANN"), top.end()) << doc.dump();
  EXPECT_EQ(std::find(top.begin(), top.end(), "BOB"), top.end()) << doc.dump();
}

// The simulator goes on while the server is down, so the watcher must hold what it sees and write
// it later. The equality with the log at the end shows that nothing was lost and nothing written
// twice.
TEST_F(WatchPg, TheServerAwayForTwentySecondsLosesNoSession) {
  Board b("away", 10, 21);
  Program w, host;
  b.StartWatcher(w, uri());
  ASSERT_TRUE(WaitFor([&] { return One("SELECT count(*) FROM kestrix2.events") == "1"; }, SHORT)) << Slurp(w.err);
  host.Start({HOST, "--rate", "6", "--seed", "21", "--duration", "45", b.usernet}, b.path, "host");
  // The "0" in front lets stoi take an empty answer, which it would throw on: "" becomes 0, and
  // "7" becomes 07, still 7.
  ASSERT_TRUE(WaitFor([&] { return std::stoi("0" + One("SELECT count(*) FROM kestrix2.sessions")) >= 5; }, SHORT));

  ASSERT_EQ(server->Stop(), "");
  const auto stopped = std::chrono::steady_clock::now();
  // Waits until the watcher has noticed the outage, so that it is really tested without its
  // server.
  ASSERT_TRUE(WaitFor([&] { return Slurp(w.err).find("cannot be reached") != std::string::npos; }, SHORT))
      << Slurp(w.err);
  // The outage itself lasts twenty seconds, whatever the watcher does.
  ASSERT_TRUE(WaitFor([&] { return std::chrono::steady_clock::now() - stopped >= std::chrono::seconds(20); },
                      std::chrono::seconds(25)));
  EXPECT_TRUE(w.Running()) << Slurp(w.err);
  // Counts the different pairs of node and caller from the start of the log up to now, not those
  // of the outage alone.
  const size_t loggedWhileAway = LoggedLogons(Slurp(host.out)).size();
  ASSERT_EQ(server->Start(), "");

  ASSERT_TRUE(host.Wait(LONG));
  const std::string log = Slurp(host.out);
  // The watcher has to write what it held back and then reach the log's end before it may be
  // stopped.
  ASSERT_TRUE(WaitFor([&] { return CaughtUp(*this, "away", LastCallers(log)); }, SHORT)) << Slurp(w.err);
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(StoredLogons(*this, "away"), LoggedLogons(log));
  EXPECT_GT(loggedWhileAway, 5u);
  // Said once when it went, once when it came back.
  const std::string err = Slurp(w.err);
  EXPECT_EQ(Count(err, "cannot be reached"), 1u) << err;
  EXPECT_EQ(Count(err, "writing again"), 1u) << err;
  // Two line ends in all: beside the two messages nothing else was said, however often the watcher
  // tried again.
  EXPECT_EQ(Count(err, "\n"), 2u) << err;
  EXPECT_EQ(One("SELECT count(*) FROM kestrix2.sessions WHERE end_time IS NULL"), "0");
}

// Both boards have open sessions in one database when alpha's watcher is killed. Its restart must
// close those that alpha left open and leave beta's alone.
TEST_F(WatchPg, AKilledWatchersSessionsAreClosedByItsRestartAlone) {
  Board alpha("alpha", 8, 31), beta("beta", 8, 32);
  Program wa, wb, ha, hb;
  alpha.StartWatcher(wa, uri());
  beta.StartWatcher(wb, uri());
  ASSERT_TRUE(WaitFor([&] { return One("SELECT count(*) FROM kestrix2.events WHERE kind = 'watch-start'") == "2"; },
                      SHORT));
  ha.Start({HOST, "--rate", "10", "--seed", "31", "--duration", "6", alpha.usernet}, alpha.path, "host");
  hb.Start({HOST, "--rate", "10", "--seed", "32", "--duration", "6", beta.usernet}, beta.path, "host");
  ASSERT_TRUE(ha.Wait(LONG));
  ASSERT_TRUE(hb.Wait(LONG));
  const std::string logA = Slurp(ha.out), logB = Slurp(hb.out);
  ASSERT_TRUE(WaitFor([&] { return CaughtUp(*this, "alpha", LastCallers(logA)); }, SHORT));
  ASSERT_TRUE(WaitFor([&] { return CaughtUp(*this, "beta", LastCallers(logB)); }, SHORT));
  // Taken when the simulators have ended and the history has caught up, so the set no longer
  // changes. Ordered by id, so that two lists of the same sessions are the same text.
  const std::string openA = One("SELECT string_agg(id::text, ',' ORDER BY id) FROM kestrix2.sessions"
                                " WHERE board = 'alpha' AND end_time IS NULL");
  const std::string openB = One("SELECT string_agg(id::text, ',' ORDER BY id) FROM kestrix2.sessions"
                                " WHERE board = 'beta' AND end_time IS NULL");
  ASSERT_NE(openA, "") << "no caller on when the watcher dies";

  // SIGKILL cannot be caught, so the watcher has no chance to close its sessions as it does on
  // SIGTERM.
  wa.Signal(SIGKILL);
  // The old process must be gone before the new one starts, since a second watcher of the same
  // board is refused.
  wa.Wait();
  Program again;
  // This start adds a newer watch-start event for alpha, and its time is the limit the closed
  // sessions are held to below.
  alpha.StartWatcher(again, uri(), "again");
  ASSERT_TRUE(WaitFor(
      [&] {
        // Exactly the sessions that were open before the kill must carry this reason, no more and
        // no fewer.
        return One("SELECT string_agg(id::text, ',' ORDER BY id) FROM kestrix2.sessions"
                   " WHERE board = 'alpha' AND end_reason = 'watch-died'") == openA;
      },
      SHORT))
      << Slurp(again.err);
  // Closed where the dead watcher last recorded, no later than its death;
  // the other board's callers are still on.
  EXPECT_EQ(One("SELECT count(*) FROM kestrix2.sessions WHERE board = 'alpha' AND end_reason = 'watch-died'"
                " AND end_time > (SELECT max(time) FROM kestrix2.events WHERE board = 'alpha' AND kind = 'watch-start')"),
            "0");
  EXPECT_EQ(One("SELECT string_agg(id::text, ',' ORDER BY id) FROM kestrix2.sessions"
                " WHERE board = 'beta' AND end_time IS NULL"),
            openB);
  EXPECT_EQ(One("SELECT count(*) FROM kestrix2.sessions WHERE board = 'beta' AND end_reason = 'watch-died'"), "0");
  again.Signal(SIGTERM);
  wb.Signal(SIGTERM);
  ASSERT_TRUE(again.Wait());
  ASSERT_TRUE(wb.Wait());
  EXPECT_EQ(again.ExitCode(), 0);
  EXPECT_EQ(Slurp(again.err), "");
}

TEST_F(WatchPg, OneWatcherPerBoardAndAPasswordKeptOutOfSight) {
  // Two folders and two files under one board name: it is the name in the database that clashes,
  // not the file.
  Board b("solo", 3, 41), other("solo", 3, 42);
  Program first, second;
  // The password in the URI itself: taken, warned about, masked, wiped.
  const std::string withPassword = "postgresql://kestrix:" + server->password() + "@127.0.0.1:" +
                                   std::to_string(server->port()) + "/" + database_;
  b.StartWatcher(first, withPassword);
  ASSERT_TRUE(WaitFor([&] { return One("SELECT count(*) FROM kestrix2.events") == "1"; }, SHORT)) << Slurp(first.err);
  // On Linux this file shows the arguments as they stand in the process now, so it tells whether
  // they were overwritten after the start. It is read once an event is stored, when the watcher
  // has long taken its options.
  const std::string cmdline = Slurp("/proc/" + std::to_string(first.pid) + "/cmdline");
  EXPECT_EQ(cmdline.find(server->password()), std::string::npos);
  // Finding the masked form as well shows that the command line was really read; an empty text
  // would pass the check above.
  EXPECT_NE(cmdline.find("kestrix:***@127.0.0.1"), std::string::npos) << cmdline;
  EXPECT_NE(Slurp(first.out).find("history in postgresql://kestrix:***@"), std::string::npos) << Slurp(first.out);
  EXPECT_NE(Slurp(first.err).find("can be read by every user"), std::string::npos) << Slurp(first.err);

  // Another watcher of the same board name is refused, and says so.
  other.StartWatcher(second, withPassword, "second");
  // Nothing signals the second watcher: it has to end by itself, with 1.
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.ExitCode(), 1);
  EXPECT_NE(Slurp(second.err).find("another kestrix2-watch is recording the board 'solo'"), std::string::npos)
      << Slurp(second.err);
  for (const std::string& text : {Slurp(first.out), Slurp(first.err), Slurp(second.out), Slurp(second.err)})
    EXPECT_EQ(text.find(server->password()), std::string::npos) << text;
  // The refused watcher must not disturb the one already recording.
  EXPECT_TRUE(first.Running());
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.ExitCode(), 0);
}

}  // namespace
