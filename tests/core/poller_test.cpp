// The header read and the poll step: line format, round-robin order, the
// access failure and its one box, short and locked records.
#include "usernet_fixture.h"

using namespace kxtest;

namespace {

std::string Line(int n, const NodeRecord& r) {
  char out[POLL_LINE_MAX + 1];
  int len = BuildNodeLine(n, r, out);
  EXPECT_EQ(size_t(len), std::strlen(out));
  return out;
}

TEST(NodeLine, Format) {
  NodeRecord blanks = MakeRecord('T', "A", "B", "   ", "hi there");
  NodeRecord upperLower = MakeRecord('a', "mIxEd Case", " lead", "op", "");
  NodeRecord tail = MakeRecord('O', "BOB");
  std::memcpy(tail.name + 4, "GARBAGE", 7);  // behind the zero: never shown
  struct Case {
    int node;
    NodeRecord record;
    const char* line;
  } cases[] = {
      {3, MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME"),
       "Node 3: In DOOR, JOHN DOE, SPRINGFIELD, PLAYING A DOOR GAME, No Message"},
      {12, MakeRecord(' '), "Node 12: NoCaller (clear), , , No Operation Logged, No Message"},
      {1, MakeRecord(0), "Node 1: , , , No Operation Logged, No Message"},
      {7, MakeRecord(0x49, "X"), "Node 7: Unknown Flag 73, X, , No Operation Logged, No Message"},
      {2, MakeRecord(200), "Node 2: Unknown Flag 200, , , No Operation Logged, No Message"},
      {4, blanks, "Node 4: File Transfer, A, B,    , hi there"},
      {5, upperLower, "Node 5: Unknown Flag 97, mIxEd Case,  lead, op, No Message"},
      {65535, tail, "Node 65535: User Login, BOB, , No Operation Logged, No Message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Line(c.node, c.record), c.line);
  }
}

// Four texts that fill their fields, a 16-character status and a five-digit
// node: the longest line, handed over whole, and nothing of lastUpdate.
TEST(NodeLine, LongestLineIs217Characters) {
  NodeRecord r = MakeRecord('E');
  std::memset(r.name, 'N', REC_NAME_LEN);
  std::memset(r.city, 'C', REC_CITY_LEN);
  std::memset(r.operation, 'O', REC_OPERATION_LEN);
  std::memset(r.message, 'M', REC_MESSAGE_LEN);
  r.lastUpdate = 0x39393939;  // "9999" if it leaked into the message
  std::string expected = "Node 10000: Entering Message, " + std::string(26, 'N') + ", " +
                         std::string(25, 'C') + ", " + std::string(49, 'O') + ", " +
                         std::string(81, 'M');
  ASSERT_EQ(expected.size(), 217u);

  char out[POLL_LINE_MAX + 8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(BuildNodeLine(10000, r, out), 217);
  EXPECT_EQ(std::string(out), expected);
  EXPECT_EQ(out[POLL_LINE_MAX + 1], '#');  // nothing written past the zero
}

class Poller : public UsernetTest {
 protected:
  // The list build sets nextNode to nodeCount + 1 so that the first step
  // wraps to node 1.
  void StartList() { nextNode = nodeFileHeader.nodeCount + 1; }

  struct Step {
    int result;
    int index;
    std::string text;
  };
  Step Poll() {
    char text[POLL_LINE_MAX + 1] = "(untouched)";
    int index = -7;
    int result = PollNextNode(&index, text);
    return {result, index, index >= 0 ? std::string(text) : std::string()};
  }
};

TEST_F(Poller, ThreeNodesRoundRobin) {
  std::vector<NodeRecord> recs = {MakeRecord('A', "ONE"), MakeRecord('B', "TWO"), MakeRecord('C', "THREE")};
  OpenFile(3, recs);
  StartList();
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    int node = i % 3 + 1;
    Step s = Poll();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.index, node - 1);
    EXPECT_EQ(s.text, Line(node, recs[size_t(node - 1)]));
    EXPECT_EQ(nextNode, node + 1);
    // The record update in between must not move the poller off its node.
    if (i == 1) {
      NodeRecord r;
      ReadNodeRecord(1, &r);
    }
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(Poller, OneNodeAlwaysReadsNodeOne) {
  OpenFile(1, {MakeRecord('U', "SOLO")});
  StartList();
  for (int i = 0; i < 3; ++i) {
    Step s = Poll();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.text, "Node 1: No Chat, SOLO, , No Operation Logged, No Message");
  }
}

TEST_F(Poller, ReadsTheFileAsItIsNow) {
  OpenFile(2, {MakeRecord('A'), MakeRecord('B')});
  StartList();
  EXPECT_EQ(Poll().text, Line(1, MakeRecord('A')));
  std::vector<uint8_t> bytes = ReadAll(path);
  EncodeNodeRecord(MakeRecord('X', "NEW"), bytes.data() + RecordOffsetFor(2, 1));
  WriteAll(path, bytes);
  Poll();
  EXPECT_EQ(Poll().text, Line(1, MakeRecord('X', "NEW")));
}

// Ten failed tests give one box, result 1 and no change: the next good step
// polls the same node.
TEST_F(Poller, AccessFailureReportsOnceAndChangesNothing) {
  OpenFile(3, {MakeRecord('A'), MakeRecord('B'), MakeRecord('C')});
  nextNode = 2;
  SetPath(dir + "/moved-away.dat");
  Step s = Poll();
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.index, -1);
  EXPECT_EQ(nextNode, 2);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Read permission failure.\r1ERROR Line 665");

  SetPath(path);
  s = Poll();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(reports.size(), 1u);
}

// Timer ticks keep coming inside the message box's modal loop; each runs a
// poll step that fails again. Only the first box may open.
int nestedResults[3];
int nestedCalls = 0;
void ReenteringSink(const char* text) {
  reports.emplace_back(text);
  for (int& r : nestedResults) {
    char line[POLL_LINE_MAX + 1];
    int index = 0;
    r = PollNextNode(&index, line);
    ++nestedCalls;
  }
}

TEST_F(Poller, NoSecondBoxWhileTheFirstIsOpen) {
  OpenFile(2, {MakeRecord('A'), MakeRecord('B')});
  StartList();
  SetPath(dir + "/gone.dat");
  SetReportSink(ReenteringSink);
  nestedCalls = 0;
  Step s = Poll();
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(nestedCalls, 3);
  for (int r : nestedResults) EXPECT_EQ(r, 1);
  EXPECT_EQ(reports.size(), 1u);

  // Once the box is closed, the next failing step reports again.
  SetReportSink(CaptureReport);
  EXPECT_EQ(Poll().result, 1);
  EXPECT_EQ(reports.size(), 2u);
}

// A file shorter than its node count: the missing record gives no line and
// the poll moves on, back to node 1.
TEST_F(Poller, ShortRecordGivesNoLineAndMovesOn) {
  OpenFile(3, {MakeRecord('A'), MakeRecord('B'), MakeRecord('C')});
  ASSERT_EQ(ftruncate(usernetHandle, RecordOffsetFor(3, 3) + 100), 0);
  StartList();
  EXPECT_EQ(Poll().index, 0);
  EXPECT_EQ(Poll().index, 1);
  Step s = Poll();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.index, -1);
  EXPECT_EQ(nextNode, 4);
  EXPECT_EQ(Poll().index, 0);
  EXPECT_TRUE(reports.empty());
}

// A header of no nodes with a record behind it: the count rules, so that
// record is never read.
TEST_F(Poller, ZeroNodesReadNothing) {
  OpenFile(0, {MakeRecord('A', "BEHIND THE HEADER")});
  StartList();
  for (int i = 0; i < 2; ++i) {
    Step s = Poll();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.index, -1);
  }
  EXPECT_TRUE(reports.empty());
}

// A record under another process's write lock is being rewritten: it is
// skipped, not shown half-written; a read lock does not stop the poll.
TEST_F(Poller, RecordWriteLockedByHostIsSkipped) {
  OpenFile(3, {MakeRecord('A'), MakeRecord('B'), MakeRecord('C')});
  StartList();
  {
    LockHolder host(path, RecordOffsetFor(3, 2), NODE_RECORD_SIZE);
    ASSERT_TRUE(host.locked());
    EXPECT_EQ(Poll().index, 0);
    Step s = Poll();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.index, -1);
    EXPECT_EQ(nextNode, 3);
    EXPECT_EQ(Poll().index, 2);
  }
  {
    LockHolder reader(path, RecordOffsetFor(3, 1), NODE_RECORD_SIZE, F_RDLCK);
    ASSERT_TRUE(reader.locked());
    EXPECT_EQ(Poll().index, 0);
  }
  EXPECT_EQ(Poll().index, 1);  // released: node 2 shows again
}

// The view read of any node: the record as it stands, busy while the host
// holds its write lock, short past the end of the file; it leaves the
// poller's round robin where it was.
TEST_F(Poller, ViewReadOfOneRecord) {
  OpenFile(3, {MakeRecord('A', "ANN"), MakeRecord('B', "BOB"), MakeRecord('C', "CY")});
  ASSERT_EQ(ftruncate(usernetHandle, RecordOffsetFor(3, 3) + 100), 0);
  nextNode = 2;
  NodeRecord r{};
  EXPECT_EQ(ReadRecordForView(2, &r), ViewRead::Read);
  EXPECT_EQ(r.statusFlag, 'B');
  EXPECT_STREQ(r.name, "BOB");
  EXPECT_EQ(ReadRecordForView(3, &r), ViewRead::Short);
  {
    LockHolder host(path, RecordOffsetFor(3, 1), NODE_RECORD_SIZE);
    ASSERT_TRUE(host.locked());
    EXPECT_EQ(ReadRecordForView(1, &r), ViewRead::Busy);
    EXPECT_EQ(r.statusFlag, 'B');  // untouched
  }
  EXPECT_EQ(ReadRecordForView(1, &r), ViewRead::Read);
  EXPECT_STREQ(r.name, "ANN");
  EXPECT_EQ(nextNode, 2);
  EXPECT_EQ(LockSeenFromOtherProcess(path, 0, 0), F_UNLCK);
  EXPECT_TRUE(reports.empty());
}

// The step's own read lock lasts for its one read: afterwards the host can
// lock and write every record at once, however many steps ran.
TEST_F(Poller, StepLeavesNoLockBehind) {
  OpenFile(3, {MakeRecord('A'), MakeRecord('B'), MakeRecord('C')});
  StartList();
  for (int i = 0; i < 4; ++i) ASSERT_GE(Poll().index, 0);
  EXPECT_EQ(LockSeenFromOtherProcess(path, 0, 0), F_UNLCK);
}

// ---- Header read --------------------------------------------------------

class HeaderRead : public UsernetTest {};

TEST_F(HeaderRead, AcceptsVersions150To155) {
  for (uint16_t version : {150, 152, 155}) {
    SCOPED_TRACE(version);
    OpenFile(3, {MakeRecord('A')}, version);
    nodeFileHeader = NodeFileHeader{};
    ReadNodeFileHeader();
    EXPECT_EQ(nodeFileHeader.version, version);
    EXPECT_EQ(nodeFileHeader.nodeCount, 3);
    CloseUsernetFile();
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(HeaderRead, NodeCountIsNotCheckedAgainstTheFile) {
  OpenFile(65535, {}, 150);
  ReadNodeFileHeader();
  EXPECT_EQ(nodeFileHeader.nodeCount, 65535);
}

// The start-up wait for read access is marked busy once it goes past its
// quick tries, and ends as soon as the path names the file again; a path
// that is there at once shows nothing.
TEST_F(HeaderRead, AccessWaitIsMarkedBusyUntilThePathIsBack) {
  OpenFile(3, {MakeRecord('A')});
  static std::vector<bool>* seen;
  std::vector<bool> log;
  seen = &log;
  SetBusySink([](bool busy) { seen->push_back(busy); });
  ReadNodeFileHeader();
  EXPECT_TRUE(log.empty());
  const std::string aside = dir + "/aside.dat";
  ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
  const pid_t putBack = fork();
  if (putBack == 0) {
    usleep(100 * 1000);
    _exit(rename(aside.c_str(), path.c_str()) == 0 ? 0 : 1);
  }
  ReadNodeFileHeader();
  int status = 0;
  waitpid(putBack, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log, (std::vector<bool>{true, false}));
  EXPECT_TRUE(reports.empty());
  SetBusySink(nullptr);
}

using HeaderDeath = HeaderRead;

// Each failure reports its own text, then the critical stop, and the
// process ends with exit code 1.
TEST_F(HeaderDeath, BadVersionsStop) {
  for (uint16_t version : {0, 149, 156, 65535}) {
    SCOPED_TRACE(version);
    OpenFile(1, {MakeRecord('A')}, version);
    EXPECT_EXIT(
        {
          SetReportSink(ReportToStderr);
          ReadNodeFileHeader();
        },
        ::testing::ExitedWithCode(1),
        "^\\[Invalid version, or corupted\\\\rusernet file\\]"
        "\\[A Critical Error Has Occured\\\\rTerminating The Process\\]$");
    CloseUsernetFile();
  }
}

TEST_F(HeaderDeath, FourByteFileIsAReadError) {
  WriteAll(path, {0x96, 0x00, 0x01, 0x00});
  SetPath(path);
  ASSERT_EQ(OpenUsernetFile(path.c_str()), 0);
  EXPECT_EXIT(
      {
        SetReportSink(ReportToStderr);
        ReadNodeFileHeader();
      },
      ::testing::ExitedWithCode(1),
      "^\\[Read error\\\\rERROR Line 625\\]\\[A Critical Error Has Occured\\\\rTerminating The Process\\]$");
}

TEST_F(HeaderDeath, UnpositionableHandleIsASeekError) {
  SetPath(path);
  WriteAll(path, UsernetImage(150, 1, {MakeRecord('A')}));
  ASSERT_LT(usernetHandle, 0);
  EXPECT_EXIT(
      {
        SetReportSink(ReportToStderr);
        ReadNodeFileHeader();
      },
      ::testing::ExitedWithCode(1),
      "^\\[Seek error\\\\rERROR Line 608\\]\\[A Critical Error Has Occured\\\\rTerminating The Process\\]$");
}

// The path vanished right after the open: the wait for read access ends
// after its bound with its own message.
TEST_F(HeaderDeath, UnreadablePathEndsTheWait) {
  OpenFile(1, {MakeRecord('A')});
  SetPath(dir + "/renamed.dat");
  headerAccessWaitMs = 200;
  EXPECT_EXIT(
      {
        SetReportSink(ReportToStderr);
        ReadNodeFileHeader();
      },
      ::testing::ExitedWithCode(1),
      "^\\[Usernet file not readable.\\\\rERROR Line 620\\]"
      "\\[A Critical Error Has Occured\\\\rTerminating The Process\\]$");
}

}  // namespace
