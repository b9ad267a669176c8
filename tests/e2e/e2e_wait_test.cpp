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
#include <unistd.h>

#include <QGuiApplication>
#include <cstdlib>
#include <string>

#include "core/record.h"
#include "resources/resources.h"
#include "shell/shell.h"
#include "tests/e2e/x_session.h"
#include "tests/faults/program_run.h"

using namespace xsession;
using namespace kxrun;

namespace {

[[maybe_unused]] const auto* const xvfbEnv = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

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
  const std::string usernet = dir.file("usernet.dat");
  WriteUsernet(usernet, {Record('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", ""),
                         Record('T', "MARY ROE", "SHELBYVILLE", "DOWNLOADING", ""), Record(' ', "", "", "", "")});
  WriteSettings(dir.file("kestrix2.ini"), usernet, 600000);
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
    std::string frame;
    WaitFor([&] {
      frame = Xdotool("search --onlyvisible --name '^Kestrix/2 v1\\.12$'");
      while (!frame.empty() && frame.back() == '\n') frame.pop_back();
      return !frame.empty() && frame.find('\n') == std::string::npos;
    });
    WaitFor([&] {
      Xdotool("windowfocus --sync " + frame);
      std::string focus = Xdotool("getwindowfocus");
      while (!focus.empty() && focus.back() == '\n') focus.pop_back();
      return focus == frame;
    }, std::chrono::seconds(10));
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
