// Windows in general: creation and destruction messages, the text buffer
// rule, lookup by id, invalid handles, child placement in upward
// coordinates, focus, and painting through WM_PAINT.
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <cstring>

#include "pm_fixture.h"

namespace {

using namespace pmfix;

class Windows : public PmTest {
 protected:
  HWND child(HWND parent, ULONG id, LONG x = 0, LONG y = 0, LONG cx = 50, LONG cy = 20) {
    return WinCreateWindow(parent, "Recorder", "", WS_VISIBLE, x, y, cx, cy, parent, HWND_TOP, id, nullptr, nullptr);
  }
};

TEST_F(Windows, CreateAndDestroyMessagesInOrder) {
  HWND top = window();
  HWND a = child(top, 1);
  HWND b = child(a, 2);
  ASSERT_NE(b, NULLHANDLE);
  const std::vector<Msg> created = {{top, WM_CREATE, 0, 0}, {a, WM_CREATE, 0, 0}, {b, WM_CREATE, 0, 0}};
  std::vector<Msg> creates = only(WM_CREATE);
  EXPECT_EQ(creates, created);
  g_log.clear();
  ASSERT_TRUE(WinDestroyWindow(top));
  // The window first, then its children, each before its own children.
  const std::vector<Msg> destroyed = {{top, WM_DESTROY, 0, 0}, {a, WM_DESTROY, 0, 0}, {b, WM_DESTROY, 0, 0}};
  EXPECT_EQ(only(WM_DESTROY), destroyed);
  for (HWND h : {top, a, b}) {
    RECTL r;
    EXPECT_FALSE(WinQueryWindowRect(h, &r));
    EXPECT_FALSE(WinSetWindowText(h, "x"));
  }
  pmtest::Pump();  // the widgets go now; nothing may touch them
}

TEST_F(Windows, CreateFailsForUnknownClassesParentsAndARefusingWmCreate) {
  HWND top = window();
  EXPECT_EQ(WinCreateWindow(top, "NoSuchClass", "", 0, 0, 0, 1, 1, top, HWND_TOP, 1, nullptr, nullptr), NULLHANDLE);
  EXPECT_EQ(WinCreateWindow(0xBAD0, "Recorder", "", 0, 0, 0, 1, 1, top, HWND_TOP, 1, nullptr, nullptr), NULLHANDLE);
  g_react[WM_CREATE] = [](HWND, MPARAM, MPARAM) { return MRFROMLONG(TRUE); };
  g_log.clear();
  EXPECT_EQ(child(top, 5), NULLHANDLE);
  EXPECT_EQ(WinWindowFromID(top, 5), NULLHANDLE);
  EXPECT_FALSE(WinRegisterClass(hab, WC_LISTBOX, RecordingProc, 0, 0));  // predefined classes stay
  EXPECT_FALSE(WinRegisterClass(hab, "NoProc", nullptr, 0, 0));
}

TEST_F(Windows, TextFollowsTheBufferRule) {
  HWND top = window();
  ASSERT_TRUE(WinSetWindowText(top, "Kestrix/2 v1.12"));
  struct Case {
    LONG length;
    LONG copied;
    const char* text;
  } cases[] = {{100, 15, "Kestrix/2 v1.12"}, {16, 15, "Kestrix/2 v1.12"}, {15, 14, "Kestrix/2 v1.1"},
               {2, 1, "K"},                  {1, 0, ""}};
  for (const Case& c : cases) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(WinQueryWindowText(top, c.length, buf), c.copied) << c.length;
    EXPECT_STREQ(buf, c.text) << c.length;
    EXPECT_EQ(buf[c.copied + 1], 'x') << "bytes after the zero are left alone";
  }
  char buf[4] = "abc";
  EXPECT_EQ(WinQueryWindowText(top, 0, buf), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(WinQueryWindowText(0xBAD0, 4, buf), 0);
}

TEST_F(Windows, LookupByIdAndRelations) {
  HWND top = window();
  HWND a = child(top, 7);
  HWND b = child(a, 8);
  EXPECT_EQ(WinWindowFromID(top, 7), a);
  EXPECT_EQ(WinWindowFromID(top, 8), NULLHANDLE);  // immediate children only
  EXPECT_EQ(pmtest::FindById(top, 8), b);           // the test helper looks deeper
  EXPECT_EQ(WinQueryWindow(b, QW_PARENT), a);
  EXPECT_EQ(WinQueryWindow(a, QW_OWNER), top);
  EXPECT_EQ(WinQueryWindow(top, QW_PARENT), HWND_DESKTOP);
}

// Children are placed from their parent's lower-left corner, y upwards.
TEST_F(Windows, ChildPlacementRunsUpwards) {
  HWND top = window(200, 100);
  HWND c = child(top, 1, 10, 5, 50, 20);
  QWidget* w = pmtest::Widget(c);
  EXPECT_EQ(w->geometry(), QRect(10, 100 - 5 - 20, 50, 20));
  SWP swp;
  ASSERT_TRUE(WinQueryWindowPos(c, &swp));
  EXPECT_EQ(swp.x, 10);
  EXPECT_EQ(swp.y, 5);
  ASSERT_TRUE(WinSetWindowPos(c, HWND_TOP, 0, 0, 80, 40, SWP_SIZE));  // keeps the lower-left corner
  EXPECT_EQ(w->geometry(), QRect(10, 100 - 5 - 40, 80, 40));
  ASSERT_TRUE(WinSetWindowPos(c, HWND_TOP, 30, 0, 0, 0, SWP_MOVE));
  EXPECT_EQ(w->geometry(), QRect(30, 60, 80, 40));
  ASSERT_TRUE(WinSetWindowPos(c, HWND_TOP, 0, 0, 0, 0, SWP_HIDE));
  EXPECT_FALSE(w->isVisibleTo(w->parentWidget()));
}

TEST_F(Windows, FocusGoesWhereItIsSet) {
  HWND top = window();
  HWND a = child(top, 1), b = child(top, 2);
  QWidget* tw = pmtest::Widget(top);
  tw->show();
  tw->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(tw));
  ASSERT_TRUE(WinSetFocus(HWND_DESKTOP, b));
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), b);
  ASSERT_TRUE(WinSetFocus(HWND_DESKTOP, a));
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), a);
  EXPECT_FALSE(WinSetFocus(HWND_DESKTOP, 0xBAD0));
}

// Invalidating leads to WM_PAINT from the loop; WinBeginPaint gives a space
// that erases to the window's background, and the update rectangle.
TEST_F(Windows, InvalidationPaintsThroughWmPaint) {
  HWND top = window(120, 60);
  RECTL update{};
  g_ignored.clear();
  g_react[WM_PAINT] = [&](HWND h, MPARAM, MPARAM) {
    HPS ps = WinBeginPaint(h, NULLHANDLE, &update);
    EXPECT_NE(ps, NULLHANDLE);
    EXPECT_TRUE(GpiErase(ps));
    EXPECT_TRUE(WinEndPaint(ps));
    EXPECT_FALSE(WinEndPaint(ps));
    return MRESULT(nullptr);
  };
  QWidget* w = pmtest::Widget(top);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  ASSERT_TRUE(pumpUntil([] { return !only(WM_PAINT).empty(); }));
  g_log.clear();
  RECTL r{10, 10, 30, 20};
  ASSERT_TRUE(WinInvalidateRect(top, &r, FALSE));
  ASSERT_TRUE(pumpUntil([] { return !only(WM_PAINT).empty(); }));
  EXPECT_LE(update.xLeft, 10);
  EXPECT_GE(update.xRight, 30);
  EXPECT_LE(update.yBottom, 10);
  EXPECT_GE(update.yTop, 20);
  QImage img = w->grab().toImage();
  EXPECT_EQ(img.pixelColor(5, 5), w->palette().color(QPalette::Base));
  EXPECT_FALSE(WinInvalidateRegion(0xBAD0, NULLHANDLE, FALSE));
  // A fill lands where it was asked, counted from the lower-left corner.
  g_react[WM_PAINT] = [&](HWND h, MPARAM, MPARAM) {
    HPS ps = WinBeginPaint(h, NULLHANDLE, nullptr);
    RECTL box{20, 10, 40, 30};
    EXPECT_TRUE(WinFillRect(ps, &box, CLR_RED));
    RECTL backwards{40, 10, 20, 30};
    EXPECT_FALSE(WinFillRect(ps, &backwards, CLR_RED));
    EXPECT_FALSE(WinFillRect(ps, &box, 99));
    WinEndPaint(ps);
    return MRESULT(nullptr);
  };
  g_log.clear();
  ASSERT_TRUE(WinInvalidateRect(top, nullptr, FALSE));
  ASSERT_TRUE(pumpUntil([] { return !only(WM_PAINT).empty(); }));
  img = w->grab().toImage();
  EXPECT_EQ(img.pixelColor(30, 60 - 20), QColor(Qt::red));   // inside: 20 up from the bottom of 60
  EXPECT_NE(img.pixelColor(30, 60 - 35), QColor(Qt::red));   // above it
  EXPECT_NE(img.pixelColor(45, 60 - 20), QColor(Qt::red));   // right of it
  // Outside a paint event the space draws nothing, but works.
  HPS ps = WinBeginPaint(top, NULLHANDLE, nullptr);
  EXPECT_TRUE(GpiErase(ps));
  EXPECT_TRUE(WinEndPaint(ps));
}

}  // namespace

namespace {

// The wait pointer shows over every window until the arrow comes back;
// unknown pointers are refused.
TEST_F(Windows, WaitPointerIsTheWholeProgramsUntilTheArrow) {
  const HPOINTER wait = WinQuerySysPointer(HWND_DESKTOP, SPTR_WAIT, FALSE);
  const HPOINTER arrow = WinQuerySysPointer(HWND_DESKTOP, SPTR_ARROW, FALSE);
  ASSERT_NE(wait, NULLHANDLE);
  ASSERT_NE(arrow, NULLHANDLE);
  EXPECT_EQ(WinQuerySysPointer(HWND_DESKTOP, 77, FALSE), NULLHANDLE);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_TRUE(WinSetPointer(HWND_DESKTOP, wait));
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  }
  EXPECT_TRUE(WinSetPointer(HWND_DESKTOP, arrow));
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);  // one arrow undoes both
  EXPECT_TRUE(WinSetPointer(HWND_DESKTOP, arrow));
  EXPECT_FALSE(WinSetPointer(HWND_DESKTOP, 0xBAD));
}

// Waiting keys and clicks are dropped, accelerators included; other
// events still arrive, and the layer's own queue is left for the loop.
TEST_F(Windows, DiscardInputDropsOnlyInput) {
  HWND w = window();
  QWidget* widget = pmtest::Widget(w);
  ASSERT_NE(widget, nullptr);
  int keys = 0, others = 0;
  struct Counter : QObject {
    int* keys;
    int* others;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::KeyPress) ++*keys;
      if (e->type() == QEvent::User) ++*others;
      return false;
    }
  } counter;
  counter.keys = &keys;
  counter.others = &others;
  widget->installEventFilter(&counter);
  QCoreApplication::postEvent(widget, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
  QCoreApplication::postEvent(widget, new QEvent(QEvent::User));
  ASSERT_TRUE(WinPostMsg(w, WM_USER + 7, nullptr, nullptr));
  g_log.clear();
  PmDiscardInput();
  EXPECT_EQ(keys, 0);
  EXPECT_EQ(others, 1);
  EXPECT_TRUE(g_log.empty());  // the posted message waits for the loop
  pmtest::Pump();
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.back().msg, WM_USER + 7);
  QCoreApplication::postEvent(widget, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(keys, 1);  // outside the discard, keys arrive
  widget->removeEventFilter(&counter);
}

}  // namespace
