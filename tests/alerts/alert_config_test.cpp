// kestrix2.conf: what each kind of line sets, and that every fault is
// reported once with its file and line while the rest of the file applies.
#include "alerts/alert_config.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each test writes configuration text into a temporary directory of its own, loads it, and
// compares three things: the global alertConfig, the returned count of problems and the messages
// the sink gathered. Loads that could hang, or that need another user's rights, run in a forked
// child, which answers through files or its exit status. The problem list and alertConfig are
// shared by the whole program, so the list is emptied before each load whose messages are
// compared. The last two tests need no file: they check how the path is chosen and which event
// wins.
std::vector<std::string> problems;
void Capture(const char* text) { problems.emplace_back(text); }

class AlertConfigTest : public ::testing::Test {
 protected:
  std::string dir, path;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kxconf.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/kestrix2.conf";
    problems.clear();
  }
  // Removing a file takes rights on its directory, not on the file, so this also works after the
  // test that leaves the file with mode 0.
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }
  // Binary mode keeps the \r\n of a case as written. The unnamed stream is destroyed at the end of
  // its statement, so the text is flushed and closed before the loader opens the file.
  int Load(const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return LoadAlertConfig(path.c_str(), Capture);
  }
};

struct Case {
  const char* what;
  std::string text;
  bool page, logon, offline;
  std::string command;
  std::vector<std::string> problems;  // each after "PATH:"
};

TEST_F(AlertConfigTest, Lines) {
  // An unset HOME gives a null pointer, from which no std::string may be built.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The expected switches show what a fault leaves standing. With "[alerts" unclosed no section
  // opens, so logon stays off and is reported as well; under the unknown [alert] the keys are
  // skipped without a word, one problem and not three. The overlong line has 11 + 300 = 311
  // characters against the 198 allowed, and logon after it still applies.
  const Case cases[] = {
      {"empty file: the defaults", "", true, false, false, "", {}},
      {"the documented example", "[alerts]\npage = on         ; default on\nlogon = off       ; default off\n"
       "offline = off     ; default off\ncommand = /usr/local/bin/page-me    ; optional\n",
       true, false, false, "/usr/local/bin/page-me", {}},
      {"everything on, other spellings", "# mine\n[Alerts]\r\nPAGE=yes\r\n  logon : true\n\toffline = 1\n",
       true, true, true, "", {}},
      {"all off", "[alerts]\npage = off\nlogon = no\noffline = false\n", false, false, false, "", {}},
      {"indented keys are keys, not continuations", "[alerts]\npage = off\n    logon = on\n", false, true,
       false, "", {}},
      {"a byte order mark", "\xEF\xBB\xBF[alerts]\nlogon = on\n", true, true, false, "", {}},
      {"a path from the home directory", "[alerts]\ncommand = ~/bin/alert\n", true, false, false,
       home + "/bin/alert", {}},
      {"a name for PATH, with a blank inside", "[alerts]\ncommand = my alert\n", true, false, false,
       "my alert", {}},
      {"the last value wins", "[alerts]\npage = off\npage = on\n", true, false, false, "", {}},
      {"a bad value; the lines after it still apply", "[alerts]\npage = maybe\nlogon = on\n", true, true,
       false, "", {"2: page takes on or off, not \"maybe\""}},
      {"an unknown key", "[alerts]\nlogin = on\noffline = on\n", true, false, true, "",
       {"2: unknown key \"login\" (page, logon, offline and command are known)"}},
      {"a line that is no setting", "[alerts]\npage off\nlogon = on\n", true, true, false, "",
       {"2: not a setting (KEY = VALUE), a [section] or a comment"}},
      {"a section with no end", "[alerts\nlogon = on\n", true, false, false, "",
       {"1: not a setting (KEY = VALUE), a [section] or a comment",
        "2: \"logon\" is outside the [alerts] section"}},
      {"a key before any section", "page = off\n[alerts]\nlogon = on\n", true, true, false, "",
       {"1: \"page\" is outside the [alerts] section"}},
      {"an unknown section and its keys", "[alert]\npage = off\nlogon = on\n[alerts]\noffline = on\n", true,
       false, true, "", {"1: unknown section [alert]: only [alerts] is read"}},
      {"several faults, each once", "[alerts]\npage = ja\nnoise\nlogon = on\nsound = loud\n", true, true,
       false, "",
       {"2: page takes on or off, not \"ja\"", "3: not a setting (KEY = VALUE), a [section] or a comment",
        "5: unknown key \"sound\" (page, logon, offline and command are known)"}},
      {"a line too long for the reader", ("[alerts]\ncommand = /" + std::string(300, 'x') + "\nlogon = on\n"),
       true, true, false, "", {"2: line longer than 198 characters"}},
      {"an empty value", "[alerts]\noffline =\n", true, false, false, "",
       {"2: offline takes on or off, not \"\""}},
      {"# and ; after a value start a comment", "[alerts]\npage = off   # no pages\nlogon = on\t; yes\n"
       "offline = on #\n", false, true, true, "", {}},
      {"a comment after the section header", "[alerts]  # mine\nlogon = on\n", true, true, false, "", {}},
      {"# or ; with no blank before it belongs to the value", "[alerts]\ncommand = /opt/page#2;x\n", true,
       false, false, "/opt/page#2;x", {}},
      {"a comment after a command", "[alerts]\ncommand = /opt/page-me # the phone\n", true, false, false,
       "/opt/page-me", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    problems.clear();
    // The return value must agree with the number of messages expected, good lines counting for
    // nothing. EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(Load(c.text), int(c.problems.size()));
    EXPECT_EQ(alertConfig.page, c.page);
    EXPECT_EQ(alertConfig.logon, c.logon);
    EXPECT_EQ(alertConfig.offline, c.offline);
    EXPECT_EQ(alertConfig.command, c.command);
    // The directory's name differs on each run, so the path is put in front only here: "2: page
    // takes..." becomes "PATH:2: page takes...".
    std::vector<std::string> want;
    for (const std::string& p : c.problems) want.push_back(path + ":" + p);
    EXPECT_EQ(problems, want);
  }
}

// The history key belongs to the whole file: before any section, as a path
// (from the home directory too) or a PostgreSQL URI; in [alerts] it is
// an unknown key there; a later file without it forgets it.
TEST_F(AlertConfigTest, TheHistoryKeyBeforeAnySection) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // Order matters: the second case leaves a path behind, so the empty history expected of the
  // third also proves that a load forgets the old one. The URI holds a second "=", which must stay
  // part of the value.
  const struct {
    const char* text;
    std::string history;
    std::vector<std::string> problems;
  } cases[] = {
      {"history = postgresql://kx_view@db.example/boards?sslmode=require\n[alerts]\nlogon = on\n",
       "postgresql://kx_view@db.example/boards?sslmode=require", {}},
      {"History = ~/boards/history.db\n", home + "/boards/history.db", {}},
      {"[alerts]\nhistory = /srv/h.db\n", "",
       {"2: unknown key \"history\" (page, logon, offline and command are known)"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    problems.clear();
    EXPECT_EQ(Load(c.text), int(c.problems.size()));
    EXPECT_EQ(alertConfig.history, c.history);
    std::vector<std::string> want;
    for (const std::string& p : c.problems) want.push_back(path + ":" + p);
    EXPECT_EQ(problems, want);
  }
}

TEST_F(AlertConfigTest, MissingFileIsNoFaultAndResetsToDefaults) {
  // Page is on by default, so it is first turned off; otherwise a load that reset nothing would
  // pass too.
  Load("[alerts]\npage = off\n");
  ASSERT_FALSE(alertConfig.page);
  EXPECT_EQ(LoadAlertConfig((dir + "/none.conf").c_str(), Capture), 0);
  EXPECT_TRUE(alertConfig.page);
  EXPECT_TRUE(problems.empty());
}

// As nobody, so that the superuser's read-anything does not hide the fault.
TEST_F(AlertConfigTest, UnreadableFileIsReportedAndTheDefaultsHold) {
  Load("[alerts]\npage = off\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // mkdtemp makes the directory for its owner alone. Opening it to others makes the refusal come
  // from the file itself.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // Giving up root cannot be undone, so it happens in a child and the parent keeps the rights its
  // clean-up needs. The child inherits page = off from the load above, which makes the return to
  // the default visible.
  pid_t pid = fork();
  if (pid == 0) {
    // An ordinary user is already refused by mode 0 and stays as he is. Status 10 tells a failed
    // change of user from a failed check, which gives 1.
    if (getuid() == 0 && setuid(65534) != 0) _exit(10);
    problems.clear();
    int n = LoadAlertConfig(path.c_str(), Capture);
    bool ok = n == 1 && problems.size() == 1 && problems[0] == path + ": cannot read: Permission denied" &&
              alertConfig.page;
    // _exit keeps the child from going on into the rest of the test run or flushing output buffers
    // copied from the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What a load in a child process said, on its standard error and to its
// problem sink, one problem a line; the child is ended after 20 s, so a
// file that would hold the monitor fails the case instead of the run.
struct BoundedLoad {
  bool ended;  // within the bound
  int problems;
  // page is the switch as a stream prints a bool, "1" or "0"; report is the text the loader put in
  // its buffer.
  std::string page, stderrText, report;
};
BoundedLoad LoadInChild(const std::string& xdg) {
  const std::string out = xdg + "/child.out", err = xdg + "/child.err";
  pid_t pid = fork();
  if (pid == 0) {
    // SIGALRM ends the child by default, so a load that hangs shows as not exited and ended
    // becomes false.
    alarm(20);
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error must point at the file before the load, which writes its messages there.
    dup2(e, 2);
    char report[ALERT_REPORT_LINES * 300 + 64];
    const int n = LoadSysopAlertConfig("kestrix2-test", report, sizeof report);
    // The report comes last because it may hold blanks and several lines. This stream too closes
    // with its statement, which it must: _exit runs no destructors.
    std::ofstream(out) << n << "\n" << alertConfig.page << "\n" << report;
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  BoundedLoad r{WIFEXITED(status) && WEXITSTATUS(status) == 0, -1, "", "", ""};
  std::ifstream in(out);
  in >> r.problems >> r.page;
  // Steps over the newline after page, so that the report starts at its first character. Reading
  // up to a zero byte then takes the rest of the file, line ends included.
  in.get();
  std::getline(in, r.report, '\0');
  std::ifstream e(err);
  std::getline(e, r.stderrText, '\0');
  return r;
}

// A FIFO or a link to /dev/zero as kestrix2.conf, a file beyond the cap,
// and one within it made of nothing but bad lines: each is told in one
// line or a few, at once, and the defaults (or the good lines) hold.
TEST_F(AlertConfigTest, WhatIsNoConfigFileIsToldInAFewLinesAtOnce) {
  const std::string conf = dir + "/kestrix2/kestrix2.conf";
  ASSERT_EQ(mkdir((dir + "/kestrix2").c_str(), 0755), 0);
  // Standard error names the program before the path; the report buffer starts with the path
  // alone.
  const std::string say = "kestrix2-test: " + conf + ": ";
  struct {
    const char* what;
    // An ASSERT inside one of these leaves only the lambda, not the test.
    std::function<void()> make;
    std::string told;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0); }, "not a regular file: not read"},
      {"a link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", conf.c_str()), 0); },
       "not a regular file: not read"},
      {"a directory", [&] { ASSERT_EQ(mkdir(conf.c_str(), 0755), 0); }, "not a regular file: not read"},
      {"larger than the cap", [&] {
         // The two lines before the filler take 9 + 11 = 20 bytes, so the file is 20 over the cap.
         // Its page = off must not count, as nothing of such a file is read.
         std::ofstream(conf) << "[alerts]\npage = off\n" << std::string(ALERT_CONFIG_MAX, '#');
       }, "larger than 1048576 bytes: not read"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // On a symbolic link rm removes the link, not what it points to.
    std::system(("rm -rf '" + conf + "'").c_str());
    c.make();
    const BoundedLoad r = LoadInChild(dir);
    // Checked first and fatal: child.out may still hold the previous case's answer if this child
    // was cut off.
    ASSERT_TRUE(r.ended) << "held up by " << c.what;
    EXPECT_EQ(r.problems, 1);
    EXPECT_EQ(r.page, "1") << "the defaults";
    EXPECT_EQ(r.stderrText, say + c.told + "\n");
    EXPECT_EQ(r.report, conf + ": " + c.told);
  }

  // Just within the cap, and nothing but bad lines after a good one: the
  // good one applies, and eight of the bad are told, then their count.
  std::system(("rm -rf '" + conf + "'").c_str());
  {
    std::ofstream f(conf);
    f << "[alerts]\npage = off\n";
    // From 20 bytes on, each bad line adds 2, so the file ends at exactly 1048576 bytes, the
    // largest size still read.
    for (size_t size = 20; size + 2 <= size_t(ALERT_CONFIG_MAX); size += 2) f << "x\n";
  }
  const BoundedLoad r = LoadInChild(dir);
  ASSERT_TRUE(r.ended);
  // (1048576 - 20) / 2 = 524278 bad lines.
  const int bad = (ALERT_CONFIG_MAX - 20) / 2;
  EXPECT_EQ(r.problems, bad);
  EXPECT_EQ(r.page, "0") << "the good line applies";
  std::string want, report;
  for (int line = 3; line < 3 + ALERT_REPORT_LINES; ++line) {
    const std::string one = conf + ":" + std::to_string(line) + ": not a setting (KEY = VALUE), a [section] or a comment";
    want += "kestrix2-test: " + one + "\n";
    // In the report a \r stands between problems, with none at the end; on standard error each
    // ends in a newline.
    report += (report.empty() ? "" : "\r") + one;
  }
  want += say + "(and " + std::to_string(bad - ALERT_REPORT_LINES) + " more)\n";
  EXPECT_EQ(r.stderrText, want);
  EXPECT_EQ(r.report, report + "\r(and " + std::to_string(bad - ALERT_REPORT_LINES) + " more)");
}

TEST(AlertConfigPath, FollowsXdgConfigHome) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, since setenv may invalidate what getenv returned; later the old pointer is
  // only tested for null.
  const std::string keepXdg = oldXdg ? oldXdg : "";
  const std::string keepHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  char out[PATH_MAX];
  setenv("HOME", "/home/sysop", 1);
  setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
  ASSERT_TRUE(AlertConfigPath(out, sizeof out));
  EXPECT_STREQ(out, "/srv/conf/kestrix2/kestrix2.conf");
  setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // not absolute: ignored
  ASSERT_TRUE(AlertConfigPath(out, sizeof out));
  EXPECT_STREQ(out, "/home/sysop/.config/kestrix2/kestrix2.conf");
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(AlertConfigPath(out, sizeof out));
  EXPECT_STREQ(out, "/home/sysop/.config/kestrix2/kestrix2.conf");
  // The path has 42 characters and needs 43 bytes with its zero, so 10 must be refused.
  EXPECT_FALSE(AlertConfigPath(out, 10));
  if (oldXdg) setenv("XDG_CONFIG_HOME", keepXdg.c_str(), 1);
  setenv("HOME", keepHome.c_str(), 1);
}

TEST(AlertConfigPick, PageFirstThenOfflineThenLogonAmongThoseOn) {
  // Earlier tests leave their own values in alertConfig, so this starts from the defaults, and
  // ends by restoring them.
  AlertConfigDefaults();
  EXPECT_EQ(AlertToRaise(NODE_EVENT_PAGE | NODE_EVENT_LOGON), NODE_EVENT_PAGE);
  EXPECT_EQ(AlertToRaise(NODE_EVENT_LOGON), NODE_EVENT_NONE);  // off by default
  alertConfig.logon = alertConfig.offline = true;
  EXPECT_EQ(AlertToRaise(NODE_EVENT_LOGON | NODE_EVENT_OFFLINE), NODE_EVENT_OFFLINE);
  alertConfig.page = false;
  // An event switched off drops out before the order is applied: page would win, but being off it
  // leaves the alert to logon.
  EXPECT_EQ(AlertToRaise(NODE_EVENT_PAGE | NODE_EVENT_LOGON), NODE_EVENT_LOGON);
  EXPECT_EQ(AlertToRaise(NODE_EVENT_NONE), NODE_EVENT_NONE);
  AlertConfigDefaults();
}

}  // namespace
