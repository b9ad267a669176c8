// Reading one record for editing and writing it back under its lock.
#include "usernet_fixture.h"

#include "core/nodeedit.h"

#include <sys/resource.h>

#include <chrono>
#include <csignal>

using namespace kxtest;

namespace {

class RecordUpdate : public UsernetTest {
 protected:
  // Eight nodes whose every record byte is distinct, so a read or write at
  // a wrong offset or of a wrong length shows.
  void OpenPatterned(uint16_t nodeCount) {
    std::vector<NodeRecord> recs;
    for (int n = 1; n <= nodeCount; ++n) {
      uint8_t bytes[NODE_RECORD_SIZE];
      for (int i = 0; i < NODE_RECORD_SIZE; ++i) bytes[i] = uint8_t(n * 31 + i);
      NodeRecord r;
      DecodeNodeRecord(bytes, &r);
      recs.push_back(r);
    }
    OpenFile(nodeCount, recs);
  }

  std::vector<uint8_t> RecordBytes(const std::vector<uint8_t>& file, int n) {
    auto at = file.begin() + RecordOffsetFor(nodeFileHeader.nodeCount, n);
    return std::vector<uint8_t>(at, at + NODE_RECORD_SIZE);
  }

  // The record as it stands in the file: what an edit that began now would
  // have read.
  NodeRecord InFile(int n) {
    NodeRecord r;
    DecodeNodeRecord(RecordBytes(ReadAll(path), n).data(), &r);
    return r;
  }

  static std::vector<uint8_t> Encoded(const NodeRecord& r) {
    std::vector<uint8_t> bytes(NODE_RECORD_SIZE);
    EncodeNodeRecord(r, bytes.data());
    return bytes;
  }
};

TEST_F(RecordUpdate, ReadsNodeTwoFromBytes197To385) {
  OpenPatterned(8);
  NodeRecord r;
  ReadNodeRecord(2, &r);
  std::vector<uint8_t> file = ReadAll(path);
  EXPECT_EQ(Encoded(r), std::vector<uint8_t>(file.begin() + 197, file.begin() + 386));
  EXPECT_TRUE(reports.empty());
}

// Read and written back unchanged, the file stays byte for byte the same:
// the two uninterpreted bytes and every byte behind a text's zero go back.
TEST_F(RecordUpdate, UnchangedRoundTripLeavesTheFileIdentical) {
  OpenPatterned(8);
  std::vector<uint8_t> before = ReadAll(path);
  for (int n : {1, 5, 8}) {
    NodeRecord r;
    ReadNodeRecord(n, &r);
    EXPECT_EQ(WriteNodeRecord(n, r, r), NodeWriteResult::Written);
  }
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_TRUE(reports.empty());
}

// Node 3 of 17 lies at 390; only its 189 bytes change, the header, bit
// areas and neighbours stay as they were.
TEST_F(RecordUpdate, WriteTouchesOnlyItsRecord) {
  OpenPatterned(17);
  std::vector<uint8_t> expected = ReadAll(path);
  NodeRecord opened;
  ReadNodeRecord(3, &opened);
  NodeRecord r = opened;
  r.statusFlag = 'X';
  r.lastUpdate = 12 * 3600 + 34 * 60 + 56;
  std::memcpy(r.name, "SYSOP", 6);
  ASSERT_EQ(WriteNodeRecord(3, opened, r), NodeWriteResult::Written);
  std::vector<uint8_t> rec = Encoded(r);
  std::copy(rec.begin(), rec.end(), expected.begin() + 390);
  EXPECT_EQ(ReadAll(path), expected);

  // Two edits of the same node one after the other both write.
  opened = InFile(3);
  r.statusFlag = ' ';
  EXPECT_EQ(WriteNodeRecord(3, opened, r), NodeWriteResult::Written);
  EXPECT_EQ(ReadAll(path)[390], ' ');
}

TEST_F(RecordUpdate, ReadAccessFailureWarnsOnceAndReadsAnyway) {
  OpenPatterned(3);
  SetPath(dir + "/elsewhere.dat");
  NodeRecord r;
  ReadNodeRecord(2, &r);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Unable to gain read access\rto usernet file\rERROR Line 875");
  EXPECT_EQ(Encoded(r), RecordBytes(ReadAll(path), 2));
}

TEST_F(RecordUpdate, WriteAccessFailureWarnsOnceAndWritesAnyway) {
  OpenPatterned(3);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  NodeRecord r = MakeRecord('W', "MARKED RO");
  EXPECT_EQ(WriteNodeRecord(2, InFile(2), r), NodeWriteResult::Written);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Unable to gain write access\rto usernet file\rERROR Line 1132");
  chmod(path.c_str(), 0644);
  EXPECT_EQ(RecordBytes(ReadAll(path), 2), Encoded(r));
}

// A host reading the record holds a read lock, one rewriting it a write
// lock: the write needs the record to itself, so either kind refuses it.
TEST_F(RecordUpdate, LockHeldByAnotherProcessRefusesTheWrite) {
  for (short type : {short(F_WRLCK), short(F_RDLCK)}) {
    SCOPED_TRACE(type == F_WRLCK ? "host write lock" : "host read lock");
    OpenPatterned(3);
    reports.clear();
    std::vector<uint8_t> before = ReadAll(path);
    NodeRecord r = MakeRecord('C', "EDITED");
    const NodeRecord opened = InFile(2);
    {
      LockHolder host(path, RecordOffsetFor(3, 2), NODE_RECORD_SIZE, type);
      ASSERT_TRUE(host.locked());
      EXPECT_EQ(WriteNodeRecord(2, opened, r), NodeWriteResult::LockRefused);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0], "Unable to set file lock.\rThis node is being updated.");
      EXPECT_EQ(ReadAll(path), before);
    }
    EXPECT_EQ(WriteNodeRecord(2, opened, r), NodeWriteResult::Written);
    EXPECT_EQ(RecordBytes(ReadAll(path), 2), Encoded(r));
    EXPECT_EQ(reports.size(), 1u);
  }
}

// A host lock that goes away during the wait: the write follows it.
TEST_F(RecordUpdate, WriteWaitsForALockReleasedMeanwhile) {
  OpenPatterned(3);
  recordLockWaitMs = 5000;
  LockHolder host(path, RecordOffsetFor(3, 1), NODE_RECORD_SIZE);
  ASSERT_TRUE(host.locked());
  pid_t releaser = fork();
  if (releaser == 0) {
    usleep(150 * 1000);
    char c = 'r';
    (void)!write(host.releaseFd(), &c, 1);
    _exit(0);
  }
  NodeRecord r = MakeRecord('T', "AFTER WAIT");
  EXPECT_EQ(WriteNodeRecord(1, InFile(1), r), NodeWriteResult::Written);
  waitpid(releaser, nullptr, 0);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(RecordBytes(ReadAll(path), 1), Encoded(r));
}

// The host rewrites the record while the edit is open, and again while
// the write waits for its lock: the write reads the record once it holds
// the lock and puts only the operator's message over what the host left.
// No other byte of the file changes.
TEST_F(RecordUpdate, WriteKeepsWhatTheHostWroteUpToTheLock) {
  OpenPatterned(3);
  recordLockWaitMs = 5000;
  const off_t rec2 = RecordOffsetFor(3, 2);
  NodeRecord opened;
  ASSERT_TRUE(ReadNodeRecord(2, &opened));
  NodeRecord edited = opened;
  StoreEditFieldText(&edited, NodeEditFields[EDIT_MESSAGE], "New message");
  edited.lastUpdate = 4242;

  std::vector<uint8_t> expected = ReadAll(path);
  const std::vector<uint8_t> hostWrote(NODE_RECORD_SIZE, 0x5A);
  std::copy(hostWrote.begin(), hostWrote.end(), expected.begin() + rec2);
  std::memcpy(&expected[size_t(rec2 + REC_MESSAGE)], "New message", 12);
  const int32_t stamp = 4242;
  std::memcpy(&expected[size_t(rec2 + REC_LASTUPDATE)], &stamp, 4);

  LockHolder host(path, rec2, NODE_RECORD_SIZE);
  ASSERT_TRUE(host.locked());
  pid_t writer = fork();
  if (writer == 0) {
    usleep(150 * 1000);
    char c = 'w';  // rewrite the record with 0x5A, then release
    (void)!write(host.releaseFd(), &c, 1);
    _exit(0);
  }
  EXPECT_EQ(WriteNodeRecord(2, opened, edited), NodeWriteResult::Written);
  waitpid(writer, nullptr, 0);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(ReadAll(path), expected);
}

// The program is asked to end while the host holds the record: both waits
// give up (the wait would be ten seconds here) without a message, the read
// reads nothing, the write writes nothing.
TEST_F(RecordUpdate, AbandonedWaitsReadAndWriteNothing) {
  OpenPatterned(3);
  recordLockWaitMs = 10000;
  static int asked;
  asked = 0;
  recordWaitAbandoned = [] { return ++asked >= 3; };
  std::vector<uint8_t> before = ReadAll(path);
  LockHolder host(path, RecordOffsetFor(3, 2), NODE_RECORD_SIZE);
  ASSERT_TRUE(host.locked());
  NodeRecord r = MakeRecord('Z', "UNTOUCHED");
  const NodeRecord kept = r;
  EXPECT_FALSE(ReadNodeRecord(2, &r));
  EXPECT_EQ(std::memcmp(&r, &kept, sizeof r), 0);
  asked = 0;
  EXPECT_EQ(WriteNodeRecord(2, r, r), NodeWriteResult::Abandoned);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(ReadAll(path), before);
}

// A lock wait that blocks is marked busy from its first refused request
// until it ends, before any box; a lock granted at once shows nothing.
TEST_F(RecordUpdate, BlockingLockWaitIsMarkedBusyBeforeItsBox) {
  OpenPatterned(3);
  static std::vector<std::string>* seen;
  std::vector<std::string> log;
  seen = &log;
  SetReportSink([](const char* text) { seen->push_back(text); });
  SetBusySink([](bool busy) { seen->push_back(busy ? "BUSY" : "IDLE"); });
  NodeRecord r;
  ASSERT_TRUE(ReadNodeRecord(2, &r));
  EXPECT_EQ(WriteNodeRecord(2, r, r), NodeWriteResult::Written);
  EXPECT_TRUE(log.empty());
  {
    LockHolder host(path, RecordOffsetFor(3, 2), NODE_RECORD_SIZE);
    ASSERT_TRUE(host.locked());
    EXPECT_EQ(WriteNodeRecord(2, r, r), NodeWriteResult::LockRefused);
  }
  const std::vector<std::string> expected = {"BUSY", "IDLE",
                                             "Unable to set file lock.\rThis node is being updated."};
  EXPECT_EQ(log, expected);
  SetBusySink(nullptr);
  SetReportSink(CaptureReport);
}

// The real wait: ten seconds, then the refusal, within one retry interval
// and a generous margin.
TEST_F(RecordUpdate, FullTenSecondLockWait) {
  OpenPatterned(2);
  recordLockWaitMs = 10000;
  LockHolder host(path, RecordOffsetFor(2, 2), NODE_RECORD_SIZE);
  ASSERT_TRUE(host.locked());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WriteNodeRecord(2, InFile(2), MakeRecord('A')), NodeWriteResult::LockRefused);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(waited.count(), 10000);
  EXPECT_LT(waited.count(), 10000 + 5000);
}

// The wait's observer sees the time left fall, and giving up ends the
// wait long before its end as a refusal, writing nothing.
std::vector<int> ticksSeen;
bool GiveUpAfterThreeTicks(int msLeft) {
  ticksSeen.push_back(msLeft);
  return ticksSeen.size() < 3;
}

TEST_F(RecordUpdate, LockWaitTicksCountDownAndCanBeGivenUp) {
  OpenPatterned(2);
  recordLockWaitMs = 10000;
  ticksSeen.clear();
  SetLockWaitTick(GiveUpAfterThreeTicks);
  std::vector<uint8_t> before = ReadAll(path);
  LockHolder host(path, RecordOffsetFor(2, 1), NODE_RECORD_SIZE);
  ASSERT_TRUE(host.locked());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WriteNodeRecord(1, InFile(1), MakeRecord('A')), NodeWriteResult::LockRefused);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  SetLockWaitTick(nullptr);
  ASSERT_EQ(ticksSeen.size(), 3u);
  EXPECT_LE(ticksSeen[0], 10000);
  EXPECT_GT(ticksSeen[0], 9000);
  EXPECT_GE(ticksSeen[0], ticksSeen[2]);
  EXPECT_LT(waited.count(), 5000);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Unable to set file lock.\rThis node is being updated.");
  EXPECT_EQ(ReadAll(path), before);
}

// The lock covers exactly the record: a neighbour's last or first byte
// held by the host does not stop the write, any byte of its own does.
TEST_F(RecordUpdate, LocksOfNeighboursNeverOverlap) {
  OpenPatterned(4);
  const off_t rec2 = RecordOffsetFor(4, 2);
  struct Case {
    const char* what;
    off_t start, len;
    NodeWriteResult result;
  } cases[] = {
      {"node 1 whole", RecordOffsetFor(4, 1), NODE_RECORD_SIZE, NodeWriteResult::Written},
      {"node 3 whole", RecordOffsetFor(4, 3), NODE_RECORD_SIZE, NodeWriteResult::Written},
      {"last byte of node 1", rec2 - 1, 1, NodeWriteResult::Written},
      {"first byte of node 3", rec2 + NODE_RECORD_SIZE, 1, NodeWriteResult::Written},
      {"first byte of node 2", rec2, 1, NodeWriteResult::LockRefused},
      {"last byte of node 2", rec2 + NODE_RECORD_SIZE - 1, 1, NodeWriteResult::LockRefused},
      {"the header", 0, 6, NodeWriteResult::Written},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LockHolder host(path, c.start, c.len);
    ASSERT_TRUE(host.locked());
    EXPECT_EQ(WriteNodeRecord(2, InFile(2), MakeRecord('G')), c.result);
  }
  // No lock outlives its write.
  EXPECT_EQ(LockSeenFromOtherProcess(path, RecordOffsetFor(4, 1), 4 * NODE_RECORD_SIZE), F_UNLCK);
}

// A disk full (here: the file-size limit) stores part of the record. The
// write is reported, the lock is gone before the report, and the result
// tells the dialog to close.
bool lockFreeAtReport = false;
std::string lockPath;
off_t lockStart = 0;
void CheckLockAtReport(const char* text) {
  reports.emplace_back(text);
  lockFreeAtReport = LockSeenFromOtherProcess(lockPath, lockStart, NODE_RECORD_SIZE) == F_UNLCK;
}

// The open file stops being the board's file: replaced by a rename,
// deleted, or the settings' path pointed at another file. The write is
// refused with its box and reaches neither file; the poller marks the list
// as following a replaced file. A file moved away and back, or a path that
// names nothing (the access test's case), still writes.
TEST_F(RecordUpdate, ReplacedFileRefusesTheWriteAndMarksThePoll) {
  enum Change { RenamedOver, Deleted, OtherPath, MovedAndBack, PathGone };
  struct Case { Change change; bool replaced; };
  const Case cases[] = {{RenamedOver, true}, {Deleted, true}, {OtherPath, true},
                        {MovedAndBack, false}, {PathGone, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.change));
    OpenPatterned(8);
    const std::vector<uint8_t> opened = ReadAll(path);
    const std::string other = dir + "/usernet.new";
    std::vector<uint8_t> fresh = opened;
    fresh[RecordOffsetFor(8, 3)] = 'X';
    WriteAll(other, fresh);
    switch (c.change) {
      case RenamedOver: ASSERT_EQ(rename(other.c_str(), path.c_str()), 0); break;
      case Deleted: ASSERT_EQ(unlink(path.c_str()), 0); break;
      case OtherPath: SetPath(other); break;
      case MovedAndBack:
        ASSERT_EQ(rename(path.c_str(), (dir + "/aside").c_str()), 0);
        ASSERT_EQ(rename((dir + "/aside").c_str(), path.c_str()), 0);
        break;
      case PathGone: SetPath(dir + "/nothing-here"); break;
    }
    int line = -1;
    char text[POLL_LINE_MAX + 1];
    usernetReplaced = !c.replaced;
    const int polled = PollNextNode(&line, text);
    if (c.change == Deleted || c.change == PathGone) {
      EXPECT_EQ(polled, 1);  // the access test fails by path
    } else {
      EXPECT_EQ(polled, 0);
      EXPECT_EQ(usernetReplaced, c.replaced);
    }

    reports.clear();
    NodeRecord atOpen;
    ReadNodeRecord(3, &atOpen);
    NodeRecord r = atOpen;
    r.statusFlag = 'Q';
    const NodeWriteResult result = WriteNodeRecord(3, atOpen, r);
    if (c.replaced) {
      EXPECT_EQ(result, NodeWriteResult::FileReplaced);
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), MSG_USERNET_REPLACED);
      // Neither the file at the path nor the one held open changed.
      if (c.change != Deleted) EXPECT_EQ(ReadAll(c.change == OtherPath ? other : path), fresh);
      struct stat st;
      ASSERT_EQ(fstat(usernetHandle, &st), 0);
      std::vector<uint8_t> held(size_t(st.st_size));
      ASSERT_EQ(pread(usernetHandle, held.data(), held.size(), 0), ssize_t(held.size()));
      EXPECT_EQ(held, opened);
    } else {
      EXPECT_EQ(result, NodeWriteResult::Written);
      EXPECT_EQ(RecordBytes(ReadAll(dir + "/usernet.dat"), 3), Encoded(r));
    }
    CloseUsernetFile();
    unlink(other.c_str());
    unlink((dir + "/usernet.dat").c_str());
  }
}

TEST_F(RecordUpdate, ShortWriteIsReportedAfterTheLockIsReleased) {
  std::signal(SIGXFSZ, SIG_IGN);
  OpenPatterned(3);
  // The file-size limit cuts node 3's write 100 bytes in (the limit counts
  // from the write's offset, whatever the file already holds).
  const off_t rec3 = RecordOffsetFor(3, 3);
  const std::vector<uint8_t> before = ReadAll(path);
  const NodeRecord opened = InFile(3);
  const NodeRecord edited = MakeRecord('X');
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit limit = old;
  limit.rlim_cur = rlim_t(rec3 + 100);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  lockPath = path;
  lockStart = rec3;
  lockFreeAtReport = false;
  SetReportSink(CheckLockAtReport);
  NodeWriteResult result = WriteNodeRecord(3, opened, edited);
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(result, NodeWriteResult::ShortWrite);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Error updating file!\rERROR Line 1151");
  EXPECT_TRUE(lockFreeAtReport);
  EXPECT_EQ(LockSeenFromOtherProcess(path, rec3, NODE_RECORD_SIZE), F_UNLCK);
  std::vector<uint8_t> partly = before;
  const std::vector<uint8_t> whole = Encoded(edited);
  std::copy(whole.begin(), whole.begin() + 100, partly.begin() + rec3);
  EXPECT_EQ(ReadAll(path), partly);

  // A write that starts beyond the limit stores nothing: the same outcome.
  WriteAll(path, before);
  limit.rlim_cur = rlim_t(rec3);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  result = WriteNodeRecord(3, opened, edited);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(result, NodeWriteResult::ShortWrite);
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(ReadAll(path), before);
}

// The file is cut short while the edit is open, inside the record or
// before it: the read under the write's lock comes back short. Nothing is
// written (writing would put back a record the board removed, partly from
// bytes nobody wrote): the failed write is reported after the lock is
// released, and the file stays as it was cut.
TEST_F(RecordUpdate, RecordCutShortUnderTheLockIsNotWritten) {
  for (off_t keep : {off_t(100), off_t(1), off_t(0), off_t(-50)}) {
    SCOPED_TRACE(keep);
    OpenPatterned(3);
    reports.clear();
    const off_t rec3 = RecordOffsetFor(3, 3);
    NodeRecord opened;
    ASSERT_TRUE(ReadNodeRecord(3, &opened));
    NodeRecord edited = opened;
    std::memcpy(edited.message, "NEW MESSAGE", 12);
    ASSERT_EQ(truncate(path.c_str(), rec3 + keep), 0);
    const std::vector<uint8_t> cut = ReadAll(path);

    lockPath = path;
    lockStart = rec3;
    lockFreeAtReport = false;
    SetReportSink(CheckLockAtReport);
    EXPECT_EQ(WriteNodeRecord(3, opened, edited), NodeWriteResult::ShortWrite);
    SetReportSink(CaptureReport);
    EXPECT_EQ(reports, std::vector<std::string>{"Error updating file!\rERROR Line 1151"});
    EXPECT_TRUE(lockFreeAtReport);
    EXPECT_EQ(ReadAll(path), cut);
    CloseUsernetFile();
  }
}

// The host holds the record while it rewrites it; the edit starts from
// the record as the host left it, not from a half-written one.
TEST_F(RecordUpdate, ReadWaitsOutTheHostsWriteLock) {
  OpenPatterned(3);
  recordLockWaitMs = 5000;
  const off_t rec2 = RecordOffsetFor(3, 2);
  LockHolder host(path, rec2, NODE_RECORD_SIZE);
  ASSERT_TRUE(host.locked());
  pid_t writer = fork();
  if (writer == 0) {
    usleep(150 * 1000);
    char c = 'w';  // rewrite the record with 0x5A, then release
    (void)!write(host.releaseFd(), &c, 1);
    _exit(0);
  }
  NodeRecord r;
  ReadNodeRecord(2, &r);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(Encoded(r), std::vector<uint8_t>(NODE_RECORD_SIZE, 0x5A));
  EXPECT_TRUE(reports.empty());
}

// A front end that can go on without the record: a lock still held at the
// end of the wait, or a wait the operator gave up, reads nothing and
// reports nothing; the record is then read as soon as the lock is gone.
bool GiveUpAtOnce(int) { return false; }

TEST_F(RecordUpdate, ReadUnlessLockedComesBackFromAHeldRecord) {
  OpenPatterned(3);
  recordLockWaitMs = 200;
  struct Case {
    const char* name;
    LockWaitTick tick;
    NodeReadResult result;
  } cases[] = {{"wait ran out", nullptr, NodeReadResult::StillLocked},
               {"given up", GiveUpAtOnce, NodeReadResult::GivenUp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRecord r = MakeRecord('Z', "UNTOUCHED");
    const NodeRecord kept = r;
    {
      LockHolder host(path, RecordOffsetFor(3, 2), NODE_RECORD_SIZE);
      ASSERT_TRUE(host.locked());
      SetLockWaitTick(c.tick);
      EXPECT_EQ(ReadNodeRecordUnlessLocked(2, &r), c.result);
      SetLockWaitTick(nullptr);
    }
    EXPECT_EQ(std::memcmp(&r, &kept, sizeof r), 0);
    EXPECT_TRUE(reports.empty());
    ASSERT_EQ(ReadNodeRecordUnlessLocked(2, &r), NodeReadResult::Read);
    EXPECT_EQ(Encoded(r), RecordBytes(ReadAll(path), 2));
  }
}

using RecordDeath = RecordUpdate;

// Also the read that forgives a held lock: a record the file does not
// hold whole is the read error and the critical stop.
TEST_F(RecordDeath, RecordPastTheEndOfTheFileStops) {
  OpenPatterned(3);
  ASSERT_EQ(ftruncate(usernetHandle, RecordOffsetFor(3, 3) + 188), 0);
  for (bool forgiving : {false, true}) {
    SCOPED_TRACE(forgiving ? "ReadNodeRecordUnlessLocked" : "ReadNodeRecord");
    EXPECT_EXIT(
        {
          SetReportSink(ReportToStderr);
          NodeRecord r;
          if (forgiving)
            ReadNodeRecordUnlessLocked(3, &r);
          else
            ReadNodeRecord(3, &r);
        },
        ::testing::ExitedWithCode(1),
        "^\\[Read error.\\\\rERROR Line 885\\]\\[A Critical Error Has Occured\\\\rTerminating The Process\\]$");
  }
}

TEST_F(RecordDeath, RecordLockedBeyondTheWaitIsARefusedRead) {
  OpenPatterned(3);
  recordLockWaitMs = 200;
  LockHolder host(path, RecordOffsetFor(3, 1), NODE_RECORD_SIZE);
  ASSERT_TRUE(host.locked());
  EXPECT_EXIT(
      {
        SetReportSink(ReportToStderr);
        NodeRecord r;
        ReadNodeRecord(1, &r);
      },
      ::testing::ExitedWithCode(1),
      "^\\[Read error.\\\\rERROR Line 885\\]\\[A Critical Error Has Occured\\\\rTerminating The Process\\]$");
}

}  // namespace
