// The program inside its own X session (a virtual X server of this test's
// own), blocked in a real record lock wait while real keys reach it through
// the X server: keys typed during the wait belong to a moment the operator
// could not see, and are dropped when the wait ends. Replayed afterwards, a
// Return would press whatever has the focus by then. The program runs as
// KestrixMain in a forked child on the xcb platform (the fault tests'
// runner), so that it can enter the wait from its message loop with the
// node list focused and no dialog to block the keys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QGuiApplication>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "core/mayblock.h"
#include "core/record.h"
#include "resources/resources.h"
#include "shell/shell.h"
#include "tests/e2e/x_session.h"
#include "tests/faults/program_run.h"

using namespace xsession;
using namespace kxrun;

namespace {

[[maybe_unused]] const auto* const xvfbEnv = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

const char* const FRAME_TITLE = "^Kestrix/2 v1\\.12$";

// A board of three nodes in `dir` and a settings file pointing at it, with
// no real ticks: the tests tick themselves. Gives the usernet file's path.
std::string WriteBoard(const TempDir& dir) {
  const std::string usernet = dir.file("usernet.dat");
  WriteUsernet(usernet, {Record('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", ""),
                         Record('T', "MARY ROE", "SHELBYVILLE", "DOWNLOADING", ""), Record(' ', "", "", "", "")});
  WriteSettings(dir.file("kestrix2.ini"), usernet, 600000);
  return usernet;
}

LONG Selection() { return LONGFROMMR(WinSendMsg(hwndNodeList, LM_QUERYSELECTION, MPFROMLONG(LIT_FIRST), nullptr)); }

}  // namespace

// The board holds node 2's record; the program waits for it with the list
// focused on node 1. Down and Return typed during the wait would, replayed,
// move to node 2 and open its edit dialog. Once the board lets go and the
// write is done, End typed after the wait arrives as usual: by then every
// earlier key has been handled, so no dialog has come up unless one of the
// dropped keys got through.
TEST(LockWait, KeysTypedDuringTheWaitAreDroppedAtItsEnd) {
  TempDir dir;
  const std::string usernet = WriteBoard(dir);
  const int board = open(usernet.c_str(), O_RDWR);
  ASSERT_GE(board, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(RecordOffsetFor(3, 2));
  lock.l_len = NODE_RECORD_SIZE;
  ASSERT_EQ(fcntl(board, F_SETLK, &lock), 0);
  setenv("QT_QPA_PLATFORM", "xcb", 1);

  Spec spec;
  spec.dir = dir.path();
  spec.timeoutSeconds = 60;
  spec.onModal = [](HWND modal) {
    Note("OPENED " + ModalKind(modal));
    if (ModalKind(modal) == "box") AnswerBox(modal);
    else ClickControl(modal, DID_CANCEL);
  };
  spec.script = [] {
    WinSendMsg(hwndNodeList, LM_SELECTITEM, MPFROMLONG(0), MPFROMLONG(TRUE));
    WinSetFocus(HWND_DESKTOP, hwndNodeList);
    Ready();  // the test gives the window the keyboard
    Check(PumpUntil([] { return QGuiApplication::focusWindow() != nullptr; }, 20), "the window never had the focus");
    Ready();  // the wait begins
    const NodeRecord opened = Record('T', "MARY ROE", "SHELBYVILLE", "DOWNLOADING", "");
    NodeRecord r = Record('C', "SYSOP", "", "", "");
    Check(WriteNodeRecord(2, opened, r) == NodeWriteResult::Written, "the write after the wait");
    Ready();  // the wait is over
    Check(PumpUntil([] { return Selection() == 2; }, 20), "End typed after the wait did not arrive");
    Check(Selection() == 2, "selection " + std::to_string(Selection()));
    Quit();
  };
  spec.outside = [&](pid_t) {
    if (!AwaitReady(30)) return;
    const std::string frame = WaitForTitled(FRAME_TITLE);
    EXPECT_TRUE(FocusWindow(frame));
    Xdotool("mousemove --window " + frame + " 100 60");
    std::vector<unsigned long> normal;
    WaitFor([&] { return !(normal = PointerImage()).empty(); });
    if (!AwaitReady(30)) return;
    const bool busy = WaitFor([&] { return PointerImage() != normal; }, std::chrono::seconds(8));
    EXPECT_TRUE(busy) << "the wait never showed the busy pointer";
    Xdotool("key --clearmodifiers Down Return");
    lock.l_type = F_UNLCK;
    EXPECT_EQ(fcntl(board, F_SETLK, &lock), 0);
    if (!AwaitReady(30)) return;
    Xdotool("key --clearmodifiers End");
  };
  Result r = RunProgram(spec);
  close(board);
  ASSERT_TRUE(r.exited) << "ended by signal " << -r.exitCode;
  EXPECT_EQ(r.exitCode, 0);
  for (const std::string& n : r.notes) EXPECT_NE(n.rfind("FAIL", 0), 0u) << n;
  EXPECT_FALSE(r.hasNote("OPENED nodeedit")) << "Return typed during the wait opened the edit dialog";
  EXPECT_TRUE(r.boxes.empty());
}

// ---- A tick held up by the file server ----------------------------------------------

namespace {

// e2e_wait_test is linked with fcntl wrapped: once armed, the program's
// next record lock request is held up (on the helper thread that makes it)
// until the test writes to the release pipe, as a restarted NFS server
// holds one through its grace period.
bool holdNextLock = false;
int releaseFd = -1;
// The test's word to the program that it may go on (a byte per step).
int goFd = -1;

bool GoGiven() {
  pollfd p = {goFd, POLLIN, 0};
  char c;
  return poll(&p, 1, 0) == 1 && read(goFd, &c, 1) == 1;
}

// A window of the test's own over `frame`, mapped and taken away again: the
// part it covered must be painted anew by the program.
void CoverAndUncover(const std::string& frame) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d), child;
  XWindowAttributes at;
  ASSERT_TRUE(XGetWindowAttributes(d, Window(std::stoul(frame)), &at));
  int x = 0, y = 0;
  XTranslateCoordinates(d, Window(std::stoul(frame)), root, 0, 0, &x, &y, &child);
  XSetWindowAttributes set{};
  set.override_redirect = True;
  set.background_pixel = 0xFF0000;
  Window cover = XCreateWindow(d, root, x, y, unsigned(at.width), unsigned(at.height), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &set);
  XMapRaised(d, cover);
  XSync(d, False);
  WaitFor([&] {
    XWindowAttributes c;
    return XGetWindowAttributes(d, cover, &c) && c.map_state == IsViewable;
  });
  XDestroyWindow(d, cover);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace

extern "C" int __real_fcntl(int fd, int cmd, ...);
extern "C" int __wrap_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (holdNextLock && cmd == F_OFD_SETLK) {
    holdNextLock = false;
    char c;
    (void)!read(releaseFd, &c, 1);
  }
  return __real_fcntl(fd, cmd, arg);
}

// The file server holds a tick's lock request up (the file lies on a
// network share in use, here as if it did): the pointer over the window is
// the busy pointer, and the window, covered and uncovered meanwhile, paints
// itself again as it was, well before the tick ends. Once the server
// answers, the tick ends with its line and the arrow is back.
TEST(HeldUpTick, BusyPointerAndTheWindowPaintsThroughIt) {
  TempDir dir;
  const std::string usernet = WriteBoard(dir);
  int release[2], go[2];
  ASSERT_EQ(pipe(release), 0);
  ASSERT_EQ(pipe(go), 0);
  releaseFd = release[0];
  goFd = go[0];
  setenv("QT_QPA_PLATFORM", "xcb", 1);

  Spec spec;
  spec.dir = dir.path();
  spec.timeoutSeconds = 90;
  spec.script = [] {
    for (int i = 0; i < 3; ++i) Tick();
    Ready();  // the window shows its lines
    Check(PumpUntil(GoGiven, 60), "the test never looked at the window");
    usernetCallsMayBlock = true;
    holdNextLock = true;
    Ready();  // the tick that the server holds up
    Tick();
    Note(ListLines()[0]);
    Ready();  // the tick is over
    Check(PumpUntil(GoGiven, 60), "the test never looked at the pointer");
    Quit();
  };
  const std::string shots = dir.path();
  spec.outside = [&](pid_t) {
    if (!AwaitReady(30)) return;
    const std::string frame = WaitForTitled(FRAME_TITLE);
    ASSERT_FALSE(frame.empty());
    Xdotool("mousemove --window " + frame + " 100 60");
    std::vector<unsigned long> normal;
    ASSERT_TRUE(WaitFor([&] { return !(normal = PointerImage()).empty(); }));
    // The window as it looks once it has settled: two shots alike.
    QImage before, last;
    int n = 0;
    ASSERT_TRUE(WaitFor([&] {
      before = Screenshot(frame, shots + "/before" + std::to_string(n++) + ".png");
      const bool same = !before.isNull() && before == last;
      last = before;
      return same;
    })) << "the window never settled";
    (void)!write(go[1], "g", 1);
    if (!AwaitReady(30)) return;
    EXPECT_TRUE(WaitFor([&] { return PointerImage() != normal; }, std::chrono::seconds(10)))
        << "no busy pointer while the server held the tick up";
    CoverAndUncover(frame);
    QImage during;
    EXPECT_TRUE(WaitFor([&] {
      during = Screenshot(frame, shots + "/during" + std::to_string(n++) + ".png");
      return during == before;
    })) << "the window did not paint itself again while the tick was held up";
    EXPECT_NE(PointerImage(), normal) << "the tick ended before the test let it";
    (void)!write(release[1], "r", 1);
    if (!AwaitReady(30)) return;
    EXPECT_TRUE(WaitFor([&] { return PointerImage() == normal; })) << "the busy pointer stayed";
    (void)!write(go[1], "g", 1);
  };
  Result r = RunProgram(spec);
  for (int fd : {release[0], release[1], go[0], go[1]}) close(fd);
  ASSERT_TRUE(r.exited) << "ended by signal " << -r.exitCode;
  EXPECT_EQ(r.exitCode, 0);
  for (const std::string& note : r.notes) EXPECT_NE(note.rfind("FAIL", 0), 0u) << note;
  EXPECT_TRUE(r.hasNote("Node 1: In DOOR, JOHN DOE, SPRINGFIELD, PLAYING A DOOR GAME, No Message"));
  EXPECT_TRUE(r.boxes.empty());
}
