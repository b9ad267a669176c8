// kestrix2-term on a file server that holds its calls up, as one does
// while it restarts: the usernet file is served by a FUSE file system of
// the tests' own (held_fs) that makes every stat, read and write of it wait
// while the test holds it. The monitor's call then waits in the kernel, as
// it does on an NFS or SMB mount whose server is down.
#include "tmux_fixture.h"
#include "held_fs.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

using namespace kxtest;
using namespace kxterm;

namespace {

const char* const HELD_TEXT = "The file server is holding up the usernet file: waiting ";

// The top line of a screen ("" for none).
std::string TitleOf(const std::string& screen) {
  std::vector<std::string> lines = Lines(screen);
  return lines.empty() ? "" : lines[0];
}

// Waits until process `pid` has taken `sig` (it no longer stands pending
// for the process), so that a second one sent after it is not merged into
// the first.
bool SignalTaken(pid_t pid, int sig) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("ShdPnd:");
    if (at == std::string::npos) return false;
    unsigned long long pending = std::stoull(status.substr(at + 7), nullptr, 16);
    if ((pending & (1ull << (sig - 1))) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The seconds the bottom line counts, -1 when it does not say the file
// server holds a call up.
int HeldSeconds(const std::string& bottom) {
  size_t at = bottom.find(HELD_TEXT);
  return at == std::string::npos ? -1 : std::atoi(bottom.c_str() + at + std::strlen(HELD_TEXT));
}

class HeldUpFileServer : public ::testing::Test {
 protected:
  std::string dir, backing;
  HeldFs fs;  // declared before the terminal, so it is unmounted after it ends
  TermSession term;

  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "mounting the tests' file system takes root";
    char tmpl[] = "/tmp/kxheld.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    backing = dir + "/usernet.dat";
    std::signal(SIGPIPE, SIG_IGN);
    WriteAll(backing, UsernetImage(152, 3, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO"), MakeRecord('D', "THREE")}));
    ASSERT_TRUE(fs.Start(backing, dir + "/hold", dir + "/mnt")) << "the file system did not mount";
  }
  void TearDown() override {
    term.Tmux({"kill-server"});
    fs.Stop();
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }

  void StartMonitor() {
    term.Start(dir, {"--file", dir + "/mnt/usernet.dat", "--interval", "200"}, 100, 24);
    ASSERT_TRUE(term.WaitForText("THREE"));
  }
  // Holds the file server and waits for the bottom line to say so.
  void HoldAndSeeIt() {
    fs.Hold();
    std::string s;
    ASSERT_TRUE(term.WaitFor([&](const std::string&) { return HeldSeconds(term.BottomLine()) >= 1; }, 20000, &s))
        << s;
  }
};

// While a tick is held up the screen stays alive: the bottom line counts
// the seconds, the title's clock goes on, a resize is drawn at the new
// size, and what is typed meanwhile is dropped when the call returns
// (Enter would open the edit form, q would quit). Afterwards the rows
// refresh and the keys work again.
TEST_F(HeldUpFileServer, ScreenStaysAliveAndTypedKeysAreDropped) {
  StartMonitor();
  HoldAndSeeIt();
  // The board goes on behind the held server.
  WriteAll(backing,
           UsernetImage(152, 3, {MakeRecord('D', "ONE"), MakeRecord('D', "AFTER THE HOLD"), MakeRecord('D', "THREE")}));

  const int firstSeconds = HeldSeconds(term.BottomLine());
  const std::string title = TitleOf(term.Screen());
  EXPECT_TRUE(term.WaitFor([&](const std::string&) { return HeldSeconds(term.BottomLine()) > firstSeconds; }))
      << term.Screen();
  EXPECT_TRUE(term.WaitFor([&](const std::string& s) { return TitleOf(s) != title && Has(TitleOf(s), "3 nodes"); }))
      << "the title's clock stood still: " << title;

  term.Tmux({"resize-window", "-t", "0", "-x", "90", "-y", "21"});
  std::string s;
  EXPECT_TRUE(term.WaitFor(
      [](const std::string& s) {
        std::vector<std::string> lines = Lines(s);
        return lines.size() == 21 && HeldSeconds(lines.back()) >= 1 && Has(lines[0], "3 nodes");
      },
      20000, &s))
      << s;
  // Drawn for 90 columns: the clock ends where the new width has it.
  EXPECT_EQ(TitleOf(s).find_last_not_of(' '), 88u) << s;

  term.Keys({"Enter"});
  term.Type("q");
  term.Screen();  // one more round with the tmux server: the keys are in the terminal's input by now
  EXPECT_GE(HeldSeconds(term.BottomLine()), 1) << "the call returned before the keys were typed";
  fs.Release();

  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return Has(RowOf(s, 2), "AFTER THE HOLD"); })) << term.Screen();
  ASSERT_TRUE(term.WaitFor([&](const std::string&) { return Has(term.BottomLine(), "q quit"); })) << term.Screen();
  s = term.SettledScreen();
  EXPECT_FALSE(Has(s, "Node Edit")) << s;
  EXPECT_FALSE(Has(s, "EXIT=")) << s;

  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 1"));
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Node Edit"); }));
  term.Keys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EXPECT_TRUE(term.TerminalRestored());
  EXPECT_TRUE(term.CursorVisible());
}

// A stop signal during a held-up call cannot cut the call short: the
// monitor goes on showing the wait and ends, the terminal restored, once
// the call returns. A second signal means the sysop will not wait: the
// terminal is given back at once, and the process ends as soon as the
// kernel lets its call go.
TEST_F(HeldUpFileServer, StopSignalEndsOnceTheCallReturnsASecondOneAtOnce) {
  struct Case {
    const char* name;
    int signals;
  } cases[] = {{"one SIGTERM", 1}, {"two", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermSession session;
    session.Start(dir, {"--file", dir + "/mnt/usernet.dat", "--interval", "200"}, 100, 24);
    ASSERT_TRUE(session.WaitForText("THREE"));
    fs.Hold();
    ASSERT_TRUE(session.WaitFor([&](const std::string&) { return HeldSeconds(session.BottomLine()) >= 1; }))
        << session.Screen();
    const pid_t monitor = session.MonitorPid();
    ASSERT_GT(monitor, 0);
    for (int i = 0; i < c.signals; ++i) {
      ASSERT_EQ(kill(monitor, SIGTERM), 0);
      ASSERT_TRUE(SignalTaken(monitor, SIGTERM));  // apart, as two presses are
    }
    if (c.signals == 1) {
      const int shown = HeldSeconds(session.BottomLine());
      EXPECT_TRUE(session.WaitFor([&](const std::string&) { return HeldSeconds(session.BottomLine()) > shown; }))
          << "the wait stopped showing after the signal: " << session.Screen();
      EXPECT_FALSE(Has(session.Screen(), "EXIT="));
    } else {
      std::string s;
      EXPECT_TRUE(session.WaitFor(
          [](const std::string& s) { return Has(s, "BEFORE-THE-MONITOR") && !Has(s, "Kestrix/2 v1.12"); }, 20000, &s))
          << s;
      EXPECT_TRUE(session.CursorVisible());
      EXPECT_TRUE(Has(Slurp(dir + "/stderr.txt"), "kestrix2-term: stopped while the file server still held up a call"))
          << Slurp(dir + "/stderr.txt");
    }
    fs.Release();
    EXPECT_EQ(session.WaitForExit(), 143);
    EXPECT_TRUE(session.TerminalRestored());
    EXPECT_TRUE(session.CursorVisible());
    std::string s = session.Screen();
    EXPECT_TRUE(Has(s, "BEFORE-THE-MONITOR")) << s;
    EXPECT_FALSE(Has(s, "Kestrix/2 v1.12")) << s;
  }
}

}  // namespace
