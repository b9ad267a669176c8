// kestrix2-watch: reads every node's record each round, turns what changed
// into callers' sessions and keeps them in the history database. On core/
// only: no window layer, no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "history/history_stats.h"
#include "core/usernet.h"
#include "watch/watch_online_options.h"

// ---- Command line (watch_options.cpp) --------------------------------------

enum WatchFormat { WATCH_TABLE, WATCH_CSV, WATCH_JSON };

struct WatchOptions {
  const char* file;       // usernet path, or null: the one in kestrix2.ini
  const char* db;         // history path, or null: the default
  int intervalMs;         // time between rounds
  int maxReadsPerSecond;  // read budget; a round reads at most its share
  int keepDays;           // sessions older than this are deleted; 0 keeps all
  bool last;              // --last: print the last callers and exit
  int lastCount;          // how many (0: all)
  bool stats;             // --stats: print the figures of a period and exit
  unsigned node;          // --node (0: every node)
  double since;           // --since, Unix time (0: all; for --stats the default period)
  double until;           // --until, Unix time (0: now)
  WatchFormat format;
  OnlineOptions online;  // --json PATH, --json-fields, --mqtt and its files
  const char* statsJson;  // --stats-json PATH, or null
  const char* board;      // --board NAME, or null: from the usernet file's directory
  const char* metrics;    // --metrics [ADDR:]PORT, or null
  bool metricsPerNode;    // --metrics-per-node on|off
};

constexpr int WATCH_DEFAULT_INTERVAL_MS = 1000;
constexpr int WATCH_MIN_INTERVAL_MS = 100;
constexpr int WATCH_DEFAULT_READS_PER_SECOND = 2000;
constexpr int WATCH_DEFAULT_KEEP_DAYS = 365;
constexpr int WATCH_DEFAULT_LAST = 20;

enum { WATCH_RUN = 0, WATCH_HELP, WATCH_VERSION, WATCH_BAD_OPTION };
extern const char WATCH_USAGE[];
// Fills *opts from argv; on WATCH_BAD_OPTION `why` says what was wrong in
// one line. Touches no file.
int ParseWatchOptions(int argc, const char* const argv[], WatchOptions* opts, char* why, size_t whyLen);
// A date as --since takes it, in local time: YYYY-MM-DD, with " HH:MM" or
// " HH:MM:SS" (or a "T" for the blank), "today" or "yesterday". False when
// it is none of those.
bool ParseSinceDate(const char* text, double* out);

// The board's name in every output: --board's, else the usernet file's
// directory name (or "board"), made a name that every output takes as it
// is: letters, digits, '.', '_' and '-', other bytes made '_', at most
// BOARD_NAME_MAX of them, no leading '.' or '-'. False (for --board) with
// `why` when the given name is not such a name.
constexpr size_t BOARD_NAME_MAX = 64;
bool CheckBoardName(const char* name, char* why, size_t whyLen);
std::string BoardNameFromPath(const std::string& usernetPath);

// ---- The round (watch_round.cpp) --------------------------------------------

// What the watcher knows of one node.
struct WatchedNode {
  NodeRecord record;   // as last read
  bool known;          // read at least once
  double statusSince;  // since when its flag is what it is (first sight counts as the start)
  bool sessionOpen;
  int64_t session;     // the open session's id
  double sessionStart;
};
// Node n at [n - 1]; as many as the file has nodes.
extern std::vector<WatchedNode> watchedNodes;

// One node whose record changed in a round. `before` is all zero on the
// node's first sight (`firstSight`).
struct NodeChange {
  unsigned node;
  const NodeRecord* before;
  const NodeRecord* after;
  bool firstSight;
};
// Called after each round that read a changed record, with the changes in
// the order the round read them (on a board read in turns, the records
// found locked before come first, then on from where the last round
// stopped) and the round's time (Unix seconds). Other outputs of the
// watcher (a live file, a broker) hang here; they must not block. A hook
// added twice is called once; one removed is no longer called.
using RoundHook = void (*)(const NodeChange* changes, size_t count, double roundTime);
void AddRoundHook(RoundHook hook);
void RemoveRoundHook(RoundHook hook);

// What the rounds counted since the watcher started, kept where the session
// rule runs so the figures agree with the history: the nodes read by flag,
// callers on and paging nodes (the nodes as last read), and counters of
// records read, reads that found a record locked or cut short, sessions
// opened and the seconds of those closed.
struct WatchFigures {
  unsigned byFlag[256];
  unsigned callersOn;
  unsigned paging;
  uint64_t reads;
  uint64_t busyReads;
  uint64_t calls;
  double callerSeconds;
};
extern WatchFigures watchFigures;

// Takes over the file opened by the caller (usernetHandle, nodeFileHeader)
// and the path to follow it by. A round reads at most the budget's share
// of one interval (maxReadsPerSecond * intervalMs / 1000), at least one.
void WatchInit(const char* usernetPath, int intervalMs, int maxReadsPerSecond);
// One round at time `now`: the access test, the replaced-file check, the
// reads, the sessions. Their changes go into the pending history writes.
void WatchRound(double now);
// Closes every open session as the watcher stops (watch-stopped).
void WatchStop(double now);

// ---- The history's writes (watch_store.cpp) ---------------------------------

// Opens the history; false after reporting why (the caller exits 1).
bool StoreOpen(const char* path, int intervalMs);
// Queues one write for the end of the round.
struct HistoryOp;
void StoreQueue(HistoryOp op);
// True while a caller's session is open somewhere, so a quiet board with
// callers on still records now and then that the watcher is alive.
void StoreSetSessionsOpen(bool open);
// The end of a round: the queued writes as one transaction, when there are
// any; a failed write keeps them for the next round and says so once.
void StoreFlush(double now);
// Deletes what is older than the retention, when anything is; an hour
// between tries.
void StorePrune(double now, int keepDays);
// Writes what is queued, waiting for a busy database a while longer, and
// closes the history.
void StoreClose(double now);
// Tries to write the history that failed, since the start.
uint64_t StoreWriteFailures();

// ---- The exporter (watch_metrics.cpp) ------------------------------------------

// --metrics [ADDR:]PORT as the listener takes it: 127.0.0.1 unless an
// address is given, an IPv6 address in brackets. False with `why`.
bool ParseMetricsAddress(const char* text, std::string* listen, char* why, size_t whyLen);
// Starts serving /metrics at `listen` (after the stop signals are blocked:
// its threads must not take them). False after saying why.
bool MetricsStart(const std::string& listen, const std::string& board, bool perNode, bool mqtt);
// At the end of a round: the figures handed over, with how long the round
// took. Costs the same at any board size, plus the per-node series of the
// changed nodes.
void MetricsRoundEnd(double roundSeconds);
void MetricsStop();

// ---- The clock (watch_clock.cpp) --------------------------------------------

// Starts the watcher's clock from the system clock.
void WatchClockStart();
// The time to record now, in Unix seconds: never earlier than the last,
// and apart from the last by what the monotonic clock counted. A step of
// the system clock is said once and queued as a clock-step event.
double WatchClockNow();

// ---- The files it reads and writes (watch_paths.cpp) ------------------------

// Names a file the watcher reads (the usernet file, kestrix2.ini, the
// history and its -wal and -shm files, the broker's password and CA files)
// under `what`, the words a refusal uses for it.
void AddWatchInput(const char* what, const std::string& path);
void ClearWatchInputs();
// Whether `path`, given with `option` as a file the watcher writes, names
// none of the inputs: compared by device and inode, or for a file not made
// yet by its directory and name. Asked at the start and before each
// replace of an output; false with the reason in one line.
bool OutputNamesNoInput(const char* option, const std::string& path, std::string* why);
// From now on the inputs are not looked at again: the check uses what they
// were at the last one (for a stop while the file server holds a call).
void HoldWatchInputs();
// Exit code of a watcher stopped because an output came to name an input.
constexpr int WATCH_EXIT_OUTPUT_IS_INPUT = 2;
// Set (to that code) by an output that refuses its write: the loop stops.
extern int watchStopCode;

// ---- The views (watch_last.cpp) ---------------------------------------------

// --last: prints the last callers; the exit code.
int PrintLastCallers(const WatchOptions& opts, const std::string& dbPath);
// What the tables for people share: a text as a terminal can be given it
// ('?' for control characters, and for what is not ASCII in a locale that
// is not UTF-8), its width in cells, padded
// to a width, and a CSV field (RFC 4180 quoting).
std::string ForTerminal(const std::string& text, bool utf8);
size_t Cells(const std::string& text);
std::string Pad(const std::string& text, size_t width);
std::string CsvField(const std::string& text);

// ---- The figures (watch_stats.cpp) ------------------------------------------

// --stats: prints the figures of the period; the exit code.
int PrintStats(const WatchOptions& opts, const std::string& dbPath);
// The figures as the versioned JSON document of --stats --json and the
// stats file; `now` is when it was made.
// `fields` are --json-fields': without caller the top callers are left
// out, without city their cities.
constexpr int STATS_JSON_VERSION = 1;
std::string StatsJson(const HistoryStats& stats, double now, int indent, unsigned fields);
// --stats-json PATH: checks that the file can be written beside the
// history at `dbPath` (false after saying why), then keeps it current.
bool StatsFileCheck(const char* path, const std::string& dbPath, const std::string& board, unsigned fields);
// At the end of a round: the figures of the last 30 days written again
// when a minute has passed since the last write (or try).
void StatsFileRound(double now);
// How often the stats file is written, at most.
constexpr double STATS_FILE_SECONDS = 60;
