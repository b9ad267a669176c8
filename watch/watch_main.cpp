// kestrix2-watch: start-up, the loop of rounds and the stop. Reads
// kestrix2.ini (never writes it) unless --file names the board's file,
// opens the usernet file read-only and the history for writing, and runs a
// round every interval until SIGTERM, SIGINT or SIGHUP.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "alerts/alert_config.h"
#include "core/cli.h"
#include "core/errors.h"
#include "history/history.h"
#include "history/history_pg.h"
#include "history/history_store.h"
#include "core/poller.h"
#include "core/usernet.h"
#include "stamp/build_stamp.h"
#include "settings/settings.h"
#include "watch/watch.h"
#include "watch/watch_online.h"

namespace {

volatile sig_atomic_t stopSignal = 0;

void OnStopSignal(int sig) { stopSignal = sig; }

// Every message of the program: one line on standard error, the texts the
// monitors show in their boxes with their line breaks made blanks.
void WatchReport(const char* text) { WriteMessageLine("kestrix2-watch", text); }

int64_t MonotonicMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t MonotonicUs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The stop signals are blocked but while the loop waits, so one that comes
// during a round ends the wait that follows it at once and none is lost
// between the test and the wait.
void CatchStopSignals(sigset_t* waitMask) {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, waitMask);
  sigdelset(waitMask, SIGTERM);
  sigdelset(waitMask, SIGINT);
  sigdelset(waitMask, SIGHUP);
}

void WaitUntil(int64_t dueMs, const sigset_t* waitMask) {
  int64_t left = dueMs - MonotonicMs();
  if (left <= 0) return;
  struct timespec t = {time_t(left / 1000), long(left % 1000) * 1000000L};
  ppoll(nullptr, 0, &t, waitMask);
}

// The stop: the open sessions closed, the outputs told, the history
// written and closed. Touches no usernet file.
void StopWatching() {
  double now = WatchClockNow();
  WatchStop(now);
  OnlineStop();
  MetricsStop();
  StoreQueue(HistoryEventOp(now, 0, "watch-stop", stopSignal ? strsignal(stopSignal) : "an output names an input"));
  StoreClose(now);
  std::printf("kestrix2-watch: stopped\n");
}

// A call the file server holds up cannot be cut short, and a service
// manager sends one SIGTERM before its SIGKILL: a stop signal that comes
// while a call is held stops the watcher then and there, the round left
// where it is. What it had recorded is written and the sessions closed as
// at any stop; the process ends without waiting for the call. The outputs
// are checked against the inputs as they last were: the held file server
// would hold up a look at them as well.
void WaitPumpForStops() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&pending, sig)) stopSignal = sig;
  if (!stopSignal) return;
  HoldWatchInputs();
  WriteMessageLine("kestrix2-watch", "stopped while the file server still held up a call to the usernet file");
  StopWatching();
  std::fflush(nullptr);
  _exit(0);
}

// Overwrites the --db argument in the process's own arguments (what
// /proc/PID/cmdline and ps show) by its masked form, cut to its length.
void ScrubPasswordArgument(int argc, char** argv, const std::string& uri) {
  for (int i = 1; i < argc; ++i) {
    char* value = argv[i];
    if (std::strncmp(value, "--db=", 5) == 0) value += 5;
    if (uri != value) continue;
    const std::string shown = HistoryShownName(uri);
    const size_t length = std::strlen(value);
    const size_t keep = shown.size() < length ? shown.size() : length;
    std::memcpy(value, shown.data(), keep);
    std::memset(value + keep, 0, length - keep);
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  std::setlocale(LC_ALL, "");
  WatchOptions opts;
  char why[200];
  switch (ParseWatchOptions(argc, argv, &opts, why, sizeof why)) {
    case WATCH_HELP:
      std::fputs(WATCH_USAGE, stdout);
      return 0;
    case WATCH_VERSION:
      WriteVersion(stdout, "kestrix2-watch");
      return 0;
    case WATCH_BAD_OPTION:
      return ReportBadUsage(stderr, "kestrix2-watch", "%s", why);
    default:
      break;
  }
  if (opts.last || opts.stats) {
    // Without --db, the history the sysop named in kestrix2.conf (its
    // faults said on standard error), else the watcher's file.
    if (!opts.db) {
      char report[ALERT_REPORT_LINES * 300 + 64];
      LoadSysopAlertConfig("kestrix2-watch", report, sizeof report);
      SetHistoryForViews(alertConfig.history);
    }
    const std::string where = opts.db ? opts.db : HistoryPlaceForViews();
    return opts.last ? PrintLastCallers(opts, where) : PrintStats(opts, where);
  }

  SetReportSink(WatchReport);
  bool loaded = opts.file ? false : LoadSettings();
  if (!TakeUsernetPath("kestrix2-watch", opts.file, loaded)) return 1;
  char usernetPath[SETTINGS_PATH_LEN];
  SettingsUsernetPath(usernetPath);
  std::string dbPath = opts.db ? opts.db : HistoryDefaultPath();
  if (dbPath.empty()) {
    std::fputs("kestrix2-watch: no place for the history (HOME is not set): give it with --db PATH\n", stderr);
    return 1;
  }

  // Every file written is checked against every file read before anything
  // is opened: a --db or --json that names the board's file would destroy
  // it at the first write.
  ClearWatchInputs();
  AddWatchInput("the usernet file", usernetPath);
  if (loaded) AddWatchInput(SETTINGS_FILE_NAME, SETTINGS_FILE_NAME);
  if (opts.online.mqttAuth) AddWatchInput("the --mqtt-auth file", opts.online.mqttAuth);
  if (opts.online.mqttCa) AddWatchInput("the --mqtt-ca file", opts.online.mqttCa);
  std::string refused;
  // A history in PostgreSQL is no file here.
  const bool dbIsFile = !HistoryIsPostgres(dbPath);
  if (dbIsFile && !OutputNamesNoInput(opts.db ? "--db" : "the history", dbPath, &refused)) {
    WriteMessageLine("kestrix2-watch", refused.c_str());
    return WATCH_EXIT_OUTPUT_IS_INPUT;
  }
  if (dbIsFile) {
    AddWatchInput("the history", dbPath);
    AddWatchInput("the history's write-ahead log", dbPath + "-wal");
    AddWatchInput("the history's shared-memory index", dbPath + "-shm");
  } else if (HistoryUriHasPassword(dbPath)) {
    // Every user can read a command line. The password is taken this once,
    // said so, and wiped from the process's own arguments.
    WriteMessageLine("kestrix2-watch",
                     "--db: a password on the command line can be read by every user of this machine: keep it "
                     "in ~/.pgpass (or the file PGPASSFILE names) instead");
    ScrubPasswordArgument(argc, argv, dbPath);
  }
  if (opts.online.jsonPath && !OutputNamesNoInput("--json", opts.online.jsonPath, &refused)) {
    WriteMessageLine("kestrix2-watch", refused.c_str());
    return WATCH_EXIT_OUTPUT_IS_INPUT;
  }

  if (opts.statsJson && !OutputNamesNoInput("--stats-json", opts.statsJson, &refused)) {
    WriteMessageLine("kestrix2-watch", refused.c_str());
    return WATCH_EXIT_OUTPUT_IS_INPUT;
  }

  std::string board = opts.board ? opts.board : BoardNameFromPath(usernetPath);
  opts.online.board = board;
  if (opts.online.mqttUrl) {
    opts.online.discoveryRecord = DiscoveryRecordPath(dbPath, board);
    const std::string& record = opts.online.discoveryRecord;
    if (!record.empty() && (!OutputNamesNoInput("the discovery record", record, &refused) ||
                            !OutputNamesNoInput("the discovery record", record + ".new", &refused))) {
      WriteMessageLine("kestrix2-watch", refused.c_str());
      return WATCH_EXIT_OUTPUT_IS_INPUT;
    }
  }
  if (!OnlineCheck(opts.online)) return 1;
  if (!StatsFileCheck(opts.statsJson, dbPath, board, opts.online.fields)) return 1;

  if (OpenUsernetFileReadOnly(usernetPath) != 0) {
    ReportError(MSG_USERNET_NO_HANDLE_NO_DIALOG);
    FatalStop();
  }
  ReadNodeFileHeader();
  SetHistoryBoard(board);
  if (!StoreOpen(dbPath.c_str(), opts.intervalMs)) return 1;

  sigset_t waitMask;
  CatchStopSignals(&waitMask);
  SetWaitPump(WaitPumpForStops);
  std::string listen;
  if (opts.metrics && (!ParseMetricsAddress(opts.metrics, &listen, why, sizeof why) ||
                       !MetricsStart(listen, board, opts.metricsPerNode, opts.online.mqttUrl != nullptr)))
    return 1;
  WatchInit(usernetPath, opts.intervalMs, opts.maxReadsPerSecond);
  char detail[SETTINGS_PATH_LEN + 40];
  std::snprintf(detail, sizeof detail, "%s, %u nodes", usernetPath, unsigned(nodeFileHeader.nodeCount));
  WatchClockStart();
  StoreQueue(HistoryEventOp(WatchClockNow(), 0, "watch-start", detail));
  std::printf("kestrix2-watch: watching %s (%u nodes) every %d ms; history in %s\n", usernetPath,
              unsigned(nodeFileHeader.nodeCount), opts.intervalMs, HistoryShownName(dbPath).c_str());
  std::fflush(stdout);
  if (!OnlineStart()) return 1;

  // Rounds keep their beat on the monotonic clock; a round that ran late
  // (a long busy wait) is followed by the next one an interval later rather
  // than by a burst of rounds catching up.
  int64_t due = MonotonicMs();
  while (!stopSignal && !watchStopCode) {
    double now = WatchClockNow();
    int64_t roundStart = MonotonicUs();
    WatchRound(now);
    StoreFlush(now);
    OnlineRoundEnd(now);
    MetricsRoundEnd(double(MonotonicUs() - roundStart) / 1e6);
    StatsFileRound(now);
    StorePrune(now, opts.keepDays);
    due += opts.intervalMs;
    int64_t mono = MonotonicMs();
    if (due < mono) due = mono + opts.intervalMs;
    if (!stopSignal && !watchStopCode) WaitUntil(due, &waitMask);
  }

  StopWatching();
  CloseUsernetFile();
  return watchStopCode;
}
