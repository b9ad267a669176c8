// What the list box shows: after every kind of change and an invalidation
// of the whole list box (which repaints only the rows that changed) the
// screen holds exactly what a full repaint draws, and a row looks as the
// style's own item drawing makes it.
#include <QImage>
#include <QPaintEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QWindow>
#include <string>

#include "pm_fixture.h"

namespace {

using namespace pmfix;

// Counts the viewport's paints and the pixels they cover.
class PaintWatch : public QObject {
 public:
  int paints = 0;
  long pixels = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      ++paints;
      for (const QRect& r : static_cast<QPaintEvent*>(e)->region()) pixels += long(r.width()) * r.height();
    }
    return false;
  }
};

class ListBoxPaint : public PmTest {
 protected:
  HWND owner = NULLHANDLE;
  HWND list = NULLHANDLE;
  PaintWatch watch;

  void SetUp() override {
    PmTest::SetUp();
    owner = window(320, 240);
    ASSERT_NE(owner, NULLHANDLE);
    list = WinCreateWindow(owner, WC_LISTBOX, nullptr, WS_VISIBLE | LS_HORZSCROLL, 0, 0, 320, 240, owner, HWND_TOP,
                           10, nullptr, nullptr);
    ASSERT_NE(list, NULLHANDLE);
    // Numbered, as the program's placeholders are: each change below gives
    // a line its first text of its own.
    const LISTNUMBERED lines{300, 1, "Node ", ": Initializing ListBox, please standby...."};
    ASSERT_EQ(WinSendMsg(list, LM_INSERTNUMBERED, MPFROMP(&lines), nullptr), MRFROMLONG(0));
    QWidget* top = pmtest::Widget(owner);
    top->show();
    top->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(top));
    WinSetFocus(HWND_DESKTOP, list);
    view()->viewport()->installEventFilter(&watch);
    settle();
  }
  QTreeView* view() { return static_cast<QTreeView*>(pmtest::Widget(list)); }
  void set(int row, const std::string& s, bool insert = false) {
    WinSendMsg(list, insert ? LM_INSERTITEM : LM_SETITEMTEXT,
               MPFROMSHORT(static_cast<SHORT>(insert ? LIT_END : row)), MPFROMP(s.c_str()));
  }
  void select(int row, bool on = true) {
    WinSendMsg(list, LM_SELECTITEM, MPFROMSHORT(static_cast<SHORT>(row)), MPFROMLONG(on));
  }
  // Lets every paint asked for happen (a few quiet turns of the loop).
  void settle() {
    int quiet = 0, last = -1;
    pumpUntil([&] {
      quiet = watch.paints == last ? quiet + 1 : 0;
      last = watch.paints;
      return quiet >= 5;
    });
  }
  // The list's viewport as it is on the screen: the window's backing store.
  QImage onScreen() {
    QWidget* vp = view()->viewport();
    QWidget* top = vp->window();
    const QPoint at = vp->mapTo(top, QPoint(0, 0));
    return top->screen()->grabWindow(top->winId(), at.x(), at.y(), vp->width(), vp->height()).toImage();
  }
  // The same after the whole viewport has been repainted.
  QImage fullyRepainted() {
    view()->viewport()->update();
    settle();
    return onScreen();
  }
};

TEST_F(ListBoxPaint, ScreenAfterEachChangeEqualsAFullRepaint) {
  const std::string wide = "Node 9: " + std::string(200, 'W');
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"a visible line gets longer", [&] { set(2, "Node 3: Waiting for caller, SPRINGFIELD, PLAYING A DOOR GAME"); }},
      {"a visible line gets shorter", [&] { set(2, "Node 3: Down"); }},
      {"a line off screen changes", [&] { set(250, "Node 251: Chatting"); }},
      {"a line is selected", [&] { select(4); }},
      {"the selected line's text changes", [&] { set(4, "Node 5: Logging in, \xB3 box \xDB bytes"); }},
      {"another line is selected", [&] { select(1); }},
      {"the widest line widens the column", [&] { set(8, wide); }},
      {"the widest line narrows again", [&] { set(8, "Node 9: Idle"); }},
      {"the view scrolls, then the top line changes",
       [&] {
         view()->verticalScrollBar()->setValue(40);
         set(40, "Node 41: Reading messages");
       }},
      {"the selection is dropped", [&] { select(LIT_NONE, false); }},
      {"the list loses the focus", [&] { view()->clearFocus(); }},
      {"a line changes without the focus", [&] { set(41, "Node 42: Uploading"); }},
  };
  for (const Step& s : steps) {
    s.change();
    WinInvalidateRegion(list, NULLHANDLE, FALSE);
    settle();
    const QImage shown = onScreen();
    ASSERT_FALSE(shown.isNull()) << s.what;
    EXPECT_TRUE(shown == fullyRepainted()) << s.what;
  }
}

// The program invalidates the whole list after every poll step: when the
// line that changed is off screen nothing is drawn, and when it is on
// screen only that row is; a line set again as it reads (a still board)
// draws nothing.
TEST_F(ListBoxPaint, InvalidatingTheWholeListDrawsOnlyTheChangedRow) {
  const int rowHeight = view()->visualRect(view()->model()->index(0, 0)).height();
  const long rowPixels = long(rowHeight) * view()->viewport()->width();
  const std::string online = ": Online", placeholder = ": Initializing ListBox, please standby....";
  struct Case {
    const char* what;
    int row;
    const std::string& text;
    long most;  // pixels painted at most
  } cases[] = {{"off screen", 200, online, 0},
               {"on screen", 3, online, rowPixels},
               {"on screen, the same text again", 3, online, 0},
               {"a placeholder set as it reads", 4, placeholder, 0},
               {"cut by the bottom edge", view()->indexAt(QPoint(1, view()->viewport()->height() - 1)).row(), online,
                rowPixels},
               {"nothing changed", -1, online, 0}};
  for (const Case& c : cases) {
    settle();
    const long before = watch.pixels;
    if (c.row >= 0) set(c.row, "Node " + std::to_string(c.row + 1) + c.text);
    WinInvalidateRegion(list, NULLHANDLE, FALSE);
    settle();
    EXPECT_LE(watch.pixels - before, c.most) << c.what;
  }
  // And a row that changed is drawn.
  const long before = watch.pixels;
  set(3, "Node 4: Offline");
  WinInvalidateRegion(list, NULLHANDLE, FALSE);
  settle();
  EXPECT_GE(watch.pixels - before, rowPixels);
}

// The list box lays a row's text out once; the pixels are still the
// style's: plain, selected, current with the focus frame, code page 437
// glyphs and a long line.
TEST_F(ListBoxPaint, RowsLookAsTheStyleDrawsThem) {
  set(0, "Node 1: \x01\xB3\xC4\xDB\xFF box bytes");
  set(5, "Node 6: " + std::string(200, 'M'));
  select(2);
  settle();
  QTreeView* v = view();
  const QImage ours = v->viewport()->grab().toImage();
  QAbstractItemDelegate* own = v->itemDelegate();
  QStyledItemDelegate styled;
  v->setItemDelegate(&styled);
  const QImage style = v->viewport()->grab().toImage();
  v->setItemDelegate(own);
  ASSERT_FALSE(ours.isNull());
  EXPECT_TRUE(ours == style);
}

}  // namespace
