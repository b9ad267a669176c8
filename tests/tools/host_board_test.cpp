// The simulated board in process: the file it creates, what each step may
// and may not write, the operator's locks and flags, and the monitor's ini.
#include <gtest/gtest.h>

#include <set>

#include "host_fixture.h"
#include "settings/settings.h"
#include "tools/host.h"
#include "tools/host_texts.h"

using namespace hosttest;

namespace {

constexpr int FIXED_TIME = 13 * 3600 + 37 * 60 + 5;
int FixedTime() { return FIXED_TIME; }

class Board : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "usernet.dat";
  unsigned nodes = 20;

  void SetUp() override {
    hostReport = nullptr;
    hostTimeOfDay = FixedTime;
    hostHoldLockMs = 0;
    hostClockMs = 0;
    hostStopRequested = 0;
    hostOnlyNode = 0;
  }
  void TearDown() override { HostCloseFile(); }

  void Start(unsigned nodeCount, uint64_t seed = 42, unsigned version = 155) {
    nodes = nodeCount;
    HostSeed(seed);
    ASSERT_EQ(HostCreateFile(path.c_str(), nodes, version), 0) << hostErrorText;
    ASSERT_EQ(HostOpenFile(path.c_str()), 0) << hostErrorText;
  }
  void Step() { ASSERT_EQ(HostStep(), 0) << hostErrorText; }

  std::vector<uint8_t> RecordBytes(int n) {
    std::vector<uint8_t> all = ReadAll(path);
    uint32_t at = RecordOffsetFor(nodes, n);
    [&] { ASSERT_GE(all.size(), at + size_t(NODE_RECORD_SIZE)) << path << " ends before node " << n; }();
    return std::vector<uint8_t>(all.begin() + at, all.begin() + at + NODE_RECORD_SIZE);
  }
  NodeRecord Record(int n) {
    NodeRecord rec;
    DecodeNodeRecord(RecordBytes(n).data(), &rec);
    return rec;
  }
  // Steps until some node is in `phase` (with a caller who still has
  // things to do, for HOST_ONLINE); returns it, or 0.
  int NodeIn(uint8_t phase) {
    for (int i = 0; i < 2000; ++i) {
      for (unsigned n = 1; n <= nodes; ++n) {
        const HostNode* s = HostNodeState(int(n));
        if (s->phase == phase && (phase != HOST_ONLINE || s->activitiesLeft >= 2)) return int(n);
      }
      HostStep();
    }
    return 0;
  }
  void SetFlag(int n, uint8_t flag) {
    OperatorEdit(path, nodes, n, [flag](NodeRecord& r) { r.statusFlag = flag; });
  }
};

// ---- The file it creates --------------------------------------------------

TEST_F(Board, CreatesAValidFileForEveryBitAreaSize) {
  struct Case { unsigned nodes, version; };
  for (Case c : {Case{1, 150}, Case{8, 155}, Case{9, 152}, Case{17, 155}, Case{64, 153}}) {
    SCOPED_TRACE(c.nodes);
    HostSeed(c.nodes);
    ASSERT_EQ(HostCreateFile(path.c_str(), c.nodes, c.version), 0) << hostErrorText;
    std::vector<uint8_t> f = ReadAll(path);
    uint32_t area = recordAreaOffset(c.nodes);
    ASSERT_EQ(f.size(), area + size_t(NODE_RECORD_SIZE) * c.nodes);
    NodeFileHeader h;
    DecodeNodeFileHeader(f.data(), &h);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.nodeCount, c.nodes);
    for (uint32_t i = 4; i < area; ++i) EXPECT_EQ(f[i], 0) << "header tail or bit area byte " << i;
    for (unsigned n = 1; n <= c.nodes; ++n) {
      EXPECT_EQ(RecordProblem(&f[RecordOffsetFor(c.nodes, int(n))]), "") << "node " << n;
      NodeRecord r;
      DecodeNodeRecord(&f[RecordOffsetFor(c.nodes, int(n))], &r);
      EXPECT_EQ(r.lastUpdate, FIXED_TIME);
    }
  }
}

TEST_F(Board, ANewBoardHasCallersIdleNodesAndNoCallerTwice) {
  Start(20);
  std::set<std::string> names;
  int busy = 0, idle = 0;
  for (int n = 1; n <= 20; ++n) {
    NodeRecord r = Record(n);
    std::string name = Text(r.name, REC_NAME_LEN);
    if (r.statusFlag == ' ') {
      ++idle;
      EXPECT_EQ(name, "");
    } else if (r.statusFlag != '0') {
      ++busy;
      EXPECT_NE(name, "");
      EXPECT_TRUE(names.insert(name).second) << name << " is on two nodes";
    }
  }
  EXPECT_GT(busy, 5);
  EXPECT_GT(idle, 0);
}

TEST_F(Board, CreateReplacesTheFileALinkNamesAndKeepsTheLink) {
  std::string target = dir / "real.dat";
  std::string link = dir / "link.dat";
  WriteAll(target, {1, 2, 3});
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(HostCreateFile(link.c_str(), 3, 155), 0) << hostErrorText;
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadAll(target).size(), recordAreaOffset(3) + 3u * NODE_RECORD_SIZE);
}

// Held records count on the step's clock, not the wall clock, so a board
// with holds replays too.
TEST_F(Board, SameSeedPlaysTheSameBoard) {
  auto play = [&](uint64_t seed, int holdMs) {
    hostHoldLockMs = holdMs;
    Start(12, seed);
    for (int i = 0; i < 300; ++i) {
      hostClockMs = i * 250;
      Step();
    }
    HostCloseFile();
    return ReadAll(path);
  };
  std::vector<uint8_t> a = play(7, 0), b = play(7, 0), c = play(8, 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  std::vector<uint8_t> held = play(7, 700);
  EXPECT_EQ(play(7, 700), held);
  EXPECT_NE(held, a) << "the holds changed nothing";
}

// ---- What a step writes ---------------------------------------------------

// Every byte a step changes lies in a record the step reports written; the
// header, the bit areas and the file's length never change; every record
// stays one the monitor can show. Over a long run the board plays a whole
// evening: logons, activities, logoffs, idle and downed nodes, broadcasts.
TEST_F(Board, StepsWriteWholeValidRecordsAndNothingElse) {
  Start(17);  // 17 nodes: three-byte bit areas, records off any round offset
  std::set<uint8_t> flags;
  bool broadcast = false, mail = false;
  std::vector<uint8_t> before = ReadAll(path);
  const uint32_t area = recordAreaOffset(nodes);
  for (int i = 0; i < 3000; ++i) {
    Step();
    std::vector<uint8_t> after = ReadAll(path);
    ASSERT_EQ(after.size(), before.size());
    ASSERT_TRUE(std::equal(before.begin(), before.begin() + area, after.begin())) << "header or bit area";
    std::set<int> written(hostStepWrites, hostStepWrites + hostStepWriteCount);
    for (size_t b = area; b < after.size(); ++b) {
      if (after[b] == before[b]) continue;
      int n = int((b - area) / NODE_RECORD_SIZE) + 1;
      ASSERT_TRUE(written.count(n)) << "step " << i << " changed byte " << b << " of node " << n;
    }
    for (int n : written) {
      const uint8_t* rec = &after[RecordOffsetFor(nodes, n)];
      ASSERT_EQ(RecordProblem(rec), "") << "node " << n << " at step " << i;
      flags.insert(rec[REC_STATUSFLAG]);
      broadcast |= rec[REC_MESSAGE] != 0;
      mail |= rec[REC_MAILWAITING] != 0;
    }
    before = std::move(after);
  }
  for (uint8_t f : {' ', 'O', 'L', '0', 'N', 'D', 'T', 'F', 'E', 'H', 'C', 'G', 'P', 'M'})
    EXPECT_TRUE(flags.count(f)) << "never showed flag '" << char(f) << "'";
  EXPECT_TRUE(broadcast);
  EXPECT_TRUE(mail);
}

// The monitor holds its lock on one record (and has written into it): the
// simulator leaves that record alone however often it comes up, keeps
// playing the others, and reacts once the lock is gone.
TEST_F(Board, LeavesALockedRecordAloneUntilTheLockIsGone) {
  Start(4);
  const int k = 2;
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t offset = RecordOffsetFor(nodes, k);
  struct flock fl = Range(F_WRLCK, offset);
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  uint8_t rec[NODE_RECORD_SIZE];
  ASSERT_EQ(pread(fd, rec, NODE_RECORD_SIZE, offset), NODE_RECORD_SIZE);
  rec[REC_STATUSFLAG] = 'X';
  ASSERT_EQ(pwrite(fd, rec, NODE_RECORD_SIZE, offset), NODE_RECORD_SIZE);
  std::vector<uint8_t> held = RecordBytes(k);

  long skips = hostLockSkips;
  std::vector<uint8_t> others = ReadAll(path);
  for (int i = 0; i < 200; ++i) {
    Step();
    ASSERT_EQ(RecordBytes(k), held) << "wrote the locked record at step " << i;
  }
  EXPECT_GT(hostLockSkips, skips);
  EXPECT_NE(ReadAll(path), others) << "the other nodes stopped";

  fl.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  close(fd);
  Step();
  EXPECT_EQ(Record(k).statusFlag, '0');
}

// Locks on the neighbours' bytes right beside the record (the last byte of
// node 1, the first of node 3) do not stop node 2's update: its lock covers
// exactly its own record. The neighbours themselves are locked, so they are
// left alone.
TEST_F(Board, LocksNoMoreThanTheRecord) {
  Start(3);
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t offset = RecordOffsetFor(nodes, 2);
  struct flock lo = Range(F_WRLCK, offset - 1), hi = Range(F_WRLCK, offset + NODE_RECORD_SIZE);
  lo.l_len = 1;
  hi.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lo), 0);
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &hi), 0);
  SetFlag(2, 'X');
  std::vector<uint8_t> n1 = RecordBytes(1), n3 = RecordBytes(3);
  Step();
  EXPECT_EQ(Record(2).statusFlag, '0');
  for (int i = 0; i < 30; ++i) Step();
  EXPECT_EQ(RecordBytes(1), n1);
  EXPECT_EQ(RecordBytes(3), n3);
  close(fd);
}

// With a hold, a written record stays locked on the simulator's clock: the
// steps meanwhile write other nodes and never this one, the monitor's lock
// request on it is refused, and once the clock reaches its time it is let
// go and the node plays on.
TEST_F(Board, AHeldRecordIsLetGoOnItsOwnScheduleWhileTheOthersPlay) {
  Start(12);
  hostHoldLockMs = 1000;
  for (int i = 0; i < 20 && hostStepWriteCount == 0; ++i) Step();
  ASSERT_GT(hostStepWriteCount, 0) << "the board never moved";
  const int held = hostStepWrites[0];
  const int64_t releaseAt = hostClockMs + 1000;
  EXPECT_TRUE(HostNodeState(held)->held);
  EXPECT_EQ(HostNextLockRelease(), releaseAt);

  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl = Range(F_WRLCK, RecordOffsetFor(nodes, held));
  EXPECT_NE(fcntl(fd, F_OFD_SETLK, &fl), 0) << "the held record could be locked";

  std::set<int> others;
  for (hostClockMs += 100; hostClockMs < releaseAt; hostClockMs += 100) {
    Step();
    for (int w = 0; w < hostStepWriteCount; ++w) {
      ASSERT_NE(hostStepWrites[w], held) << "wrote the held record at " << hostClockMs;
      others.insert(hostStepWrites[w]);
    }
  }
  EXPECT_GE(others.size(), 5u) << "the other nodes did not go on";
  EXPECT_TRUE(HostNodeState(held)->held);
  EXPECT_EQ(HostHeldLockCount(), 1 + int(others.size())) << "a record was let go early";

  EXPECT_GE(HostReleaseDueLocks(releaseAt), 1);
  EXPECT_FALSE(HostNodeState(held)->held);
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0) << "still locked after its time";
  fl.l_type = F_UNLCK;
  fcntl(fd, F_OFD_SETLK, &fl);
  close(fd);

  bool againWritten = false;
  for (int i = 0; i < 2000 && !againWritten; ++i) {
    hostClockMs += 100;
    Step();
    for (int w = 0; w < hostStepWriteCount; ++w) againWritten |= hostStepWrites[w] == held;
  }
  EXPECT_TRUE(againWritten) << "node " << held << " never played again";
}

// ---- The operator's flags -------------------------------------------------

struct Reaction {
  uint8_t from;        // phase the node is in when the operator writes
  uint8_t flag;        // what the operator writes
  uint8_t wantFlag;    // in the file after the next step
  uint8_t wantPhase;
  bool callerCleared;
};

TEST_F(Board, ReactsToTheOperatorsFlagAtTheNextStep) {
  const Reaction cases[] = {
      {HOST_ONLINE, 'X', '0', HOST_OFFLINE, true},
      {HOST_IDLE, 'X', '0', HOST_OFFLINE, true},
      {HOST_IDLE, 'W', '0', HOST_OFFLINE, true},
      {HOST_ONLINE, ' ', ' ', HOST_IDLE, true},
      {HOST_OFFLINE, ' ', ' ', HOST_IDLE, true},
      {HOST_ONLINE, '0', '0', HOST_HELD_OFFLINE, false},
      {HOST_ONLINE, 'W', 'W', HOST_ONLINE, false},
  };
  for (const Reaction& c : cases) {
    SCOPED_TRACE(std::string("flag '") + char(c.flag) + "' in phase " + std::to_string(c.from));
    Start(10);
    int n = NodeIn(c.from);
    ASSERT_NE(n, 0);
    std::string name = Text(Record(n).name, REC_NAME_LEN);
    SetFlag(n, c.flag);
    Step();
    NodeRecord r = Record(n);
    EXPECT_EQ(r.statusFlag, c.wantFlag);
    EXPECT_EQ(HostNodeState(n)->phase, c.wantPhase);
    EXPECT_EQ(Text(r.name, REC_NAME_LEN), c.callerCleared ? "" : name);
    if (c.wantFlag == ' ') {
      EXPECT_EQ(Text(r.operation, REC_OPERATION_LEN), HOST_OP_IDLE);
    }
    HostCloseFile();
  }
}

// "W" with a caller on: the caller finishes (the flag stays W), logs off,
// and the node goes offline instead of waiting for the next caller.
TEST_F(Board, WaitDropTakesTheNodeOfflineAfterItsCallerLeaves) {
  Start(6);
  int n = NodeIn(HOST_ONLINE);
  ASSERT_NE(n, 0);
  SetFlag(n, 'W');
  std::string seen;
  for (int i = 0; i < 3000 && HostNodeState(n)->phase != HOST_OFFLINE; ++i) {
    Step();
    uint8_t f = Record(n).statusFlag;
    if (seen.empty() || seen.back() != char(f)) seen += char(f);
  }
  EXPECT_EQ(seen, "WL0");
}

// "0" keeps the node down however long the board runs, and writes nothing
// over what the operator wrote; a blank brings it back, and callers return.
TEST_F(Board, OfflineFlagHoldsTheNodeUntilSetBack) {
  Start(5);
  int n = NodeIn(HOST_ONLINE);
  ASSERT_NE(n, 0);
  OperatorEdit(path, nodes, n, [](NodeRecord& r) {
    r.statusFlag = '0';
    SetField(r.operation, REC_OPERATION_LEN, "MODEM BEING REPLACED");
  });
  std::vector<uint8_t> held = RecordBytes(n);
  for (int i = 0; i < 500; ++i) {
    Step();
    ASSERT_EQ(RecordBytes(n), held) << "step " << i;
  }
  SetFlag(n, ' ');
  Step();
  EXPECT_EQ(Record(n).statusFlag, ' ');
  bool caller = false;
  for (int i = 0; i < 500 && !caller; ++i) {
    Step();
    caller = HostNodeState(n)->phase == HOST_ONLINE;
  }
  EXPECT_TRUE(caller);
}

// Texts the operator changed (flag left as it was) stay while the caller is
// on; the caller's logoff clears the name and the message it has seen.
TEST_F(Board, OperatorsTextsStayUntilTheNodesNextStateChange) {
  Start(6);
  int n = NodeIn(HOST_ONLINE);
  ASSERT_NE(n, 0);
  OperatorEdit(path, nodes, n, [](NodeRecord& r) {
    SetField(r.name, REC_NAME_LEN, "SYSOP TEST");
    SetField(r.message, REC_MESSAGE_LEN, "PLEASE CALL BACK TOMORROW");
    r.mailWaiting = 1;
  });
  int steps = 0;
  while (HostNodeState(n)->phase != HOST_IDLE && steps++ < 3000) {
    Step();
    if (HostNodeState(n)->phase == HOST_IDLE) break;
    NodeRecord r = Record(n);
    ASSERT_EQ(Text(r.name, REC_NAME_LEN), "SYSOP TEST");
    ASSERT_EQ(Text(r.message, REC_MESSAGE_LEN), "PLEASE CALL BACK TOMORROW");
  }
  ASSERT_EQ(HostNodeState(n)->phase, HOST_IDLE);
  NodeRecord r = Record(n);
  EXPECT_EQ(Text(r.name, REC_NAME_LEN), "");
  EXPECT_EQ(Text(r.message, REC_MESSAGE_LEN), "");
}

// One node played alone: no other record moves by itself, but an operator's
// flag on another node still gets its reaction.
TEST_F(Board, PlaysOneNodeAloneWhenAsked) {
  Start(6);
  hostOnlyNode = 4;
  for (int i = 0; i < 300; ++i) {
    Step();
    for (int w = 0; w < hostStepWriteCount; ++w) ASSERT_EQ(hostStepWrites[w], 4) << "step " << i;
  }
  const int other = 1;
  SetFlag(other, 'X');
  Step();
  EXPECT_EQ(Record(other).statusFlag, '0');
}

// ---- Opening an existing file ---------------------------------------------

TEST_F(Board, TakesOverAnExistingFileAndItsNodeCount) {
  Start(9);
  HostCloseFile();
  std::vector<uint8_t> before = ReadAll(path);
  ASSERT_EQ(HostOpenFile(path.c_str()), 0) << hostErrorText;
  EXPECT_EQ(HostNodeCount(), 9u);
  EXPECT_EQ(ReadAll(path), before) << "opening wrote something";
  for (int i = 0; i < 50; ++i) Step();
  EXPECT_NE(ReadAll(path), before);
}

// ---- The monitor's ini ----------------------------------------------------

// A new ini gets the monitor's default priority and the demo's interval;
// an existing one keeps every field but the path unless an option names
// a new interval or frame.
TEST_F(Board, WritesTheMonitorsIniAndKeepsAnExistingOnesFields) {
  Start(3);
  std::string ini = dir / SETTINGS_FILE_NAME;
  ASSERT_EQ(HostWriteIni(dir.path.c_str(), path.c_str(), 0), 0) << hostErrorText;
  std::vector<uint8_t> bytes = ReadAll(ini);
  ASSERT_EQ(bytes.size(), size_t(SETTINGS_FILE_SIZE));
  SettingsBlock b;
  DecodeSettingsBlock(bytes.data(), &b);
  char real[PATH_MAX];
  ASSERT_NE(realpath(path.c_str(), real), nullptr);
  EXPECT_STREQ(b.usernetPath, real);
  EXPECT_EQ(b.updateInterval, 250);
  EXPECT_EQ(b.priorityDelta, 5);
  EXPECT_GE(b.windowPos.cx, 600);
  EXPECT_GE(b.windowPos.cy, 300);

  // The operator moved the window and set an interval and a priority; the
  // reserved bytes carry something. A second write changes only the path.
  b.windowPos.x = -7;
  b.windowPos.cx = 777;
  b.updateInterval = 1500;
  b.priorityDelta = 3;
  b.reserved[10] = 0xAB;
  EncodeSettingsBlock(b, bytes.data());
  WriteAll(ini, bytes);
  std::string other = dir / "other.dat";
  WriteAll(other, ReadAll(path));
  ASSERT_EQ(HostWriteIni(dir.path.c_str(), other.c_str(), 0), 0) << hostErrorText;
  SettingsBlock c;
  DecodeSettingsBlock(ReadAll(ini).data(), &c);
  ASSERT_NE(realpath(other.c_str(), real), nullptr);
  EXPECT_STREQ(c.usernetPath, real);
  EXPECT_EQ(c.updateInterval, 1500);
  EXPECT_EQ(c.windowPos.x, -7);
  EXPECT_EQ(c.windowPos.cx, 777);
  EXPECT_EQ(c.priorityDelta, 3);
  EXPECT_EQ(c.reserved[10], 0xAB);

  // An interval given replaces the stored one; the rest stays.
  ASSERT_EQ(HostWriteIni(dir.path.c_str(), other.c_str(), 100), 0) << hostErrorText;
  DecodeSettingsBlock(ReadAll(ini).data(), &c);
  EXPECT_EQ(c.updateInterval, 100);
  EXPECT_EQ(c.windowPos.cx, 777);
  EXPECT_EQ(c.priorityDelta, 3);

  // A frame given replaces the stored position; the rest stays.
  const int32_t frame[4] = {12, 600, 900, 360};
  ASSERT_EQ(HostWriteIni(dir.path.c_str(), other.c_str(), 100, frame), 0) << hostErrorText;
  DecodeSettingsBlock(ReadAll(ini).data(), &c);
  EXPECT_EQ(c.windowPos.x, 12);
  EXPECT_EQ(c.windowPos.y, 600);
  EXPECT_EQ(c.windowPos.cx, 900);
  EXPECT_EQ(c.windowPos.cy, 360);
  EXPECT_EQ(c.priorityDelta, 3);
}

TEST_F(Board, RefusesAnIniPathTheMonitorCannotHold) {
  std::string deep = dir.path;
  while (deep.size() < 160) {
    deep += "/a-rather-long-folder-name";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  std::string file = deep + "/u.dat";
  WriteAll(file, {0});
  EXPECT_EQ(HostWriteIni(dir.path.c_str(), file.c_str(), 250), 1);
  EXPECT_NE(std::string(hostErrorText).find("149"), std::string::npos) << hostErrorText;
  EXPECT_NE(access((dir / SETTINGS_FILE_NAME).c_str(), F_OK), 0);
}

// ---- Command line ---------------------------------------------------------

TEST(HostOptionsTest, ParsesValuesInBothSpellings) {
  const char* argv[] = {"kestrix2-host", "--create", "--nodes=64",   "--file-version", "150",
                        "--seed",        "99",       "--rate=0.5",   "--hold-lock",    "1500",
                        "--duration=3",  "--quiet",  "--write-ini",  "/tmp",           "--interval=400",
                        "--frame",       "-5,700,900,350",           "board.dat"};
  HostOptions o;
  ASSERT_EQ(ParseHostOptions(int(std::size(argv)), argv, &o), HOST_PARSE_OK) << hostErrorText;
  EXPECT_STREQ(o.path, "board.dat");
  EXPECT_TRUE(o.create);
  EXPECT_EQ(o.nodes, 64u);
  EXPECT_EQ(o.fileVersion, 150u);
  EXPECT_TRUE(o.seedGiven);
  EXPECT_EQ(o.seed, 99u);
  EXPECT_DOUBLE_EQ(o.rate, 0.5);
  EXPECT_EQ(o.holdLockMs, 1500);
  EXPECT_DOUBLE_EQ(o.durationSec, 3);
  EXPECT_TRUE(o.quiet);
  EXPECT_STREQ(o.iniDir, "/tmp");
  EXPECT_EQ(o.iniIntervalMs, 400);
  ASSERT_TRUE(o.frameGiven);
  EXPECT_EQ(o.frame[0], -5);
  EXPECT_EQ(o.frame[1], 700);
  EXPECT_EQ(o.frame[2], 900);
  EXPECT_EQ(o.frame[3], 350);

  const char* plain[] = {"kestrix2-host", "board.dat"};
  ASSERT_EQ(ParseHostOptions(2, plain, &o), HOST_PARSE_OK);
  EXPECT_FALSE(o.create);
  EXPECT_EQ(o.iniIntervalMs, 0) << "no --interval must keep an existing ini's";
  EXPECT_EQ(o.nodes, HOST_DEFAULT_NODES);
  EXPECT_EQ(o.fileVersion, HOST_DEFAULT_VERSION);
  EXPECT_DOUBLE_EQ(o.rate, HOST_DEFAULT_RATE);
  EXPECT_LT(o.durationSec, 0);
}

// "--" ends the options, as the help says: what follows is the file, even
// when it looks like an option, and nothing after it is read as one.
TEST(HostOptionsTest, DoubleDashEndsTheOptions) {
  HostOptions o;
  const char* odd[] = {"kestrix2-host", "--quiet", "--", "--create"};
  ASSERT_EQ(ParseHostOptions(4, odd, &o), HOST_PARSE_OK) << hostErrorText;
  EXPECT_STREQ(o.path, "--create");
  EXPECT_FALSE(o.create);
  EXPECT_TRUE(o.quiet);

  const char* twoFiles[] = {"kestrix2-host", "--", "a.dat", "--once"};
  ASSERT_EQ(ParseHostOptions(4, twoFiles, &o), HOST_PARSE_ERROR);
  EXPECT_STREQ(hostErrorText, "more than one usernet file: a.dat and --once");

  const char* none[] = {"kestrix2-host", "--once", "--"};
  ASSERT_EQ(ParseHostOptions(3, none, &o), HOST_PARSE_ERROR);
  EXPECT_STREQ(hostErrorText, "no usernet file after --");
}

}  // namespace
