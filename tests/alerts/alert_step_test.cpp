// The alerts' step that both front ends run: over a real file, which of a
// read's events is shown, that the showing comes before the command (and
// before a failure to start it), that turning the alerts off swallows what
// happens meanwhile, and that the step collects the commands that ended.
#include "alerts/alert_step.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alert_command.h"
#include "alerts/alert_config.h"
#include "core/event_reader.h"
#include "tests/core/usernet_fixture.h"

namespace {

using namespace kxtest;

// Showings and failures in the order they came.
std::vector<std::string> told;
void Show(NodeEvent event, unsigned n, const NodeRecord& r) {
  told.push_back(std::string(NodeEventName(event)) + " " + std::to_string(n) + " " + FieldUtf8(r.name, REC_NAME_LEN));
}
void Failure(const char* text) { told.push_back(std::string("failure: ") + text); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AlertStepTest : public UsernetTest {
 protected:
  static constexpr uint16_t COUNT = 3;
  // Every command the board's nodes started has been collected.
  static bool NoneRunning() {
    for (unsigned n = 1; n <= COUNT; ++n)
      if (AlertCommandRunning(n)) return false;
    return true;
  }

  void SetUp() override {
    UsernetTest::SetUp();
    told.clear();
    SetAlertCommandOutputDiscarded(true);
    AlertConfigDefaults();
    alertConfig.logon = true;
    SetAlertsOn(true);
  }
  void TearDown() override {
    Until([] { return NoneRunning(); });
    SetAlertFailureSink(nullptr);
    SetAlertsOn(true);
    UsernetTest::TearDown();
  }
  void Command(const std::string& path) { std::snprintf(alertConfig.command, sizeof alertConfig.command, "%s", path.c_str()); }
  // A script that leaves ran.NODE holding its arguments, whole once there.
  std::string Script() {
    const std::string script = dir + "/alert.sh";
    std::ofstream(script) << "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$@\" > \"$d/part.$2\" && mv \"$d/part.$2\" \"$d/ran.$2\"\n";
    chmod(script.c_str(), 0755);
    return script;
  }
  void Start(const std::vector<NodeRecord>& records) {
    OpenFile(COUNT, records);
    StartAlertSteps(Show, Failure);
  }
  // Steps enough for the reader to go over every node once.
  void Pass() {
    const EventReadPlan p = PlanEventReads(COUNT);
    for (int i = 0; i < p.passMs / p.sliceMs; ++i) AlertStep();
  }
  void Write(int n, const NodeRecord& r) { ASSERT_TRUE(BoardWritesRecord(path, COUNT, n, r)); }
  // Steps until `done`, with a generous bound; never a fixed sleep.
  template <typename F>
  bool Until(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      AlertStep();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool Ran(int n) { return access((dir + "/ran." + std::to_string(n)).c_str(), F_OK) == 0; }
};

// Of each read's events, the one alert that is on: a node paging at start;
// a caller who appears already paging gives the page alone; a new caller
// with logon on; an offline with offline off gives nothing. Each alert
// that is shown starts the command, and only those.
TEST_F(AlertStepTest, TheAlertThatIsOnIsShownAndItsCommandRuns) {
  Command(Script());
  Start({MakeRecord('P', "ONE"), MakeRecord('D', "TWO"), MakeRecord(' ')});
  Pass();
  EXPECT_EQ(told, std::vector<std::string>{"page 1 ONE"});
  ASSERT_TRUE(Until([&] { return Ran(1); }));
  EXPECT_EQ(Slurp(dir + "/ran.1"), "page 1 Paging SysOp ONE \n");

  told.clear();
  Write(1, MakeRecord('D', "ONE"));
  Write(2, MakeRecord('0'));
  Write(3, MakeRecord('P', "THREE"));
  Pass();
  EXPECT_EQ(told, std::vector<std::string>{"page 3 THREE"});
  ASSERT_TRUE(Until([&] { return Ran(3); }));
  EXPECT_FALSE(Ran(2)) << "the offline alert is off";

  told.clear();
  Write(1, MakeRecord('D', "SOMEONE ELSE"));
  Pass();
  EXPECT_EQ(told, std::vector<std::string>{"logon 1 SOMEONE ELSE"});
}

// The front end shows the alert first, so a command that cannot start is
// told after the alert it came with; and only once in the run.
TEST_F(AlertStepTest, ShownBeforeTheCommandFails) {
  const std::string missing = dir + "/no-such-command";
  Command(missing);
  Start({MakeRecord('P', "ONE"), MakeRecord('P', "TWO"), MakeRecord(' ')});
  Pass();
  EXPECT_EQ(told, (std::vector<std::string>{"page 1 ONE",
                                            "failure: Alert command " + missing + " failed: No such file or directory",
                                            "page 2 TWO"}));
}

// Alerts off: a page comes and goes unseen, no command; on again, what
// happened meanwhile stays unsaid, and the next page is shown.
TEST_F(AlertStepTest, WhatHappensWhileOffIsNotBroughtUpLater) {
  Command(Script());
  Start({MakeRecord('D', "ONE"), MakeRecord(' '), MakeRecord(' ')});
  Pass();
  SetAlertsOn(false);
  Write(1, MakeRecord('P', "ONE"));
  Pass();
  SetAlertsOn(true);
  Pass();
  EXPECT_TRUE(told.empty());
  EXPECT_FALSE(Ran(1));

  Write(1, MakeRecord('D', "ONE"));
  Pass();
  Write(1, MakeRecord('P', "ONE"));
  Pass();
  EXPECT_EQ(told, std::vector<std::string>{"page 1 ONE"});
}

// A command that has ended is collected by the steps that follow, so the
// node's next alert can start it again.
TEST_F(AlertStepTest, StepsCollectEndedCommands) {
  Command(Script());
  Start({MakeRecord('P', "ONE"), MakeRecord(' '), MakeRecord(' ')});
  Pass();
  ASSERT_TRUE(Until([&] { return Ran(1); }));
  ASSERT_TRUE(Until([] { return NoneRunning(); })) << "never collected";
  ASSERT_EQ(unlink((dir + "/ran.1").c_str()), 0);
  Write(1, MakeRecord('D', "ONE"));
  Pass();
  Write(1, MakeRecord('P', "ONE"));
  Pass();
  EXPECT_TRUE(Until([&] { return Ran(1); })) << "the second page's command";
}

}  // namespace
