// The alert command as a sysop's script sees it: its arguments, its
// environment, what it inherits; a command that cannot start; one that
// fails; one that runs on while the monitor goes on.
#include "alerts/alert_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codepage/codepage.h"
#include "tests/core/usernet_fixture.h"

namespace {

using kxtest::MakeRecord;

std::vector<std::string> failures;
void Capture(const char* text) { failures.emplace_back(text); }

// Whether every command started has been collected, on any node a board
// can have.
bool NoneRunning() {
  for (unsigned n = 1; n <= 65535; ++n)
    if (AlertCommandRunning(n)) return false;
  return true;
}

// Polls until `done` with a generous bound; never a fixed sleep.
template <typename F>
bool WaitFor(F done, double seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ReapAlertCommands();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AlertCommandTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/kxcmd.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    failures.clear();
    SetAlertFailureSink(Capture);  // a new run: its first failure is reported
    SetAlertCommandOutputDiscarded(false);
  }
  void TearDown() override {
    std::ofstream(dir + "/release");  // lets a slow script end
    WaitFor(NoneRunning);
    SetAlertFailureSink(nullptr);
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  bool Exists(const std::string& name) { return access((dir + "/" + name).c_str(), F_OK) == 0; }
};

// What every posix_spawn child of glibc starts with: its two internal
// signals (32 and 33) ignored; no signal of the program's own.
const std::string kIgnoredBySpawn = "0000000180000000";

// Records everything the script was given into out.NODE, written whole
// through a rename, so the test never reads it half written. The signal
// state is read by a child of the script's shell (which passes on what it
// was given): the shell's own flickers while it forks.
constexpr char kRecorder[] = R"SH(out="$(dirname "$0")/out.$2"
{
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  env | grep '^KESTRIX2_' | sort
  printf 'stdin=%s\n' "$(cat)"
  grep -E '^Sig(Blk|Ign):' /proc/self/status
  if [ -e /proc/$$/fd/$KX_TEST_FD ]; then echo "inherited fd open"; else echo "inherited fd closed"; fi
} > "$out.tmp"
mv "$out.tmp" "$out"
)SH";

TEST_F(AlertCommandTest, ScriptGetsArgumentsEnvironmentAndNothingElse) {
  const std::string script = Script("record", kRecorder);
  // What this process holds must not reach the command: an open file
  // without close-on-exec, ignored and blocked signals, a stale variable.
  int fd = open(script.c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  setenv("KX_TEST_FD", std::to_string(fd).c_str(), 1);
  setenv("KESTRIX2_CALLER", "stale", 1);
  struct sigaction ign {}, oldInt{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &oldInt);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &oldMask);

  // A caller's name in the board's code page: u-umlaut (0x81) and the
  // smiling face glyph of byte 1.
  NodeRecord r = MakeRecord('P', "J\x81RGEN \x01", "K\x94LN; rm -rf /", "PAGING");
  EXPECT_EQ(RunAlertCommand(script.c_str(), NODE_EVENT_PAGE, 2, r), ALERT_RUN_STARTED);

  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  unsetenv("KESTRIX2_CALLER");
  close(fd);

  ASSERT_TRUE(WaitFor([&] { return Exists("out.2"); }));
  EXPECT_EQ(Slurp(dir + "/out.2"),
            "arg=page\narg=2\narg=Paging SysOp\narg=J\xC3\xBCRGEN \xE2\x98\xBA\narg=K\xC3\xB6LN; rm -rf /\n"
            "KESTRIX2_CALLER=J\xC3\xBCRGEN \xE2\x98\xBA\nKESTRIX2_CITY=K\xC3\xB6LN; rm -rf /\n"
            "KESTRIX2_EVENT=page\nKESTRIX2_NODE=2\nKESTRIX2_STATUS=Paging SysOp\n"
            "stdin=\nSigBlk:\t0000000000000000\nSigIgn:\t" + kIgnoredBySpawn + "\ninherited fd closed\n");
  EXPECT_TRUE(WaitFor(NoneRunning));
  EXPECT_TRUE(failures.empty());
}

// A monitor started from an alert command, or by a script that set
// KESTRIX2_ values of its own, holds them already, a name even twice (an
// environment made by hand may repeat one): the command sees exactly one of
// each, the alert's, and none of the others.
TEST_F(AlertCommandTest, VariablesAlreadyInTheEnvironmentAreTheAlertsOnly) {
  const std::string script = Script("record", kRecorder);
  const std::string fdVar = "KX_TEST_FD=999";
  std::vector<std::string> mine = {"KESTRIX2_EVENT=logon", "KESTRIX2_NODE=9", "KESTRIX2_STATUS=Idle",
                                   "KESTRIX2_CALLER=OLD", "KESTRIX2_CITY=OLDTOWN", "KESTRIX2_NODE=10",
                                   "KESTRIX2_SOMETHING=else", fdVar};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (std::string& v : mine) env.push_back(v.data());
  env.push_back(nullptr);
  char** saved = environ;
  environ = env.data();
  AlertRun run = RunAlertCommand(script.c_str(), NODE_EVENT_OFFLINE, 4, MakeRecord('O', "ANN", "OSLO"));
  environ = saved;
  ASSERT_EQ(run, ALERT_RUN_STARTED);
  ASSERT_TRUE(WaitFor([&] { return Exists("out.4"); }));
  const std::string out = Slurp(dir + "/out.4");
  EXPECT_NE(out.find("KESTRIX2_CALLER=ANN\nKESTRIX2_CITY=OSLO\nKESTRIX2_EVENT=offline\nKESTRIX2_NODE=4\n"
                     "KESTRIX2_STATUS=User Login\nstdin="),
            std::string::npos)
      << out;
}

// Empty texts stay empty arguments in their places.
TEST_F(AlertCommandTest, EmptyTextsKeepTheirPlaces) {
  const std::string script = Script("record", kRecorder);
  setenv("KX_TEST_FD", "999", 1);
  ASSERT_EQ(RunAlertCommand(script.c_str(), NODE_EVENT_OFFLINE, 65535, MakeRecord('0')), ALERT_RUN_STARTED);
  ASSERT_TRUE(WaitFor([&] { return Exists("out.65535"); }));
  const std::string out = Slurp(dir + "/out.65535");
  EXPECT_EQ(out.substr(0, out.find("KESTRIX2_")), "arg=offline\narg=65535\narg=Node Offline\narg=\narg=\n");
}

// A command that is not there fails at the start and is reported once;
// later alerts are tried again and go on failing quietly.
TEST_F(AlertCommandTest, MissingCommandIsReportedOnce) {
  const std::string missing = dir + "/no-such-command";
  const NodeRecord r = MakeRecord('P', "JOHN DOE");
  EXPECT_EQ(RunAlertCommand(missing.c_str(), NODE_EVENT_PAGE, 1, r), ALERT_RUN_FAILED);
  EXPECT_EQ(RunAlertCommand(missing.c_str(), NODE_EVENT_PAGE, 2, r), ALERT_RUN_FAILED);
  EXPECT_EQ(RunAlertCommand("kestrix2-no-such-command-on-path", NODE_EVENT_PAGE, 3, r), ALERT_RUN_FAILED);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "Alert command " + missing + " failed: No such file or directory");
  EXPECT_TRUE(NoneRunning());
}

TEST_F(AlertCommandTest, NonZeroExitAndSignalAreReportedOnceEach) {
  const NodeRecord r = MakeRecord('P', "JOHN DOE");
  ASSERT_EQ(RunAlertCommand(Script("fail", "exit 3\n").c_str(), NODE_EVENT_PAGE, 4, r), ALERT_RUN_STARTED);
  ASSERT_TRUE(WaitFor(NoneRunning));
  ASSERT_EQ(failures, std::vector<std::string>{"Alert command for node 4 exited with status 3"});

  SetAlertFailureSink(Capture);  // a new run
  failures.clear();
  ASSERT_EQ(RunAlertCommand(Script("killed", "kill -TERM $$\n").c_str(), NODE_EVENT_PAGE, 5, r),
            ALERT_RUN_STARTED);
  ASSERT_TRUE(WaitFor(NoneRunning));
  EXPECT_EQ(failures, std::vector<std::string>{"Alert command for node 5 was ended by signal 15"});

  // A command found on PATH, succeeding, reports nothing.
  SetAlertFailureSink(Capture);
  failures.clear();
  ASSERT_EQ(RunAlertCommand("true", NODE_EVENT_PAGE, 6, r), ALERT_RUN_STARTED);
  ASSERT_TRUE(WaitFor(NoneRunning));
  EXPECT_TRUE(failures.empty());
}

// A command that runs on does not hold up the caller: the call is back
// while the script still waits for a file only this test makes. Its node
// gets no second one meanwhile; other nodes get theirs.
TEST_F(AlertCommandTest, SlowCommandRunsOnBesideTheMonitorOnePerNode) {
  const std::string slow = Script("slow", "echo $2 >> \"$(dirname \"$0\")/started\"\n"
                                          "while [ ! -e \"$(dirname \"$0\")/release\" ]; do sleep 0.02; done\n");
  const NodeRecord r = MakeRecord('P', "JOHN DOE");
  EXPECT_EQ(RunAlertCommand(slow.c_str(), NODE_EVENT_PAGE, 7, r), ALERT_RUN_STARTED);
  EXPECT_EQ(RunAlertCommand(slow.c_str(), NODE_EVENT_LOGON, 7, r), ALERT_RUN_BUSY);
  EXPECT_EQ(RunAlertCommand(slow.c_str(), NODE_EVENT_PAGE, 8, r), ALERT_RUN_STARTED);
  EXPECT_TRUE(AlertCommandRunning(7));
  EXPECT_FALSE(Exists("release"));
  ASSERT_TRUE(WaitFor([&] { return Slurp(dir + "/started").size() == 4; }));  // "7\n8\n" in some order
  ReapAlertCommands();
  EXPECT_TRUE(AlertCommandRunning(7) && AlertCommandRunning(8));  // both still running, nothing waited for

  std::ofstream(dir + "/release");
  ASSERT_TRUE(WaitFor(NoneRunning));
  EXPECT_EQ(RunAlertCommand(slow.c_str(), NODE_EVENT_PAGE, 7, r), ALERT_RUN_STARTED);  // free again
  EXPECT_TRUE(failures.empty());
}

// A terminal front end sends the command's output to /dev/null.
TEST_F(AlertCommandTest, OutputCanBeDiscarded) {
  const std::string script = Script("where", "a=$(readlink /proc/$$/fd/1); b=$(readlink /proc/$$/fd/2)\n"
                                             "echo \"$a $b\" > \"$(dirname \"$0\")/out.tmp\"\n"
                                             "mv \"$(dirname \"$0\")/out.tmp\" \"$(dirname \"$0\")/out\"\n");
  SetAlertCommandOutputDiscarded(true);
  ASSERT_EQ(RunAlertCommand(script.c_str(), NODE_EVENT_PAGE, 1, MakeRecord('P')), ALERT_RUN_STARTED);
  ASSERT_TRUE(WaitFor([&] { return Exists("out"); }));
  EXPECT_EQ(Slurp(dir + "/out"), "/dev/null /dev/null\n");
}

TEST(CodePageUtf8, ConvertsThroughTheTableAndNeverSplitsACharacter) {
  char out[16];
  EXPECT_EQ(Cp437ToUtf8("A\x81\x01\xC9", 4, out, sizeof out), 1u + 2 + 3 + 3);
  EXPECT_STREQ(out, "A\xC3\xBC\xE2\x98\xBA\xE2\x95\x94");
  EXPECT_EQ(Cp437ToUtf8("AB\0CD", 5, out, sizeof out), 2u);  // a zero byte ends the text
  EXPECT_EQ(Cp437ToUtf8("A\x01", 2, out, 4), 1u);             // the glyph's three bytes do not fit
  EXPECT_STREQ(out, "A");
  EXPECT_EQ(Cp437ToUtf8("A", 1, out, 0), 0u);
  // Every byte round-trips through the table.
  for (int b = 1; b < 256; ++b) {
    char in = char(b);
    ASSERT_GT(Cp437ToUtf8(&in, 1, out, sizeof out), 0u) << b;
  }
}

}  // namespace
