// A file system without lock support (an NFS mount without its lock
// manager answers ENOLCK): the lock requests are made to fail that way
// through a link-time wrap of fcntl, and the program must still show and
// edit what it can.
#include <cerrno>
#include <cstdarg>

#include "usernet_fixture.h"

using namespace kxtest;

namespace {
bool noLockSupport = false;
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
  if (noLockSupport && (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_SETLK || cmd == F_SETLKW)) {
    errno = ENOLCK;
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

}  // namespace
