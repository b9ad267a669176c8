// What the watcher's outputs cost against the change that causes them:
//  - MQTT: bytes and messages a round hands the broker's thread, for one
//    changed node and for every node changed, at 20, 1000 and 65535
//    nodes; the floor is the changed nodes' own messages (topic and
//    object). Counted where the rounds hand their news over (MqttOffer,
//    wrapped at link time), so no broker's timing enters the figure.
//  - JSON: the file's bytes and the round's CPU with one write, one node
//    changed, 20 callers on; the floor is the callers' objects, and the
//    bare writing of a file of that many bytes.
//  - --last with each filter at 10^4, 10^5 and 10^6 sessions, beside the
//    plain SQL query a sysop types in sqlite3 on the same connection.
//  - bytes written per session: the real kestrix2-watch beside the real
//    simulator, at its high rate and at the demo's, against the bytes the
//    history grows by.
// The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include "bench/bench_board.h"
#include "bench/ratio_reporter.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "history/history_store.h"
#include "core/poller.h"
#include "core/usernet.h"
#include "settings/settings.h"
#include "watch/watch.h"
#include "watch/watch_online.h"

namespace {

std::string dir;
const std::string PREFIX = "bench";
double clock0 = 1.7e9;

// What the rounds handed the broker's thread since the last Take.
struct Offered {
  double bytes = 0, messages = 0, floorBytes = 0;
} offered;

}  // namespace

// The rounds' hand-over to the broker's thread, counted and not passed on.
extern "C" void __wrap__Z9MqttOfferSt6vectorI8MqttNodeSaIS0_EEjNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES_IS8_SaIS8_EE(
    std::vector<MqttNode> nodes, unsigned, std::string summary, std::vector<std::string> events) {
  for (const MqttNode& n : nodes) {
    double one = double(PREFIX.size() + 6 + std::to_string(n.node).size() + n.json.size());
    offered.bytes += one;
    offered.floorBytes += one;
    offered.messages += 1;
  }
  if (!summary.empty()) {
    offered.bytes += double(PREFIX.size() + 6 + summary.size());
    offered.messages += 1;
  }
  for (const std::string& e : events) {
    offered.bytes += double(PREFIX.size() + 6 + e.size());
    offered.messages += 1;
  }
}

namespace {

NodeRecord Node(unsigned n, int variant, bool callerOn) {
  NodeRecord r{};
  if (!callerOn) {
    r.statusFlag = ' ';
    std::snprintf(r.operation, sizeof r.operation, "WAITING FOR CALLER");
    return r;
  }
  r.statusFlag = uint8_t(variant ? 'T' : 'D');
  std::snprintf(r.name, sizeof r.name, "CALLER %u", n);
  std::snprintf(r.city, sizeof r.city, "SPRINGFIELD");
  std::snprintf(r.operation, sizeof r.operation, variant ? "DOWNLOADING A FILE" : "PLAYING A DOOR GAME");
  return r;
}

std::string usernet;
std::vector<uint8_t> images[2];
int flip = 0;
unsigned boardNodes = 0;

// A board of `nodes`, of which `callers` have a caller on (all: 0); the
// second image has `changed` of the callers in another status.
void UseBoard(unsigned nodes, unsigned callers, unsigned changed) {
  static int boards = 0;
  usernet = dir + "/usernet" + std::to_string(++boards) + ".dat";
  for (int v = 0; v < 2; ++v)
    images[v] = BenchBoardImage(nodes, [&](unsigned n) {
      bool on = callers == 0 || n <= callers;
      return Node(n, v && n <= changed ? 1 : 0, on);
    });
  WriteBenchBoard(usernet, images[0]);
  flip = 0;
  boardNodes = nodes;
  CloseUsernetFile();
  std::memset(settings.usernetPath, 0, sizeof settings.usernetPath);
  std::memcpy(settings.usernetPath, usernet.c_str(), usernet.size());
  if (OpenUsernetFileReadOnly(usernet.c_str()) != 0) std::abort();
  ReadNodeFileHeader();
  StoreClose(clock0);
  if (!StoreOpen((usernet + ".db").c_str(), 1000)) std::abort();
  WatchInit(usernet.c_str(), 1000, 100000000);
}

void ChangeBoard() {
  flip ^= 1;
  int fd = open(usernet.c_str(), O_WRONLY);
  if (fd < 0 || pwrite(fd, images[flip].data(), images[flip].size(), 0) != ssize_t(images[flip].size())) std::abort();
  close(fd);
}

std::string jsonPath;
std::string mqttUrl = "mqtt://127.0.0.1:9/" + PREFIX;  // the discard port: nothing is sent there

// The outputs as the watcher has them; the broker's thread is started once
// (it only ever tries a port where nothing listens: the hand-over is
// counted above).
void UseOutputs(bool json) {
  static bool started = false;
  OnlineOptions o{};
  o.fields = FIELD_ALL;
  o.jsonIntervalMs = 0;  // a write every round that changed: the cost of one write
  if (json) o.jsonPath = jsonPath.c_str();
  char why[200];
  o.mqttUrl = mqttUrl.c_str();
  if (!ParseMqttUrl(mqttUrl.c_str(), &o.mqtt, why, sizeof why)) std::abort();
  if (!OnlineCheck(o)) std::abort();
  if (!started && !OnlineStart()) std::abort();
  started = true;
}

void Round() {
  double now = clock0 += 1;
  WatchRound(now);
  StoreFlush(now);
  OnlineRoundEnd(now);
}

// ---- MQTT ---------------------------------------------------------------------

void BM_MqttRound(benchmark::State& state) {
  unsigned nodes = unsigned(state.range(0));
  unsigned changed = state.range(1) ? nodes : 1;
  UseBoard(nodes, 0, changed);
  UseOutputs(false);
  Round();
  offered = Offered{};
  for (auto _ : state) {
    state.PauseTiming();
    ChangeBoard();
    state.ResumeTiming();
    Round();
  }
  double rounds = double(state.iterations());
  state.counters["bytes"] = offered.bytes / rounds;
  state.counters["messages"] = offered.messages / rounds;
  state.counters["floor_bytes"] = offered.floorBytes / rounds;
  state.counters["x_floor"] = offered.bytes / offered.floorBytes;
  state.SetLabel(std::to_string(changed) + " changed");
}
BENCHMARK(BM_MqttRound)
    ->ArgsProduct({{20, 1000, 65535}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// ---- JSON ------------------------------------------------------------------------

constexpr unsigned JSON_CALLERS = 20;

// One changed node, 20 callers on, the file written.
void BM_JsonRound(benchmark::State& state) {
  unsigned nodes = unsigned(state.range(0));
  UseBoard(nodes, JSON_CALLERS, 1);
  UseOutputs(true);
  Round();
  for (auto _ : state) {
    state.PauseTiming();
    ChangeBoard();
    state.ResumeTiming();
    Round();
  }
  struct stat st {};
  stat(jsonPath.c_str(), &st);
  state.counters["file_bytes"] = double(st.st_size);
  state.SetLabel(std::to_string(JSON_CALLERS) + " callers on");
}
BENCHMARK(BM_JsonRound)->Arg(20)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);

// The same round without the file: what the file adds is the difference.
void BM_JsonRoundWithout(benchmark::State& state) {
  unsigned nodes = unsigned(state.range(0));
  UseBoard(nodes, JSON_CALLERS, 1);
  UseOutputs(false);
  Round();
  for (auto _ : state) {
    state.PauseTiming();
    ChangeBoard();
    state.ResumeTiming();
    Round();
  }
}
BENCHMARK(BM_JsonRoundWithout)->Arg(20)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);

// The floor: the callers' objects alone, written into a new file and
// renamed over the old one with the bare system calls.
void BM_JsonFloor(benchmark::State& state) {
  std::string text;
  for (unsigned n = 1; n <= JSON_CALLERS; ++n)
    text += NodeJson(n, Node(n, 0, true), clock0, FIELD_ALL) + ",\n";
  std::string target = dir + "/floor.json", temp = dir + "/.floor.json.tmp";
  for (auto _ : state) {
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
    close(fd);
    rename(temp.c_str(), target.c_str());
  }
  state.counters["file_bytes"] = double(text.size());
}
BENCHMARK(BM_JsonFloor)->Unit(benchmark::kMicrosecond);

// ---- --last -----------------------------------------------------------------------

constexpr unsigned LAST_NODES = 50;
constexpr unsigned RARE_NODE = 77;  // one session in a thousand

// A history of `sessions` finished sessions, one a minute, over 50 nodes
// and a rare one, written with the watcher's schema.
std::string History(int sessions) {
  std::string path = dir + "/history-" + std::to_string(sessions) + ".db";
  if (access(path.c_str(), F_OK) == 0) return path;
  std::vector<LeftOpenSession> left;
  double seen;
  std::string why;
  StoreClose(clock0);
  if (OpenHistoryStore(path.c_str(), 1000, &left, &seen, &why) != 0) std::abort();
  CloseHistoryStore();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sessions (id, node, caller, city, start_time, end_time, end_reason)"
                     " VALUES (?1, ?2, 'CALLER ' || ?1, 'SPRINGFIELD', ?3, ?3 + 300, 'logoff')",
                     -1, &s, nullptr);
  for (int i = 1; i <= sessions; ++i) {
    sqlite3_bind_int(s, 1, i);
    sqlite3_bind_int(s, 2, i % 1000 == 0 ? int(RARE_NODE) : 1 + i % int(LAST_NODES));
    sqlite3_bind_double(s, 3, 1.6e9 + 60.0 * i);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

// The filters: none, a common node, the rare node, the last hour, and the
// rare node over the last day.
struct Filter {
  const char* name;
  unsigned node;
  double ago;  // --since this many seconds before the newest session; 0: none
};
const Filter FILTERS[] = {{"last 20", 0, 0}, {"node 3", 3, 0}, {"rare node", RARE_NODE, 0},
                          {"since an hour", 0, 3600}, {"rare node since a day", RARE_NODE, 86400}};

double Since(int sessions, const Filter& f) { return f.ago > 0 ? 1.6e9 + 60.0 * sessions - f.ago : 0; }

void BM_Last(benchmark::State& state) {
  int sessions = int(state.range(0));
  const Filter& f = FILTERS[state.range(1)];
  std::string path = History(sessions);
  sqlite3* db = nullptr;
  std::string why;
  if (OpenHistoryReader(path.c_str(), &db, &why) != HISTORY_OPENED) std::abort();
  std::vector<CallerSession> rows;
  for (auto _ : state) {
    if (ReadLastCallers(db, LastCallersQuery{20, f.node, Since(sessions, f)}, &rows, &why) != 0) std::abort();
    benchmark::DoNotOptimize(rows.data());
  }
  CloseHistoryReader(db);
  state.counters["rows"] = double(rows.size());
  state.SetLabel(f.name);
}

// The query as typed in sqlite3, with the values written in.
void BM_LastPlainSql(benchmark::State& state) {
  int sessions = int(state.range(0));
  const Filter& f = FILTERS[state.range(1)];
  std::string path = History(sessions);
  std::string where;
  if (f.node) where = " WHERE node = " + std::to_string(f.node);
  if (f.ago > 0) {
    char since[64];
    std::snprintf(since, sizeof since, "%.1f", Since(sessions, f));
    where += std::string(f.node ? " AND" : " WHERE") + " (end_time IS NULL OR end_time >= " + since + ")";
  }
  std::string sql = "SELECT node, caller, city, start_time, end_time, end_reason, seen_from FROM sessions" + where +
                    " ORDER BY start_time DESC LIMIT 20";
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  int rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(s, 1));
      ++rows;
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  state.counters["rows"] = rows;
  state.SetLabel(f.name);
}
BENCHMARK(BM_Last)->ArgsProduct({{10000, 100000, 1000000}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastPlainSql)->ArgsProduct({{10000, 100000, 1000000}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMicrosecond);

// ---- Bytes written per session ---------------------------------------------------------

long long WrittenBy(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The real watcher beside the real simulator for a while: what the watcher
// wrote (every byte it handed the kernel, history, -wal and all) per
// session, against what the history grew by per session.
void BM_BytesWrittenPerSession(benchmark::State& state) {
  int rate = int(state.range(0)), seconds = int(state.range(1));
  std::string board = dir + "/written-" + std::to_string(rate);
  mkdir(board.c_str(), 0700);
  std::string file = board + "/usernet.dat", db = board + "/history.db";
  long long written = 0, grown = 0;
  double sessions = 0;
  for (auto _ : state) {
    if (waitpid(Spawn({KX_HOST_EXE, "--create", "--nodes", "20", "--seed", "5", "--once", "--quiet", file}), nullptr,
                0) < 0)
      std::abort();
    pid_t host = Spawn({KX_HOST_EXE, "--rate", std::to_string(rate), "--seed", "5", "--quiet", file});
    pid_t watch = Spawn({KX_WATCH_EXE, "--file", file, "--db", db});
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past its start-up
    long long w0 = WrittenBy(watch);
    sqlite3* conn = nullptr;
    sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
    double n0 = HistoryQueryNumber(conn, "SELECT count(*) FROM sessions", 0);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long long w1 = WrittenBy(watch);
    double n1 = HistoryQueryNumber(conn, "SELECT count(*) FROM sessions", 0);
    sqlite3_close(conn);
    kill(watch, SIGTERM);
    waitpid(watch, nullptr, 0);
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    // What the history holds per session once the watcher has folded its
    // log into the file at the stop.
    sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
    double all = HistoryQueryNumber(conn, "SELECT count(*) FROM sessions", 0);
    sqlite3_close(conn);
    written = w1 - w0;
    grown = all > 0 ? (long long)(double(SizeOf(db)) / all * (n1 - n0)) : 0;
    sessions = n1 - n0;
    unlink(db.c_str());
  }
  state.counters["sessions"] = sessions;
  state.counters["written_per_session"] = sessions > 0 ? double(written) / sessions : 0;
  state.counters["stored_per_session"] = sessions > 0 ? double(grown > 0 ? grown : 0) / sessions : 0;
  state.SetLabel(rate >= 100 ? "the simulator's high rate" : "the demo's rate");
}
BENCHMARK(BM_BytesWrittenPerSession)
    ->Args({200, 30})
    ->Args({2, 120})
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kxbench-costs.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  jsonPath = dir + "/who-online.json";
  std::vector<char*> args = WithRepetitions(argc, argv);
  int n = int(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int sessions : {10000, 100000, 1000000})
    for (int f = 0; f < 5; ++f) {
      std::string args = "/" + std::to_string(sessions) + "/" + std::to_string(f);
      const auto* ours = reporter.find("BM_Last" + args);
      const auto* plain = reporter.find("BM_LastPlainSql" + args);
      if (ours && plain)
        std::printf("--last, %s, %d sessions: %.2f x the plain query\n", FILTERS[f].name, sessions,
                    ours->GetAdjustedRealTime() / plain->GetAdjustedRealTime());
    }
  for (int nodes : {20, 1000, 65535}) {
    std::string a = "/" + std::to_string(nodes);
    const auto* with = reporter.find("BM_JsonRound" + a);
    const auto* without = reporter.find("BM_JsonRoundWithout" + a);
    const auto* floor = reporter.find("BM_JsonFloor");
    if (with && without && floor)
      std::printf("JSON at %d nodes, one change: the write adds %.1f us (the bare write of the callers: %.1f us)\n",
                  nodes, with->GetAdjustedRealTime() - without->GetAdjustedRealTime(), floor->GetAdjustedRealTime());
  }
  CloseUsernetFile();
  StoreClose(clock0 + 1);
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
  std::_Exit(0);  // the broker's thread still tries the discard port
}
