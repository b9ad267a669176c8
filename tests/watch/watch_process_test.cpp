// The real kestrix2-watch as a sysop runs it: its command line and bad
// input, --last in its three forms read back, the board's file replaced
// under it, kill -9 and restart, and a full disk.
#include "watch_process.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include "../core/usernet_fixture.h"
#include "../core/zone_fixture.h"
#ifdef KX_HELD_FS
#include "../term/held_fs.h"
#endif
#include "history/history.h"
#include "history/history_view.h"
#include "history/history_store.h"
#include "watch/watch.h"

using namespace kxwatch;
using kxtest::MakeRecord;
using kxtest::UsernetImage;
using kxtest::WriteAll;
using kxtest::WriteUsernet;

namespace {

const std::string WATCH = KX_WATCH_EXE;
const std::string HOST = KX_HOST_EXE;
constexpr auto SHORT = std::chrono::seconds(20);

// A scratch directory with a board of `nodes` simulated nodes in it.
struct Board : Scratch {
  std::string usernet = path + "/usernet.dat";
  std::string state = path + "/state";
  std::string db = path + "/state/kestrix2/history.db";
  explicit Board(int nodes = 20, int seed = 3) {
    EXPECT_EQ(RunToEnd({HOST, "--create", "--nodes", std::to_string(nodes), "--seed", std::to_string(seed), "--once",
                        "--quiet", "--write-ini", path, usernet},
                       path, "create"),
              0);
  }
};

// A small tmpfs of the test's own (mounting needs root), unmounted however
// the test ends, whose every block a file can take and give back.
struct SmallDisk {
  std::string at, filler;
  bool mounted = false;
  SmallDisk(const std::string& path, const char* options) : at(path), filler(path + "/filler") {
    mkdir(at.c_str(), 0700);
    mounted = mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallDisk() {
    if (mounted) umount2(at.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Writes `chunk` bytes at a time, then single bytes, until nothing fits.
  bool Fill(size_t chunk = 65536) {
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return false;
    std::vector<char> block(chunk, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
    return true;
  }
  void Free() { unlink(filler.c_str()); }
};

bool WatcherStarted(Program& w) { return Slurp(w.out).find("kestrix2-watch: watching ") != std::string::npos; }

// Bad input ends the watcher with the monitors' texts on one line each and
// exit 1; a bad option with one line, the pointer to --help and exit 2.
TEST(WatchProgram, BadInput) {
  Board b(3);
  std::string notUsernet = b / "short.dat";
  WriteAll(notUsernet, {1, 2, 3, 4});
  std::string oldVersion = b / "old.dat";
  WriteAll(oldVersion, UsernetImage(149, 2, {MakeRecord(' '), MakeRecord(' ')}));
  std::string empty = b / "empty";
  mkdir(empty.c_str(), 0755);
  std::string secret = b / "secret.dat";
  WriteAll(secret, UsernetImage(152, 1, {MakeRecord(' ')}));
  chmod(secret.c_str(), 0600);
  chmod(b.path.c_str(), 0755);
  const std::string critical = "kestrix2-watch: A Critical Error Has Occured Terminating The Process\n";
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    int uid;
    int code;
    std::string err;
  } cases[] = {
      {{"--bogus"}, b.path, -1, 2,
       "kestrix2-watch: unknown option --bogus\nTry 'kestrix2-watch --help' for more information.\n"},
      {{"--interval", "soon"}, b.path, -1, 2,
       "kestrix2-watch: --interval: 'soon' is not a number of milliseconds up to 3600000\n"
       "Try 'kestrix2-watch --help' for more information.\n"},
      {{}, empty, -1, 1, "kestrix2-watch: no kestrix2.ini in this directory: name the usernet file with --file PATH\n"},
      {{"--file", b / "missing.dat"}, b.path, -1, 1,
       "kestrix2-watch: Unable to obtain file handle. Check the path given with --file or in kestrix2.ini ERROR Line 274\n" + critical},
      {{"--file", secret}, b.path, 65534, 1,
       "kestrix2-watch: Unable to obtain file handle. Check the path given with --file or in kestrix2.ini ERROR Line 274\n" + critical},
      {{"--file", notUsernet}, b.path, -1, 1, "kestrix2-watch: Read error ERROR Line 625\n" + critical},
      {{"--file", oldVersion}, b.path, -1, 1, "kestrix2-watch: Invalid version, or corupted usernet file\n" + critical},
      {{"--last"}, b.path, -1, 1,
       "kestrix2-watch: no history at " + b.db + " yet: start kestrix2-watch beside the board to record who calls\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> argv = {WATCH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string tag = "case" + std::to_string(i++);
    std::string cwd = c.cwd;
    if (c.uid >= 0) chmod(cwd.c_str(), 0777);  // room for nobody's output files
    EXPECT_EQ(RunToEnd(argv, cwd, tag, b.state, c.uid), c.code);
    EXPECT_EQ(Slurp(cwd + "/" + tag + ".err"), c.err);
  }
  struct stat st;
  EXPECT_NE(stat(b.db.c_str(), &st), 0) << "bad input made a history";
}

TEST(WatchProgram, HelpFitsTheTerminal) {
  Scratch s;
  ASSERT_EQ(RunToEnd({WATCH, "--help"}, s.path, "help"), 0);
  std::string help = Slurp(s / "help.out");
  EXPECT_EQ(help, WATCH_USAGE);
  std::stringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  ASSERT_EQ(RunToEnd({WATCH, "--version"}, s.path, "version"), 0);
  EXPECT_EQ(Slurp(s / "version.out").rfind("kestrix2-watch (Kestrix/2) ", 0), 0u);
}

// A history made through the store itself: three sessions, one still on,
// texts with the characters CSV and JSON must carry.
void MakeHistory(const std::string& db) {
  std::vector<LeftOpenSession> left;
  double seen;
  std::string why;
  ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
  std::vector<HistoryOp> ops = {
      HistoryOpenOp(1, 3, 1714587303, 'D', false, "JOHN \"JD\" DOE", "SPRINGFIELD, IL"),
      HistoryCloseOp(1, 1714588028, 'D', 725, SESSION_LOGOFF),
      HistoryOpenOp(2, 4, 1714590000, 'O', true, "REN\xC3\xA9", "K\xC3\x96LN"),
      HistoryCloseOp(2, 1714590060, 'O', 60, SESSION_OFFLINE),
      HistoryOpenOp(3, 3, 1714599000, 'T', false, "MARY SMITH", "SALEM"),
  };
  ASSERT_EQ(WriteHistoryOps(ops, 1714599000, &why), STORE_WRITTEN) << why;
  CloseHistoryStore();
}

// RFC 4180: fields split on commas, quoted ones with "" for a quote.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\n') {
      rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

// In Kolkata (UTC+05:30), so the times and their offsets are known.
TEST(WatchProgram, LastCallersInItsThreeForms) {
  kxtest::Zone zone("Asia/Kolkata");
  Scratch s;
  std::string db = s / "h.db";
  MakeHistory(db);
  ASSERT_EQ(RunToEnd({WATCH, "--last", "--csv", "--db", db}, s.path, "csv"), 0);
  auto rows = ParseCsv(Slurp(s / "csv.out"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"node", "caller", "city", "from", "to", "seconds", "ended", "seen_from",
                                               "board"}));
  // Newest first; the one still on has no end.
  EXPECT_EQ(rows[1][1], "MARY SMITH");
  EXPECT_EQ(rows[1][4], "");
  EXPECT_EQ(rows[1][6], "");
  EXPECT_EQ(rows[2], (std::vector<std::string>{"4", "REN\xC3\xA9", "K\xC3\x96LN", "2024-05-02T00:30:00+05:30",
                                               "2024-05-02T00:31:00+05:30", "60", "offline", "1", ""}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"3", "JOHN \"JD\" DOE", "SPRINGFIELD, IL",
                                               "2024-05-01T23:45:03+05:30", "2024-05-01T23:57:08+05:30",
                                               "725", "logoff", "0", ""}));

  ASSERT_EQ(RunToEnd({WATCH, "--last", "2", "--json", "--db", db}, s.path, "json"), 0);
  nlohmann::json json = nlohmann::json::parse(Slurp(s / "json.out"));  // throws, failing the test, when invalid
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["caller"], "MARY SMITH");
  EXPECT_TRUE(json[0]["to"].is_null());
  EXPECT_TRUE(json[0]["ended"].is_null());
  EXPECT_EQ(json[1]["node"], 4);
  EXPECT_EQ(json[1]["caller"], "REN\xC3\xA9");
  EXPECT_EQ(json[1]["seconds"], 60);
  EXPECT_EQ(json[1]["seen_from"], true);
  EXPECT_EQ(json[1]["from"], "2024-05-02T00:30:00+05:30");

  // Narrowed to a node, and to what went on after a time.
  ASSERT_EQ(RunToEnd({WATCH, "--last", "--node", "3", "--csv", "--db", db}, s.path, "node"), 0);
  auto node3 = ParseCsv(Slurp(s / "node.out"));
  ASSERT_EQ(node3.size(), 3u);
  EXPECT_EQ(node3[1][1], "MARY SMITH");
  EXPECT_EQ(node3[2][1], "JOHN \"JD\" DOE");
  std::string since = "2024-05-02 00:30:30";
  ASSERT_EQ(RunToEnd({WATCH, "--last", "--since", since, "--csv", "--db", db}, s.path, "since"), 0);
  auto after = ParseCsv(Slurp(s / "since.out"));
  ASSERT_EQ(after.size(), 3u);  // RENé ended after it, MARY is on; JOHN had gone
  EXPECT_EQ(after[2][1], "REN\xC3\xA9");
  ASSERT_EQ(RunToEnd({WATCH, "--last", "--node", "3", "--since", since, "--csv", "--db", db}, s.path, "both"), 0);
  auto both = ParseCsv(Slurp(s / "both.out"));
  ASSERT_EQ(both.size(), 2u);  // node 3 after the time: MARY alone
  EXPECT_EQ(both[1][1], "MARY SMITH");

  // The table for people, in a UTF-8 locale.
  Program table;
  setenv("LC_ALL", "C.UTF-8", 1);
  ASSERT_EQ(RunToEnd({WATCH, "--last", "--db", db}, s.path, "table"), 0);
  unsetenv("LC_ALL");
  std::string text = Slurp(s / "table.out");
  EXPECT_NE(text.find("Node  Caller"), std::string::npos) << text;
  EXPECT_NE(text.find("MARY SMITH"), std::string::npos);
  EXPECT_NE(text.find("on now"), std::string::npos);
  EXPECT_NE(text.find("REN\xC3\xA9"), std::string::npos);
  EXPECT_NE(text.find("0:12:05"), std::string::npos) << text;  // JOHN's 725 seconds
  EXPECT_EQ(text.find("Board"), std::string::npos) << "one board needs no column: " << text;
}

// Two boards' sessions in one history (merged, or a board renamed): the
// table for people leads with the board's name on each line, so the two
// node 1s are told apart; a session from before boards had names shows "-".
TEST(WatchProgram, LastCallersTableNamesTheBoardsOfAMergedHistory) {
  kxtest::Zone zone("UTC");
  Scratch s;
  std::string db = s / "h.db";
  {
    std::vector<LeftOpenSession> left;
    double seen;
    std::string why;
    ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
    const struct {
      const char* board;
      const char* caller;
      double start;
    } sessions[] = {{"", "OLD TIMER", 1714500000}, {"north", "ANNA NORTH", 1714587303}, {"south-bbs", "BOB SOUTH", 1714587400}};
    int64_t id = 0;
    for (const auto& c : sessions) {
      SetHistoryBoard(c.board);
      std::vector<HistoryOp> ops = {HistoryOpenOp(++id, 1, c.start, 'D', false, c.caller, "CITY"),
                                    HistoryCloseOp(id, c.start + 60, 'D', 60, SESSION_LOGOFF)};
      ASSERT_EQ(WriteHistoryOps(ops, c.start + 60, &why), STORE_WRITTEN) << why;
    }
    SetHistoryBoard("");
    CloseHistoryStore();
  }
  ASSERT_EQ(RunToEnd({WATCH, "--last", "--db", db}, s.path, "table"), 0) << Slurp(s / "table.err");
  std::string text = Slurp(s / "table.out");
  EXPECT_EQ(text,
            "Board      Node  Caller      City  From                 To                   Duration\n"
            "south-bbs     1  BOB SOUTH   CITY  2024-05-01 18:16:40  2024-05-01 18:17:40  0:01:00\n"
            "north         1  ANNA NORTH  CITY  2024-05-01 18:15:03  2024-05-01 18:16:03  0:01:00\n"
            "-             1  OLD TIMER   CITY  2024-04-30 18:00:00  2024-04-30 18:01:00  0:01:00\n");
}

// The files in a folder, sorted.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A history its reader may not write: a copy, 0400 in a 0500 folder, read
// as nobody by --last and by the views' reader (the terminal's and the
// window's); and a reader leaves no file beside a history it may write.
TEST(WatchProgram, AHistoryIsReadWithoutWriteAccessAndNothingIsLeftBeside) {
  ASSERT_EQ(geteuid(), 0u) << "the copy is another user's (CI runs as root)";
  Scratch s;
  chmod(s.path.c_str(), 0755);
  // The views look where the watcher writes: $XDG_STATE_HOME/kestrix2.
  std::string own = s / "own/kestrix2", ro = s / "ro/kestrix2";
  mkdir((s / "own").c_str(), 0755);
  mkdir(own.c_str(), 0755);
  MakeHistory(own + "/history.db");
  ASSERT_EQ(FilesIn(own), std::vector<std::string>{"history.db"});
  mkdir((s / "ro").c_str(), 0755);
  mkdir(ro.c_str(), 0700);
  ASSERT_EQ(RunToEnd({"/bin/cp", own + "/history.db", ro + "/history.db"}, s.path, "cp"), 0);
  ASSERT_EQ(chown(ro.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((ro + "/history.db").c_str(), 65534, 65534), 0);
  chmod((ro + "/history.db").c_str(), 0400);
  chmod(ro.c_str(), 0500);

  ASSERT_EQ(RunToEnd({WATCH, "--last", "--csv", "--db", ro + "/history.db"}, s.path, "ro", "", 65534), 0)
      << Slurp(s / "ro.err");
  EXPECT_EQ(ParseCsv(Slurp(s / "ro.out")).size(), 4u) << Slurp(s / "ro.out");
  EXPECT_EQ(Slurp(s / "ro.err"), "");
  // The views (the window's and the terminal's last callers and
  // statistics, one module) keep their store open between looks; each
  // looks a few times, as nobody on the copy and as its owner on the
  // history it may write.
  auto views = [&](const std::string& state, uid_t uid) {
    pid_t child = fork();
    if (child == 0) {
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
      setenv("XDG_STATE_HOME", state.c_str(), 1);
      HistoryView last = MakeHistoryView(HISTORY_VIEW_LAST, "");
      HistoryView stats = MakeHistoryView(HISTORY_VIEW_STATS, "");
      for (int look = 0; look < 3; ++look) {
        RefreshHistoryView(&last, 3000 + look);
        RefreshHistoryView(&stats, 3000 + look);
        if (!last.message.empty() || !stats.message.empty()) _exit(4);
      }
      const bool ok = last.rows.size() == 3 && stats.haveStats;
      CloseHistoryView(&last);
      CloseHistoryView(&stats);
      _exit(ok ? 0 : 5);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return status;
  };
  int status = views(s / "ro", 65534);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(FilesIn(ro), std::vector<std::string>{"history.db"});
  status = views(s / "own", 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(FilesIn(own), std::vector<std::string>{"history.db"});

  ASSERT_EQ(RunToEnd({WATCH, "--last", "--db", own + "/history.db"}, s.path, "own"), 0) << Slurp(s / "own.err");
  EXPECT_EQ(FilesIn(own), std::vector<std::string>{"history.db"});
}

// A history edited by hand may hold control characters; the table for
// people gives the terminal '?' in their place, as the terminal monitor's
// overlay does, so none of them moves the cursor or retitles the window.
TEST(WatchProgram, LastCallersTableGivesTheTerminalNoControlCharacters) {
  Scratch s;
  std::string db = s / "h.db";
  {
    std::vector<LeftOpenSession> left;
    double seen;
    std::string why;
    ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
    std::vector<HistoryOp> ops = {
        HistoryOpenOp(1, 2, 1714587303, 'D', false, "BAD\x1B]0;owned\x07NAME", "TAB\tCITY\xC2\x9B" "2J"),
    };
    ASSERT_EQ(WriteHistoryOps(ops, 1714587303, &why), STORE_WRITTEN) << why;
    CloseHistoryStore();
  }
  setenv("LC_ALL", "C.UTF-8", 1);
  ASSERT_EQ(RunToEnd({WATCH, "--last", "--db", db}, s.path, "table"), 0);
  unsetenv("LC_ALL");
  std::string text = Slurp(s / "table.out");
  EXPECT_NE(text.find("BAD?]0;owned?NAME  TAB?CITY?2J"), std::string::npos) << text;
  for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
}

// The simulator's --create writes a new file and renames it over the old
// one, as a board or a restore may: the watcher follows it, records it,
// and reads the new file's callers.
TEST(WatchProgram, FollowsTheBoardsFileWhenReplaced) {
  Board b(5, 11);
  Program w;
  w.Start({WATCH, "--interval", "100"}, b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return WatcherStarted(w); }, SHORT)) << Slurp(w.err);
  ASSERT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT count(*) FROM events") != ""; }, SHORT));
  ASSERT_EQ(RunToEnd({HOST, "--create", "--nodes", "8", "--seed", "12", "--once", "--quiet", b.usernet}, b.path,
                     "recreate"),
            0);
  EXPECT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT detail FROM events WHERE kind = 'file-replaced'") ==
                                   "8 nodes (before: 5)"; },
                      SHORT));
  // A node only the new file has is watched.
  EXPECT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT max(node) FROM sessions") > "5"; }, SHORT))
      << QueryOne(b.db, "SELECT max(node) FROM sessions");
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(Slurp(w.err), "");
  EXPECT_EQ(QueryOne(b.db, "SELECT count(*) FROM sessions WHERE end_time IS NULL"), "0");
}

// Killed with -9 at any moment, three times over, beside a busy board: the
// history passes its integrity check, has lost no more than the round in
// progress, and the restart closes the dead watcher's sessions.
TEST(WatchProgram, KilledAndRestarted) {
  Board b(20, 5);
  Program host;
  host.Start({HOST, "--rate", "100", "--seed", "5", b.usernet}, b.path, "host");
  const int interval = 100;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Program w;
    w.Start({WATCH, "--interval", std::to_string(interval)}, b.path, "watch" + std::to_string(run), b.state);
    ASSERT_TRUE(WaitFor([&] { return WatcherStarted(w); }, SHORT)) << Slurp(w.err);
    // The latest time any change written carries.
    const char* const latest =
        "SELECT max((SELECT max(coalesce(end_time, status_since, start_time)) FROM sessions),"
        " (SELECT max(time) FROM events))";
    std::string seen0 = QueryOne(b.db, latest);
    // Rounds that write, then death at a moment of no one's choosing.
    ASSERT_TRUE(WaitFor([&] { return QueryOne(b.db, latest) != seen0; }, SHORT));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 173 * run));
    double killed = HistoryNow();
    w.Signal(SIGKILL);
    ASSERT_TRUE(w.Wait());
    EXPECT_EQ(QueryOne(b.db, "PRAGMA integrity_check"), "ok");
    // The board changes every round, so every round wrote: the last one
    // written is at most a round (and the machine's delay) before the kill.
    double seen = std::stod(QueryOne(b.db, latest));
    EXPECT_LE(seen, killed);
    EXPECT_GT(seen, killed - 2.0) << "more than the round in progress was lost";
  }
  Program w;
  w.Start({WATCH, "--interval", std::to_string(interval)}, b.path, "watch-last", b.state);
  ASSERT_TRUE(WaitFor([&] { return WatcherStarted(w); }, SHORT));
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  host.Signal(SIGTERM);
  host.Wait();
  EXPECT_EQ(QueryOne(b.db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryOne(b.db, "SELECT count(*) FROM sessions WHERE end_time IS NULL"), "0");
  EXPECT_NE(QueryOne(b.db, "SELECT count(*) FROM sessions WHERE end_reason = 'watch-died'"), "0");
  EXPECT_EQ(QueryOne(b.db, "SELECT count(*) FROM sessions WHERE end_reason = 'watch-died' AND end_time > "
                           "(SELECT max(time) FROM events WHERE kind = 'watch-start')"),
            "0");
  EXPECT_EQ(QueryOne(b.db, "SELECT count(*) FROM events WHERE kind = 'watch-start'"), "4");
}

// Started with standard input, output and error closed, the watcher's
// lines go nowhere, not into the first files it opens, which would take
// their numbers: its "watching" line over the history's header.
TEST(WatchProgram, ClosedStreamsNeverLandInItsFiles) {
  Board b(4, 7);
  const std::string board = Slurp(b.usernet);
  Program w;
  w.closedStreams = true;
  w.Start({WATCH, "--interval", "100"}, b.path, "watch", b.state);
  // The line is written before the first round records the start.
  ASSERT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT count(*) FROM events WHERE kind = 'watch-start'") == "1"; },
                      SHORT));
  EXPECT_EQ(Slurp(b.db).substr(0, 16), std::string("SQLite format 3\0", 16));
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(Slurp(b.usernet), board);
  EXPECT_EQ(QueryOne(b.db, "PRAGMA integrity_check"), "ok");
}

// A second watcher on the same history is refused; the first goes on.
TEST(WatchProgram, OneWatcherPerHistory) {
  Board b(3);
  Program first;
  first.Start({WATCH, "--interval", "100"}, b.path, "first", b.state);
  ASSERT_TRUE(WaitFor([&] { return WatcherStarted(first); }, SHORT));
  EXPECT_EQ(RunToEnd({WATCH}, b.path, "second", b.state), 1);
  EXPECT_EQ(Slurp(b / "second.err"),
            "kestrix2-watch: cannot open the history " + b.db + ": another kestrix2-watch is recording into it\n");
  EXPECT_TRUE(first.Running());
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.ExitCode(), 0);
}

// The history's disk fills up: one message, the watching goes on, and once
// there is room the changes that waited are written.
TEST(WatchProgram, FullDiskIsSurvived) {
  ASSERT_EQ(geteuid(), 0u) << "mounting the small file system needs root (CI runs as root)";
  Board b(20, 9);
  SmallDisk disk(b / "small", "size=4m");
  ASSERT_TRUE(disk.mounted) << std::strerror(errno);
  const std::string mnt = disk.at;
  std::string db = mnt + "/history.db";

  Program host;
  host.Start({HOST, "--rate", "40", "--seed", "9", b.usernet}, b.path, "host");
  Program w;
  w.Start({WATCH, "--interval", "100", "--db", db}, b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return WatcherStarted(w); }, SHORT)) << Slurp(w.err);
  ASSERT_TRUE(WaitFor([&] { return QueryOne(db, "SELECT count(*) FROM sessions") > "0"; }, SHORT));

  // Fill every block that is left.
  ASSERT_TRUE(disk.Fill());
  double full = HistoryNow();
  ASSERT_TRUE(WaitFor([&] { return Slurp(w.err).find("the disk is full") != std::string::npos; }, SHORT))
      << Slurp(w.err);
  // More rounds on a full disk: still watching, still one message.
  size_t hostLines = Count(Slurp(host.out), "\n");
  ASSERT_TRUE(WaitFor([&] { return Count(Slurp(host.out), "\n") > hostLines + 40; }, SHORT));
  EXPECT_TRUE(w.Running());
  EXPECT_EQ(Count(Slurp(w.err), "the disk is full"), 1u) << Slurp(w.err);

  disk.Free();
  double freed = HistoryNow();
  ASSERT_TRUE(WaitFor([&] { return Slurp(w.err).find("writing again") != std::string::npos; }, SHORT))
      << Slurp(w.err);
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(QueryOne(db, "PRAGMA integrity_check"), "ok");
  // What happened while the disk was full is in the history.
  EXPECT_NE(QueryOne(db, "SELECT count(*) FROM sessions WHERE start_time > " + std::to_string(full) +
                             " AND start_time < " + std::to_string(freed)),
            "0");
  host.Signal(SIGTERM);
  host.Wait();
}

// A file to write that names a file the watcher reads, by any spelling, a
// hard link or a file not made yet, is refused before anything is opened:
// exit 2, one line, every file as it was.
TEST(WatchProgram, AnOutputThatNamesAnInputIsRefused) {
  Board b(3);
  Program first;
  first.Start({WATCH, "--interval", "100"}, b.path, "first", b.state);
  ASSERT_TRUE(WaitFor([&] { return WatcherStarted(first); }, SHORT)) << Slurp(first.err);
  ASSERT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT count(*) FROM events") == "1"; }, SHORT));
  // A closed history has no -wal file: one named is a file not made yet.
  std::string wal = b.db + "-wal";
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.Wait());
  std::string linked = b / "linked.dat";
  ASSERT_EQ(link(b.usernet.c_str(), linked.c_str()), 0);
  std::string auth = b / "auth";
  WriteAll(auth, {'u', '\n', 'p', '\n'});
  chmod(auth.c_str(), 0600);
  mkdir((b / "fresh").c_str(), 0700);
  std::string ini = b / "kestrix2.ini";
  const std::vector<std::string> kept = {b.usernet, b.db, ini, auth};
  std::vector<std::string> before;
  for (const std::string& f : kept) before.push_back(Slurp(f));
  struct Case {
    std::vector<std::string> args;
    std::string option, path, what;
  } cases[] = {
      {{"--json", b.usernet}, "--json", b.usernet, "the usernet file"},
      {{"--json", linked}, "--json", linked, "the usernet file"},
      {{"--json", b.path + "/./usernet.dat"}, "--json", b.path + "/./usernet.dat", "the usernet file"},
      {{"--json", b.db}, "--json", b.db, "the history"},
      {{"--json", b.path + "/state/../state/kestrix2/history.db-wal"}, "--json",
       b.path + "/state/../state/kestrix2/history.db-wal", "the history's write-ahead log"},
      {{"--json", "kestrix2.ini"}, "--json", "kestrix2.ini", "kestrix2.ini"},
      {{"--db", b.usernet}, "--db", b.usernet, "the usernet file"},
      {{"--file", b.usernet, "--db", linked}, "--db", linked, "the usernet file"},
      {{"--db", b / "fresh/new.db", "--json", b.path + "/fresh/../fresh/new.db"}, "--json",
       b.path + "/fresh/../fresh/new.db", "the history"},
      {{"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-auth", auth, "--json", auth}, "--json", auth,
       "the --mqtt-auth file"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.path);
    std::vector<std::string> argv = {WATCH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string tag = "refused" + std::to_string(i++);
    EXPECT_EQ(RunToEnd(argv, b.path, tag, b.state), 2);
    EXPECT_EQ(Slurp(b / (tag + ".err")), "kestrix2-watch: " + c.option + " " + c.path + " names " + c.what +
                                             ", which kestrix2-watch reads: writing it would destroy it; name "
                                             "another file\n");
  }
  for (size_t f = 0; f < kept.size(); ++f) EXPECT_EQ(Slurp(kept[f]), before[f]) << kept[f];
  struct stat st;
  EXPECT_NE(stat((b / "fresh/new.db").c_str(), &st), 0) << "a refused start made a history";
  EXPECT_NE(stat(wal.c_str(), &st), 0) << "a refused start opened the history";
}

// The --json path comes to name the board's file while the watcher runs (a
// directory link moved): the board's file is left whole, and the watcher
// stops with exit 2 as it would have refused to start.
TEST(WatchProgram, AnOutputThatComesToNameAnInputStopsTheWatcher) {
  Board b(6, 4);
  mkdir((b / "www").c_str(), 0755);
  std::string site = b / "site";
  ASSERT_EQ(symlink((b / "www").c_str(), site.c_str()), 0);
  Program host;
  host.Start({HOST, "--rate", "50", "--seed", "4", b.usernet}, b.path, "host");
  Program w;
  w.Start({WATCH, "--interval", "100", "--json", site + "/usernet.dat"}, b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return WatcherStarted(w); }, SHORT)) << Slurp(w.err);
  ASSERT_TRUE(WaitFor([&] { return Slurp(b / "www/usernet.dat").rfind("{\"schema\"", 0) == 0; }, SHORT));
  const std::string header = Slurp(b.usernet).substr(0, NODE_HEADER_SIZE);
  const size_t size = Slurp(b.usernet).size();
  unlink(site.c_str());
  ASSERT_EQ(symlink(b.path.c_str(), site.c_str()), 0);
  ASSERT_TRUE(w.Wait(SHORT)) << "still running with its output on the board's file";
  EXPECT_EQ(w.ExitCode(), 2);
  EXPECT_EQ(Slurp(w.err), "kestrix2-watch: --json " + site + "/usernet.dat names the usernet file, which "
                          "kestrix2-watch reads: writing it would destroy it; name another file: the watcher stops\n");
  host.Signal(SIGTERM);
  host.Wait();
  std::string board = Slurp(b.usernet);
  EXPECT_EQ(board.size(), size);
  EXPECT_EQ(board.substr(0, NODE_HEADER_SIZE), header);
  EXPECT_EQ(QueryOne(b.db, "SELECT detail FROM events WHERE kind = 'watch-stop'"), "an output names an input");
  EXPECT_EQ(QueryOne(b.db, "SELECT count(*) FROM sessions WHERE end_time IS NULL"), "0");
}

// A history in a folder any user may write to cannot be turned against its
// owner: a link or another user's file at its name or at its -wal's is
// refused, as is a folder that is not sticky; its own files there, and an
// empty file given as the history anywhere, are made for its user alone
// whatever the umask.
TEST(WatchProgram, AHistoryInASharedFolderIsNoOneElses) {
  ASSERT_EQ(geteuid(), 0u) << "the planted files are another user's (CI runs as root)";
  Board b(3);
  std::string pub = b / "pub", open = b / "open";
  mkdir(pub.c_str(), 0700);
  chmod(pub.c_str(), 01777);
  mkdir(open.c_str(), 0700);
  chmod(open.c_str(), 0777);
  std::string victim = b / "victim";
  WriteAll(victim, {});
  chmod(victim.c_str(), 0644);
  auto plantLink = [&](const std::string& at) {
    ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
    ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
  };
  plantLink(pub + "/linked.db");
  plantLink(pub + "/walled.db-wal");
  WriteAll(pub + "/theirs.db", {});
  ASSERT_EQ(chown((pub + "/theirs.db").c_str(), 65534, 65534), 0);
  const std::string tail = ", a folder any user may write to: keep the history in a folder of your own\n";
  struct Case {
    std::string db, err;
  } cases[] = {
      {pub + "/linked.db", pub + "/linked.db is a symbolic link in " + pub + tail},
      {pub + "/walled.db", pub + "/walled.db-wal is a symbolic link in " + pub + tail},
      {pub + "/theirs.db", pub + "/theirs.db is another user's file in " + pub + tail},
      {open + "/h.db", open + "/h.db: any user may write to the folder " + open +
                           " and rename what is in it: keep the history in a folder of your own\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    std::string tag = "shared" + std::to_string(i++);
    EXPECT_EQ(RunToEnd({WATCH, "--db", c.db}, b.path, tag, b.state), 1);
    EXPECT_EQ(Slurp(b / (tag + ".err")), "kestrix2-watch: cannot open the history " + c.err);
  }
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the other user's link was followed";
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  std::string empty = b / "empty.db";
  WriteAll(empty, {});
  chmod(empty.c_str(), 0644);
  mode_t mask = umask(0);
  // The shared folder's history twice: started again, it needs no journal.
  int starts = 0;
  for (const std::string& db : {empty, pub + "/mine.db", pub + "/mine.db"}) {
    SCOPED_TRACE(db);
    Program w;
    w.Start({WATCH, "--interval", "100", "--db", db}, b.path, "mine" + std::to_string(i++), b.state);
    ASSERT_TRUE(WaitFor([&] { return WatcherStarted(w); }, SHORT)) << Slurp(w.err);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_EQ(stat((db + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
    }
    w.Signal(SIGTERM);
    ASSERT_TRUE(w.Wait());
    EXPECT_EQ(w.ExitCode(), 0) << Slurp(w.err);
    EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM events WHERE kind = 'watch-start'"),
              std::to_string(++starts == 3 ? 2 : 1));
    EXPECT_NE(stat((db + "-journal").c_str(), &st), 0) << "an empty journal was left behind";
  }
  umask(mask);
}

// A small disk fills and is given room again: the history's log is kept
// checkpointed, so it never fills the disk again by itself, and nothing
// that waited is lost when the watcher stops.
TEST(WatchProgram, ADiskFilledOnceHasRoomAfter) {
  ASSERT_EQ(geteuid(), 0u) << "mounting the small file system needs root (CI runs as root)";
  Board b(200, 13);
  SmallDisk disk(b / "small", "size=1m,mode=0700");
  ASSERT_TRUE(disk.mounted) << std::strerror(errno);
  const std::string mnt = disk.at;
  std::string db = mnt + "/history.db";

  Program host;
  host.Start({HOST, "--rate", "1000", "--seed", "13", b.usernet}, b.path, "host");
  Program w;
  w.Start({WATCH, "--interval", "100", "--db", db}, b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return WatcherStarted(w); }, SHORT)) << Slurp(w.err);
  ASSERT_TRUE(WaitFor([&] { return QueryOne(db, "SELECT count(*) FROM sessions") > "0"; }, SHORT));

  ASSERT_TRUE(disk.Fill(16384));
  ASSERT_TRUE(WaitFor([&] { return Slurp(w.err).find("the disk is full") != std::string::npos; }, SHORT))
      << Slurp(w.err);
  disk.Free();
  ASSERT_TRUE(WaitFor([&] { return Slurp(w.err).find("writing again") != std::string::npos; }, SHORT))
      << Slurp(w.err);

  // Writes to the history, together twice the whole disk: counted by the
  // system for the process (the broker's and standard error's lines are
  // few), however the watcher groups its commits.
  auto written = [&] {
    std::istringstream io(Slurp("/proc/" + std::to_string(w.pid) + "/io"));
    std::string key;
    long long value = 0;
    while (io >> key >> value)
      if (key == "wchar:") return value;
    return 0LL;
  };
  const long long atFree = written();
  ASSERT_GT(atFree, 0);
  EXPECT_TRUE(WaitFor([&] { return written() > atFree + 2 * 1024 * 1024 || Count(Slurp(w.err), "the disk is full") > 1; },
                      std::chrono::seconds(120)));
  EXPECT_EQ(Count(Slurp(w.err), "the disk is full"), 1u) << Slurp(w.err);
  struct stat st;
  ASSERT_EQ(stat((db + "-wal").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 512 * 1024) << "the log was not checkpointed";
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(Slurp(w.err).find("could not be written"), std::string::npos) << Slurp(w.err);
  EXPECT_EQ(QueryOne(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM events WHERE kind = 'watch-stop'"), "1");
  host.Signal(SIGTERM);
  host.Wait();
}

// A watcher restarted (by its service, say) while the history's disk is
// full: with no schema change due, starting writes nothing, so it starts,
// says the disk is full, and writes once there is room. A viewer holds
// the history open meanwhile, as the monitors' last callers do.
TEST(WatchProgram, StartsOnAFullDiskWhenNoSchemaChangeIsDue) {
  ASSERT_EQ(geteuid(), 0u) << "mounting the small file system needs root (CI runs as root)";
  Board b(4, 2);
  SmallDisk disk(b / "small", "size=1m");
  ASSERT_TRUE(disk.mounted) << std::strerror(errno);
  const std::string mnt = disk.at;
  std::string db = mnt + "/history.db";
  MakeHistory(db);
  sqlite3* viewer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &viewer, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(viewer, "SELECT count(*) FROM sessions", nullptr, nullptr, nullptr), SQLITE_OK);

  ASSERT_TRUE(disk.Fill());
  const std::string before = QueryOne(db, "SELECT count(*) FROM events");

  Program w;
  w.Start({WATCH, "--interval", "100", "--db", db}, b.path, "watch", b.state);
  EXPECT_TRUE(WaitFor([&] { return WatcherStarted(w) || !w.Running(); }, SHORT));
  ASSERT_TRUE(w.Running()) << Slurp(w.err);
  EXPECT_TRUE(WaitFor([&] { return Slurp(w.err).find("the disk is full") != std::string::npos; }, SHORT))
      << Slurp(w.err);
  disk.Free();
  EXPECT_TRUE(WaitFor([&] { return QueryOne(db, "SELECT count(*) FROM events") != before; }, SHORT))
      << Slurp(w.err);
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0) << Slurp(w.err);
  sqlite3_close(viewer);
  EXPECT_EQ(QueryOne(db, "PRAGMA integrity_check"), "ok");
}

#ifdef KX_HELD_FS
// Whether a thread of process `pid` waits in the kernel for the FUSE
// server's answer.
bool HeldInTheKernel(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return false;
  bool held = false;
  while (dirent* e = readdir(dir)) {
    std::string wchan = Slurp(tasks + "/" + e->d_name + "/wchan");
    held |= wchan.find("request_wait_answer") != std::string::npos || wchan.find("fuse") != std::string::npos;
  }
  closedir(dir);
  return held;
}

// Whether the first thread of process `pid` has ended (the process is gone
// or waits for its other threads).
bool MainThreadEnded(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// The file server holds the watcher's call up: a stop signal still stops it
// at once (a service manager sends one before its SIGKILL), with the open
// sessions closed and the history written.
TEST(WatchProgram, AStopSignalWorksWhileTheFileServerHoldsACall) {
  ASSERT_EQ(geteuid(), 0u) << "mounting the tests' file system takes root (CI runs as root)";
  Board b(3, 6);
  kxtest::HeldFs fs;
  ASSERT_TRUE(fs.Start(b.usernet, b / "hold", b / "mnt")) << "the file system did not mount";
  const std::string served = b / "mnt/usernet.dat";
  int run = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::string db = b / ("h" + std::to_string(run) + ".db");
    Program w;
    w.Start({WATCH, "--file", served, "--interval", "100", "--db", db}, b.path, "held" + std::to_string(run++));
    ASSERT_TRUE(WaitFor([&] { return QueryOne(db, "SELECT count(*) FROM events") == "1"; }, SHORT)) << Slurp(w.err);
    const std::string open = QueryOne(db, "SELECT count(*) FROM sessions WHERE end_time IS NULL");
    fs.Hold();
    ASSERT_TRUE(WaitFor([&] { return HeldInTheKernel(w.pid); }, SHORT)) << "no call was held up";
    w.Signal(sig);
    // The kernel keeps a process whose call a FUSE server has taken until
    // the server answers: the watcher has stopped once its own thread has.
    bool ended = WaitFor([&] { return MainThreadEnded(w.pid); }, SHORT);
    fs.Release();
    ASSERT_TRUE(w.Wait(SHORT));
    ASSERT_TRUE(ended) << "a stop signal did not stop the watcher while a call was held up";
    EXPECT_EQ(w.ExitCode(), 0);
    EXPECT_EQ(Slurp(w.err), "kestrix2-watch: stopped while the file server still held up a call to the usernet file\n");
    EXPECT_EQ(QueryOne(db, "SELECT detail FROM events WHERE kind = 'watch-stop'"), strsignal(sig));
    EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM sessions WHERE end_reason = 'watch-stopped'"), open);
    EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM sessions WHERE end_time IS NULL"), "0");
  }
}
#endif

// The board's file rewritten in place (same inode) is noticed as a renamed
// one is: a header that promises more nodes than the file holds, a file
// cut short of its records (their nodes' sessions close), cut to nothing
// (every session closes), and another board written into it.
TEST(WatchProgram, AFileRewrittenInPlaceIsNoticed) {
  Scratch s;
  std::string usernet = s / "usernet.dat", db = s / "h.db";
  auto callers = [](int count, const char* who) {
    std::vector<NodeRecord> records;
    for (int n = 1; n <= count; ++n)
      records.push_back(MakeRecord('D', (std::string(who) + " " + std::to_string(n)).c_str(), "SALEM"));
    return records;
  };
  // In place: the same file written over and then cut to its new length,
  // so a round never sees it emptied on the way.
  auto rewrite = [&](const std::vector<uint8_t>& bytes) {
    int fd = ::open(usernet.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ASSERT_EQ(ftruncate(fd, off_t(bytes.size())), 0);
    close(fd);
  };
  WriteUsernet(usernet, callers(5, "ONE"));
  struct stat first;
  ASSERT_EQ(stat(usernet.c_str(), &first), 0);
  Program w;
  w.Start({WATCH, "--file", usernet, "--interval", "100", "--db", db}, s.path, "watch");
  auto open = [&] { return QueryOne(db, "SELECT group_concat(node) FROM (SELECT node FROM sessions WHERE end_time IS NULL ORDER BY node)"); };
  auto gone = [&] { return QueryOne(db, "SELECT group_concat(node) FROM (SELECT node FROM sessions WHERE end_reason = 'node-gone' ORDER BY node)"); };
  ASSERT_TRUE(WaitFor([&] { return open() == "1,2,3,4,5"; }, SHORT)) << Slurp(w.err);

  // Cut short of nodes 4 and 5.
  ASSERT_EQ(truncate(usernet.c_str(), off_t(RecordOffsetFor(5, 4) + 20)), 0);
  EXPECT_TRUE(WaitFor([&] { return gone() == "4,5"; }, SHORT)) << gone();
  EXPECT_EQ(open(), "1,2,3");

  // A header that promises eight nodes over the records of five.
  rewrite(UsernetImage(152, 8, callers(5, "TWO")));
  EXPECT_TRUE(WaitFor([&] { return QueryOne(db, "SELECT detail FROM events WHERE kind = 'file-replaced'") ==
                                   "8 nodes (before: 5)"; },
                      SHORT));
  EXPECT_TRUE(WaitFor([&] { return open() == "1,2,3,4,5"; }, SHORT)) << open();
  EXPECT_EQ(QueryOne(db, "SELECT group_concat(caller) FROM (SELECT caller FROM sessions WHERE end_time IS NULL ORDER BY node)"),
            "TWO 1,TWO 2,TWO 3,TWO 4,TWO 5");

  // Cut to nothing: every session ends; the board written again is taken
  // as a new file.
  ASSERT_EQ(truncate(usernet.c_str(), 0), 0);
  EXPECT_TRUE(WaitFor([&] { return open().empty(); }, SHORT)) << open();
  EXPECT_TRUE(WaitFor([&] { return Slurp(w.err).find("Read error ERROR Line 625") != std::string::npos; }, SHORT));
  rewrite(UsernetImage(152, 3, callers(3, "THREE")));
  EXPECT_TRUE(WaitFor([&] { return open() == "1,2,3"; }, SHORT)) << open();
  EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM events WHERE kind = 'file-replaced' AND detail = '3 nodes (before: 8)'"),
            "1");
  struct stat now;
  ASSERT_EQ(stat(usernet.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, first.st_ino) << "the test replaced the file instead of rewriting it";
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(Count(Slurp(w.err), "\n"), 1u) << Slurp(w.err);
}

#ifdef KX_FAKETIME_LIB
// The system clock set back two hours under the watcher, and forward again
// (libfaketime): each step is said once and recorded; sessions keep their
// order, a session's status seconds add up to its length, and none is
// cut to nothing or made longer than its span.
TEST(WatchProgram, AClockSetBackOrForwardKeepsTheSessionsTrue) {
  Scratch s;
  std::string usernet = s / "usernet.dat", db = s / "h.db", offset = s / "offset";
  WriteUsernet(usernet, {MakeRecord('D', "ONE 1", "SALEM"), MakeRecord('D', "ONE 2", "SALEM")});
  auto setClock = [&](const char* by) {
    std::ofstream(offset) << by << "\n";
  };
  auto putRecord = [&](int n, const NodeRecord& r) {
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(r, bytes);
    int fd = ::open(usernet.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, NODE_RECORD_SIZE, off_t(RecordOffsetFor(2, n))), NODE_RECORD_SIZE);
    close(fd);
  };
  setClock("+0");
  setenv("LD_PRELOAD", KX_FAKETIME_LIB, 1);
  setenv("FAKETIME_TIMESTAMP_FILE", offset.c_str(), 1);
  setenv("FAKETIME_NO_CACHE", "1", 1);
  setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
  // The sanitizers' runtime is not the first library with libfaketime
  // preloaded; it works all the same.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanBefore = asan ? asan : "";
  setenv("ASAN_OPTIONS", (asanBefore + (asanBefore.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  Program w;
  w.Start({WATCH, "--file", usernet, "--interval", "100", "--db", db}, s.path, "watch");
  for (const char* name : {"LD_PRELOAD", "FAKETIME_TIMESTAMP_FILE", "FAKETIME_NO_CACHE", "FAKETIME_DONT_FAKE_MONOTONIC"})
    unsetenv(name);
  if (asan)
    setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  auto callers = [&] {
    return QueryOne(db, "SELECT group_concat(caller) FROM (SELECT caller FROM sessions WHERE end_time IS NULL ORDER BY node)");
  };
  ASSERT_TRUE(WaitFor([&] { return callers() == "ONE 1,ONE 2"; }, SHORT)) << Slurp(w.err);

  setClock("-2h");
  ASSERT_TRUE(WaitFor([&] { return Slurp(w.err).find("set back") != std::string::npos; }, SHORT)) << Slurp(w.err);
  putRecord(1, MakeRecord('D', "TWO 1", "SALEM"));
  ASSERT_TRUE(WaitFor([&] { return callers() == "TWO 1,ONE 2"; }, SHORT)) << callers();
  putRecord(2, MakeRecord('T', "ONE 2", "SALEM"));
  ASSERT_TRUE(WaitFor([&] { return QueryOne(db, "SELECT status FROM sessions WHERE caller = 'ONE 2'") == "84"; }, SHORT));

  setClock("+0");
  ASSERT_TRUE(WaitFor([&] { return Slurp(w.err).find("set forward") != std::string::npos; }, SHORT)) << Slurp(w.err);
  putRecord(2, MakeRecord('D', "ONE 2", "SALEM"));
  ASSERT_TRUE(WaitFor([&] { return QueryOne(db, "SELECT status FROM sessions WHERE caller = 'ONE 2'") == "68"; }, SHORT));
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);

  EXPECT_EQ(Slurp(w.err),
            "kestrix2-watch: the system clock was set back 7200 s: the history's times go on from the watcher's own "
            "clock\nkestrix2-watch: the system clock was set forward 7200 s: the history's times follow it\n");
  EXPECT_EQ(QueryOne(db, "SELECT group_concat(detail) FROM (SELECT detail FROM events WHERE kind = 'clock-step' ORDER BY id)"),
            "-7200 s,+7200 s");
  // Sessions in the order they began; none shorter than nothing, none of
  // nothing; their status seconds add up to their length.
  EXPECT_EQ(QueryOne(db, "SELECT group_concat(caller) FROM (SELECT caller FROM sessions ORDER BY start_time)"),
            "ONE 1,ONE 2,TWO 1");
  for (const auto& row : Query(db, "SELECT caller, end_time - start_time, (SELECT coalesce(sum(seconds), 0) FROM "
                                   "session_status WHERE session = id) FROM sessions")) {
    SCOPED_TRACE(row[0]);
    double length = std::stod(row[1]), spent = std::stod(row[2]);
    EXPECT_GT(length, 0.05);
    EXPECT_LT(length, 120.0) << "longer than the test";
    EXPECT_NEAR(spent, length, 0.01);
  }
}
#endif

}  // namespace
