// A small program on the layer, as the real one is built: a standard frame
// with a menu and accelerators, a list box of 65535 lines over the client,
// a timer that renews one line per tick, and a message box over it all. It
// runs headless through its own WinGetMsg loop and leaves screenshots.
#include <QHeaderView>
#include <QMenuBar>
#include <QScrollBar>
#include <QTreeView>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pm_fixture.h"

namespace {

using namespace pmfix;

constexpr ULONG ID_SAMPLE = 12, ID_LIST = 10;
constexpr USHORT IDM_OPT = 15, IDM_SET = 300, IDM_QUIT = 14, IDM_HELP = 100, IDM_ABOUT = 200;
constexpr ULONG UM_INIT = WM_USER + 2;
constexpr int kLines = 65535;

const MENUITEMDEF subItems[] = {
    {IDM_SET, MIS_TEXT, 0, "~Settings\tAlt+S", nullptr, 0},
    {IDM_QUIT, MIS_TEXT, 0, "~Quit\tAlt+X", nullptr, 0},
    {IDM_HELP, MIS_TEXT, 0, "~Help\tAlt+H", nullptr, 0},
    {MIT_SEPARATOR, MIS_SEPARATOR, MIA_DISABLED, nullptr, nullptr, 0},
    {IDM_ABOUT, MIS_SINGLE, 0, "~About\tAlt+A", nullptr, 0},
};
const MENUITEMDEF barItems[] = {{IDM_OPT, MIS_SUBMENU | MIS_TEXT, 0, "~Options", subItems, 5}};
const ACCELDEF accels[] = {
    {AF_CHAR | AF_ALT, 'x', IDM_QUIT}, {AF_CHAR | AF_ALT, 'X', IDM_QUIT}, {AF_VIRTUALKEY, VK_F3, IDM_QUIT}};
uint8_t iconPels[32 * 32];
const ULONG iconPalette[16] = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
                               0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
const ICONDEF icon = {32, 32, iconPels, iconPalette, 0};
const RESOURCEDEF sampleResources[] = {{ID_SAMPLE, barItems, 1, accels, 3, &icon, nullptr}};

HWND g_list = NULLHANDLE;
HAB g_hab = NULLHANDLE;
int g_ticks = 0;
bool g_boxShown = false;

// The line of a node as the program draws it: long enough to need the
// horizontal scroll bar (217 characters at most).
std::string lineFor(int n, int tick) {
  char buf[240];
  std::snprintf(buf, sizeof buf, "Node %d: In DOOR, JOHN DOE, SPRINGFIELD, PLAYING A DOOR GAME, tick %d", n, tick);
  std::string s = buf;
  if (n == 3) s.append(217 - s.size(), '\xC4');  // box-drawing line to the full width
  return s;
}

MRESULT SampleProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_CREATE:
      WinPostMsg(hwnd, UM_INIT, nullptr, nullptr);
      return nullptr;
    case UM_INIT: {
      RECTL r;
      WinQueryWindowRect(hwnd, &r);
      g_list = WinCreateWindow(hwnd, WC_LISTBOX, nullptr, WS_VISIBLE | LS_HORZSCROLL, 0, 0, r.xRight, r.yTop, hwnd,
                               HWND_TOP, ID_LIST, nullptr, nullptr);
      for (int n = 1; n <= kLines; ++n) {
        std::string s = "Node " + std::to_string(n) + ": Initializing ListBox, please standby....";
        WinSendMsg(g_list, LM_INSERTITEM, MPFROMSHORT(static_cast<SHORT>(LIT_END)), MPFROMP(s.c_str()));
      }
      WinSetFocus(HWND_DESKTOP, g_list);
      WinStartTimer(g_hab, hwnd, 0, 20);
      return nullptr;
    }
    case WM_SIZE:
      if (g_list)
        WinSetWindowPos(g_list, HWND_TOP, 0, 0, SHORT1FROMMP(mp2), SHORT2FROMMP(mp2), SWP_SIZE | SWP_MOVE | SWP_SHOW);
      return nullptr;
    case WM_PAINT: {
      HPS ps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
      GpiErase(ps);
      WinEndPaint(ps);
      return nullptr;
    }
    case WM_TIMER: {
      ++g_ticks;
      int line = (g_ticks - 1) % 5;  // the first five lines, one per tick
      std::string s = lineFor(line + 1, g_ticks);
      WinSendMsg(g_list, LM_SETITEMTEXT, MPFROMSHORT(static_cast<SHORT>(line)), MPFROMP(s.c_str()));
      WinInvalidateRegion(g_list, NULLHANDLE, FALSE);
      if (g_ticks == 6 && !g_boxShown) {
        g_boxShown = true;
        WinMessageBox(HWND_DESKTOP, hwnd, "Online help is not currently available.\r\rPlease read the printed "
                      "documentation for further assistance.", "Sample", 0, MB_OK | MB_WARNING | MB_MOVEABLE);
      }
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
    case WM_COMMAND:
      if (SHORT1FROMMP(mp1) == static_cast<SHORT>(IDM_QUIT)) WinPostMsg(hwnd, WM_CLOSE, nullptr, nullptr);
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_CLOSE:
      WinStopTimer(g_hab, hwnd, 0);
      WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr);
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class Sample : public PmTest {};

TEST_F(Sample, RunsHeadlessWithTimerListMenuAndMessageBox) {
  for (int i = 0; i < 32 * 32; ++i) {
    int x = i % 32, y = i / 32;
    iconPels[i] = (x < 2 || y < 2 || x > 29 || y > 29) ? 0 : static_cast<uint8_t>(9 + (x / 8 + y / 8) % 4);
  }
  PmBindResources(sampleResources, 1);
  g_hab = hab;
  g_list = NULLHANDLE;
  g_ticks = 0;
  g_boxShown = false;
  ASSERT_TRUE(WinRegisterClass(hab, "Sample", SampleProc, 0, 0));
  ULONG fcf = FCF_STANDARD;
  HWND client = NULLHANDLE;
  HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &fcf, "Sample", "", 0, NULLHANDLE, ID_SAMPLE, &client);
  ASSERT_NE(frame, NULLHANDLE);
  WinSetWindowText(frame, "Kestrix/2 v1.12");
  ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 40, 200, 760, 260, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE));

  // Pictures go next to the test program, or where KX_SAMPLE_DIR says.
  const char* env = std::getenv("KX_SAMPLE_DIR");
  std::string dir = env ? env : QCoreApplication::applicationDirPath().toStdString();
  bool boxSeen = false;
  int answeredAt = -1;
  // While the box is open: let ticks go on, take the pictures, answer it.
  pmtest::SetModalHook([&](HWND box) {
    boxSeen = true;
    int at = g_ticks;
    ASSERT_TRUE(pumpUntil([&] { return g_ticks >= at + 3; }));
    EXPECT_TRUE(pmtest::SaveWindowPng(frame, dir + "/sample.png"));
    EXPECT_TRUE(pmtest::SaveWindowPng(box, dir + "/sample-box.png"));
    QTest::keyClick(pmtest::Widget(box), Qt::Key_Escape);
    answeredAt = g_ticks;
  });
  // After the box: quit through the accelerator once a few more ticks ran.
  // Watched by ticks, not by the clock, so a slow (sanitized, loaded) run
  // that takes long over the 65535 inserts still sees the whole sequence.
  QTimer quitter;
  quitter.setInterval(20);
  QObject::connect(&quitter, &QTimer::timeout, [&] {
    if (answeredAt < 0 || g_ticks < answeredAt + 3) return;
    quitter.stop();
    QTest::keyClick(pmtest::Widget(frame), Qt::Key_X, Qt::AltModifier);
  });
  quitter.start();
  bool timedOut = false;
  QTimer::singleShot(60000, [&] {  // a bound on the whole run, so a fault fails instead of hanging
    timedOut = true;
    WinPostMsg(frame, WM_QUIT, nullptr, nullptr);
  });
  QMSG q;
  while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &q);

  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(boxSeen);
  EXPECT_GE(g_ticks, 9);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(g_list, LM_QUERYITEMCOUNT, nullptr, nullptr)), kLines);
  auto* view = static_cast<QTreeView*>(pmtest::Widget(g_list));
  // The widest line can be scrolled fully into view.
  EXPECT_GE(view->header()->sectionSize(0), QFontMetrics(view->font()).horizontalAdvance(
                                                 QString::fromLatin1("Node 3: In DOOR, JOHN DOE")));
  EXPECT_GT(view->horizontalScrollBar()->maximum(), 0);
  WinDestroyWindow(frame);
}

}  // namespace
