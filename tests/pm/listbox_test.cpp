// The list box: its messages and the buffer rule, notifications to the
// owner from real key and mouse input, selection and scroll position kept
// over text updates, and 65535 lines of 217 characters.
#include <QHeaderView>
#include <QScrollBar>
#include <QTreeView>
#include <cstring>
#include <fstream>
#include <string>

#include "pm_fixture.h"

namespace {

using namespace pmfix;

constexpr ULONG ID_LIST = 10;

class ListBox : public PmTest {
 protected:
  HWND owner = NULLHANDLE;
  HWND list = NULLHANDLE;

  void SetUp() override {
    PmTest::SetUp();
    owner = window(300, 200);
    ASSERT_NE(owner, NULLHANDLE);
    list = WinCreateWindow(owner, WC_LISTBOX, nullptr, WS_VISIBLE | LS_HORZSCROLL, 0, 0, 300, 200, owner, HWND_TOP,
                           ID_LIST, nullptr, nullptr);
    ASSERT_NE(list, NULLHANDLE);
  }
  void insert(const std::string& s) {
    WinSendMsg(list, LM_INSERTITEM, MPFROMSHORT(static_cast<SHORT>(LIT_END)), MPFROMP(s.c_str()));
  }
  void fill(int n) {
    for (int i = 0; i < n; ++i) insert("Node " + std::to_string(i + 1) + ": Initializing ListBox, please standby....");
  }
  LONG numbered(ULONG count, ULONG first, const char* head, const char* tail) {
    const LISTNUMBERED lines{count, first, head, tail};
    return LONGFROMMR(WinSendMsg(list, LM_INSERTNUMBERED, MPFROMP(&lines), nullptr));
  }
  std::string text(int row) {
    char buf[300];
    WinSendMsg(list, LM_QUERYITEMTEXT, MPFROM2SHORT(static_cast<SHORT>(row), sizeof buf), MPFROMP(buf));
    return buf;
  }
  LONG selection() { return LONGFROMMR(WinSendMsg(list, LM_QUERYSELECTION, MPFROMSHORT(LIT_FIRST), nullptr)); }
  QTreeView* view() { return static_cast<QTreeView*>(pmtest::Widget(list)); }
  void showOwner() {
    QWidget* w = pmtest::Widget(owner);
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    WinSetFocus(HWND_DESKTOP, list);
  }
  std::vector<Msg> controls() { return only(WM_CONTROL); }
  Msg control(SHORT code) { return {owner, WM_CONTROL, LONGFROMMP(MPFROM2SHORT(ID_LIST, code)), LONG(list)}; }
};

TEST_F(ListBox, InsertSetQueryAndTheBufferRule) {
  fill(3);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)), 3);
  EXPECT_TRUE(LONGFROMMR(WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(1), MPFROMP("Node 2: Chatting"))));
  EXPECT_FALSE(LONGFROMMR(WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(3), MPFROMP("beyond the end"))));
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMTEXTLENGTH, MPFROMSHORT(1), nullptr)), 16);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMTEXTLENGTH, MPFROMSHORT(9), nullptr)), LIT_ERROR);

  struct Case {
    SHORT index, length;
    LONG copied;
    const char* text;
  } cases[] = {
      {1, 100, 16, "Node 2: Chatting"},
      {1, 17, 16, "Node 2: Chatting"},
      {1, 16, 15, "Node 2: Chattin"},  // at most length - 1 and a zero byte
      {1, 1, 0, ""},
      {0, 8, 7, "Node 1:"},
      {7, 20, 0, ""},
  };
  for (const Case& c : cases) {
    char buf[128];
    std::memset(buf, 'x', sizeof buf);
    LONG n = LONGFROMMR(WinSendMsg(list, LM_QUERYITEMTEXT, MPFROM2SHORT(c.index, c.length), MPFROMP(buf)));
    EXPECT_EQ(n, c.copied) << c.index << "/" << c.length;
    EXPECT_STREQ(buf, c.text) << c.index << "/" << c.length;
  }
  // Bytes of the host's code page are kept as they are.
  const char cp[] = "\x01\xB3\xC4\xDB\xFF";
  WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(2), MPFROMP(cp));
  char buf[16];
  WinSendMsg(list, LM_QUERYITEMTEXT, MPFROM2SHORT(2, 16), MPFROMP(buf));
  EXPECT_STREQ(buf, cp);
  EXPECT_EQ(view()->model()->index(2, 0).data().toString(), QString::fromUtf8("\u263A\u2502\u2500\u2588\u00A0"));
}

TEST_F(ListBox, SelectionMessagesAndLnSelect) {
  fill(5);
  g_log.clear();
  EXPECT_EQ(selection(), LIT_NONE);
  EXPECT_TRUE(LONGFROMMR(WinSendMsg(list, LM_SELECTITEM, MPFROMSHORT(2), MPFROMLONG(TRUE))));
  EXPECT_EQ(selection(), 2);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYSELECTION, MPFROMSHORT(2), nullptr)), LIT_NONE);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYSELECTION, MPFROMSHORT(1), nullptr)), 2);
  EXPECT_TRUE(LONGFROMMR(WinSendMsg(list, LM_SELECTITEM, MPFROMSHORT(4), MPFROMLONG(TRUE))));
  EXPECT_EQ(selection(), 4);  // single selection: the old one goes
  EXPECT_TRUE(LONGFROMMR(WinSendMsg(list, LM_SELECTITEM, MPFROMSHORT(4), MPFROMLONG(FALSE))));
  EXPECT_EQ(selection(), LIT_NONE);
  EXPECT_FALSE(LONGFROMMR(WinSendMsg(list, LM_SELECTITEM, MPFROMSHORT(5), MPFROMLONG(TRUE))));
  const std::vector<Msg> expected = {control(LN_SELECT), control(LN_SELECT), control(LN_SELECT)};
  EXPECT_EQ(controls(), expected);
}

// The notifications the program acts on, from real input on the view.
TEST_F(ListBox, KeyAndMouseInputNotifyTheOwner) {
  fill(5);
  showOwner();
  QTreeView* v = view();
  QWidget* vp = v->viewport();
  struct Step {
    const char* what;
    std::function<void()> input;
    std::vector<Msg> expected;
    LONG selectionAfter;
  };
  const Msg sel = control(LN_SELECT), enter = control(LN_ENTER);
  std::vector<Step> steps = {
      {"Enter before any selection", [&] { QTest::keyClick(v, Qt::Key_Return); }, {enter}, LIT_NONE},
      {"click on line 3", [&] { QTest::mouseClick(vp, Qt::LeftButton, {}, v->visualRect(v->model()->index(2, 0)).center()); },
       {sel}, 2},
      {"arrow down", [&] { QTest::keyClick(v, Qt::Key_Down); }, {sel}, 3},
      {"Enter", [&] { QTest::keyClick(v, Qt::Key_Return); }, {enter}, 3},
      {"keypad Enter", [&] { QTest::keyClick(v, Qt::Key_Enter, Qt::KeypadModifier); }, {enter}, 3},
      {"double click on line 1",
       [&] { QTest::mouseDClick(vp, Qt::LeftButton, {}, v->visualRect(v->model()->index(0, 0)).center()); },
       {sel, enter}, 0},
  };
  for (const Step& s : steps) {
    g_log.clear();
    s.input();
    EXPECT_EQ(controls(), s.expected) << s.what;
    EXPECT_EQ(selection(), s.selectionAfter) << s.what;
  }
}

// Every cursor key and Space select the line the cursor is on after it,
// also when the cursor did not move: from a fresh list (nothing selected)
// Home, Up, PgUp and Space select line 1 at once, Down the line after the
// cursor.
TEST_F(ListBox, CursorKeysSelectTheLineTheyLeaveTheCursorOn) {
  constexpr LONG AFTER_CURSOR = -2, SOME_PAGE = -3;
  struct Case { Qt::Key first, second; LONG afterFirst, afterSecond; };
  const Case cases[] = {
      {Qt::Key_Home, Qt::Key_Home, 0, 0},         {Qt::Key_Up, Qt::Key_Down, 0, 1},
      {Qt::Key_PageUp, Qt::Key_End, 0, 39},       {Qt::Key_Space, Qt::Key_Down, 0, 1},
      {Qt::Key_Down, Qt::Key_Home, AFTER_CURSOR, 0}, {Qt::Key_End, Qt::Key_Up, 39, 38},
      {Qt::Key_PageDown, Qt::Key_PageUp, SOME_PAGE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    WinDestroyWindow(list);
    list = WinCreateWindow(owner, WC_LISTBOX, nullptr, WS_VISIBLE | LS_HORZSCROLL, 0, 0, 300, 200, owner,
                           HWND_TOP, ID_LIST, nullptr, nullptr);
    ASSERT_NE(list, NULLHANDLE);
    fill(40);
    showOwner();
    pmtest::Pump();
    QTreeView* v = view();
    ASSERT_EQ(selection(), LIT_NONE);
    // Focused, the list shows its cursor on line 1, as at start-up.
    ASSERT_TRUE(v->hasFocus());
    const int cursor = v->currentIndex().row();
    ASSERT_EQ(cursor, 0);
    g_log.clear();
    QTest::keyClick(v, c.first);
    const LONG first = selection();
    if (c.afterFirst == AFTER_CURSOR) EXPECT_EQ(first, cursor + 1);
    else if (c.afterFirst == SOME_PAGE) EXPECT_GT(first, 0);
    else EXPECT_EQ(first, c.afterFirst);
    EXPECT_EQ(first, v->currentIndex().row());
    EXPECT_FALSE(controls().empty());
    if (!controls().empty()) EXPECT_EQ(controls().back(), control(LN_SELECT));
    QTest::keyClick(v, c.second);
    EXPECT_EQ(selection(), c.afterSecond);
    EXPECT_EQ(selection(), v->currentIndex().row());
  }
}

TEST_F(ListBox, SelectionAndScrollPositionSurviveTextUpdates) {
  fill(500);
  showOwner();
  WinSendMsg(list, LM_SELECTITEM, MPFROMSHORT(250), MPFROMLONG(TRUE));
  QTreeView* v = view();
  v->verticalScrollBar()->setValue(200);
  int scroll = v->verticalScrollBar()->value();
  ASSERT_GT(scroll, 0);
  for (int i = 0; i < 500; i += 7) {
    std::string s = "Node " + std::to_string(i + 1) + ": Updated";
    WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(static_cast<SHORT>(i)), MPFROMP(s.c_str()));
    WinInvalidateRegion(list, NULLHANDLE, FALSE);
  }
  pmtest::Pump();
  EXPECT_EQ(selection(), 250);
  EXPECT_EQ(v->verticalScrollBar()->value(), scroll);
}

// Numbered lines read as head, number and tail wherever they are asked for,
// keep their numbers when lines are put in before them, and read as set
// once a text is set; another numbering makes the older lines' texts first.
TEST_F(ListBox, NumberedLinesReadAsMadeUntilATextIsSet) {
  const char* tail = ": Initializing ListBox, please standby....";
  auto placeholder = [tail](int n) { return "Node " + std::to_string(n) + tail; };
  EXPECT_EQ(numbered(65535, 1, "Node ", tail), 0);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)), 65535);
  for (int row : {0, 8, 9, 99, 9999, 65534}) {
    EXPECT_EQ(text(row), placeholder(row + 1));
    EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMTEXTLENGTH, MPFROMSHORT(static_cast<SHORT>(row)), nullptr)),
              LONG(placeholder(row + 1).size()));
  }
  pmtest::Pump();
  EXPECT_EQ(view()->model()->index(65534, 0).data().toString(), QString::fromStdString(placeholder(65535)));
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMTEXT, MPFROM2SHORT(0, 8), MPFROMP(buf))), 7);
  EXPECT_STREQ(buf, "Node 1:");
  // The list is full, and a numbering has its limits.
  EXPECT_EQ(numbered(1, 1, "Node ", tail), LIT_ERROR);
  WinSendMsg(list, LM_DELETEALL, nullptr, nullptr);
  EXPECT_EQ(numbered(2, 0xFFFFFFFFu, "", ""), LIT_ERROR);
  EXPECT_EQ(numbered(1, 1, std::string(NUMBERED_AFFIX_MAX, 'h').c_str(), "t"), LIT_ERROR);
  EXPECT_EQ(WinSendMsg(list, LM_INSERTNUMBERED, nullptr, nullptr), MRFROMLONG(LIT_ERROR));
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)), 0);

  EXPECT_EQ(numbered(1, 0xFFFFFFFFu, "", nullptr), 0);
  EXPECT_EQ(numbered(10, 1, "Node ", tail), 1);
  EXPECT_TRUE(LONGFROMMR(WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(4), MPFROMP("Node 4: Chatting"))));
  WinSendMsg(list, LM_INSERTITEM, MPFROMSHORT(2), MPFROMP("between"));
  EXPECT_EQ(numbered(2, 20, "Node ", tail), 12);  // the same affixes, numbered on from 20
  std::vector<std::string> expected = {"4294967295", placeholder(1), "between", placeholder(2), placeholder(3),
                                       "Node 4: Chatting"};
  for (int n = 5; n <= 10; ++n) expected.push_back(placeholder(n));
  expected.push_back(placeholder(20));
  expected.push_back(placeholder(21));
  EXPECT_EQ(numbered(2, 7, "Line ", ""), 14);  // other affixes: the lines before keep their texts
  expected.push_back("Line 7");
  expected.push_back("Line 8");
  ASSERT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)), LONG(expected.size()));
  for (size_t row = 0; row < expected.size(); ++row) EXPECT_EQ(text(int(row)), expected[row]) << row;
  pmtest::Pump();
  for (size_t row = 0; row < expected.size(); ++row)
    EXPECT_EQ(view()->model()->index(int(row), 0).data().toString(), QString::fromStdString(expected[row])) << row;
}

long ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long kb = -1;
  while (in >> key)
    if (key == "VmRSS:" && in >> kb) break;
  return kb;
}

// 65535 placeholders, the list's largest, take no memory for their text
// or slots: held line by line they take about 3.5 MB.
TEST_F(ListBox, NumberedLinesHoldNoMemory) {
  const char* tail = ": Initializing ListBox, please standby....";
  numbered(1, 1, "Node ", tail);  // the font's first use is not the lines'
  WinSendMsg(list, LM_DELETEALL, nullptr, nullptr);
  const long before = ResidentKb();
  ASSERT_EQ(numbered(65535, 1, "Node ", tail), 0);
  EXPECT_LT(ResidentKb() - before, 256);
}

// A list of numbered lines is as wide as the same lines inserted one by
// one, and stays so as its widest line widens and narrows.
TEST_F(ListBox, NumberedLinesAreAsWideAsTheirTexts) {
  HWND made = list;
  HWND held = WinCreateWindow(owner, WC_LISTBOX, nullptr, WS_VISIBLE | LS_HORZSCROLL, 0, 0, 80, 100, owner, HWND_TOP,
                              ID_LIST + 1, nullptr, nullptr);
  ASSERT_TRUE(WinSetWindowPos(made, HWND_TOP, 0, 0, 80, 100, SWP_SIZE | SWP_MOVE | SWP_SHOW));
  numbered(1000, 1, "Node ", ": Initializing ListBox, please standby....");
  list = held;
  fill(1000);
  auto section = [](HWND h) { return static_cast<QTreeView*>(pmtest::Widget(h))->header()->sectionSize(0); };
  const std::string steps[] = {"Node 3: " + std::string(100, 'W'), "Node 3: x", "Node 3: Initializing ListBox, please standby....",
                               "Node 3: " + std::string(40, 'W')};
  EXPECT_EQ(section(made), section(held));
  EXPECT_GT(section(made), 80);  // wider than the view: the placeholders set it
  for (const std::string& s : steps) {
    for (HWND h : {made, held}) WinSendMsg(h, LM_SETITEMTEXT, MPFROMSHORT(2), MPFROMP(s.c_str()));
    EXPECT_EQ(section(made), section(held)) << s;
  }
}

// A new font (the desktop's, changed while the program runs) leaves the
// column following the widest line in that font, numbered lines or not:
// the numbered ones are measured in the font of the moment, never kept.
TEST_F(ListBox, ColumnFollowsTheLinesAfterAFontChange) {
  HWND made = list;
  HWND held = WinCreateWindow(owner, WC_LISTBOX, nullptr, WS_VISIBLE | LS_HORZSCROLL, 0, 0, 80, 100, owner, HWND_TOP,
                              ID_LIST + 1, nullptr, nullptr);
  ASSERT_TRUE(WinSetWindowPos(made, HWND_TOP, 0, 0, 80, 100, SWP_SIZE | SWP_MOVE | SWP_SHOW));
  numbered(20, 1, "Node ", ": Initializing ListBox, please standby....");
  list = held;
  fill(20);
  auto view = [](HWND h) { return static_cast<QTreeView*>(pmtest::Widget(h)); };
  for (HWND h : {made, held}) {
    QFont larger = view(h)->font();
    larger.setPointSizeF(larger.pointSizeF() * 3);
    view(h)->setFont(larger);
  }
  const QFontMetrics fm(view(made)->font());
  const int placeholder = fm.horizontalAdvance(QStringLiteral("Node 20: Initializing ListBox, please standby...."));
  for (HWND h : {made, held}) {
    EXPECT_GE(view(h)->header()->sectionSize(0), placeholder) << (h == made ? "numbered" : "inserted");
    EXPECT_LT(view(h)->header()->sectionSize(0), placeholder + 30) << (h == made ? "numbered" : "inserted");
  }
  // Every line made short: nothing is wider than the view any more.
  for (int row = 0; row < 20; ++row)
    for (HWND h : {made, held}) WinSendMsg(h, LM_SETITEMTEXT, MPFROMSHORT(static_cast<SHORT>(row)), MPFROMP("x"));
  for (HWND h : {made, held})
    EXPECT_EQ(view(h)->header()->sectionSize(0), view(h)->viewport()->width()) << (h == made ? "numbered" : "inserted");
}

// A text set again as the line already reads, numbered or not, tells the
// view nothing; another text does.
TEST_F(ListBox, TheSameTextSetAgainSignalsNothing) {
  numbered(3, 1, "Node ", ": Initializing");
  insert("Node 4: Chatting");
  int changes = 0;
  QObject::connect(view()->model(), &QAbstractItemModel::dataChanged, [&changes] { ++changes; });
  struct Case {
    SHORT row;
    const char* text;
    int changes;
  } cases[] = {{0, "Node 1: Initializing", 0}, {3, "Node 4: Chatting", 0}, {1, "Node 2: Initializing ", 1},
               {1, "Node 2: Initializing ", 0}, {3, "Node 4: Chat", 1},   {3, "Node 4: Chatting", 1},
               {2, "", 1},                      {2, "", 0}};
  for (const Case& c : cases) {
    changes = 0;
    EXPECT_TRUE(LONGFROMMR(WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(c.row), MPFROMP(c.text))));
    EXPECT_EQ(changes, c.changes) << c.row << " '" << c.text << "'";
    EXPECT_EQ(text(c.row), c.text);
  }
}

// A byte no line held before is measured when it first comes: the column
// is as wide as the line of it.
TEST_F(ListBox, ColumnMeasuresBytesAsTheyCome) {
  fill(20);
  showOwner();
  QTreeView* v = view();
  const QFontMetrics fm(v->font());
  const struct {
    char byte;
    QChar glyph;
  } cases[] = {{'\xDB', QChar(0x2588)}, {'\x01', QChar(0x263A)}, {'M', QChar('M')}};
  for (const auto& c : cases) {
    const std::string line(150, c.byte);
    WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(5), MPFROMP(line.c_str()));
    const int full = 150 * fm.horizontalAdvance(QString(c.glyph));
    EXPECT_GE(v->header()->sectionSize(0), full) << int(uint8_t(c.byte));
    EXPECT_LT(v->header()->sectionSize(0), full + 20) << int(uint8_t(c.byte));
  }
}

// The program's largest list: every line can be read to its end through the
// horizontal scroll bar, and the column follows the widest line down again.
TEST_F(ListBox, HoldsAFullListOfLongLines) {
  const int n = 65535;
  std::string longLine(217, 'W');
  for (int i = 0; i < n; ++i) insert(i == 40000 ? longLine : "Node " + std::to_string(i + 1) + ": Initializing");
  showOwner();
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)), n);
  QTreeView* v = view();
  int full = QFontMetrics(v->font()).horizontalAdvance(QString(217, QLatin1Char('W')));
  EXPECT_GE(v->header()->sectionSize(0), full);
  EXPECT_GE(v->horizontalScrollBar()->maximum() + v->viewport()->width(), full);
  WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(static_cast<SHORT>(40000)), MPFROMP("short"));
  EXPECT_LT(v->header()->sectionSize(0), full / 2);
  char buf[300];
  WinSendMsg(list, LM_QUERYITEMTEXT, MPFROM2SHORT(static_cast<SHORT>(65534), 300), MPFROMP(buf));
  EXPECT_STREQ(buf, "Node 65535: Initializing");
}

// Lines that change length over and over, grow, shrink, empty and fill up
// again, with lines inserted between them: every line reads back as last
// set, however often the store has moved and packed them.
TEST_F(ListBox, EveryLineReadsBackAfterManyChangesOfLength) {
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    expected.push_back("Node " + std::to_string(i + 1) + ": Initializing ListBox, please standby....");
    insert(expected.back());
  }
  const std::string texts[] = {"", "x", "Node: Chatting", std::string(217, '\xDB'),
                               "Node 12: Reading messages in the main conference", std::string(60, 'a')};
  auto readsBack = [this, &expected](int step) {
    ASSERT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)), LONG(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
      char buf[300];
      const MPARAM at = MPFROMSHORT(static_cast<SHORT>(i));
      ASSERT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMTEXTLENGTH, at, nullptr)), LONG(expected[i].size()))
          << "line " << i << " after step " << step;
      WinSendMsg(list, LM_QUERYITEMTEXT, MPFROM2SHORT(static_cast<SHORT>(i), sizeof buf), MPFROMP(buf));
      ASSERT_EQ(std::string(buf), expected[i]) << "line " << i << " after step " << step;
    }
  };
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int step = 0; step < 20000; ++step) {
    const std::string& base = texts[next() % std::size(texts)];
    std::string text = base.substr(0, next() % (base.size() + 1));
    if (step % 500 == 0) {
      const size_t at = next() % (expected.size() + 1);
      WinSendMsg(list, LM_INSERTITEM, MPFROMSHORT(static_cast<SHORT>(at)), MPFROMP(text.c_str()));
      expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), text);
    } else {
      const size_t at = next() % expected.size();
      ASSERT_TRUE(LONGFROMMR(WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(static_cast<SHORT>(at)),
                                        MPFROMP(text.c_str()))));
      expected[at] = text;
    }
    if (step % 10 == 0) {
      readsBack(step);
      if (HasFatalFailure()) return;
    }
  }
  readsBack(-1);
  if (HasFatalFailure()) return;
  WinSendMsg(list, LM_DELETEALL, nullptr, nullptr);
  insert("after the delete");
  char buf[32];
  WinSendMsg(list, LM_QUERYITEMTEXT, MPFROM2SHORT(0, sizeof buf), MPFROMP(buf));
  EXPECT_STREQ(buf, "after the delete");
}

// The column follows the widest line when two lines share that width and
// when the widest narrows step by step, down to the view's own width.
TEST_F(ListBox, ColumnFollowsTheWidestLineDown) {
  for (int i = 0; i < 50; ++i) insert("Node " + std::to_string(i + 1));
  showOwner();
  QTreeView* v = view();
  const QFontMetrics fm(v->font());
  auto width = [&fm](int n) { return fm.horizontalAdvance(QString(n, QLatin1Char('W'))); };
  auto set = [this](int row, const std::string& s) {
    WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(static_cast<SHORT>(row)), MPFROMP(s.c_str()));
  };
  set(10, std::string(200, 'W'));
  set(30, std::string(200, 'W'));
  set(40, std::string(120, 'W'));
  struct Step {
    int row, length;  // the change
    int widest;       // the widest line's length in W after it
  } steps[] = {
      {10, 5, 200},   // another line is as wide
      {30, 150, 150}, // narrower, still the widest
      {30, 3, 120},   // the next widest is another line
      {10, 180, 180}, // wider again
      {10, 1, 120},
      {40, 2, 0},     // every line is narrower than the view
  };
  for (const Step& s : steps) {
    set(s.row, std::string(static_cast<size_t>(s.length), 'W'));
    const int section = v->header()->sectionSize(0);
    if (s.widest > 0) {
      EXPECT_GE(section, width(s.widest)) << s.row << "/" << s.length;
      EXPECT_LT(section, width(s.widest + 5)) << s.row << "/" << s.length;
    } else {
      EXPECT_EQ(section, v->viewport()->width()) << s.row << "/" << s.length;
    }
  }
}

TEST_F(ListBox, FollowsWinSetWindowPosAndDeleteAll) {
  fill(3);
  ASSERT_TRUE(WinSetWindowPos(list, HWND_TOP, 0, 0, 250, 120, SWP_SIZE | SWP_MOVE | SWP_SHOW));
  RECTL r;
  ASSERT_TRUE(WinQueryWindowRect(list, &r));
  EXPECT_EQ(r.xRight, 250);
  EXPECT_EQ(r.yTop, 120);
  // Placed at the bottom of its 200-pel-high owner: Qt's y is 80.
  EXPECT_EQ(view()->geometry(), QRect(0, 80, 250, 120));
  WinSendMsg(list, LM_DELETEALL, nullptr, nullptr);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)), 0);
}

// A list filled line by line reaches the view as one insertion of all its
// lines, in order, by the time the loop comes round; a line put between
// others afterwards is its own insertion at its place.
TEST_F(ListBox, AppendedLinesReachTheViewInOneInsertion) {
  std::vector<std::pair<int, int>> inserted;
  QObject::connect(view()->model(), &QAbstractItemModel::rowsInserted,
                   [&](const QModelIndex&, int first, int last) { inserted.emplace_back(first, last); });
  fill(1000);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)), 1000);
  pmtest::Pump();
  EXPECT_EQ(inserted, (std::vector<std::pair<int, int>>{{0, 999}}));
  EXPECT_EQ(view()->model()->index(999, 0).data().toString(),
            QString("Node 1000: Initializing ListBox, please standby...."));
  WinSendMsg(list, LM_INSERTITEM, MPFROMSHORT(10), MPFROMP("between"));
  fill(2);
  EXPECT_EQ(selection(), LIT_NONE);  // any other message shows the open batch too
  EXPECT_EQ(inserted, (std::vector<std::pair<int, int>>{{0, 999}, {10, 10}, {1001, 1002}}));
  EXPECT_EQ(view()->model()->index(10, 0).data().toString(), QString("between"));
  EXPECT_EQ(view()->model()->rowCount(), 1003);
}

// Numbered lines put after text lines that have not reached the view yet
// come after them, both in what the messages read and in the view, and
// the view holds each line once; the column stays as wide as the same
// lines put in one by one, also once the widest text line narrows.
TEST_F(ListBox, NumberedLinesAppendedAfterTextLines) {
  const char* tail = ": Initializing ListBox, please standby....";
  HWND made = list;
  HWND held = WinCreateWindow(owner, WC_LISTBOX, nullptr, WS_VISIBLE | LS_HORZSCROLL, 0, 0, 80, 100, owner, HWND_TOP,
                              ID_LIST + 1, nullptr, nullptr);
  ASSERT_TRUE(WinSetWindowPos(made, HWND_TOP, 0, 0, 80, 100, SWP_SIZE | SWP_MOVE | SWP_SHOW));
  const std::string wide = "Node 0: " + std::string(100, 'W');
  insert("first");
  insert(wide);
  EXPECT_EQ(numbered(3, 7, "Node ", tail), 2);
  insert("last");
  const std::vector<std::string> expected = {"first", wide, std::string("Node 7") + tail, std::string("Node 8") + tail,
                                             std::string("Node 9") + tail, "last"};
  list = held;
  for (const std::string& line : expected) insert(line);
  list = made;
  ASSERT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)), LONG(expected.size()));
  for (size_t row = 0; row < expected.size(); ++row) EXPECT_EQ(text(int(row)), expected[row]) << row;
  pmtest::Pump();
  ASSERT_EQ(view()->model()->rowCount(), int(expected.size()));
  for (size_t row = 0; row < expected.size(); ++row)
    EXPECT_EQ(view()->model()->index(int(row), 0).data().toString(), QString::fromStdString(expected[row])) << row;
  auto section = [](HWND h) { return static_cast<QTreeView*>(pmtest::Widget(h))->header()->sectionSize(0); };
  EXPECT_EQ(section(made), section(held));
  for (const char* narrower : {"x", "Node 0: Initializing"}) {
    for (HWND h : {made, held}) WinSendMsg(h, LM_SETITEMTEXT, MPFROMSHORT(1), MPFROMP(narrower));
    EXPECT_EQ(section(made), section(held)) << narrower;
  }
}

}  // namespace
