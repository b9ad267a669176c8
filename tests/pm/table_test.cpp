// The table: its cells as given and as sorted (by text without regard to
// case, by key, either way, back to the order given, by a click on a
// heading), updates that keep the selection or the cursor's row, and the
// note of an empty table.
#include <QHeaderView>
#include <QTreeView>

#include "pm_fixture.h"

namespace {

using namespace pmfix;

class Table : public PmTest {
 protected:
  HWND owner = NULLHANDLE, table = NULLHANDLE;

  void SetUp() override {
    PmTest::SetUp();
    owner = window(400, 200);
    ASSERT_NE(owner, NULLHANDLE);
    table = WinCreateWindow(owner, WC_TABLE, nullptr, WS_VISIBLE, 0, 0, 400, 200, owner, HWND_TOP, 7, nullptr, nullptr);
    ASSERT_NE(table, NULLHANDLE);
    static const TABLECOLUMN columns[] = {{"Node", TCF_RIGHT | TCF_KEYED}, {"Caller", 0}};
    ASSERT_TRUE(LONGFROMMR(WinSendMsg(table, TM_SETCOLUMNS, MPFROMLONG(2), MPFROMP(columns))));
  }
  // Rows of (node, caller), node's key its number.
  void rows(const std::vector<std::pair<int, const char*>>& given) {
    std::vector<std::string> numbers;
    for (const auto& r : given) numbers.push_back(std::to_string(r.first));
    std::vector<TABLECELL> cells;
    for (size_t i = 0; i < given.size(); ++i) {
      cells.push_back({numbers[i].c_str(), double(given[i].first)});
      cells.push_back({given[i].second, 0});
    }
    ASSERT_TRUE(LONGFROMMR(WinSendMsg(table, TM_SETROWS, MPFROMLONG(given.size()), MPFROMP(cells.data()))));
  }
  std::string cell(int row, int column) {
    char buf[TABLE_TEXT_MAX];
    LONG n = LONGFROMMR(WinSendMsg(table, TM_QUERYCELLTEXT, MPFROM2SHORT(row, column), MPFROMP(buf)));
    return n < 0 ? "<none>" : std::string(buf, size_t(n));
  }
  std::string callers() {
    std::string all;
    LONG count = LONGFROMMR(WinSendMsg(table, TM_QUERYROWCOUNT, nullptr, nullptr));
    for (int r = 0; r < count; ++r) all += (r ? "," : "") + cell(r, 1);
    return all;
  }
  void sort(int column, bool descending) {
    WinSendMsg(table, TM_SORT, MPFROMSHORT(static_cast<SHORT>(column)), MPFROMLONG(descending));
  }
  QTreeView* view() { return static_cast<QTreeView*>(pmtest::Widget(table)); }
};

TEST_F(Table, CellsAsGivenAndAsSorted) {
  rows({{9, "bob"}, {10, "Alice"}, {2, "REN\xC3\xA9"}, {100, "carol"}});
  EXPECT_EQ(LONGFROMMR(WinSendMsg(table, TM_QUERYROWCOUNT, nullptr, nullptr)), 4);
  EXPECT_EQ(callers(), "bob,Alice,REN\xC3\xA9,carol");  // as given
  EXPECT_EQ(cell(1, 0), "10");
  EXPECT_EQ(cell(4, 0), "<none>");
  EXPECT_EQ(cell(0, 2), "<none>");
  struct Case {
    int column;
    bool descending;
    const char* order;
  } cases[] = {
      {0, false, "REN\xC3\xA9,bob,Alice,carol"},  // by number: 2, 9, 10, 100
      {0, true, "carol,Alice,bob,REN\xC3\xA9"},
      {1, false, "Alice,bob,carol,REN\xC3\xA9"},  // by text, case left aside
      {1, true, "REN\xC3\xA9,carol,bob,Alice"},
      {0xFFFF, false, "bob,Alice,REN\xC3\xA9,carol"},  // the order given again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    sort(c.column, c.descending);
    EXPECT_EQ(callers(), c.order);
  }
  // A sort holds over new rows.
  sort(1, false);
  rows({{3, "zed"}, {4, "amy"}});
  EXPECT_EQ(callers(), "amy,zed");
}

TEST_F(Table, AClickOnAHeadingSorts) {
  rows({{9, "bob"}, {10, "Alice"}, {2, "carol"}});
  QWidget* w = pmtest::Widget(owner);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QHeaderView* header = view()->header();
  const QPoint node(header->sectionViewportPosition(0) + header->sectionSize(0) / 2, header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, node);
  const std::string first = callers();
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, node);
  const std::string second = callers();
  // One click sorts one way, the next the other way round.
  EXPECT_TRUE((first == "carol,bob,Alice" && second == "Alice,bob,carol") ||
              (first == "Alice,bob,carol" && second == "carol,bob,Alice"))
      << first << " then " << second;
}

TEST_F(Table, SameRowsAgainKeepTheSelection) {
  rows({{1, "a"}, {2, "b"}, {3, "c"}});
  view()->selectionModel()->setCurrentIndex(view()->model()->index(1, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  rows({{1, "a"}, {2, "b2"}, {3, "c"}});
  ASSERT_EQ(view()->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(view()->selectionModel()->selectedRows().first().row(), 1);
  EXPECT_EQ(cell(1, 1), "b2");
  // No column says which row is which: rows in a fixed order, whose tail
  // grows or shrinks. The cursor keeps its place, or goes to the last row.
  for (const auto& [given, on] : std::vector<std::pair<std::vector<std::pair<int, const char*>>, int>>{
           {{{1, "a"}, {2, "b2"}, {3, "c"}, {4, "d"}}, 1},
           {{{1, "a"}}, 0},
       }) {
    SCOPED_TRACE(given.size());
    rows(given);
    ASSERT_EQ(view()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view()->selectionModel()->selectedRows().first().row(), on);
    EXPECT_EQ(view()->currentIndex().row(), on);
  }
}

// Rows given afresh (one more on top, one gone): the cursor stays on the
// row it was on, found by its identity columns, or starts on the first.
TEST_F(Table, TheCursorFollowsItsRowAcrossNewRows) {
  static const TABLECOLUMN columns[] = {{"Node", TCF_KEYED | TCF_IDENTITY}, {"Caller", 0}};
  ASSERT_TRUE(LONGFROMMR(WinSendMsg(table, TM_SETCOLUMNS, MPFROMLONG(2), MPFROMP(columns))));
  auto cursor = [this] {
    const QModelIndexList on = view()->selectionModel()->selectedRows();
    return on.size() == 1 && view()->currentIndex().row() == on.first().row() ? cell(on.first().row(), 0) : "<none>";
  };
  rows({{1, "a"}, {2, "b"}, {3, "c"}});
  EXPECT_EQ(cursor(), "1");  // the first rows: on the first
  view()->selectionModel()->setCurrentIndex(view()->model()->index(1, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  struct Case {
    std::vector<std::pair<int, const char*>> given;
    const char* on;
  } cases[] = {
      {{{4, "d"}, {1, "a"}, {2, "b2"}, {3, "c"}}, "2"},  // a new row above: still node 2
      {{{5, "e"}, {4, "d"}, {1, "a"}, {2, "b2"}, {3, "c"}}, "2"},
      {{{4, "d"}, {1, "a"}, {3, "c"}}, "4"},  // node 2 gone: the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on);
    rows(c.given);
    EXPECT_EQ(cursor(), c.on);
  }
}

TEST_F(Table, EmptyTableShowsItsNote) {
  const char* note = "no history yet\rstart the watcher";
  WinSendMsg(table, TM_SETNOTE, MPFROMP(note), nullptr);
  char text[100];
  WinQueryWindowText(table, sizeof text, text);
  EXPECT_STREQ(text, note);
  QWidget* w = pmtest::Widget(owner);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  // The note is drawn in the empty table: dark pels where the rows would be.
  QImage empty = view()->viewport()->grab().toImage();
  WinSendMsg(table, TM_SETNOTE, nullptr, nullptr);
  QImage none = view()->viewport()->grab().toImage();
  EXPECT_NE(empty, none);
  rows({{1, "a"}});
  WinSendMsg(table, TM_SETNOTE, MPFROMP(note), nullptr);
  QImage withRows = view()->viewport()->grab().toImage();
  rows({{1, "a"}});
  WinSendMsg(table, TM_SETNOTE, nullptr, nullptr);
  EXPECT_EQ(withRows, view()->viewport()->grab().toImage());  // rows hide the note
}

}  // namespace
