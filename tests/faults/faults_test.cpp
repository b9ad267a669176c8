// The whole program under faults of its files and of the host: the usernet
// file renamed away, made read-only, cut inside a record and replaced; the
// settings directory made read-only; a disk full under an edit; a record
// lock held by the host across the edit's ten-second wait; and the poller's
// failure while another box is open. Each run checks the exact messages,
// what follows them, and that no byte the program did not mean to write
// has changed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <QWidget>

#include "core/poller.h"
#include "core/record.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "shell/shell.h"
#include "tests/faults/program_run.h"

using namespace kxrun;

namespace {

constexpr int32_t NO_REAL_TICKS = 600000;
const char* const CRITICAL = "A Critical Error Has Occured\rTerminating The Process";
const char* const POLL_FAILED = "Read permission failure.\r1ERROR Line 665";
const char* const LOCK_REFUSED = "Unable to set file lock.\rThis node is being updated.";
const char* const HELP_TEXT =
    "Online help is not currently available.\r\rPlease read the printed documentation for further assistance.";

const NodeRecord NODES[3] = {
    Record('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", ""),
    Record('T', "MARY ROE", "SHELBYVILLE", "DOWNLOADING", "Call me"),
    Record(' ', "", "", "", ""),
};

// A board of three nodes and a settings file that points at it.
struct Board {
  TempDir dir;
  std::string usernet = dir.file("usernet.dat");
  std::string ini = dir.file("kestrix2.ini");
  std::vector<uint8_t> original;
  explicit Board(int32_t interval = NO_REAL_TICKS) {
    WriteUsernet(usernet, {NODES[0], NODES[1], NODES[2]});
    WriteSettings(ini, usernet, interval);
    original = ReadBytes(usernet);
  }
  Spec spec() const {
    Spec s;
    s.dir = dir.path();
    return s;
  }
};

off_t RecordAt(int n) { return off_t(RecordOffsetFor(3, n)); }

std::string LineFor(int n, const NodeRecord& r) {
  char line[POLL_LINE_MAX + 1];
  int len = BuildNodeLine(n, r, line);
  return std::string(line, size_t(len));
}

// Inside the program: one full pass of the poller still shows the three
// records the board was made with, read through the handle opened at start.
void CheckAPassShowsTheBoard() {
  for (int i = 0; i < 3; ++i) Tick();
  std::vector<std::string> lines = ListLines();
  for (int n = 1; n <= 3; ++n) Check(lines[size_t(n - 1)] == LineFor(n, NODES[n - 1]), "line " + std::to_string(n));
}

// Every byte outside node n's record is as it was.
void ExpectOnlyRecordChanged(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, int n) {
  ASSERT_EQ(after.size(), before.size());
  const size_t start = size_t(RecordAt(n)), end = start + NODE_RECORD_SIZE;
  for (size_t i = 0; i < before.size(); ++i) {
    if (i < start || i >= end) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " changed";
    }
  }
}

NodeRecord RecordIn(const std::vector<uint8_t>& bytes, int n) {
  NodeRecord r;
  DecodeNodeRecord(bytes.data() + RecordAt(n), &r);
  return r;
}

std::string NameOf(const NodeRecord& r) { return std::string(r.name, strnlen(r.name, REC_NAME_LEN)); }

void ExpectNoChildFailures(const Result& r) {
  for (const std::string& n : r.notes) EXPECT_NE(n.rfind("FAIL", 0), 0u) << n;
}

// A dialog driver: types `name` into the name field, then presses OK.
std::function<void(HWND)> EditName(const std::string& name) {
  return [name](HWND modal) {
    if (ModalKind(modal) != "nodeedit") return;
    TypeInto(modal, ID_NODENAME, name);
    ClickControl(modal, DID_OK);
  };
}

// A host process that, once told to, takes a classic POSIX write lock on
// [start, start+len), says so, holds it `holdMs` and lets go by ending.
// (A lock already held when the dialog opens would make its read fail.)
class HostLock {
 public:
  HostLock(const std::string& path, off_t start, off_t len, int holdMs) {
    int locked[2], go[2];
    if (pipe(locked) != 0 || pipe(go) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(locked[0]);
      close(go[1]);
      int fd = open(path.c_str(), O_RDWR);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(0);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = start;
      fl.l_len = len;
      char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
      (void)!write(locked[1], &ok, 1);
      usleep(useconds_t(holdMs) * 1000);
      _exit(0);  // the lock goes with the process
    }
    close(locked[1]);
    close(go[0]);
    goFd_ = go[1];
    lockedFd_ = locked[0];
  }
  ~HostLock() {
    close(goFd_);
    close(lockedFd_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Called from the program's child: takes the lock, true once it is held.
  bool Take() const {
    char ok = 'n';
    return write(goFd_, "g", 1) == 1 && read(lockedFd_, &ok, 1) == 1 && ok == 'y';
  }

 private:
  pid_t pid_ = -1;
  int goFd_ = -1;
  int lockedFd_ = -1;
};

// The dialog is dismissed (hidden) before its modal loop returns.
bool StillOpen(HWND modal) {
  QWidget* w = pmtest::Widget(modal);
  return w && w->isVisible();
}

long MsSince(std::chrono::steady_clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

// The path names no file any more; the open handle still does. Polls
// report and change nothing; the edit warns at its read and at its write
// and goes to the file the program opened, nowhere else.
TEST(UsernetFault, RenamedAwayWarnsAndEditsTheOpenFile) {
  Board board;
  const std::string moved = board.dir.file("usernet.moved");
  Spec spec = board.spec();
  const std::string usernet = board.usernet;
  spec.script = [usernet, moved] {
    for (int i = 0; i < 3; ++i) Tick();
    std::vector<std::string> lines = ListLines();
    Check(std::rename(usernet.c_str(), moved.c_str()) == 0, "rename");
    const int32_t before = nextNode;
    Tick();
    Check(nextNode == before, "a failed step moved on");
    Check(ListLines() == lines, "a failed step changed a line");
    OpenNodeEdit(2);
    Quit();
  };
  spec.onModal = [](HWND modal) {
    if (ModalKind(modal) != "nodeedit") return;
    Check(ControlText(modal, ID_NODENAME) == "MARY ROE", "the dialog shows the open file's record");
    EditName("RENAMED")(modal);
  };
  Result r = RunProgram(spec);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  const std::vector<std::string> boxes = {POLL_FAILED,
                                          "Unable to gain read access\rto usernet file\rERROR Line 875",
                                          "Unable to gain write access\rto usernet file\rERROR Line 1132"};
  EXPECT_EQ(r.boxes, boxes);
  EXPECT_FALSE(std::filesystem::exists(board.usernet)) << "a file was created at the old path";
  std::vector<uint8_t> after = ReadBytes(moved);
  ExpectOnlyRecordChanged(board.original, after, 2);
  EXPECT_EQ(NameOf(RecordIn(after, 2)), "RENAMED");
}

// Read-only by its attribute: the list goes on without a word; the edit
// warns once at OK and is written all the same.
TEST(UsernetFault, MadeReadOnlyWarnsAtOkAndWrites) {
  Board board;
  Spec spec = board.spec();
  const std::string usernet = board.usernet;
  spec.script = [usernet] {
    Check(chmod(usernet.c_str(), 0444) == 0, "chmod");
    CheckAPassShowsTheBoard();
    OpenNodeEdit(1);
    Quit();
  };
  spec.onModal = EditName("READ ONLY");
  Result r = RunProgram(spec);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_EQ(r.boxes, std::vector<std::string>{"Unable to gain write access\rto usernet file\rERROR Line 1132"});
  std::vector<uint8_t> after = ReadBytes(board.usernet);
  ExpectOnlyRecordChanged(board.original, after, 1);
  EXPECT_EQ(NameOf(RecordIn(after, 1)), "READ ONLY");
}

// The file ends inside node 3. Its line keeps what it showed while the
// others go on; opening it for editing is a read error that ends the
// program, and the file keeps every byte it had.
TEST(UsernetFault, TruncatedInsideARecord) {
  Board board;
  Spec spec = board.spec();
  const std::string usernet = board.usernet;
  const off_t cut = RecordAt(3) + 100;
  spec.script = [usernet, cut] {
    for (int i = 0; i < 3; ++i) Tick();
    const std::string node3 = ListLines()[2];
    Check(truncate(usernet.c_str(), cut) == 0, "truncate");
    // The host rewrites node 1 meanwhile.
    NodeRecord changed = Record('C', "JOHN DOE", "SPRINGFIELD", "CHATTING", "Back soon");
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(changed, bytes);
    int fd = open(usernet.c_str(), O_WRONLY);
    Check(pwrite(fd, bytes, NODE_RECORD_SIZE, RecordAt(1)) == NODE_RECORD_SIZE, "host write");
    close(fd);
    for (int i = 0; i < 6; ++i) Tick();
    std::vector<std::string> lines = ListLines();
    Check(lines[0] == LineFor(1, changed), "node 1 polled after the cut");
    Check(lines[2] == node3, "node 3 kept its line");
    Note("BEFORE EDIT");
    OpenNodeEdit(3);
    Note("AFTER EDIT");  // never reached
  };
  spec.onModal = [](HWND modal) {
    if (ModalKind(modal) == "nodeedit") Note("DIALOG SHOWN");
  };
  std::vector<uint8_t> expected = board.original;
  Result r = RunProgram(spec);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  ExpectNoChildFailures(r);
  EXPECT_TRUE(r.hasNote("BEFORE EDIT"));
  EXPECT_FALSE(r.hasNote("DIALOG SHOWN"));
  EXPECT_FALSE(r.hasNote("AFTER EDIT"));
  EXPECT_EQ(r.boxes, (std::vector<std::string>{"Read error.\rERROR Line 885", CRITICAL}));
  std::vector<uint8_t> after = ReadBytes(board.usernet);
  ASSERT_EQ(after.size(), size_t(cut));
  NodeRecord changed = Record('C', "JOHN DOE", "SPRINGFIELD", "CHATTING", "Back soon");
  EncodeNodeRecord(changed, expected.data() + RecordAt(1));
  expected.resize(size_t(cut));
  EXPECT_EQ(after, expected);
}

// Runs the program on `spec` while `replace` puts another file at the
// path: after that the title says the file was replaced, the edit that
// follows is refused with the box, and the program ends normally.
static void RunWithTheFileReplaced(Spec spec, const std::function<void()>& replace) {
  spec.script = [replace] {
    Tick();
    replace();
    CheckAPassShowsTheBoard();
    char title[200];
    WinQueryWindowText(hwndFrame, sizeof title, title);
    Check(std::string(title).find("replaced") != std::string::npos, std::string("title: ") + title);
    OpenNodeEdit(2);
    Quit();
  };
  spec.onModal = EditName("EDITED");
  Result r = RunProgram(spec);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_EQ(r.boxes, std::vector<std::string>{MSG_USERNET_REPLACED});
}

// A new file is renamed over the path (the host rebuilt it). The program
// still holds the file it opened, which the host no longer reads: the edit
// is refused with a box that says so and reaches neither file, and the new
// file stays exactly as the host wrote it.
TEST(UsernetFault, ReplacedWhileRunningRefusesTheEditAndLeavesBothFiles) {
  Board board;
  const std::string kept = board.dir.file("usernet.opened");  // a second name for the opened file
  ASSERT_EQ(link(board.usernet.c_str(), kept.c_str()), 0);
  const std::string fresh = board.dir.file("usernet.new");
  WriteUsernet(fresh, {Record('O', "NEW ONE", "", "", ""), Record('O', "NEW TWO", "", "", ""),
                       Record('O', "NEW THREE", "", "", "")});
  const std::vector<uint8_t> freshBytes = ReadBytes(fresh);
  Spec spec = board.spec();
  const std::string usernet = board.usernet;
  RunWithTheFileReplaced(spec, [usernet, fresh] { Check(std::rename(fresh.c_str(), usernet.c_str()) == 0, "replace"); });
  EXPECT_EQ(ReadBytes(board.usernet), freshBytes);
  EXPECT_EQ(ReadBytes(kept), board.original);
}

// The path comes to name a file on another file system that has the same
// inode number as the one the program opened (a restore onto another disk,
// a bind mount over the board's directory): it is another file all the
// same. The title says so after the next tick, and the edit is refused
// with the box, reaching neither file. Two fresh tmpfs mounts number their
// first files alike; mounting them needs root, in a mount namespace of this
// test's own.
TEST(UsernetFault, ReplacedBySameInodeOnAnotherMountRefusesTheEdit) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting file systems needs root";
  TempDir dir;
  const std::string share = dir.file("share"), other = dir.file("other");
  ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", share.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  ASSERT_EQ(mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  const std::string usernet = share + "/usernet.dat", restored = other + "/usernet.dat";
  WriteUsernet(usernet, {NODES[0], NODES[1], NODES[2]});
  WriteUsernet(restored, {Record('O', "NEW ONE", "", "", ""), Record('O', "NEW TWO", "", "", ""),
                          Record('O', "NEW THREE", "", "", "")});
  struct stat a, b;
  ASSERT_EQ(stat(usernet.c_str(), &a), 0);
  ASSERT_EQ(stat(restored.c_str(), &b), 0);
  ASSERT_EQ(a.st_ino, b.st_ino) << "the two mounts numbered their files differently";
  ASSERT_NE(a.st_dev, b.st_dev);
  const std::vector<uint8_t> original = ReadBytes(usernet), restoredBytes = ReadBytes(restored);
  WriteSettings(dir.file("kestrix2.ini"), usernet, NO_REAL_TICKS);

  Spec spec;
  spec.dir = dir.path();
  RunWithTheFileReplaced(spec, [share, other] {
    Check(mount(other.c_str(), share.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind mount");
  });
  EXPECT_EQ(ReadBytes(usernet), restoredBytes);  // the path's file now
  umount2(share.c_str(), MNT_DETACH);
  EXPECT_EQ(ReadBytes(usernet), original);  // the file the program opened
  umount2(share.c_str(), MNT_DETACH);
  umount2(other.c_str(), MNT_DETACH);
}

// Hands the board's directory and files to nobody and runs the program as
// nobody when the test runs as root (CI does): root writes into any
// directory. As another user they are that user's already.
void RunAsNobody(const Board& board, Spec* spec) {
  if (geteuid() != 0) return;
  const uid_t nobody = 65534;
  for (const std::string& p : {board.dir.path(), board.ini, board.usernet})
    ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0) << p;
  spec->runAsUid = int(nobody);
}

// The settings file's directory is read-only but the file is writable:
// Quit saves in place, with no message, the frame's position reaches the
// same file, and nothing else appears in the directory.
TEST(SettingsFault, ReadOnlyDirectoryStillSavesAWritableFile) {
  Board board;
  Spec spec = board.spec();
  RunAsNobody(board, &spec);
  ASSERT_EQ(chmod(board.dir.path().c_str(), 0555), 0);
  struct stat before;
  ASSERT_EQ(stat(board.ini.c_str(), &before), 0);
  spec.script = [] {
    Tick();
    WinSetWindowPos(hwndFrame, HWND_TOP, 111, 222, 640, 300, SWP_MOVE | SWP_SIZE);
    Quit();
  };
  Result r = RunProgram(spec);
  chmod(board.dir.path().c_str(), 0755);
  ASSERT_TRUE(r.exited);
  ASSERT_NE(r.exitCode, 121) << "could not run as nobody";
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_TRUE(r.boxes.empty());
  struct stat after;
  ASSERT_EQ(stat(board.ini.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  SettingsBlock saved;
  std::vector<uint8_t> bytes = ReadBytes(board.ini);
  ASSERT_EQ(bytes.size(), size_t(SETTINGS_FILE_SIZE));
  DecodeSettingsBlock(bytes.data(), &saved);
  EXPECT_EQ(saved.windowPos.x, 111);
  EXPECT_EQ(saved.windowPos.y, 222);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(board.dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << "something was left in the directory";
  EXPECT_EQ(ReadBytes(board.usernet), board.original);
}

// A read-only settings file in that directory: Quit reports twice and the
// file keeps its bytes.
TEST(SettingsFault, ReadOnlyFileRefusesTheSaves) {
  Board board;
  Spec spec = board.spec();
  RunAsNobody(board, &spec);
  ASSERT_EQ(chmod(board.ini.c_str(), 0444), 0);
  ASSERT_EQ(chmod(board.dir.path().c_str(), 0555), 0);
  const std::vector<uint8_t> before = ReadBytes(board.ini);
  spec.script = [] {
    Tick();
    Quit();
  };
  Result r = RunProgram(spec);
  chmod(board.dir.path().c_str(), 0755);
  ASSERT_TRUE(r.exited);
  ASSERT_NE(r.exitCode, 121) << "could not run as nobody";
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_EQ(r.boxes, (std::vector<std::string>{"Unable to open ini file.\rERROR Line 499",
                                               "Unable to open ini file.\rERROR Line 415"}));
  EXPECT_EQ(ReadBytes(board.ini), before);
}

// A FIFO named kestrix2.ini: start-up does not hang in its open but takes
// it as a first run (the settings dialog comes up, here cancelled), and
// nothing is written into it.
TEST(SettingsFault, FifoSettingsFileIsAFirstRun) {
  TempDir dir;
  const std::string ini = dir.file("kestrix2.ini");
  ASSERT_EQ(mkfifo(ini.c_str(), 0666), 0);
  int reader = open(ini.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Spec spec;
  spec.dir = dir.path();
  spec.timeoutSeconds = 30;
  spec.onModal = [](HWND modal) {
    if (ModalKind(modal) != "settings") return;
    Note("FIRST RUN DIALOG");
    ClickControl(modal, DID_CANCEL);
  };
  Result r = RunProgram(spec);
  ASSERT_TRUE(r.exited) << "start-up hung in the settings file's open";
  EXPECT_EQ(r.exitCode, 1);
  ExpectNoChildFailures(r);
  EXPECT_TRUE(r.hasNote("FIRST RUN DIALOG"));
  EXPECT_EQ(r.boxes, (std::vector<std::string>{
                         "Unable to obtain file handle.\rCheck your path under settings\rERROR Line 289", CRITICAL}));
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0) << "something was written into the FIFO";
  close(reader);
}

// The disk fills while the dialog is open (here: the file-size limit stops
// the write 100 bytes into node 3): OK stores part of the record, reports
// it once the lock is gone, and the dialog closes. The file is cut short
// inside node 3 while the dialog is open: the record read back under the
// lock is short, nothing is written, and the same report follows.
TEST(UsernetFault, DiskFullOrFileCutShortUnderAnEdit) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "file cut short" : "disk full");
    Board board;
    Spec spec = board.spec();
    const std::string usernet = board.usernet;
    const off_t rec3 = RecordAt(3);
    spec.holdBox = [](const std::string& text) { return text == "Error updating file!\rERROR Line 1151"; };
    spec.onModal = [usernet, rec3, cut](HWND modal) {
      const std::string kind = ModalKind(modal);
      if (kind == "box") {
        Note(LockedSeenFromOutside(usernet, rec3, NODE_RECORD_SIZE) ? "LOCKED AT BOX" : "FREE AT BOX");
        AnswerBox(modal);
        return;
      }
      if (kind != "nodeedit") return;
      TypeInto(modal, ID_NODENAME, "DISK FULL");
      if (cut) {
        Check(truncate(usernet.c_str(), rec3 + 100) == 0, "truncate");
      } else {
        struct rlimit limit = {rlim_t(rec3 + 100), RLIM_INFINITY};
        Check(setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
      }
      ClickControl(modal, DID_OK);
      Check(!StillOpen(modal), "the dialog stayed open after a failed write");
    };
    spec.script = [] {
      OpenNodeEdit(3);
      struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &none);
      Note("DIALOG CLOSED");
      Quit();
    };
    Result r = RunProgram(spec);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    ExpectNoChildFailures(r);
    EXPECT_EQ(r.boxes, std::vector<std::string>{"Error updating file!\rERROR Line 1151"});
    EXPECT_TRUE(r.hasNote("FREE AT BOX"));
    EXPECT_TRUE(r.hasNote("DIALOG CLOSED"));
    std::vector<uint8_t> after = ReadBytes(board.usernet);
    if (cut) {
      EXPECT_EQ(after, std::vector<uint8_t>(board.original.begin(), board.original.begin() + rec3 + 100));
      continue;
    }
    ASSERT_EQ(after.size(), board.original.size());
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + rec3, board.original.begin()));
    EXPECT_TRUE(std::equal(after.begin() + rec3 + 100, after.end(), board.original.begin() + rec3 + 100));
    NodeRecord written;
    uint8_t bytes[NODE_RECORD_SIZE] = {};
    std::memcpy(bytes, after.data() + rec3, 100);
    DecodeNodeRecord(bytes, &written);
    EXPECT_EQ(NameOf(written), "DISK FULL");
  }
}

// The host holds node 2 when OK is pressed. Let go 9.5 seconds later, the
// write follows within the ten-second wait; held 11 seconds, the wait ends
// after ten with the lock message, the dialog stays open with the entries,
// the file is untouched, and OK once the host has let go writes.
TEST(HostLockFault, ReleasedAfterNineAndAHalfSecondsTheEditGoesThrough) {
  Board board;
  HostLock host(board.usernet, RecordAt(2), NODE_RECORD_SIZE, 9500);
  Spec spec = board.spec();
  const HostLock* hostp = &host;
  spec.onModal = [hostp](HWND modal) {
    if (ModalKind(modal) != "nodeedit") return;
    TypeInto(modal, ID_NODENAME, "AFTER WAIT");
    Check(hostp->Take(), "the host could not lock");
    auto start = std::chrono::steady_clock::now();
    ClickControl(modal, DID_OK);
    Note("WAITED " + std::to_string(MsSince(start)));
    Check(!StillOpen(modal), "the dialog stayed open after the write");
  };
  spec.script = [] {
    OpenNodeEdit(2);
    Quit();
  };
  Result r = RunProgram(spec);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_TRUE(r.boxes.empty());
  bool timed = false;
  for (const std::string& n : r.notes) {
    if (n.rfind("WAITED ", 0) != 0) continue;
    timed = true;
    EXPECT_GE(std::stol(n.substr(7)), 9000) << "the write did not wait for the host";
  }
  EXPECT_TRUE(timed) << "the dialog's OK was never pressed";
  std::vector<uint8_t> after = ReadBytes(board.usernet);
  ExpectOnlyRecordChanged(board.original, after, 2);
  EXPECT_EQ(NameOf(RecordIn(after, 2)), "AFTER WAIT");
}

TEST(HostLockFault, HeldElevenSecondsRefusesThenOkAgainWrites) {
  Board board;
  HostLock host(board.usernet, RecordAt(2), NODE_RECORD_SIZE, 11000);
  Spec spec = board.spec();
  const HostLock* hostp = &host;
  const std::string usernet = board.usernet;
  const std::vector<uint8_t> original = board.original;
  spec.onModal = [hostp, usernet, original](HWND modal) {
    if (ModalKind(modal) != "nodeedit") return;
    TypeInto(modal, ID_NODENAME, "SECOND TRY");
    Check(hostp->Take(), "the host could not lock");
    auto start = std::chrono::steady_clock::now();
    ClickControl(modal, DID_OK);
    Note("REFUSED AFTER " + std::to_string(MsSince(start)));
    Check(StillOpen(modal), "the dialog closed after a refused lock");
    Check(ControlText(modal, ID_NODENAME) == "SECOND TRY", "the entries were lost");
    Check(ReadBytes(usernet) == original, "the refused write changed the file");
    Check(PumpUntil([&] { return !LockedSeenFromOutside(usernet, RecordAt(2), NODE_RECORD_SIZE); }, 10),
          "the host never let go");
    ClickControl(modal, DID_OK);
    Check(!StillOpen(modal), "the dialog stayed open after the write");
  };
  spec.script = [] {
    OpenNodeEdit(2);
    Quit();
  };
  Result r = RunProgram(spec);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_EQ(r.boxes, std::vector<std::string>{LOCK_REFUSED});
  bool timed = false;
  for (const std::string& n : r.notes) {
    if (n.rfind("REFUSED AFTER ", 0) != 0) continue;
    timed = true;
    const long ms = std::stol(n.substr(14));
    EXPECT_GE(ms, 10000);
    EXPECT_LE(ms, 10000 + RECORD_LOCK_RETRY_MS + 3000) << "the wait ran past ten seconds and one retry";
  }
  EXPECT_TRUE(timed);
  std::vector<uint8_t> after = ReadBytes(board.usernet);
  ExpectOnlyRecordChanged(board.original, after, 2);
  EXPECT_EQ(NameOf(RecordIn(after, 2)), "SECOND TRY");
}

// The Help box is open when the usernet path goes away. The real timer
// keeps ticking inside it: the poller reports once, and no further box
// stacks up while its own box waits; once the file is back and the boxes
// are answered, polling goes on without a word.
TEST(PollFault, AccessFailureOverAnOpenBoxShowsOneBox) {
  Board board(100);
  Spec spec = board.spec();
  const std::string usernet = board.usernet;
  const std::string moved = board.dir.file("usernet.moved");
  const NodeRecord changed = Record('C', "JOHN DOE", "SPRINGFIELD", "CHATTING", "Back soon");
  spec.holdBox = [](const std::string&) { return true; };
  spec.onModal = [usernet, moved, changed](HWND modal) {
    if (ModalKind(modal) != "box") return;
    HWND active = pmtest::ActiveModal();
    if (pmtest::MessageBoxes().size() == 1) {  // the Help box
      Check(std::rename(usernet.c_str(), moved.c_str()) == 0, "rename");
      Check(PumpUntil([] { return pmtest::MessageBoxes().size() >= 2; }, 5), "the poller never reported");
      Check(pmtest::MessageBoxes().size() == 2, "more than one poll box");
      AnswerBox(active);
      return;
    }
    // The poller's box, over the Help box: ticks go on, nothing stacks.
    PumpUntil([] { return false; }, 1.5);
    Check(pmtest::MessageBoxes().size() == 2, "a box stacked on the poller's box");
    NodeRecord r = changed;
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(r, bytes);
    int fd = open(moved.c_str(), O_WRONLY);
    Check(pwrite(fd, bytes, NODE_RECORD_SIZE, RecordAt(1)) == NODE_RECORD_SIZE, "host write");
    close(fd);
    Check(std::rename(moved.c_str(), usernet.c_str()) == 0, "rename back");
    AnswerBox(active);
  };
  spec.script = [changed] {
    WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_HELP), MPFROM2SHORT(CMDSRC_MENU, FALSE));
    Check(PumpUntil([&] { return ListLines()[0] == LineFor(1, changed); }, 5), "polling did not go on");
    Check(pmtest::MessageBoxes().size() == 2, "a box after the file came back");
    Quit();
  };
  Result r = RunProgram(spec);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_EQ(r.boxes, (std::vector<std::string>{HELP_TEXT, POLL_FAILED}));
}

// ---- Termination signals --------------------------------------------------------

namespace {

// The frame's place once the script has moved it, and how the settings
// file must hold it after the closing steps.
constexpr LONG MOVED_X = 111, MOVED_Y = 222, MOVED_CX = 640, MOVED_CY = 300;

void MoveFrame() { WinSetWindowPos(hwndFrame, HWND_TOP, MOVED_X, MOVED_Y, MOVED_CX, MOVED_CY, SWP_MOVE | SWP_SIZE); }

void ExpectSavedAtMovedPlace(const std::string& ini) {
  std::vector<uint8_t> bytes = ReadBytes(ini);
  ASSERT_EQ(bytes.size(), size_t(SETTINGS_FILE_SIZE));
  SettingsBlock saved;
  DecodeSettingsBlock(bytes.data(), &saved);
  EXPECT_EQ(saved.windowPos.x, MOVED_X);
  EXPECT_EQ(saved.windowPos.y, MOVED_Y);
  EXPECT_EQ(saved.windowPos.cx, MOVED_CX);
  EXPECT_EQ(saved.windowPos.cy, MOVED_CY);
}

// Sends `sig` to the program each time it says it is ready, `times` times.
std::function<void(pid_t)> SignalWhenReady(int sig, int times = 1) {
  return [sig, times](pid_t child) {
    for (int i = 0; i < times; ++i) {
      if (!AwaitReady(30)) return;
      kill(child, sig);
    }
  };
}

}  // namespace

// A logout (SIGHUP), `systemctl stop` (SIGTERM) or Ctrl+C (SIGINT) closes
// the program as closing its window does: the settings file gets the
// frame's present place, the usernet file is left as it was, no message,
// exit code 0. On a first run (the settings dialog confirmed) the stored
// place is the window's, not all zero. An open dialog goes away unanswered.
TEST(SignalEnd, TerminationSignalsRunTheClosingSteps) {
  struct Case {
    const char* what;
    int sig;
    bool firstRun;
    bool settingsDialogOpen;
  } cases[] = {{"SIGTERM", SIGTERM, false, false},
               {"SIGHUP", SIGHUP, false, false},
               {"SIGINT on a first run", SIGINT, true, false},
               {"SIGTERM in the settings dialog", SIGTERM, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    Spec spec = board.spec();
    if (c.firstRun) {
      ASSERT_EQ(unlink(board.ini.c_str()), 0);
      const std::string usernet = board.usernet;
      spec.onModal = [usernet](HWND modal) {
        if (ModalKind(modal) != "settings") return;
        TypeInto(modal, ID_USERNETPATH, usernet);
        ClickControl(modal, DID_OK);
      };
    }
    if (c.settingsDialogOpen) {
      spec.onModal = [](HWND modal) {
        if (ModalKind(modal) == "settings") Ready();
      };
    }
    const bool openDialog = c.settingsDialogOpen;
    spec.script = [openDialog] {
      EndedFromOutside();
      Tick();
      MoveFrame();
      if (openDialog)
        WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), MPFROM2SHORT(CMDSRC_MENU, FALSE));
      else
        Ready();
    };
    spec.outside = SignalWhenReady(c.sig);
    Result r = RunProgram(spec);
    ASSERT_TRUE(r.exited) << "ended by signal " << -r.exitCode;
    EXPECT_EQ(r.exitCode, 0);
    ExpectNoChildFailures(r);
    EXPECT_TRUE(r.boxes.empty());
    ExpectSavedAtMovedPlace(board.ini);
    EXPECT_EQ(ReadBytes(board.usernet), board.original);
  }
}

// The program cannot get round to the first signal's close (its one thread
// is held up, as by a save to a share that no longer answers): a second
// SIGTERM ends it at once, by the signal, with nothing saved.
TEST(SignalEnd, SecondSignalEndsAtOnceWhenTheFirstIsHeldUp) {
  Board board;
  const std::vector<uint8_t> ini = ReadBytes(board.ini);
  Spec spec = board.spec();
  spec.script = [] {
    EndedFromOutside();
    Ready();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!PmTerminationPending() && std::chrono::steady_clock::now() < end) usleep(1000);
    Check(PmTerminationPending() != FALSE, "the first signal was never noted");
    Ready();
    while (std::chrono::steady_clock::now() < end) usleep(1000);
    Note("THE PROGRAM OUTLIVED THE SECOND SIGNAL");
  };
  spec.outside = SignalWhenReady(SIGTERM, 2);
  Result r = RunProgram(spec);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.exitCode, -SIGTERM);
  EXPECT_FALSE(r.hasNote("THE PROGRAM OUTLIVED THE SECOND SIGNAL"));
  ExpectNoChildFailures(r);
  EXPECT_TRUE(r.boxes.empty());
  EXPECT_EQ(ReadBytes(board.ini), ini);
}

// The host holds node 2 when OK is pressed, for far longer than the
// ten-second wait. SIGTERM during the wait ends it: no lock message, no
// byte of the record written, the dialog closes, and the program closes as
// above.
TEST(SignalEnd, SignalEndsTheLockWaitWithNothingWritten) {
  Board board;
  HostLock host(board.usernet, RecordAt(2), NODE_RECORD_SIZE, 60000);
  Spec spec = board.spec();
  const HostLock* hostp = &host;
  const std::string usernet = board.usernet;
  spec.onModal = [hostp, usernet](HWND modal) {
    if (ModalKind(modal) != "nodeedit") return;
    TypeInto(modal, ID_NODENAME, "NEVER WRITTEN");
    Check(hostp->Take(), "the host could not lock");
    Ready();
    ClickControl(modal, DID_OK);
    Check(LockedSeenFromOutside(usernet, RecordAt(2), NODE_RECORD_SIZE), "the wait outlasted the host");
    Check(!StillOpen(modal), "the dialog stayed open");
    Note("OK RETURNED");
  };
  spec.script = [] {
    EndedFromOutside();
    MoveFrame();
    OpenNodeEdit(2);
  };
  spec.outside = SignalWhenReady(SIGTERM);
  Result r = RunProgram(spec);
  ASSERT_TRUE(r.exited) << "ended by signal " << -r.exitCode;
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_TRUE(r.hasNote("OK RETURNED"));
  EXPECT_TRUE(r.boxes.empty());
  EXPECT_EQ(ReadBytes(board.usernet), board.original);
  ExpectSavedAtMovedPlace(board.ini);
}

// The sysop's own settings file, mode 0640 with a second hard link, after
// the monitor ran as root (sudo, for a raised priority) and quit: the same
// file, still the sysop's, same mode, both names showing the saved place.
TEST(SettingsFault, RootRunKeepsTheSysopsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "the case is a run as root";
  Board board;
  const uid_t nobody = 65534;
  const std::string second = board.dir.file("bbs-settings.ini");
  ASSERT_EQ(chown(board.ini.c_str(), nobody, nobody), 0);
  ASSERT_EQ(chmod(board.ini.c_str(), 0640), 0);
  ASSERT_EQ(link(board.ini.c_str(), second.c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(board.ini.c_str(), &before), 0);
  Spec spec = board.spec();
  spec.script = [] {
    Tick();
    MoveFrame();
    Quit();
  };
  Result r = RunProgram(spec);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_TRUE(r.boxes.empty());
  struct stat after;
  ASSERT_EQ(stat(board.ini.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, nobody);
  EXPECT_EQ(after.st_gid, gid_t(nobody));
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_nlink, 2u);
  ExpectSavedAtMovedPlace(second);
}

// ---- The first run's save --------------------------------------------------------

namespace {

// faults_test is linked with pwrite wrapped: armed, the program's next
// write of a whole settings image kills it first, as a kill -9 or a power
// cut during the first save would. (The usernet file's writes are one
// record long and go through untouched.)
bool killAtSettingsWrite = false;

}  // namespace

extern "C" ssize_t __real_pwrite(int fd, const void* buf, size_t count, off_t offset);
extern "C" ssize_t __wrap_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (killAtSettingsWrite && count == size_t(SETTINGS_FILE_SIZE)) raise(SIGKILL);
  return __real_pwrite(fd, buf, count, offset);
}

namespace {

// A first run in `dir` confirmed with the board's path; `beforeOk` runs in
// the dialog just before OK. The monitor then makes one pass and quits.
Spec FirstRun(const std::string& dir, const std::string& usernet, std::function<void()> beforeOk = nullptr) {
  Spec spec;
  spec.dir = dir;
  spec.onModal = [usernet, beforeOk](HWND modal) {
    if (ModalKind(modal) != "settings") return;
    Note("FIRST RUN DIALOG");
    TypeInto(modal, ID_USERNETPATH, usernet);
    if (beforeOk) beforeOk();
    ClickControl(modal, DID_OK);
  };
  spec.script = [] {
    CheckAPassShowsTheBoard();
    Quit();
  };
  return spec;
}

// The start after the failed first save: a first run again, not a stop on
// an empty file, and its save makes the whole file.
void ExpectTheNextStartWorks(const std::string& dir, const std::string& usernet) {
  Result r = RunProgram(FirstRun(dir, usernet));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_TRUE(r.hasNote("FIRST RUN DIALOG"));
  EXPECT_TRUE(r.boxes.empty());
  std::vector<uint8_t> bytes = ReadBytes(dir + "/kestrix2.ini");
  ASSERT_EQ(bytes.size(), size_t(SETTINGS_FILE_SIZE));
  SettingsBlock saved;
  DecodeSettingsBlock(bytes.data(), &saved);
  EXPECT_EQ(std::string(saved.usernetPath), usernet);
  EXPECT_EQ(saved.updateInterval, 1000);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

}  // namespace

// The first run in a directory on a full disk: OK in the settings dialog
// cannot save ("ERROR Line 768"), the monitor runs on, Quit and the close
// report as well, and no settings file is left. With space back the next
// start is a first run again that saves. A small tmpfs in a mount namespace
// of this test's own, which needs root.
TEST(SettingsFault, FirstRunOnAFullDiskLeavesNoFileAndTheNextStartWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  Board board;
  ASSERT_EQ(unlink(board.ini.c_str()), 0);
  const std::string dir = board.dir.file("full");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k"), 0) << strerror(errno);
  const std::string filler = dir + "/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<char> block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);

  Result r = RunProgram(FirstRun(dir, board.usernet));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoChildFailures(r);
  EXPECT_TRUE(r.hasNote("FIRST RUN DIALOG"));
  EXPECT_EQ(r.boxes, (std::vector<std::string>{"Unable to open ini file.\rERROR Line 768",
                                               "Unable to open ini file.\rERROR Line 499",
                                               "Unable to open ini file.\rERROR Line 415"}));
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"filler"});

  ASSERT_EQ(unlink(filler.c_str()), 0);
  ExpectTheNextStartWorks(dir, board.usernet);
  EXPECT_EQ(ReadBytes(board.usernet), board.original);
  umount2(dir.c_str(), MNT_DETACH);
}

// The program killed while its first save writes the image: no settings
// file is left, and the next start is a first run that saves.
TEST(SettingsFault, FirstRunKilledDuringTheSaveLeavesNoFileAndTheNextStartWorks) {
  Board board;
  ASSERT_EQ(unlink(board.ini.c_str()), 0);
  Result r = RunProgram(FirstRun(board.dir.path(), board.usernet, [] { killAtSettingsWrite = true; }));
  ASSERT_FALSE(r.exited);
  EXPECT_EQ(r.exitCode, -SIGKILL);
  EXPECT_TRUE(r.hasNote("FIRST RUN DIALOG"));
  EXPECT_EQ(Entries(board.dir.path()), std::vector<std::string>{"usernet.dat"});
  ExpectTheNextStartWorks(board.dir.path(), board.usernet);
}
