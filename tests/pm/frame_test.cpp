// The standard frame: creation order and failures, menu texts and items,
// accelerators from real key presses, close and resize reaching the client,
// the icon, and placement in the platform's coordinates.
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>

#include "pm_fixture.h"

namespace {

using namespace pmfix;

constexpr ULONG ID_MAIN = 12, ID_BARE = 13;
constexpr USHORT IDM_OPT = 15, IDM_SET = 300, IDM_QUIT = 14, IDM_HELP = 100, IDM_ABOUT = 200, IDM_AMP = 201;

const MENUITEMDEF subItems[] = {
    {IDM_SET, MIS_TEXT, 0, "~Settings\tAlt+S", nullptr, 0},
    {IDM_QUIT, MIS_TEXT, 0, "~Quit\tAlt+X", nullptr, 0},
    {IDM_HELP, MIS_TEXT, 0, "~Help\tAlt+H", nullptr, 0},
    {MIT_SEPARATOR, MIS_SEPARATOR, MIA_DISABLED, nullptr, nullptr, 0},
    {IDM_ABOUT, MIS_SINGLE, 0, "~About\tAlt+A", nullptr, 0},
    {IDM_AMP, MIS_TEXT, MIA_DISABLED, "R&D \x81" "ber", nullptr, 0},
};
const MENUITEMDEF barItems[] = {{IDM_OPT, MIS_SUBMENU | MIS_TEXT, 0, "~Options", subItems, 6}};
const ACCELDEF accels[] = {
    {AF_CHAR | AF_ALT, 'a', IDM_ABOUT}, {AF_CHAR | AF_ALT, 'A', IDM_ABOUT}, {AF_CHAR | AF_ALT, 'h', IDM_HELP},
    {AF_CHAR | AF_ALT, 'H', IDM_HELP},  {AF_CHAR | AF_ALT, 's', IDM_SET},   {AF_CHAR | AF_ALT, 'S', IDM_SET},
    {AF_CHAR | AF_ALT, 'x', IDM_QUIT},  {AF_CHAR | AF_ALT, 'X', IDM_QUIT},  {AF_VIRTUALKEY, VK_F3, IDM_QUIT},
};
uint8_t iconPels[32 * 32];
const ULONG iconPalette[16] = {0, 0xFF0000, 0x00FF00, 0x0000FF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFF};
const ICONDEF icon = {32, 32, iconPels, iconPalette, 0};
const RESOURCEDEF resources[] = {
    {ID_MAIN, barItems, 1, accels, 9, &icon, nullptr},
    {ID_BARE, nullptr, 0, nullptr, 0, nullptr, nullptr},
};

class Frame : public PmTest {
 protected:
  HWND frame = NULLHANDLE, client = NULLHANDLE;

  void SetUp() override {
    PmTest::SetUp();
    for (int i = 0; i < 32 * 32; ++i) iconPels[i] = static_cast<uint8_t>(i % 32 < 16 ? 1 : 3);
    iconPels[0] = 0;  // the transparent index
    PmBindResources(resources, 2);
  }
  void create(ULONG style = 0) {
    ULONG fcf = FCF_STANDARD;
    frame = WinCreateStdWindow(HWND_DESKTOP, style, &fcf, "Recorder", "", 0, NULLHANDLE, ID_MAIN, &client);
    ASSERT_NE(frame, NULLHANDLE);
    ASSERT_NE(client, NULLHANDLE);
  }
  QMainWindow* mainWindow() { return static_cast<QMainWindow*>(pmtest::Widget(frame)); }
  void showActive() {
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 10, 100, 500, 300, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE));
    ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow()));
  }
  Msg command(USHORT id, USHORT source) {
    return {client, WM_COMMAND, id, LONGFROMMP(MPFROM2SHORT(static_cast<SHORT>(source), FALSE))};
  }
};

// WM_CREATE reaches the client inside WinCreateStdWindow, before its handle
// is returned; the frame starts hidden with frame style 0.
TEST_F(Frame, ClientGetsCreateDuringCreationAndFrameStartsHidden) {
  HWND seenInCreate = NULLHANDLE;
  g_react[WM_CREATE] = [&](HWND h, MPARAM, MPARAM) {
    seenInCreate = h;
    return MRESULT(nullptr);
  };
  create();
  EXPECT_EQ(seenInCreate, client);
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.front(), (Msg{client, WM_CREATE, 0, 0}));
  EXPECT_EQ(WinWindowFromID(frame, FID_CLIENT), client);
  EXPECT_FALSE(mainWindow()->isVisible());
  WinSetWindowText(frame, "Kestrix/2 v1.12");
  EXPECT_EQ(mainWindow()->windowTitle(), "Kestrix/2 v1.12");
  char buf[8];
  EXPECT_EQ(WinQueryWindowText(frame, sizeof buf, buf), 7);
  EXPECT_STREQ(buf, "Kestrix");
  EXPECT_FALSE(mainWindow()->windowIcon().isNull());
  QImage img = mainWindow()->windowIcon().pixmap(32, 32).toImage();
  EXPECT_EQ(img.pixelColor(20, 5), QColor(0, 0, 255));
  EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
}

TEST_F(Frame, CreationFailures) {
  struct Case {
    const char* what;
    ULONG id;
    const char* cls;
    bool failCreate;
  } cases[] = {
      {"resources without menu, icon or accelerators", ID_BARE, "Recorder", false},
      {"no such resource", 99, "Recorder", false},
      {"class never registered", ID_MAIN, "Nobody", false},
      {"WM_CREATE answers non-zero", ID_MAIN, "Recorder", true},
  };
  for (const Case& c : cases) {
    g_react.clear();
    if (c.failCreate) g_react[WM_CREATE] = [](HWND, MPARAM, MPARAM) { return MRFROMLONG(1); };
    ULONG fcf = FCF_STANDARD;
    HWND cl = 0x1234;
    EXPECT_EQ(WinCreateStdWindow(HWND_DESKTOP, 0, &fcf, c.cls, "", 0, NULLHANDLE, c.id, &cl), NULLHANDLE) << c.what;
    EXPECT_EQ(cl, NULLHANDLE) << c.what;
  }
}

TEST_F(Frame, MenuTextsMnemonicsHintsAndItems) {
  create();
  QList<QAction*> bar = mainWindow()->menuBar()->actions();
  ASSERT_EQ(bar.size(), 1);
  EXPECT_EQ(bar[0]->text(), "&Options");
  QMenu* menu = bar[0]->menu();
  ASSERT_NE(menu, nullptr);
  QList<QAction*> items = menu->actions();
  ASSERT_EQ(items.size(), 6);
  // The hint after the tab is the item's shortcut, shown and told to
  // assistive technology as such, but bound to the menu alone: the keys
  // that work in the window are the accelerator table's.
  const char* texts[] = {"&Settings", "&Quit", "&Help", "", "&About", nullptr};
  const char* hints[] = {"Alt+S", "Alt+X", "Alt+H", "", "Alt+A", nullptr};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i]->text(), QString(texts[i])) << i;
    EXPECT_EQ(items[i]->shortcut().toString(QKeySequence::PortableText), QString(hints[i])) << i;
    if (!items[i]->isSeparator()) EXPECT_EQ(items[i]->shortcutContext(), Qt::WidgetShortcut) << i;
  }
  EXPECT_TRUE(items[3]->isSeparator());
  EXPECT_EQ(items[5]->text(), QString::fromUtf8("R&&D \u00FCber"));  // a literal "&", code page 437 text
  EXPECT_FALSE(items[5]->isEnabled());

  // Choosing an item posts WM_COMMAND with its id to the client.
  g_log.clear();
  items[0]->trigger();
  items[4]->trigger();  // the MIS_SINGLE item is chosen like the others
  EXPECT_TRUE(g_log.empty());
  pmtest::Pump();
  const std::vector<Msg> expected = {command(IDM_SET, CMDSRC_MENU), command(IDM_ABOUT, CMDSRC_MENU)};
  EXPECT_EQ(only(WM_COMMAND), expected);
}

// A frame narrower than its menu shows the menu bar's overflow button with
// the style's own icon, which is made only when the button first needs it:
// the same pixmaps at every size and pixel ratio as the style gives.
TEST_F(Frame, MenuOverflowButtonShowsTheStylesIcon) {
  create();
  ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 10, 100, 40, 120, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow()));
  auto* overflow = mainWindow()->menuBar()->findChild<QToolButton*>("qt_menubar_ext_button");
  ASSERT_NE(overflow, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return overflow->isVisible(); }));
  // The style the layer wraps, made afresh.
  auto* wrapper = qobject_cast<QProxyStyle*>(QApplication::style());
  ASSERT_NE(wrapper, nullptr);
  std::unique_ptr<QStyle> own(QStyleFactory::create(wrapper->baseStyle()->name()));
  ASSERT_NE(own, nullptr);
  const QIcon expected = own->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton, nullptr, overflow);
  const QIcon shown = overflow->icon();
  EXPECT_FALSE(shown.isNull());
  EXPECT_EQ(shown.availableSizes(), expected.availableSizes());
  for (int size : {8, 12, 16, 32})
    for (qreal ratio : {1.0, 2.0}) {
      EXPECT_EQ(shown.actualSize(QSize(size, size)), expected.actualSize(QSize(size, size))) << size;
      EXPECT_TRUE(shown.pixmap(QSize(size, size), ratio).toImage() == expected.pixmap(QSize(size, size), ratio).toImage())
          << size << " at " << ratio;
    }
}

// The menu bar answers the item attribute messages: a check mark the
// program sets stays as set when the item is chosen (Qt would toggle it),
// disabling works on any item, and an unknown id changes nothing.
TEST_F(Frame, MenuItemAttributes) {
  create();
  const HWND menu = WinWindowFromID(frame, FID_MENU);
  ASSERT_NE(menu, NULLHANDLE);
  QAction* quit = mainWindow()->menuBar()->actions()[0]->menu()->actions()[1];
  EXPECT_FALSE(quit->isCheckable());
  EXPECT_FALSE(WinIsMenuItemChecked(menu, IDM_QUIT));
  EXPECT_EQ(SHORT1FROMMR(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(IDM_AMP, TRUE), MPFROMLONG(0xFFFF))),
            SHORT(MIA_DISABLED));
  // Without searching the submenus only the bar's own items are found.
  EXPECT_EQ(SHORT1FROMMR(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(IDM_AMP, FALSE), MPFROMLONG(0xFFFF))), 0);

  EXPECT_TRUE(WinCheckMenuItem(menu, IDM_QUIT, TRUE));
  EXPECT_TRUE(quit->isCheckable());
  EXPECT_TRUE(quit->isChecked());
  EXPECT_TRUE(WinIsMenuItemChecked(menu, IDM_QUIT));
  g_log.clear();
  quit->trigger();
  EXPECT_TRUE(quit->isChecked()) << "only the program changes the mark";
  pmtest::Pump();
  EXPECT_EQ(only(WM_COMMAND), (std::vector<Msg>{command(IDM_QUIT, CMDSRC_MENU)}));
  EXPECT_TRUE(WinCheckMenuItem(menu, IDM_QUIT, FALSE));
  EXPECT_FALSE(quit->isChecked());
  EXPECT_FALSE(WinIsMenuItemChecked(menu, IDM_QUIT));

  EXPECT_TRUE(LONGFROMMR(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(IDM_QUIT, TRUE),
                                    MPFROM2SHORT(MIA_DISABLED, MIA_DISABLED))));
  EXPECT_FALSE(quit->isEnabled());
  EXPECT_FALSE(WinCheckMenuItem(menu, 999, TRUE));
  EXPECT_FALSE(WinIsMenuItemChecked(menu, 999));
}

// Each letter in either case, and F3, from real key presses on the frame.
TEST_F(Frame, AcceleratorsFromRealKeys) {
  create();
  showActive();
  struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    USHORT cmd;
  } keys[] = {
      {Qt::Key_A, Qt::AltModifier, IDM_ABOUT}, {Qt::Key_A, Qt::AltModifier | Qt::ShiftModifier, IDM_ABOUT},
      {Qt::Key_H, Qt::AltModifier, IDM_HELP},  {Qt::Key_H, Qt::AltModifier | Qt::ShiftModifier, IDM_HELP},
      {Qt::Key_S, Qt::AltModifier, IDM_SET},   {Qt::Key_S, Qt::AltModifier | Qt::ShiftModifier, IDM_SET},
      {Qt::Key_X, Qt::AltModifier, IDM_QUIT},  {Qt::Key_X, Qt::AltModifier | Qt::ShiftModifier, IDM_QUIT},
      {Qt::Key_F3, Qt::NoModifier, IDM_QUIT},
  };
  for (const Key& k : keys) {
    g_log.clear();
    QTest::keyClick(mainWindow(), k.key, k.mods);
    pmtest::Pump();
    const std::vector<Msg> expected = {command(k.cmd, CMDSRC_ACCELERATOR)};
    EXPECT_EQ(only(WM_COMMAND), expected) << k.key << " " << k.mods;
  }
  g_log.clear();
  QTest::keyClick(mainWindow(), Qt::Key_Q, Qt::AltModifier);  // not in the table
  QTest::keyClick(mainWindow(), Qt::Key_X);                   // no Alt
  pmtest::Pump();
  EXPECT_TRUE(only(WM_COMMAND).empty());
}

// Closing asks the client; the window stays until the program destroys it.
TEST_F(Frame, CloseSendsWmCloseToTheClientAndKeepsTheWindow) {
  create();
  showActive();
  g_log.clear();
  mainWindow()->close();
  pmtest::Pump();
  EXPECT_EQ(only(WM_CLOSE), (std::vector<Msg>{{client, WM_CLOSE, 0, 0}}));
  EXPECT_TRUE(mainWindow()->isVisible());
  EXPECT_TRUE(WinDestroyWindow(frame));
  EXPECT_EQ(WinWindowFromID(frame, FID_CLIENT), NULLHANDLE);
  pmtest::Pump();
}

// Sizes and places are those of the whole frame in pels from the screen's
// lower-left corner; the client learns its new size through WM_SIZE.
TEST_F(Frame, PlacementRoundTripsAndResizeSendsWmSize) {
  create();
  const int screenH = QGuiApplication::primaryScreen()->geometry().height();
  ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 1, 250, 1018, 109, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE));
  EXPECT_EQ(mainWindow()->frameGeometry(), QRect(1, screenH - 250 - 109, 1018, 109));
  SWP swp;
  ASSERT_TRUE(WinQueryWindowPos(frame, &swp));
  EXPECT_EQ(swp.x, 1);
  EXPECT_EQ(swp.y, 250);
  EXPECT_EQ(swp.cx, 1018);
  EXPECT_EQ(swp.cy, 109);
  EXPECT_EQ(swp.hwnd, frame);

  // The client is the frame less the decoration and the menu bar.
  const QSize deco = mainWindow()->frameGeometry().size() - mainWindow()->size();
  RECTL rc;
  ASSERT_TRUE(WinQueryWindowRect(client, &rc));
  const LONG menuH = 109 - deco.height() - rc.yTop;
  EXPECT_GT(menuH, 0);
  EXPECT_EQ(rc.xRight, 1018 - deco.width());

  g_log.clear();
  ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 600, 300, SWP_SIZE));
  pmtest::Pump();
  std::vector<Msg> sizes = only(WM_SIZE);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back().mp2, LONGFROMMP(MPFROM2SHORT(static_cast<SHORT>(600 - deco.width()),
                                                      static_cast<SHORT>(300 - deco.height() - menuH))));
  ASSERT_TRUE(WinQueryWindowPos(frame, &swp));
  EXPECT_EQ(swp.y, 250);  // SWP_SIZE alone keeps the lower-left corner
  EXPECT_EQ(swp.x, 1);

  // Negative places are used as given.
  ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, -500, 0, 50, 20, SWP_SIZE | SWP_MOVE));
  ASSERT_TRUE(WinQueryWindowPos(frame, &swp));
  EXPECT_EQ(swp.x, -500);
  EXPECT_EQ(swp.cx, 50);
  EXPECT_EQ(swp.cy, 20);  // smaller than the menu bar wants, as asked
  EXPECT_FALSE(WinSetWindowPos(0xBAD0, HWND_TOP, 0, 0, 1, 1, SWP_SIZE));
  EXPECT_FALSE(WinQueryWindowPos(0xBAD0, &swp));
}

// Any LONG a program passes is placed without overflow (the sanitizer
// build aborts on one), brought into what the window system can hold.
TEST_F(Frame, ExtremePlacesAreHeldWithoutOverflow) {
  create();
  const LONG extremes[] = {INT32_MIN, INT32_MIN + 1, -1, 0, INT32_MAX - 1, INT32_MAX};
  for (LONG x : extremes) {
    for (LONG cy : extremes) {
      SCOPED_TRACE(std::to_string(x) + " " + std::to_string(cy));
      EXPECT_TRUE(WinSetWindowPos(frame, HWND_TOP, x, x, 60, cy, SWP_MOVE | SWP_SIZE));
      SWP swp;
      ASSERT_TRUE(WinQueryWindowPos(frame, &swp));
      EXPECT_EQ(swp.cx, 60);
      EXPECT_GE(swp.cy, 1);
      EXPECT_EQ(swp.x, x < -QWIDGETSIZE_MAX ? -QWIDGETSIZE_MAX : x > QWIDGETSIZE_MAX ? QWIDGETSIZE_MAX : x);
    }
  }
}

// The work area is the primary screen's (the offscreen screen has no
// panels) in the layer's coordinates, and follows a test's override.
TEST_F(Frame, WorkAreaOfTheScreenThatHoldsAPoint) {
  const QRect scr = QGuiApplication::primaryScreen()->availableGeometry();
  RECTL area{};
  ASSERT_TRUE(PmQueryWorkArea(nullptr, &area));
  EXPECT_EQ(area.xRight - area.xLeft, scr.width());
  EXPECT_EQ(area.yTop - area.yBottom, scr.height());
  const POINTL far{INT32_MAX, INT32_MIN};
  RECTL again{};
  ASSERT_TRUE(PmQueryWorkArea(&far, &again));  // no screen there: the primary's
  EXPECT_EQ(again.xLeft, area.xLeft);
  EXPECT_EQ(again.yTop, area.yTop);
  const RECTL panels{0, 30, 1024, 730};
  pmtest::SetWorkArea(&panels);
  ASSERT_TRUE(PmQueryWorkArea(nullptr, &area));
  EXPECT_EQ(area.yBottom, 30);
  EXPECT_EQ(area.yTop, 730);
  pmtest::SetWorkArea(nullptr);
  EXPECT_FALSE(PmQueryWorkArea(nullptr, nullptr));
}

TEST_F(Frame, ScreenWidthCanBeOverridden) {
  EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), QGuiApplication::primaryScreen()->geometry().width());
  pmtest::SetScreenWidth(1024);
  EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 1024);
  pmtest::SetScreenWidth(0);
  EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), QGuiApplication::primaryScreen()->geometry().width());
}

}  // namespace
