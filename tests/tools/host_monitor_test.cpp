// The simulator against the monitor's own file code: an edit written by the
// monitor's record update makes the simulated node react, and the monitor's
// poller then shows the node's new state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/poller.h"
#include "core/record.h"
#include "host_fixture.h"
#include "settings/settings.h"
#include "tools/host.h"

using namespace hosttest;

namespace {

std::vector<std::string> reports;
void Capture(const char* text) { reports.emplace_back(text); }

class MonitorAndBoard : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "usernet.dat";

  void SetUp() override {
    hostReport = nullptr;
    hostHoldLockMs = 0;
    reports.clear();
    SetReportSink(Capture);
    HostSeed(2024);
    ASSERT_EQ(HostCreateFile(path.c_str(), 8, 155), 0) << hostErrorText;
    ASSERT_EQ(HostOpenFile(path.c_str()), 0) << hostErrorText;
    memset(&settings, 0, sizeof settings);
    snprintf(settings.usernetPath, sizeof settings.usernetPath, "%s", path.c_str());
    ASSERT_EQ(OpenUsernetFile(path.c_str()), 0);
    ReadNodeFileHeader();
  }
  void TearDown() override {
    CloseUsernetFile();
    HostCloseFile();
    SetReportSink(nullptr);
  }

  // What the monitor's list shows for node n after its next poll of it.
  std::string MonitorLine(int n) {
    nextNode = n;
    int index = -1;
    char line[POLL_LINE_MAX + 1] = "";
    EXPECT_EQ(PollNextNode(&index, line), 0);
    EXPECT_EQ(index, n - 1);
    return line;
  }
  // The operator's edit: the node edit dialog's read, one change, its write.
  void MonitorSetsFlag(int n, uint8_t flag) {
    NodeRecord opened;
    ReadNodeRecord(n, &opened);
    NodeRecord rec = opened;
    rec.statusFlag = flag;
    ASSERT_EQ(WriteNodeRecord(n, opened, rec), NodeWriteResult::Written);
  }
  int NodeWithCaller() {
    for (int i = 0; i < 500; ++i) {
      for (int n = 1; n <= 8; ++n) {
        const HostNode* s = HostNodeState(n);
        if (s->phase == HOST_ONLINE && s->activitiesLeft >= 2) return n;
      }
      HostStep();
    }
    return 0;
  }
};

TEST_F(MonitorAndBoard, DropToDosNowShowsTheNodeOfflineInTheList) {
  int n = NodeWithCaller();
  ASSERT_NE(n, 0);
  MonitorSetsFlag(n, 'X');
  ASSERT_EQ(HostStep(), 0) << hostErrorText;
  EXPECT_EQ(MonitorLine(n),
            "Node " + std::to_string(n) + ": Node Offline, , , No Operation Logged, No Message");
  EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST_F(MonitorAndBoard, OfflineStaysInTheListUntilTheOperatorClearsIt) {
  int n = NodeWithCaller();
  ASSERT_NE(n, 0);
  MonitorSetsFlag(n, '0');
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(HostStep(), 0) << hostErrorText;
    ASSERT_EQ(MonitorLine(n).rfind("Node " + std::to_string(n) + ": Node Offline, ", 0), 0u) << i;
  }
  MonitorSetsFlag(n, ' ');
  ASSERT_EQ(HostStep(), 0) << hostErrorText;
  EXPECT_EQ(MonitorLine(n),
            "Node " + std::to_string(n) + ": NoCaller (clear), , , WAITING FOR CALLER, No Message");
  EXPECT_TRUE(reports.empty()) << reports.front();
}

// The monitor's edit of a message (flag untouched) is not overwritten by
// the board's next move of that node.
TEST_F(MonitorAndBoard, TheOperatorsMessageStaysWhileTheCallerIsOn) {
  int n = NodeWithCaller();
  ASSERT_NE(n, 0);
  NodeRecord opened;
  ReadNodeRecord(n, &opened);
  NodeRecord rec = opened;
  SetField(rec.message, REC_MESSAGE_LEN, "Sysop: back in five minutes");
  ASSERT_EQ(WriteNodeRecord(n, opened, rec), NodeWriteResult::Written);
  for (int i = 0; i < 100 && HostNodeState(n)->phase == HOST_ONLINE; ++i) {
    ASSERT_EQ(HostStep(), 0) << hostErrorText;
    if (HostNodeState(n)->phase != HOST_ONLINE) break;
    std::string line = MonitorLine(n);
    ASSERT_NE(line.find(", Sysop: back in five minutes"), std::string::npos) << line;
  }
}

}  // namespace
