// A file system without lock support (an NFS mount without its lock
// manager answers ENOLCK): the lock requests are made to fail that way
// through a link-time wrap of fcntl, and the program must still show and
// edit what it can. A file server that fails one request (a restarted SMB
// server answers EBADF for a while) is asked again, never read unlocked.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "usernet_fixture.h"

using namespace kxtest;

namespace {
bool noLockSupport = false;
int lockErrno = ENOLCK;  // what a refused request answers
// A restarted SMB server: lock requests answer EBADF until a read on the
// descriptor has made the client open the file again.
bool forgottenUntilRead = false;
}

extern "C" ssize_t __real_pread(int fd, void* buf, size_t n, off_t at);
extern "C" ssize_t __wrap_pread(int fd, void* buf, size_t n, off_t at) {
  forgottenUntilRead = false;
  return __real_pread(fd, buf, n, at);
}

extern "C" int __real_fcntl(int fd, int cmd, ...);

// Byte-range lock requests fail with ENOLCK while noLockSupport is set;
// everything else goes to the real call. Every command the program and
// these tests use takes a pointer or an int, passed the same way here.
extern "C" int __wrap_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const bool lock = cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_SETLK || cmd == F_SETLKW;
  if (lock && (noLockSupport || forgottenUntilRead)) {
    errno = forgottenUntilRead ? EBADF : lockErrno;
    return -1;
  }
  return __real_fcntl(fd, cmd, arg);
}

namespace {

class NoLockSupport : public UsernetTest {
 protected:
  void SetUp() override {
    UsernetTest::SetUp();
    noLockSupport = true;
  }
  void TearDown() override {
    noLockSupport = false;
    lockErrno = ENOLCK;
    UsernetTest::TearDown();
  }
};

// Without locks the poller reads the record unlocked rather than never
// showing the node.
TEST_F(NoLockSupport, PollStillShowsEveryLine) {
  std::vector<NodeRecord> recs = {MakeRecord('A', "ONE"), MakeRecord('D', "TWO", "TOWN", "A DOOR")};
  OpenFile(2, recs);
  nextNode = 1;
  for (int node = 1; node <= 2; ++node) {
    char text[POLL_LINE_MAX + 1] = "";
    int index = -7;
    EXPECT_EQ(PollNextNode(&index, text), 0);
    EXPECT_EQ(index, node - 1);
    char expected[POLL_LINE_MAX + 1];
    BuildNodeLine(node, recs[size_t(node - 1)], expected);
    EXPECT_STREQ(text, expected);
  }
  EXPECT_TRUE(reports.empty());
}

// The edit still opens on the record as it is; the write, which must not
// go in without the lock, is refused with the lock box and changes nothing.
TEST_F(NoLockSupport, RecordReadsButTheWriteIsRefused) {
  OpenFile(2, {MakeRecord('A', "ONE"), MakeRecord('B', "TWO")});
  NodeRecord r;
  ReadNodeRecord(2, &r);
  EXPECT_STREQ(r.name, "TWO");
  std::vector<uint8_t> before = ReadAll(path);
  EXPECT_EQ(WriteNodeRecord(2, r, MakeRecord('C', "EDITED")), NodeWriteResult::LockRefused);
  EXPECT_EQ(reports, std::vector<std::string>{"Unable to set file lock.\rThis node is being updated."});
  EXPECT_EQ(ReadAll(path), before);
}

// A request the server fails this once leaves the line for a later pass
// (the board may be writing the record right then), and the edit dialog's
// read waits for the lock as for a busy record; once the server answers
// again, the line is read.
TEST_F(NoLockSupport, AFailedRequestIsAskedAgainNotReadUnlocked) {
  const struct {
    int error;
    const char* what;
  } cases[] = {
      {EBADF, "a restarted SMB server that forgot the open file"},
      {EIO, "a file server that failed the request"},
      {ESTALE, "an NFS handle gone stale"},
      {ENOTCONN, "a connection being made again"},
  };
  std::vector<NodeRecord> recs = {MakeRecord('A', "ONE")};
  OpenFile(1, recs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lockErrno = c.error;
    nextNode = 1;
    char text[POLL_LINE_MAX + 1] = "";
    int index = -7;
    EXPECT_EQ(PollNextNode(&index, text), 0);
    EXPECT_EQ(index, -1) << "read without the lock";
    NodeRecord r;
    EXPECT_EQ(ReadNodeRecordUnlessLocked(1, &r), NodeReadResult::StillLocked);
  }
  noLockSupport = false;
  nextNode = 1;
  char text[POLL_LINE_MAX + 1] = "";
  int index = -7;
  EXPECT_EQ(PollNextNode(&index, text), 0);
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(reports.empty());
}

// The server that forgot the open file answers again once the client has
// reopened it: the request that met EBADF reads a byte, asks again, and
// the line and the edit's read come in the same pass, under the lock.
TEST_F(NoLockSupport, AForgottenFileIsOpenedAgainByARead) {
  noLockSupport = false;
  std::vector<NodeRecord> recs = {MakeRecord('A', "ONE")};
  OpenFile(1, recs);
  forgottenUntilRead = true;
  nextNode = 1;
  char text[POLL_LINE_MAX + 1] = "";
  int index = -7;
  EXPECT_EQ(PollNextNode(&index, text), 0);
  EXPECT_EQ(index, 0);
  char expected[POLL_LINE_MAX + 1];
  BuildNodeLine(1, recs[0], expected);
  EXPECT_STREQ(text, expected);
  forgottenUntilRead = true;
  NodeRecord r;
  EXPECT_EQ(ReadNodeRecordUnlessLocked(1, &r), NodeReadResult::Read);
  EXPECT_STREQ(r.name, "ONE");
  NodeRecord edited = r;
  std::memcpy(edited.name, "EDITED", 7);
  forgottenUntilRead = true;
  EXPECT_EQ(WriteNodeRecord(1, r, edited), NodeWriteResult::Written);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
