// The main window: the node list and its polling, the selection and Enter,
// the Options menu and its accelerators, the timer arming and the closing
// steps. Each test runs the whole program in a child (see shell_harness.h);
// timer ticks are delivered by the test, and the stored interval is long
// enough that the real timer never fires during a test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <filesystem>

#include "alerts/alert_step.h"
#include "core/poller.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "tests/shell/shell_harness.h"

using namespace kxtest;

namespace {

constexpr int32_t NO_REAL_TICKS = 600000;

const NodeSpec NODE_A = {'D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", ""};
const NodeSpec NODE_B = {' ', "", "", "", ""};
const NodeSpec NODE_C = {'T', "MARY ROE", "SHELBYVILLE", "DOWNLOADING", "Call me"};
const NodeSpec NODE_A2 = {'C', "JOHN DOE", "SPRINGFIELD", "CHATTING", "Back soon"};

std::vector<NodeSpec> Nodes(int count) {
  const NodeSpec base[] = {NODE_A, NODE_B, NODE_C};
  std::vector<NodeSpec> v;
  for (int i = 0; i < count; ++i) v.push_back(base[i % 3]);
  return v;
}

// A directory with a usernet file of `count` nodes and a settings file that
// points at it.
struct Board {
  TempDir dir;
  std::string usernet = dir.file("usernet.dat");
  std::string ini = dir.file("kestrix2.ini");
  explicit Board(int count, int32_t interval = NO_REAL_TICKS) {
    WriteUsernet(usernet, Nodes(count));
    WriteSettingsFile(ini, MakeSettings(usernet, interval, 0, 20, 30, 700, 300));
  }
  RunSpec run() const {
    RunSpec r;
    r.dir = dir.path();
    return r;
  }
};

bool HasLine(const RunResult& r, const std::string& line) {
  return std::find(r.log.begin(), r.log.end(), line) != r.log.end();
}

size_t CountPrefix(const RunResult& r, const std::string& prefix) {
  return size_t(std::count_if(r.log.begin(), r.log.end(),
                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

void Close() { WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr); }

QWidget* ListWidget() { return pmtest::Widget(hwndNodeList); }

QAbstractItemView* ListView() {
  QWidget* w = ListWidget();
  if (auto* v = qobject_cast<QAbstractItemView*>(w)) return v;
  return w ? w->findChild<QAbstractItemView*>() : nullptr;
}

// The dialog that a modal loop belongs to, told apart by one of its items.
const char* DialogKind(HWND modal) {
  if (WinWindowFromID(modal, ID_USERNETPATH)) return "settings";
  if (WinWindowFromID(modal, ID_NODENAME)) return "nodeedit";
  if (WinWindowFromID(modal, ID_ABOUTOK)) return "about";
  return "box";
}

void Dismiss(HWND modal) {
  WinSendMsg(modal, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(1, FALSE));
}

std::string Text(HWND hwnd) {
  char buf[256];
  WinQueryWindowText(hwnd, sizeof buf, buf);
  return buf;
}

// Logs which node an opened edit dialog shows, then cancels it.
void LogNodeEditAndCancel(HWND modal) {
  if (std::string(DialogKind(modal)) != "nodeedit") return;
  Log("NODEEDIT name='" + Text(WinWindowFromID(modal, ID_NODENAME)) + "'");
  Dismiss(modal);
}

}  // namespace

// ---- The node list -----------------------------------------------------------------------

// After the build, line 0 is already polled and the rest wait; each tick
// then renews the next line, round robin, and shows what the host wrote.
TEST(NodeList, BuiltWithOnePollThenRoundRobin) {
  Board board(3);
  RunSpec run = board.run();
  const std::string usernet = board.usernet;
  run.inLoop = [usernet] {
    const std::vector<std::string> built = {ExpectedLine(1, NODE_A), PlaceholderLine(2),
                                            PlaceholderLine(3)};
    EXPECT_EQ(ListLines(), built);
    EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), hwndNodeList);
    EXPECT_EQ(selectedNode, 0);

    Tick();
    EXPECT_EQ(ListLines()[1], ExpectedLine(2, NODE_B));
    EXPECT_EQ(ListLines()[2], PlaceholderLine(3));
    RewriteNode(usernet, 3, 1, NODE_A2);  // the host changes node 1 meanwhile
    Tick();
    const std::vector<std::string> full = {ExpectedLine(1, NODE_A), ExpectedLine(2, NODE_B),
                                           ExpectedLine(3, NODE_C)};
    EXPECT_EQ(ListLines(), full);
    Tick();  // wraps to node 1
    EXPECT_EQ(ListLines()[0], ExpectedLine(1, NODE_A2));
    EXPECT_EQ(ListLines()[1], ExpectedLine(2, NODE_B));
    EXPECT_EQ(ListLines().size(), 3u);
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.boxes().empty());
  EXPECT_EQ(CountPrefix(r, "LISTBOX style=0x80000008 0 0 "), 1u);
}

TEST(NodeList, NoNodesGivesAnEmptyQuietList) {
  Board board(0);
  RunSpec run = board.run();
  run.inLoop = [] {
    EXPECT_TRUE(ListLines().empty());
    const int32_t before = nextNode;
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_TRUE(ListLines().empty());
    EXPECT_EQ(nextNode, before);
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.boxes().empty());
}

// The list covers the client at the build and after every resize; lines and
// selection survive the resize.
TEST(NodeList, FollowsTheClientSize) {
  Board board(5);
  RunSpec run = board.run();
  run.inLoop = [] {
    auto expectCovers = [] {
      RECTL client, list;
      WinQueryWindowRect(hwndClient, &client);
      WinQueryWindowRect(hwndNodeList, &list);
      EXPECT_EQ(list.xRight - list.xLeft, client.xRight - client.xLeft);
      EXPECT_EQ(list.yTop - list.yBottom, client.yTop - client.yBottom);
      SWP swp;
      WinQueryWindowPos(hwndNodeList, &swp);
      EXPECT_EQ(swp.x, 0);
      EXPECT_EQ(swp.y, 0);
    };
    expectCovers();
    WinSendMsg(hwndNodeList, LM_SELECTITEM, MPFROMLONG(1), MPFROMLONG(TRUE));
    const std::vector<std::string> before = ListLines();
    for (auto [cx, cy] : {std::pair{900, 500}, std::pair{300, 120}, std::pair{640, 240}}) {
      WinSetWindowPos(hwndFrame, HWND_TOP, 10, 10, cx, cy, SWP_SIZE | SWP_MOVE);
      pmtest::Pump();
      SCOPED_TRACE("frame " + std::to_string(cx) + " x " + std::to_string(cy));
      expectCovers();
      EXPECT_EQ(ListLines(), before);
      EXPECT_EQ(LONGFROMMR(WinSendMsg(hwndNodeList, LM_QUERYSELECTION, MPFROMLONG(LIT_FIRST),
                                      nullptr)),
                1);
    }
    EXPECT_EQ(selectedNode, 2);
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
}

// Under a live host the lines change one per tick while the operator looks
// at a line far down: the selection and the scroll position stay put.
TEST(NodeList, SelectionAndScrollStayWhileLinesUpdate) {
  Board board(200);
  RunSpec run = board.run();
  run.inLoop = [] {
    QAbstractItemView* view = ListView();
    ASSERT_NE(view, nullptr);
    WinSetWindowPos(hwndFrame, HWND_TOP, 10, 10, 260, 300, SWP_SIZE | SWP_MOVE);
    WinSendMsg(hwndNodeList, LM_SELECTITEM, MPFROMLONG(150), MPFROMLONG(TRUE));
    pmtest::Pump();
    ASSERT_GT(view->verticalScrollBar()->maximum(), 0);
    ASSERT_GT(view->horizontalScrollBar()->maximum(), 0);
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
    view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum() / 3);
    pmtest::Pump();
    const int v = view->verticalScrollBar()->value();
    const int h = view->horizontalScrollBar()->value();
    for (int i = 0; i < 250; ++i) Tick();  // past node 150 and round again
    pmtest::Pump();
    EXPECT_EQ(view->verticalScrollBar()->value(), v);
    EXPECT_EQ(view->horizontalScrollBar()->value(), h);
    EXPECT_EQ(LONGFROMMR(WinSendMsg(hwndNodeList, LM_QUERYSELECTION, MPFROMLONG(LIT_FIRST),
                                    nullptr)),
              150);
    EXPECT_EQ(selectedNode, 151);
    EXPECT_EQ(ListLines()[150], ExpectedLine(151, Nodes(200)[150]));
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
}

// A record the host holds locked keeps its old line for that tick; the
// next round, once the lock is gone, shows the record.
TEST(NodeList, LockedRecordKeepsItsLineUntilTheNextRound) {
  Board board(3);
  RunSpec run = board.run();
  const std::string usernet = board.usernet;
  run.inLoop = [usernet] {
    RewriteNode(usernet, 3, 2, NODE_A2);
    const int fd = open(usernet.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = off_t(RecordOffsetFor(3, 2));
    lk.l_len = NODE_RECORD_SIZE;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lk), 0);
    Tick();  // node 2, locked
    EXPECT_EQ(ListLines()[1], PlaceholderLine(2));
    Tick();  // node 3
    EXPECT_EQ(ListLines()[2], ExpectedLine(3, NODE_C));
    lk.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lk), 0);
    close(fd);
    Tick();  // node 1
    Tick();  // node 2 again
    EXPECT_EQ(ListLines()[1], ExpectedLine(2, NODE_A2));
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.boxes().empty());
}

// A poll step that fails shows one box; ticks that arrive while it is open
// do not stack further boxes on it.
TEST(NodeList, FailingPollShowsOneBoxAtATime) {
  Board board(3);
  RunSpec run = board.run();
  const std::string usernet = board.usernet;
  int held = 0;
  run.holdBox = [&held](const std::string& text) {
    return text == "Read permission failure.\r1ERROR Line 665" && held++ == 0;
  };
  run.onModal = [](HWND modal) {
    if (std::string(DialogKind(modal)) != "box") return;
    for (int i = 0; i < 5; ++i) Tick();  // ticks inside the open box's loop
    QTest::keyClick(pmtest::Widget(modal), Qt::Key_Return);
  };
  run.inLoop = [usernet] {
    std::filesystem::remove(usernet);
    const int32_t before = nextNode;
    Tick();
    EXPECT_EQ(nextNode, before);
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  const std::vector<std::string> expected = {"Read permission failure.\r1ERROR Line 665"};
  EXPECT_EQ(r.boxes(), expected);
}

// A usernet file replaced by a rename under the monitor shows in the
// title from the next tick on, and the title comes back once the open file
// is at the path again.
TEST(NodeList, ReplacedFileShowsInTheTitle) {
  Board board(3);
  RunSpec run = board.run();
  const std::string usernet = board.usernet, dir = board.dir.path();
  run.inLoop = [usernet, dir] {
    const std::string aside = dir + "/kept.dat", fresh = dir + "/fresh.dat";
    EXPECT_EQ(Text(hwndFrame), "Kestrix/2 v1.12");
    ASSERT_EQ(link(usernet.c_str(), aside.c_str()), 0);
    WriteUsernet(fresh, Nodes(3));
    ASSERT_EQ(rename(fresh.c_str(), usernet.c_str()), 0);
    Tick();
    Log("TITLE " + Text(hwndFrame));
    ASSERT_EQ(rename(aside.c_str(), usernet.c_str()), 0);
    Tick();
    Log("TITLE " + Text(hwndFrame));
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.boxes().empty());
  const std::vector<std::string> titles = {
      "TITLE Kestrix/2 v1.12 - usernet file replaced: restart to follow it", "TITLE Kestrix/2 v1.12"};
  std::vector<std::string> seen;
  for (const std::string& l : r.log)
    if (l.rfind("TITLE ", 0) == 0) seen.push_back(l);
  EXPECT_EQ(seen, titles);
}

// ---- Selection and Enter ----------------------------------------------------------------

TEST(NodeList, EnterNeedsASelectionThenOpensThatNode) {
  Board board(3);
  RunSpec run = board.run();
  run.onModal = LogNodeEditAndCancel;
  run.inLoop = [] {
    QWidget* list = ListWidget();
    ASSERT_NE(list, nullptr);
    QTest::keyClick(list, Qt::Key_Return);  // nothing selected yet
    pmtest::Pump();
    EXPECT_EQ(selectedNode, 0);
    Log("MARK");
    WinSendMsg(hwndNodeList, LM_SELECTITEM, MPFROMLONG(2), MPFROMLONG(TRUE));
    EXPECT_EQ(selectedNode, 3);
    QTest::keyClick(list, Qt::Key_Return);
    pmtest::Pump();
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(selectedNode, 2);
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  const std::vector<std::string> expected = {
      "Use up/down arrows or mouse to\rselect a node before trying to edit."};
  EXPECT_EQ(r.boxes(), expected);
  EXPECT_TRUE(HasLine(r, "BOX client " + expected[0]));
  // The one dialog opened after the selection, owned by the client, on node 3.
  const auto mark = std::find(r.log.begin(), r.log.end(), "MARK");
  EXPECT_EQ(std::count(r.log.begin(), mark, "DIALOG 426 parent=desktop owner=client module=0"), 0);
  EXPECT_EQ(std::count(mark, r.log.end(), "DIALOG 426 parent=desktop owner=client module=0"), 1);
  EXPECT_TRUE(HasLine(r, "NODEEDIT name='MARY ROE'"));
}

// From the keyboard alone, right after start-up: Home selects node 1 and
// Enter edits it, without the "Use up/down arrows" box.
TEST(NodeList, HomeThenEnterEditsNodeOne) {
  Board board(3);
  RunSpec run = board.run();
  run.onModal = LogNodeEditAndCancel;
  run.inLoop = [] {
    QWidget* list = ListWidget();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(selectedNode, 0);
    QTest::keyClick(list, Qt::Key_Home);
    Log("SELECTED " + std::to_string(selectedNode));
    QTest::keyClick(list, Qt::Key_Return);
    pmtest::Pump();
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.boxes().empty());
  EXPECT_TRUE(HasLine(r, "SELECTED 1"));
  EXPECT_TRUE(HasLine(r, "NODEEDIT name='JOHN DOE'"));
}

// Node numbers past 32767: selecting the last line of a 65535-node board
// and editing it writes that node's 189 bytes and not one byte elsewhere
// (a signed 16-bit node number read the bit areas and wrote into them).
TEST(NodeList, LastOfAFullBoardEditsOnlyItsOwnRecord) {
  constexpr int NODES = 65535;
  Board board(NODES);
  const std::vector<uint8_t> before = ReadBytes(board.usernet);
  RunSpec run = board.run();
  run.onModal = [](HWND modal) {
    if (std::string(DialogKind(modal)) != "nodeedit") return;
    Log("NODEEDIT name='" + Text(WinWindowFromID(modal, ID_NODENAME)) + "'");
    WinSetWindowText(WinWindowFromID(modal, ID_NODENAME), "last node");
    WinSendMsg(modal, WM_COMMAND, MPFROMSHORT(DID_OK), MPFROM2SHORT(1, FALSE));
  };
  run.inLoop = [] {
    WinSendMsg(hwndNodeList, LM_SELECTITEM, MPFROMLONG(NODES - 1), MPFROMLONG(TRUE));
    Log("SELECTED " + std::to_string(selectedNode));
    QTest::keyClick(ListWidget(), Qt::Key_Return);
    pmtest::Pump();
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.boxes().empty());
  EXPECT_TRUE(HasLine(r, "SELECTED 65535"));
  EXPECT_TRUE(HasLine(r, "NODEEDIT name='" + std::string(Nodes(NODES)[NODES - 1].name) + "'"));

  const std::vector<uint8_t> after = ReadBytes(board.usernet);
  ASSERT_EQ(after.size(), before.size());
  const size_t last = RecordOffsetFor(NODES, NODES);
  ASSERT_EQ(last + NODE_RECORD_SIZE, after.size());
  size_t firstDiff = 0;
  while (firstDiff < last && after[firstDiff] == before[firstDiff]) ++firstDiff;
  EXPECT_EQ(firstDiff, last) << "a byte before the last record changed";
  NodeRecord written;
  DecodeNodeRecord(after.data() + last, &written);
  EXPECT_STREQ(written.name, "LAST NODE");
}

// ---- Menu and accelerators -----------------------------------------------------------------

// Options stays as it always was, first on the bar; View follows it with
// the Alerts check item, checked at start, Last Callers and Statistics.
TEST(MainMenu, OptionsHoldsFiveItemsAndViewFollows) {
  Board board(1);
  RunSpec run = board.run();
  run.inLoop = [] {
    QWidget* frame = pmtest::Widget(hwndFrame);
    ASSERT_NE(frame, nullptr);
    QMenuBar* bar = frame->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->actions().size(), 2);
    EXPECT_EQ(bar->actions()[0]->text(), "&Options");
    QMenu* menu = bar->actions()[0]->menu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> items = menu->actions();
    ASSERT_EQ(items.size(), 5);
    EXPECT_TRUE(items[0]->text().startsWith("&Settings"));
    EXPECT_TRUE(items[1]->text().startsWith("&Quit"));
    EXPECT_TRUE(items[2]->text().startsWith("&Help"));
    EXPECT_TRUE(items[3]->isSeparator());
    EXPECT_TRUE(items[4]->text().startsWith("&About"));
    for (QAction* a : items) EXPECT_FALSE(a->isCheckable());
    EXPECT_EQ(bar->actions()[1]->text(), "&View");
    QMenu* view = bar->actions()[1]->menu();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->actions().size(), 3);
    EXPECT_EQ(view->actions()[0]->text(), "&Alerts");
    EXPECT_TRUE(view->actions()[0]->isCheckable());
    EXPECT_TRUE(view->actions()[0]->isChecked());
    EXPECT_EQ(view->actions()[1]->text(), "&Last Callers");
    EXPECT_FALSE(view->actions()[1]->isCheckable());
    EXPECT_EQ(view->actions()[2]->text(), "&Statistics");
    EXPECT_FALSE(view->actions()[2]->isCheckable());
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
}

// Choosing Alerts turns the alerts off, and again on; the check mark
// follows what the program holds, not what Qt toggled by itself.
TEST(MainMenu, AlertsItemTurnsAlertsOffAndOn) {
  Board board(1);
  RunSpec run = board.run();
  run.inLoop = [] {
    QMenuBar* bar = pmtest::Widget(hwndFrame)->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    QAction* alerts = bar->actions()[1]->menu()->actions()[0];
    const HWND menu = WinWindowFromID(hwndFrame, FID_MENU);
    ASSERT_NE(menu, NULLHANDLE);
    EXPECT_TRUE(AlertsOn());
    EXPECT_TRUE(WinIsMenuItemChecked(menu, IDM_ALERTS));
    for (bool expect : {false, true}) {
      alerts->trigger();
      pmtest::Pump();  // the posted WM_COMMAND
      EXPECT_EQ(AlertsOn(), expect);
      EXPECT_EQ(alerts->isChecked(), expect);
      EXPECT_EQ(WinIsMenuItemChecked(menu, IDM_ALERTS) != FALSE, expect);
    }
    Close();
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
}

// Each way to ask for a command: the menu item and both letter cases of its
// Alt key. Settings and About open their dialog owned by the client; Help
// shows its text.
TEST(MainMenu, ItemsAndAcceleratorsOpenTheirDialogs) {
  enum How { MenuItem, AltLower, AltUpper };
  struct Case { const char* item; char key; const char* expect; };
  const Case cases[] = {
      {"&Settings", 's', "DIALOG 301 parent=desktop owner=client module=0"},
      {"&About", 'a', "DIALOG 201 parent=desktop owner=client module=0"},
      {"&Help", 'h',
       "BOX client Online help is not currently available.\r\r"
       "Please read the printed documentation for further assistance."},
  };
  for (const Case& c : cases) {
    for (How how : {MenuItem, AltLower, AltUpper}) {
      SCOPED_TRACE(std::string(c.item) + " way " + std::to_string(how));
      Board board(2);
      RunSpec run = board.run();
      run.onModal = [](HWND modal) {
        Log(std::string("MODAL ") + DialogKind(modal));
        if (std::string(DialogKind(modal)) != "box") Dismiss(modal);
      };
      const std::string item = c.item;
      const char key = c.key;
      run.inLoop = [item, key, how] {
        if (how == MenuItem) {
          QMenu* menu = pmtest::Widget(hwndFrame)->findChild<QMenuBar*>()->actions()[0]->menu();
          for (QAction* a : menu->actions())
            if (a->text().startsWith(QString::fromStdString(item))) a->trigger();
        } else {
          QWidget* focus = pmtest::Widget(WinQueryFocus(HWND_DESKTOP));
          ASSERT_NE(focus, nullptr);
          if (how == AltLower)
            QTest::keyClick(focus, key, Qt::AltModifier);
          else
            QTest::keyClick(focus, char(key - 'a' + 'A'), Qt::AltModifier | Qt::ShiftModifier);
        }
        pmtest::Pump();
        Close();
      };
      const RunResult r = RunKestrix(run);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), c.expect), 1);
      EXPECT_EQ(CountPrefix(r, "DIALOG") + r.boxes().size(), 1u);
    }
  }
}

// Quit from the menu, Alt+x, Alt+X and F3: the closing steps run twice
// (Quit, then the close it posts), the frame's place is kept and the exit
// code is 0.
TEST(MainMenu, EveryQuitKeyEndsTheProgram) {
  enum How { MenuItem, AltLower, AltUpper, F3 };
  for (How how : {MenuItem, AltLower, AltUpper, F3}) {
    SCOPED_TRACE("way " + std::to_string(how));
    Board board(2);
    RunSpec run = board.run();
    SWP* framePos = new SWP{};
    run.inLoop = [how, framePos] {
      WinSetWindowPos(hwndFrame, HWND_TOP, 33, 44, 555, 222, SWP_SIZE | SWP_MOVE);
      pmtest::Pump();
      WinQueryWindowPos(hwndFrame, framePos);
      QWidget* focus = pmtest::Widget(WinQueryFocus(HWND_DESKTOP));
      ASSERT_NE(focus, nullptr);
      switch (how) {
        case MenuItem:
          for (QAction* a :
               pmtest::Widget(hwndFrame)->findChild<QMenuBar*>()->actions()[0]->menu()->actions())
            if (a->text().startsWith("&Quit")) a->trigger();
          break;
        case AltLower: QTest::keyClick(focus, 'x', Qt::AltModifier); break;
        case AltUpper: QTest::keyClick(focus, 'X', Qt::AltModifier | Qt::ShiftModifier); break;
        case F3: QTest::keyClick(focus, Qt::Key_F3); break;
      }
    };
    const std::string ini = board.ini;
    run.afterMain = [framePos, ini] {
      const SettingsBlock saved = ReadSettingsFile(ini);
      EXPECT_EQ(saved.windowPos.x, framePos->x);
      EXPECT_EQ(saved.windowPos.y, framePos->y);
      EXPECT_EQ(saved.windowPos.cx, framePos->cx);
      EXPECT_EQ(saved.windowPos.cy, framePos->cy);
      EXPECT_EQ(framePos->cx, 555);
      EXPECT_EQ(framePos->cy, 222);
    };
    const RunResult r = RunKestrix(run);
    delete framePos;
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.boxes().empty());
    EXPECT_EQ(CountPrefix(r, "STOPTIMER 0"), 2u);
    EXPECT_EQ(ReadBytes(board.ini).size(), size_t(SETTINGS_FILE_SIZE));
  }
}

// ---- Closing ----------------------------------------------------------------------------------

// A read-only settings file: Quit reports line 499, the close it posts line
// 415, the program still ends with 0 and the file keeps every byte. Closing
// the frame directly reports only 415.
TEST(Closing, ReadOnlySettingsFileIsReportedAndKept) {
  struct Case { bool quit; std::vector<std::string> boxes; };
  const Case cases[] = {
      {true, {"client Unable to open ini file.\rERROR Line 499",
              "client Unable to open ini file.\rERROR Line 415"}},
      {false, {"client Unable to open ini file.\rERROR Line 415"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quit ? "quit" : "close");
    Board board(2);
    ASSERT_EQ(chmod(board.ini.c_str(), 0444), 0);
    const std::vector<uint8_t> before = ReadBytes(board.ini);
    RunSpec run = board.run();
    const bool quit = c.quit;
    run.inLoop = [quit] {
      WinSetWindowPos(hwndFrame, HWND_TOP, 70, 80, 600, 250, SWP_SIZE | SWP_MOVE);
      if (quit)
        WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_QUIT), MPFROM2SHORT(0, FALSE));
      else
        Close();
    };
    const RunResult r = RunKestrix(run);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> boxes;
    for (const std::string& l : r.log)
      if (l.rfind("BOX ", 0) == 0) boxes.push_back(l.substr(4));
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(ReadBytes(board.ini), before);
  }
}

// Closing the frame writes the present place, keeps the reserved bytes and
// the rest of the block, and closes the usernet file.
TEST(Closing, CloseKeepsTheFramePlaceAndTheRestOfTheBlock) {
  Board board(2);
  RunSpec run = board.run();
  const std::string ini = board.ini;
  const SettingsBlock stored = ReadSettingsFile(ini);
  run.inLoop = [] {
    WinSetWindowPos(hwndFrame, HWND_TOP, 12, 34, 567, 234, SWP_SIZE | SWP_MOVE);
    pmtest::Pump();
    Close();
  };
  run.afterMain = [ini, stored] {
    EXPECT_LT(usernetHandle, 0);
    const SettingsBlock saved = ReadSettingsFile(ini);
    EXPECT_EQ(saved.windowPos.x, 12);
    EXPECT_EQ(saved.windowPos.y, 34);
    EXPECT_EQ(saved.windowPos.cx, 567);
    EXPECT_EQ(saved.windowPos.cy, 234);
    EXPECT_EQ(std::memcmp(&saved.windowPos, &settings.windowPos, sizeof saved.windowPos), 0);
    EXPECT_EQ(std::memcmp(saved.usernetPath, stored.usernetPath, sizeof saved.usernetPath), 0);
    EXPECT_EQ(saved.updateInterval, stored.updateInterval);
    EXPECT_EQ(std::memcmp(saved.reserved, stored.reserved, sizeof saved.reserved), 0);
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(CountPrefix(r, "STOPTIMER 0"), 1u);
}

// ---- Timer arming -------------------------------------------------------------------------------

// A new interval from the settings dialog takes effect at the next client
// message after a successful save; after a failed save the old one stays.
TEST(Timer, NewIntervalOnlyAfterASuccessfulSave) {
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    Board board(2, 1000);
    if (!writable) {
      ASSERT_EQ(chmod(board.ini.c_str(), 0444), 0);
    }
    RunSpec run = board.run();
    run.onModal = [](HWND modal) {
      if (std::string(DialogKind(modal)) != "settings") return;
      WinSetWindowText(WinWindowFromID(modal, ID_INTERVAL), "500");
      WinSendMsg(modal, WM_COMMAND, MPFROMSHORT(DID_OK), MPFROM2SHORT(1, FALSE));
    };
    run.inLoop = [writable] {
      Log("MARK");
      WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), MPFROM2SHORT(0, FALSE));
      EXPECT_EQ(settings.updateInterval, 500);
      Log("SAVED");
      WinSendMsg(hwndClient, WM_NULL, nullptr, nullptr);
      EXPECT_EQ(timerArmed, 1);
      Log("NEXT");
      Close();
    };
    const RunResult r = RunKestrix(run);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    const auto saved = std::find(r.log.begin(), r.log.end(), "SAVED");
    const auto next = std::find(r.log.begin(), r.log.end(), "NEXT");
    const auto mark = std::find(r.log.begin(), r.log.end(), "MARK");
    ASSERT_NE(next, r.log.end());
    EXPECT_EQ(std::count(r.log.begin(), mark, "TIMER 0 1000"), 1) << "armed once after the build";
    // Armed with the new period by the first client message after the save
    // (perhaps one the dialog's own loop delivered), and only then.
    ASSERT_NE(saved, r.log.end());
    EXPECT_EQ(std::count(mark, next, std::string("TIMER 0 500")), writable ? 1 : 0);
    EXPECT_EQ(std::count(mark, next, std::string("TIMER 0 1000")), 0);
    if (!writable) {
      EXPECT_TRUE(HasLine(r, "BOX client Unable to open ini file.\rERROR Line 768"));
    }
  }
}
