// Calls on a file that a file server can hold up: on such a file system they
// run on the helper thread while the caller waits, and a wait that does
// not end at once shows itself and keeps pumping the windows until it
// does; the poll step and the record read and write work through it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/errors.h"
#include "core/mayblock.h"
#include "core/poller.h"
#include "core/record.h"
#include "tests/core/usernet_fixture.h"

using namespace kxtest;

namespace {

long ThreadId() { return long(syscall(SYS_gettid)); }

// What the wait showed, in order: "BUSY", "PUMP", "IDLE".
std::vector<std::string> shown;
std::atomic<int> pumps{0};

class MayBlockTest : public UsernetTest {
 protected:
  void SetUp() override {
    UsernetTest::SetUp();
    shown.clear();
    pumps = 0;
    SetBusySink([](bool busy) { shown.push_back(busy ? "BUSY" : "IDLE"); });
    SetWaitPump([] {
      if (shown.empty() || shown.back() != "PUMP") shown.push_back("PUMP");
      ++pumps;
    });
    usernetCallsMayBlock = true;
  }
  void TearDown() override {
    usernetCallsMayBlock = false;
    SetBusySink(nullptr);
    SetWaitPump(nullptr);
    UsernetTest::TearDown();
  }
};

TEST(FileSystemMayBlock, NetworkAndUserSpaceOnly) {
  struct Case {
    long type;
    bool mayBlock;
  } cases[] = {{0x6969, true},           {long(0xFF534D42), true}, {long(0xFE534D42), true},
               {0x65735546, true},       {0x01021997, true},       {0xEF53, false},
               {0x01021994, false},      {0x58465342, false},      {long(0x9123683E), false}};
  for (const Case& c : cases) EXPECT_EQ(FileSystemMayBlock(c.type), c.mayBlock) << std::hex << c.type;
}

// A call that answers at once: made on the helper thread, its result and
// errno come back, and nothing is shown.
TEST_F(MayBlockTest, QuickCallRunsOnTheHelperAndShowsNothing) {
  const long caller = ThreadId();
  long ranOn = caller;
  bool stopSignalsBlocked = false;
  int rc = MayBlock([&] {
    ranOn = ThreadId();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    stopSignalsBlocked = sigismember(&mask, SIGTERM) && sigismember(&mask, SIGINT) && sigismember(&mask, SIGHUP) &&
                         sigismember(&mask, SIGWINCH);
    errno = ENOLCK;
    return -7;
  });
  int err = errno;
  EXPECT_EQ(rc, -7);
  EXPECT_EQ(err, ENOLCK);
  EXPECT_NE(ranOn, caller);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(HeldUpCallSinceNs(), 0);
  // Signals are the program thread's: one taken on the helper would go
  // unseen by a wait for it, or cut a lock request short.
  EXPECT_TRUE(stopSignalsBlocked);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGTERM)) << "the caller's own mask was changed";

  usernetCallsMayBlock = false;
  MayBlock([&] { return ranOn = ThreadId(); });
  EXPECT_EQ(ranOn, caller) << "a local file's call went to the helper";
}

// A call held up until the waiting thread has pumped the windows three
// times: the wait shows, pumps while the call is still out, and ends.
// Another call from inside the pump (a window painting that reads the
// file) runs at once on the caller's thread instead of deadlocking.
TEST_F(MayBlockTest, HeldUpCallShowsTheWaitAndPumpsUntilItReturns) {
  static long nestedOn = 0;
  static int64_t heldSince = 0;
  SetWaitPump([] {
    if (shown.empty() || shown.back() != "PUMP") shown.push_back("PUMP");
    if (++pumps == 1) nestedOn = MayBlock([] { return ThreadId(); });
    heldSince = HeldUpCallSinceNs();
  });
  static int64_t heldAtIdle = -1;
  SetBusySink([](bool busy) {
    shown.push_back(busy ? "BUSY" : "IDLE");
    if (!busy) heldAtIdle = HeldUpCallSinceNs();
  });
  const int64_t start = MonotonicNs();
  int rc = MayBlock([&] {
    while (pumps < 3 && !WaitedAtLeast(start, 20000)) usleep(1000);
    return pumps.load();
  });
  EXPECT_GE(rc, 3) << "the caller did not pump while the call was out";
  EXPECT_EQ(shown, (std::vector<std::string>{"BUSY", "PUMP", "IDLE"}));
  EXPECT_EQ(nestedOn, ThreadId());
  // The wait says since when the call has been out, and stops saying it
  // before it ends.
  EXPECT_GE(heldSince, start);
  EXPECT_LE(heldSince, start + int64_t(MAY_BLOCK_NOTICE_MS) * 1000000);
  EXPECT_EQ(heldAtIdle, 0);
  EXPECT_EQ(HeldUpCallSinceNs(), 0);
}

// A call held up inside a wait that already shows (a lock wait whose
// request the server holds up) leaves it showing when it returns.
TEST_F(MayBlockTest, HeldUpCallInsideAShownWaitLeavesItShown) {
  {
    BusyWait lockWait;
    lockWait.Begin();
    const int64_t start = MonotonicNs();
    MayBlock([&] {
      while (pumps < 1 && !WaitedAtLeast(start, 20000)) usleep(1000);
      return 0;
    });
    EXPECT_EQ(shown, (std::vector<std::string>{"BUSY", "PUMP"}));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"BUSY", "PUMP", "IDLE"}));
}

// A child made by fork() has no helper thread of its parent's: its calls
// still go through, on a helper of its own.
TEST_F(MayBlockTest, ForkedChildGetsAHelperOfItsOwn) {
  MayBlock([] { return 0; });
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    const long self = ThreadId();
    long ranOn = self;
    MayBlock([&] { return ranOn = ThreadId(); });
    _exit(ranOn != self ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The poll step, the record read and the record write through the helper:
// the same lines and bytes as made directly, a lock the host holds still
// refused.
TEST_F(MayBlockTest, PollReadAndWriteGoThroughTheHelper) {
  OpenFile(3, {MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING", ""),
               MakeRecord('T', "MARY ROE", "SHELBYVILLE", "DOWNLOADING", "Hi"), MakeRecord(' ', "", "", "", "")});
  usernetCallsMayBlock = true;  // the file is local: as if it were not
  int index = -1;
  char line[POLL_LINE_MAX + 1];
  nextNode = 2;
  ASSERT_EQ(PollNextNode(&index, line), 0);
  EXPECT_EQ(index, 1);
  EXPECT_STREQ(line, "Node 2: File Transfer, MARY ROE, SHELBYVILLE, DOWNLOADING, Hi");
  NodeRecord r;
  ASSERT_TRUE(ReadNodeRecord(1, &r));
  const NodeRecord opened = r;
  std::memcpy(r.name, "SYSOP", 6);
  EXPECT_EQ(WriteNodeRecord(1, opened, r), NodeWriteResult::Written);
  std::vector<uint8_t> bytes = ReadAll(path);
  uint8_t want[NODE_RECORD_SIZE];
  EncodeNodeRecord(r, want);
  EXPECT_EQ(0, std::memcmp(bytes.data() + RecordOffsetFor(3, 1), want, NODE_RECORD_SIZE));
  {
    LockHolder host(path, RecordOffsetFor(3, 2), NODE_RECORD_SIZE);
    ASSERT_TRUE(host.locked());
    nextNode = 2;
    ASSERT_EQ(PollNextNode(&index, line), 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(WriteNodeRecord(2, opened, r), NodeWriteResult::LockRefused);
  }
  EXPECT_EQ(reports, std::vector<std::string>{"Unable to set file lock.\rThis node is being updated."});
}

}  // namespace
