// The window's alerts where the window itself shows them: a failing alert
// command named once in the title, and kestrix2.conf's faults in one box at
// start with the rest of the file applied. (The notifications themselves
// are judged on a real bus by the e2e alerts test.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "alerts/alert_command.h"
#include "alerts/alert_config.h"
#include "tests/pmtest/pmtest.h"
#include "shell/shell.h"
#include "tests/shell/shell_harness.h"

using namespace kxtest;

namespace {

constexpr int32_t NO_REAL_TICKS = 600000;

struct AlertBoard {
  TempDir dir;
  std::string usernet = dir.file("usernet.dat");
  explicit AlertBoard(const std::vector<NodeSpec>& nodes, const std::string& conf) {
    WriteUsernet(usernet, nodes);
    WriteSettingsFile(dir.file("kestrix2.ini"), MakeSettings(usernet, NO_REAL_TICKS, 0, 20, 30, 700, 300));
    // The harness runs the program with XDG_CONFIG_HOME at the run's folder.
    mkdir(dir.file("kestrix2").c_str(), 0755);
    std::ofstream(dir.file("kestrix2/kestrix2.conf")) << conf;
  }
  RunSpec run() const {
    RunSpec r;
    r.dir = dir.path();
    return r;
  }
};

std::string Title() {
  char text[256];
  WinQueryWindowText(hwndFrame, sizeof text, text);
  return text;
}

// A tick of the list and a slice of the alerts' reader, as their timers
// would bring them.
void TickBoth() {
  Tick();
  WinSendMsg(hwndClient, WM_TIMER, MPFROMSHORT(ALERT_TIMER_ID), nullptr);
}

// Ticks (which collect ended commands) until the title is no longer the
// program's own, with a bound.
bool TickUntilTitleChanges() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Title() == PROGRAM_TITLE) {
    if (std::chrono::steady_clock::now() > end) return false;
    TickBoth();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Node 1 pages at start, node 2 later; the command exits with the node's
// number, so a second report would name node 2. The first failure stands
// in the title, and no box is shown for it.
TEST(WindowAlerts, CommandFailureIsNamedOnceInTheTitle) {
  const NodeSpec paging = {'P', "JOHN DOE", "SPRINGFIELD", "PAGING", ""};
  const NodeSpec door = {'D', "MARY ROE", "SALEM", "IN A DOOR", ""};
  AlertBoard board({paging, door}, "");
  const std::string script = board.dir.file("fail.sh");
  std::ofstream(script) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran.$2\"\nexit $2\n";
  chmod(script.c_str(), 0755);
  std::ofstream(board.dir.file("kestrix2/kestrix2.conf")) << "[alerts]\ncommand = " << script << "\n";
  RunSpec run = board.run();
  const std::string usernet = board.usernet, ran2 = board.dir.file("ran.2");
  run.inLoop = [usernet, ran2] {
    ASSERT_TRUE(TickUntilTitleChanges());
    EXPECT_EQ(Title(), std::string(PROGRAM_TITLE) + " - Alert command for node 1 exited with status 1");
    RewriteNode(usernet, 2, 2, {'P', "MARY ROE", "SALEM", "PAGING", ""});
    // Node 2 read while paging; its command has run and been collected.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      TickBoth();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while ((access(ran2.c_str(), F_OK) != 0 || AlertCommandRunning(1) || AlertCommandRunning(2)) &&
             std::chrono::steady_clock::now() < end);
    ASSERT_EQ(access(ran2.c_str(), F_OK), 0);
    ASSERT_FALSE(AlertCommandRunning(1) || AlertCommandRunning(2));
    EXPECT_EQ(Title(), std::string(PROGRAM_TITLE) + " - Alert command for node 1 exited with status 1");
    WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr);
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.boxes().empty());
}

// A bad line and an unknown key: one box names both with the file and
// line; the good line after them (page = off) still holds.
TEST(WindowAlerts, ConfigFaultsAreOneBoxAndTheRestApplies) {
  AlertBoard board({{'D', "JOHN DOE", "", "", ""}}, "[alerts]\nnoise\nsound = loud\npage = off\nlogon = on\n");
  const std::string conf = board.dir.file("kestrix2/kestrix2.conf");
  RunSpec run = board.run();
  run.inLoop = [] {
    EXPECT_FALSE(alertConfig.page);
    EXPECT_TRUE(alertConfig.logon);
    WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr);
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.boxes(), std::vector<std::string>{
                           conf + ":2: not a setting (KEY = VALUE), a [section] or a comment\r" + conf +
                           ":3: unknown key \"sound\" (page, logon, offline and command are known)"});
}

}  // namespace
