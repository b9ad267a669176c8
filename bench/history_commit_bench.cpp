// A round's commit of the history (a caller logs on, another changes
// status, the watcher's row) through the store's own calls, in SQLite and
// in PostgreSQL (a server of the bench's own on loopback, fsync off like
// the tests' servers, so the figure is the client's and the server's work,
// not the disk's), each beside the bare work: the same statements in one
// transaction through the bare C API (sqlite3, libpq) on tables made by
// plain SQL, none of our code.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "history/history_store.h"
#include "tests/support/pg_server.h"

namespace {

// Times one history commit per loop pass in four benchmarks, then has main turn their times into
// ratios. `dir` and `server` are shared by the benchmarks, so main fills both and creates the two
// PostgreSQL databases before it runs them. StoreCommit holds the loop for both backends of the
// store; the two bare functions each repeat its three writes by hand. The store and the bare code
// work in separate SQLite files and separate databases, so their tables never meet.
std::string dir;
kxsession::PgServer* server = nullptr;

// One script serves both engines: SQLite takes type names such as double precision as declared
// affinities, and the composite key keeps id an ordinary column there.
const char* const BARE_TABLES =
    "CREATE TABLE sessions (board text NOT NULL, id bigint NOT NULL, node integer NOT NULL, caller text NOT NULL,"
    " city text NOT NULL, start_time double precision NOT NULL, end_time double precision,"
    " end_reason text NOT NULL DEFAULT '', seen_from integer NOT NULL DEFAULT 0, status integer,"
    " status_since double precision, PRIMARY KEY (board, id));"
    "CREATE INDEX sessions_by_start ON sessions (start_time);"
    "CREATE TABLE watcher (board text PRIMARY KEY, seen double precision NOT NULL, pid integer);";

// The store's commit of a round: one session opened, the one before
// changing status, the watcher's row.
void StoreCommit(benchmark::State& state, const std::string& where) {
  std::vector<LeftOpenSession> left;
  double seen = 0;
  std::string why;
  // The same board name as the literal in the bare statements.
  SetHistoryBoard("bench");
  if (OpenHistoryStore(where.c_str(), 1000, &left, &seen, &why) != 0) {
    state.SkipWithError(why.c_str());
    return;
  }
  int64_t id = NextSessionId();
  double t = 1e9;
  for (auto _ : state) {
    // Building the operations is inside the timed loop, so it counts towards the store's figure.
    // Nodes stay within 1 to 64: id 63 gives 64, id 64 gives 1, id 65 gives 2.
    std::vector<HistoryOp> ops = {HistoryOpenOp(id, unsigned(id % 64) + 1, t, 'D', false, "JOHN DOE", "SALEM")};
    // Session 1 has no session before it, so that round carries no status change.
    if (id > 1) ops.push_back(HistoryStatusOp(id - 1, t, 'D', 2.5, 'T'));
    if (WriteHistoryOps(ops, t, &why) != STORE_WRITTEN) {
      // SkipWithError does not leave a range-for loop by itself, hence the break; the store is
      // still closed below.
      state.SkipWithError(why.c_str());
      break;
    }
    id = NextSessionId();
    t += 1;
  }
  CloseHistoryStore();
}

void BM_StoreCommit_Sqlite(benchmark::State& state) { StoreCommit(state, dir + "/store.db"); }
void BM_StoreCommit_Postgres(benchmark::State& state) { StoreCommit(state, server->Uri("store")); }

void BM_BareCommit_Sqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/bare.db").c_str(), &db);
  // In WAL mode with synchronous NORMAL a commit is not synced to disk each time, which keeps the
  // disk out of this figure too.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, BARE_TABLES, nullptr, nullptr, nullptr);
  sqlite3_stmt *open = nullptr, *status = nullptr, *watcher = nullptr;
  // ?3 appears twice, so one binding sets both start_time and status_since.
  sqlite3_prepare_v2(db,
                     "INSERT INTO sessions (board, id, node, caller, city, start_time, status, status_since)"
                     " VALUES ('bench', ?1, ?2, 'JOHN DOE', 'SALEM', ?3, 68, ?3)",
                     -1, &open, nullptr);
  sqlite3_prepare_v2(db, "UPDATE sessions SET status = 84, status_since = ?2 WHERE board = 'bench' AND id = ?1", -1,
                     &status, nullptr);
  // Board is the primary key, so once the row exists the same statement only moves its seen time.
  sqlite3_prepare_v2(db,
                     "INSERT INTO watcher (board, seen, pid) VALUES ('bench', ?1, 1)"
                     " ON CONFLICT (board) DO UPDATE SET seen = excluded.seen",
                     -1, &watcher, nullptr);
  int64_t id = 1;
  double t = 1e9;
  for (auto _ : state) {
    // IMMEDIATE takes the write lock at once, so the three statements run under one lock and end
    // in one commit.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(open, 1, id);
    sqlite3_bind_int64(open, 2, id % 64 + 1);
    sqlite3_bind_double(open, 3, t);
    sqlite3_step(open);
    // A statement that has been stepped must be reset before it can be bound again in the next
    // pass.
    sqlite3_reset(open);
    // In the first pass this is 0, which matches no session; the update still runs.
    sqlite3_bind_int64(status, 1, id - 1);
    sqlite3_bind_double(status, 2, t);
    sqlite3_step(status);
    sqlite3_reset(status);
    sqlite3_bind_double(watcher, 1, t);
    sqlite3_step(watcher);
    sqlite3_reset(watcher);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    ++id;
    t += 1;
  }
  // sqlite3_close refuses a connection that still has unfinalized statements, so they go first.
  for (sqlite3_stmt* s : {open, status, watcher}) sqlite3_finalize(s);
  sqlite3_close(db);
}

void BM_BareCommit_Postgres(benchmark::State& state) {
  PGconn* conn = PQconnectdb(server->ConnInfo("bare").c_str());
  PQclear(PQexec(conn, BARE_TABLES));
  // No parameter types are given, so the server infers them from the columns.
  PQclear(PQprepare(conn, "open",
                    "INSERT INTO sessions (board, id, node, caller, city, start_time, status, status_since)"
                    " VALUES ('bench', $1, $2, 'JOHN DOE', 'SALEM', $3, 68, $3)",
                    0, nullptr));
  PQclear(PQprepare(conn, "status", "UPDATE sessions SET status = 84, status_since = $2 WHERE board = 'bench' AND id = $1",
                    0, nullptr));
  PQclear(PQprepare(conn, "watcher",
                    "INSERT INTO watcher (board, seen, pid) VALUES ('bench', $1, 1)"
                    " ON CONFLICT (board) DO UPDATE SET seen = excluded.seen",
                    0, nullptr));
  int64_t id = 1;
  double t = 1e9;
  for (auto _ : state) {
    // Parameters travel as text. These strings must outlive the pointer arrays built from them
    // below; t = 1e9 becomes "1000000000.000000".
    const std::string i = std::to_string(id), before = std::to_string(id - 1), node = std::to_string(id % 64 + 1),
                      time = std::to_string(t);
    PQclear(PQexec(conn, "BEGIN"));
    const char* open[] = {i.c_str(), node.c_str(), time.c_str()};
    PQclear(PQexecPrepared(conn, "open", 3, open, nullptr, nullptr, 0));
    const char* status[] = {before.c_str(), time.c_str()};
    PQclear(PQexecPrepared(conn, "status", 2, status, nullptr, nullptr, 0));
    const char* watcher[] = {time.c_str()};
    PQclear(PQexecPrepared(conn, "watcher", 1, watcher, nullptr, nullptr, 0));
    PGresult* r = PQexec(conn, "COMMIT");
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      // The message belongs to the connection, not to the result, and the result has to be cleared
      // on this path as well.
      state.SkipWithError(PQerrorMessage(conn));
      PQclear(r);
      break;
    }
    PQclear(r);
    ++id;
    t += 1;
  }
  PQfinish(conn);
}

// The names must match those main looks up, and its printed "us" relies on this unit.
BENCHMARK(BM_StoreCommit_Sqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCommit_Sqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreCommit_Postgres)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCommit_Postgres)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/kx-commit-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  dir = tmpl;
  server = new kxsession::PgServer;
  std::string why = server->Start();
  int st = 0;
  if (why.empty()) server->Psql("CREATE DATABASE store", &st, "postgres");
  if (why.empty() && st == 0) server->Psql("CREATE DATABASE bare", &st, "postgres");
  if (!why.empty() || st != 0) {
    std::fprintf(stderr, "no PostgreSQL server for the benchmark: %s\n", why.c_str());
    return 1;
  }
  // Set before any benchmark connects, replacing values already in the environment.
  for (const auto& [k, v] : server->env()) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args = WithRepetitions(argc, argv);
  // The vector's last element is not counted as an argument.
  int n = int(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto *ls = reporter.find("BM_StoreCommit_Sqlite"), *lb = reporter.find("BM_BareCommit_Sqlite"),
             *ps = reporter.find("BM_StoreCommit_Postgres"), *pb = reporter.find("BM_BareCommit_Postgres");
  // Printed only when all four results were found. With 300 us for the store and 200 us for the
  // bare transaction the ratio reads 1.50.
  if (ls && lb && ps && pb)
    std::printf("a round's commit: SQLite %.0f us (%.2f x its bare transaction), PostgreSQL %.0f us (%.2f x its bare"
                " transaction), PostgreSQL / SQLite %.2f\n",
                ls->GetAdjustedRealTime(), ls->GetAdjustedRealTime() / lb->GetAdjustedRealTime(),
                ps->GetAdjustedRealTime(), ps->GetAdjustedRealTime() / pb->GetAdjustedRealTime(),
                ps->GetAdjustedRealTime() / ls->GetAdjustedRealTime());
  delete server;
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
