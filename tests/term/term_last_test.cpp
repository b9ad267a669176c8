// The terminal's "Last callers" overlay in a real terminal (tmux): what it
// says without a history, the rows --last prints, live as the watcher
// writes, scrolled, closed with Escape.
#include "tmux_fixture.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/test_procs.h"

#include "history/history.h"
#include "history/history_store.h"

using namespace kxtest;
using namespace kxterm;

namespace {

class LastCallers : public ::testing::Test {
 protected:
  std::string dir, path, state, db;
  TermSession term;

  void SetUp() override {
    char tmpl[] = "/tmp/kxtermlast.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/usernet.dat";
    state = dir + "/state";
    db = state + "/kestrix2/history.db";
    WriteAll(path, UsernetImage(152, 2, {MakeRecord(' '), MakeRecord('D', "ON THE BOARD")}));
  }
  void TearDown() override {
    CloseHistoryStore();
    term.Tmux({"kill-server"});
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  void Start(int cols = 100, int rows = 24) {
    term.Start(dir, {"--file", path}, cols, rows, "XDG_STATE_HOME='" + state + "' LANG=C.UTF-8");
    ASSERT_TRUE(term.WaitForText("ON THE BOARD"));
  }
  // Sessions of callers CALLER 1 ... CALLER count, one a minute, each a
  // minute long; the last still on.
  void Record(int first, int count) {
    std::vector<LeftOpenSession> left;
    double seen;
    std::string why;
    ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
    std::vector<HistoryOp> ops;
    for (int i = first; i < first + count; ++i) {
      double t = 1714587300 + 60.0 * i;
      ops.push_back(HistoryOpenOp(i, unsigned(i % 7 + 1), t, 'D', false, "CALLER " + std::to_string(i),
                                  "CITY \xC3\xA9" + std::to_string(i)));
      if (i < first + count - 1) ops.push_back(HistoryCloseOp(i, t + 60, 'D', 60, SESSION_LOGOFF));
    }
    ASSERT_EQ(WriteHistoryOps(ops, 1714587300 + 60.0 * (first + count), &why), STORE_WRITTEN) << why;
    CloseHistoryStore();
  }
};

TEST_F(LastCallers, WithoutAHistoryItSaysHowToStartTheWatcher) {
  Start();
  term.Keys({"l"});
  ASSERT_TRUE(term.WaitForText("Last callers"));
  ASSERT_TRUE(term.WaitForText("kestrix2-watch --file " + path));
  EXPECT_TRUE(Has(term.Screen(), "no history at"));
  EXPECT_TRUE(Has(term.BottomLine(), "Esc closes"));
  // Keys of the board do nothing under it.
  term.Keys({"Enter"});
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Last callers"); }));
  EXPECT_FALSE(Has(term.SettledScreen(), "Node Edit"));
  EXPECT_TRUE(Has(term.Screen(), "ON THE BOARD"));
  term.Keys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// A FIFO as kestrix2.conf and as the history holds nothing up: the board
// comes with the one box about the alerts file, l opens the overlay and
// says what the history is, and q ends the monitor.
TEST_F(LastCallers, AFifoAsTheAlertsFileOrTheHistoryHoldsNothingUp) {
  ASSERT_EQ(mkdir((dir + "/kestrix2").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir + "/kestrix2/kestrix2.conf").c_str(), 0600), 0);
  ASSERT_EQ(std::system(("mkdir -p '" + state + "/kestrix2'").c_str()), 0);
  ASSERT_EQ(mkfifo(db.c_str(), 0600), 0);
  term.Start(dir, {"--file", path}, 120, 24, "XDG_STATE_HOME='" + state + "' LANG=C.UTF-8");
  ASSERT_TRUE(term.WaitForText("kestrix2.conf: not a regular file: not read"));
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "not a regular file"); }));
  ASSERT_TRUE(term.WaitForText("ON THE BOARD"));
  term.Keys({"l"});
  ASSERT_TRUE(term.WaitForText("Last callers"));
  ASSERT_TRUE(term.WaitForText(db + ": not a regular file"));
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Last callers"); }));
  term.Keys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// A history that comes at the service's place while the overlay is up (the
// watcher started as the service after the sysop pressed l) is found all
// the same. The terminal runs with a /var/lib of its own (a private mount
// namespace), so the test never touches the machine's.
TEST_F(LastCallers, FindsAHistoryTheServiceStartsAfterItOpened) {
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(geteuid(), 0u) << "a private mount namespace needs root (CI runs as root)";
  term.Start(dir, {"--file", path}, 100, 24,
             "XDG_STATE_HOME='" + state + "' LANG=C.UTF-8 unshare --mount --propagation private "
             "sh -c 'mount -t tmpfs kxtest /var/lib && exec \"$0\" \"$@\"'");
  ASSERT_TRUE(term.WaitForText("ON THE BOARD"));
  term.Keys({"l"});
  ASSERT_TRUE(term.WaitForText("no history at"));
  db = dir + "/service.db";  // made here, then put where the service writes
  Record(5, 1);
  const std::string service = std::string("/var/lib/kestrix2/") + pw->pw_name;
  const std::string copy = "nsenter --target " + std::to_string(term.MonitorPid()) +
                           " --mount -- sh -c \"mkdir -p '" + service + "' && cp '" + db + "' '" + service +
                           "/history.db'\"";
  ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
  ASSERT_TRUE(term.WaitForText("CALLER 5"));
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Last callers"); }));
  term.Keys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// The files in a folder, sorted.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool WaitForFiles(const std::string& folder, const std::vector<std::string>& want) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (FilesIn(folder) == want) return true;
  return FilesIn(folder) == want;
}

// Beside a real watcher the overlay is live; a watcher that stops while
// the overlay stays up leaves no -wal or -shm behind (the overlay let go of
// them), and one started again is followed as the first was.
TEST_F(LastCallers, FollowsTheWatcherAndLeavesNoFilesWhenItStops) {
  Record(1, 2);
  const std::string folder = state + "/kestrix2";
  ASSERT_EQ(FilesIn(folder), std::vector<std::string>{"history.db"});
  Start(100, 24);
  term.Keys({"l"});
  ASSERT_TRUE(term.WaitForText("CALLER 2"));
  EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"history.db"}) << "the overlay made files";
  auto onNow = [](const std::string& caller) {
    return [caller](const std::string& screen) {
      for (const std::string& line : Lines(screen))
        if (Has(line, caller) && Has(line, "on now")) return true;
      return false;
    };
  };
  for (const char* caller : {"ON THE BOARD", "NEXT ONE"}) {
    SCOPED_TRACE(caller);
    if (std::string(caller) == "NEXT ONE")
      WriteAll(path, UsernetImage(152, 2, {MakeRecord(' '), MakeRecord('D', caller)}));
    const std::string err = dir + "/watch.err";
    pid_t watcher = kxsession::Spawn({KX_WATCH_EXE, "--file", path, "--db", db, "--interval", "100"}, {}, dir, err);
    ASSERT_GT(watcher, 0);
    ASSERT_TRUE(term.WaitFor(onNow(caller))) << kxsession::Slurp(err);
    int status = kxsession::Stop(watcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << kxsession::Slurp(err);
    // Its session closed at the stop shows so, and the folder is as before.
    ASSERT_TRUE(term.WaitFor([&](const std::string& s) { return !onNow(caller)(s) && Has(s, caller); }));
    EXPECT_TRUE(WaitForFiles(folder, {"history.db"})) << ::testing::PrintToString(FilesIn(folder));
  }
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Last callers"); }));
  term.Keys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// The rows are those --last prints, in its order; a history written while
// the overlay is up shows at once; the keys scroll it.
TEST_F(LastCallers, ShowsTheHistoryLiveAndScrolls) {
  Record(1, 3);
  Start(100, 24);
  term.Keys({"l"});
  ASSERT_TRUE(term.WaitForText("CALLER 3"));
  std::string screen = term.Screen();
  size_t c3 = screen.find("CALLER 3"), c2 = screen.find("CALLER 2"), c1 = screen.find("CALLER 1");
  EXPECT_TRUE(c3 < c2 && c2 < c1) << screen;  // newest first, as --last
  EXPECT_TRUE(Has(screen, "on now"));
  EXPECT_TRUE(Has(screen, "CITY \xC3\xA9" "1"));  // UTF-8 from the history, shown as such
  EXPECT_TRUE(Has(screen, "0:01:00"));
  for (const std::string& line : Lines(screen)) {
    if (Has(line, "CALLER 2 ")) EXPECT_TRUE(Has(line, "    3  CALLER 2 ")) << line;  // its node, then its name
  }

  // Forty more while it is up: it reads them again, and scrolls.
  Record(4, 40);
  ASSERT_TRUE(term.WaitForText("CALLER 43"));
  EXPECT_TRUE(term.WaitForText("of 43"));
  term.Keys({"End"});
  ASSERT_TRUE(term.WaitForText("CALLER 1 "));
  EXPECT_FALSE(Has(term.Screen(), "CALLER 43"));
  term.Keys({"Home"});
  ASSERT_TRUE(term.WaitForText("CALLER 43"));
  term.Keys({"Down"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "CALLER 43"); }));
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Last callers"); }));
  term.Keys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

}  // namespace

// In line mode l prints the newest callers as lines, each with its node,
// caller, city, from, to and duration, and without a history the same
// text the overlay shows.
TEST_F(LastCallers, LineModePrintsThemAsLines) {
  term.Start(dir, {"--file", path, "--lines"}, 150, 40, "XDG_STATE_HOME='" + state + "' LC_ALL=C.UTF-8 TZ=UTC");
  ASSERT_TRUE(term.WaitForText("Node 2: In DOOR, ON THE BOARD"));
  term.Type("l");
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("no history at"));
  Record(1, 3);
  term.Type("l");
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Last callers, newest first:"));
  std::vector<std::string> lines = Lines(term.SettledScreen());
  auto at = std::find(lines.begin(), lines.end(), "Last callers, newest first:");
  ASSERT_GE(lines.end() - at, 4) << term.Screen();
  EXPECT_EQ(at[1].rfind("Node 4: CALLER 3, CITY \u00E93, 2024-05-01 18:18 to on now, ", 0), 0u) << at[1];
  EXPECT_EQ(at[2], "Node 3: CALLER 2, CITY \u00E92, 2024-05-01 18:17 to 2024-05-01 18:18, 0:01:00");
  EXPECT_EQ(at[3], "Node 2: CALLER 1, CITY \u00E91, 2024-05-01 18:16 to 2024-05-01 18:17, 0:01:00");
  term.Type("q");
  term.Keys({"Enter"});
  EXPECT_EQ(term.WaitForExit(), 0);
}
