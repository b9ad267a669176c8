// --last and --stats at 10^6 sessions, from SQLite and from PostgreSQL (a
// server of the bench's own on loopback, tests/support's), the same
// history in each: the views' reads through their handle beside the bare
// work, the plain statement through the bare C API (sqlite3, libpq) that
// fetches the same rows, none of our code. The goal: PostgreSQL's reads as
// fast as SQLite's, and each within 50 ms.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_source.h"
#include "history/history_stats.h"
#include "history/history_store.h"
#include "tests/support/pg_server.h"

namespace {

constexpr int SESSIONS = 1000000;
constexpr int NODES = 64;
constexpr int CALLERS = 5000;
constexpr double DAYS = 365;
constexpr unsigned NODE = 7;

std::string dir, sqlitePath, pgUri;
kxsession::PgServer* server = nullptr;
double now = 0;

// A year of two 64-node boards, "north" with nine calls in ten, about 2700
// calls a day from 5000 callers, 1 to 60 minutes each.
struct Row {
  const char* board;
  int id, node;
  std::string caller;
  double start, end;
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  rows.reserve(SESSIONS);
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t(seed >> 33);
  };
  const double first = now - DAYS * 86400, step = DAYS * 86400 / SESSIONS;
  for (int i = 0; i < SESSIONS; ++i) {
    const double t = first + step * i;
    const char* board = next() % 10 == 0 ? "south" : "north";
    const int node = int(next() % NODES) + 1;
    std::string caller = "CALLER " + std::to_string(next() % CALLERS);
    rows.push_back({board, i + 1, node, std::move(caller), t, t + 60 + next() % 3540});
  }
  return rows;
}

// The schema made by the store (as a watcher's start makes it), the rows
// put in by plain inserts (the store's rounds would take hours).
void MakeHistories() {
  char tmpl[] = "/tmp/kx-read-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  sqlitePath = dir + "/history.db";
  now = HistoryNow();
  server = new kxsession::PgServer;
  if (!server->Start().empty()) std::abort();
  for (const auto& [k, v] : server->env()) setenv(k.c_str(), v.c_str(), 1);
  int st = 0;
  server->Psql("CREATE DATABASE bench", &st, "postgres");
  if (st != 0) std::abort();
  pgUri = server->Uri("bench");
  for (const std::string& where : {sqlitePath, pgUri})
    for (const char* board : {"north", "south"}) {
      std::vector<LeftOpenSession> left;
      double seen;
      std::string why;
      SetHistoryBoard(board);
      if (OpenHistoryStore(where.c_str(), 1000, &left, &seen, &why) != 0) std::abort();
      std::vector<HistoryOp> start = {
          HistoryEventOp(now - DAYS * 86400, 0, "watch-start", "usernet.dat, 64 nodes")};
      if (WriteHistoryOps(start, now, &why) != STORE_WRITTEN) std::abort();
      CloseHistoryStore();
    }
  const std::vector<Row> rows = Rows();

  sqlite3* db = nullptr;
  if (sqlite3_open(sqlitePath.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sessions (id, node, caller, city, start_time, end_time, end_reason, board)"
                     " VALUES (?1, ?2, ?3, 'SPRINGFIELD', ?4, ?5, 'logoff', ?6)",
                     -1, &insert, nullptr);
  for (const Row& r : rows) {
    sqlite3_bind_int64(insert, 1, r.id);
    sqlite3_bind_int(insert, 2, r.node);
    sqlite3_bind_text(insert, 3, r.caller.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 4, r.start);
    sqlite3_bind_double(insert, 5, r.end);
    sqlite3_bind_text(insert, 6, r.board, -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  PGconn* pg = PQconnectdb(server->ConnInfo("bench").c_str());
  if (PQstatus(pg) != CONNECTION_OK) std::abort();
  PQclear(PQexec(pg, "COPY kestrix2.sessions (board, id, node, caller, city, start_time, end_time, end_reason)"
                     " FROM STDIN"));
  std::string chunk;
  for (const Row& r : rows) {
    char line[200];
    std::snprintf(line, sizeof line, "%s\t%d\t%d\t%s\tSPRINGFIELD\t%.17g\t%.17g\tlogoff\n", r.board, r.id, r.node,
                  r.caller.c_str(), r.start, r.end);
    chunk += line;
    if (chunk.size() > (1 << 20)) {
      PQputCopyData(pg, chunk.data(), int(chunk.size()));
      chunk.clear();
    }
  }
  PQputCopyData(pg, chunk.data(), int(chunk.size()));
  PQputCopyEnd(pg, nullptr);
  PGresult* done = PQgetResult(pg);
  if (PQresultStatus(done) != PGRES_COMMAND_OK) std::abort();
  PQclear(done);
  // As autovacuum leaves a table a while after its inserts: the planner's
  // figures and the visibility map that index-only scans need.
  PQclear(PQexec(pg, "VACUUM ANALYZE"));
  PQfinish(pg);
}

const std::string& Where(int store) { return store ? pgUri : sqlitePath; }
const char* StoreName(int store) { return store ? "PostgreSQL" : "SQLite"; }

// The cases of --last: the last 20 of every board, of one node, of the
// smaller board.
struct LastCase {
  const char* name;
  unsigned node;
  const char* board;
};
const LastCase LAST_CASES[] = {{"every board", 0, ""}, {"one node", NODE, ""}, {"the smaller board", 0, "south"}};

void BM_Last(benchmark::State& state) {
  const LastCase& c = LAST_CASES[state.range(1)];
  HistorySource* source = nullptr;
  std::string why;
  if (OpenHistorySource(Where(int(state.range(0))), &source, &why) != HISTORY_OPENED) std::abort();
  std::vector<CallerSession> rows;
  for (auto _ : state) {
    if (ReadSourceLastCallers(source, LastCallersQuery{20, c.node, 0, c.board}, &rows, &why) != 0)
      state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(rows.data());
  }
  CloseHistorySource(source);
  state.counters["rows"] = double(rows.size());
  state.SetLabel(std::string(StoreName(int(state.range(0)))) + ", " + c.name);
}
BENCHMARK(BM_Last)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

// The floor of --last: the statement typed by hand, values written in.
void BM_LastBare(benchmark::State& state) {
  const LastCase& c = LAST_CASES[state.range(1)];
  std::string where;
  if (c.node) where = " WHERE node = " + std::to_string(c.node);
  if (*c.board) where = std::string(" WHERE board = '") + c.board + "'";
  const bool pg = state.range(0) != 0;
  const std::string sql = std::string("SELECT node, caller, city, start_time, end_time, end_reason, seen_from, board FROM ") +
                          (pg ? "kestrix2." : "") + "sessions" + where + " ORDER BY start_time DESC LIMIT 20";
  int rows = 0;
  if (pg) {
    PGconn* conn = PQconnectdb(server->ConnInfo("bench").c_str());
    for (auto _ : state) {
      PGresult* r = PQexec(conn, sql.c_str());
      rows = PQntuples(r);
      PQclear(r);
    }
    PQfinish(conn);
  } else {
    sqlite3* db = nullptr;
    sqlite3_open_v2(sqlitePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (auto _ : state) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
      rows = 0;
      while (sqlite3_step(s) == SQLITE_ROW) ++rows;
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
  }
  state.counters["rows"] = rows;
  state.SetLabel(std::string(StoreName(int(state.range(0)))) + ", " + c.name);
}
BENCHMARK(BM_LastBare)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

// --stats of the last 30 days: every board, one node, one board.
void BM_Stats(benchmark::State& state) {
  const LastCase& c = LAST_CASES[state.range(1)];
  HistorySource* source = nullptr;
  std::string why;
  if (OpenHistorySource(Where(int(state.range(0))), &source, &why) != HISTORY_OPENED) std::abort();
  StatsQuery query{0, 0, c.node, 0, now, c.board};
  StatsDefaultPeriod(now, &query.since, &query.until);
  HistoryStats stats;
  for (auto _ : state) {
    if (ReadSourceStats(source, query, &stats, &why) != 0) state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(stats.calls);
  }
  CloseHistorySource(source);
  state.counters["calls"] = stats.calls;
  state.counters["first_time"] = stats.firstTime;
  state.SetLabel(std::string(StoreName(int(state.range(0)))) + ", " + c.name);
}
BENCHMARK(BM_Stats)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The floor of --stats: the period's sessions read by one plain statement,
// each column fetched, nothing counted.
void BM_StatsBare(benchmark::State& state) {
  const LastCase& c = LAST_CASES[state.range(1)];
  double since, until;
  StatsDefaultPeriod(now, &since, &until);
  char period[120];
  std::snprintf(period, sizeof period, " WHERE start_time >= %.17g AND start_time < %.17g", since, until);
  std::string where = period;
  if (c.node) where += " AND node = " + std::to_string(c.node);
  if (*c.board) where += std::string(" AND board = '") + c.board + "'";
  const bool pg = state.range(0) != 0;
  const std::string sql = std::string("SELECT node, caller, city, start_time, end_time FROM ") +
                          (pg ? "kestrix2." : "") + "sessions" + where;
  int rows = 0;
  if (pg) {
    PGconn* conn = PQconnectdb(server->ConnInfo("bench").c_str());
    for (auto _ : state) {
      PGresult* r = PQexec(conn, sql.c_str());
      rows = PQntuples(r);
      for (int i = 0; i < rows; ++i) benchmark::DoNotOptimize(PQgetvalue(r, i, 1));
      PQclear(r);
    }
    PQfinish(conn);
  } else {
    sqlite3* db = nullptr;
    sqlite3_open_v2(sqlitePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    for (auto _ : state) {
      rows = 0;
      while (sqlite3_step(s) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(s, 1));
        ++rows;
      }
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  state.counters["rows"] = rows;
  state.SetLabel(std::string(StoreName(int(state.range(0)))) + ", " + c.name);
}
BENCHMARK(BM_StatsBare)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MakeHistories();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete server;  // stops the server
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
