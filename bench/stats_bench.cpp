// The figures of the last 30 days (history/history_stats) over a history of
// 10^6 sessions, every node and one node, beside the bare work: the plain
// SQL that reads the period's sessions through SQLite's C API. The goal is
// each figure within 50 ms at this size.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "history/history.h"
#include "history/history_stats.h"
#include "history/history_store.h"

namespace {

constexpr int SESSIONS = 1000000;
constexpr int NODES = 64;
constexpr int CALLERS = 5000;
constexpr double DAYS = 365;

std::string dir, dbPath;
sqlite3* reader = nullptr;
double now = 0;

// A year of a 64-node board, about 2700 calls a day from 5000 callers,
// 1 to 60 minutes each, written through the store's schema and then in one
// transaction of plain inserts (the store's own round would take minutes).
void MakeHistory() {
  char tmpl[] = "/tmp/kx-stats-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  dbPath = dir + "/history.db";
  std::vector<LeftOpenSession> left;
  double seen;
  std::string why;
  now = HistoryNow();
  if (OpenHistoryStore(dbPath.c_str(), 1000, &left, &seen, &why) != 0) std::abort();
  std::vector<HistoryOp> start = {HistoryEventOp(now - DAYS * 86400, 0, "watch-start", "usernet.dat, 64 nodes")};
  if (WriteHistoryOps(start, now, &why) != STORE_WRITTEN) std::abort();
  CloseHistoryStore();
  sqlite3* db = nullptr;
  if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sessions (id, node, caller, city, start_time, end_time, end_reason)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'logoff')",
                     -1, &insert, nullptr);
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t(seed >> 33);
  };
  const double first = now - DAYS * 86400, step = DAYS * 86400 / SESSIONS;
  for (int i = 0; i < SESSIONS; ++i) {
    double t = first + step * i;
    std::string caller = "CALLER " + std::to_string(next() % CALLERS);
    sqlite3_bind_int64(insert, 1, i + 1);
    sqlite3_bind_int(insert, 2, int(next() % NODES) + 1);
    sqlite3_bind_text(insert, 3, caller.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, "SPRINGFIELD", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 5, t);
    sqlite3_bind_double(insert, 6, t + 60 + next() % 3540);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // The store brings the schema up to date, as a watcher's start does.
  if (OpenHistoryStore(dbPath.c_str(), 1000, &left, &seen, &why) != 0) std::abort();
  CloseHistoryStore();
  if (OpenHistoryReader(dbPath.c_str(), &reader, &why) != HISTORY_OPENED) std::abort();
}

void BM_Figures(benchmark::State& state) {
  StatsQuery query{0, 0, unsigned(state.range(0)), 0, now};
  StatsDefaultPeriod(now, &query.since, &query.until);
  HistoryStats stats;
  std::string why;
  for (auto _ : state) {
    if (ReadHistoryStats(reader, query, &stats, &why) != 0) state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(stats.calls);
  }
  state.counters["calls"] = stats.calls;
  state.SetLabel(state.range(0) ? "one node" : "every node");
}
BENCHMARK(BM_Figures)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond);

// The floor: the period's sessions read with one plain statement, each
// column fetched, nothing counted.
void BM_PlainSql(benchmark::State& state) {
  double since, until;
  StatsDefaultPeriod(now, &since, &until);
  const bool node = state.range(0) != 0;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(reader,
                     node ? "SELECT node, caller, city, start_time, end_time FROM sessions"
                            " WHERE node = ?3 AND start_time >= ?1 AND start_time < ?2"
                          : "SELECT node, caller, city, start_time, end_time FROM sessions"
                            " WHERE start_time >= ?1 AND start_time < ?2",
                     -1, &stmt, nullptr);
  int rows = 0;
  for (auto _ : state) {
    sqlite3_bind_double(stmt, 1, since);
    sqlite3_bind_double(stmt, 2, until);
    if (node) sqlite3_bind_int64(stmt, 3, state.range(0));
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(stmt, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
      benchmark::DoNotOptimize(sqlite3_column_double(stmt, 3));
      benchmark::DoNotOptimize(sqlite3_column_double(stmt, 4));
      ++rows;
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.counters["rows"] = rows;
  state.SetLabel(node ? "one node" : "every node");
}
BENCHMARK(BM_PlainSql)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  MakeHistory();
  std::vector<char*> args = WithRepetitions(argc, argv);
  int n = int(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* arg : {"0", "7"}) {
    const auto* figures = reporter.find(std::string("BM_Figures/") + arg);
    const auto* plain = reporter.find(std::string("BM_PlainSql/") + arg);
    if (figures && plain)
      std::printf("%s: the figures %.1f ms (goal 50), %.2f x the plain read of the period's sessions\n",
                  arg[0] == '0' ? "every node" : "one node", figures->GetAdjustedRealTime(),
                  figures->GetAdjustedRealTime() / plain->GetAdjustedRealTime());
  }
  CloseHistoryReader(reader);
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
