// The table (WC_TABLE): read-only rows of UTF-8 text cells under column
// headings, sorted by a click on a heading. A model over plain strings and
// keys, a sorting proxy and a tree view with uniform rows, which keeps its
// selection and scroll position when the rows are given again unchanged
// in number.
#include <QAbstractTableModel>
#include <QHeaderView>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QTreeView>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

namespace {

struct Column {
  QString title;
  ULONG flags;
};

// The key orders the row only in a column flagged TCF_KEYED; in other columns the text itself
// does, and the key is ignored.
struct Cell {
  QString text;
  double key;
};

class TableModel : public QAbstractTableModel {
 public:
  std::vector<Column> columns;
  // Holds rows * columns.size() cells. With 3 columns, row 2 column 1 is cells[2 * 3 + 1], that is
  // cells[7].
  std::vector<Cell> cells;  // row after row
  int rows = 0;

  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : rows; }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(columns.size()); }
  QVariant data(const QModelIndex& i, int role) const override {
    // The proxy and the view may ask with an invalid index, which gets an empty value instead of a
    // read outside cells.
    if (!i.isValid() || i.row() >= rows || i.column() >= int(columns.size())) return {};
    const Cell& c = cells[size_t(i.row()) * columns.size() + size_t(i.column())];
    const Column& col = columns[size_t(i.column())];
    switch (role) {
      case Qt::DisplayRole:
        return c.text;
      case Qt::UserRole:  // the sort key
        // The proxy compares what this role returns. Keys compare as numbers, so 9 comes before
        // 10; as texts, "10" would come before "9".
        return (col.flags & TCF_KEYED) ? QVariant(c.key) : QVariant(c.text);
      case Qt::TextAlignmentRole:
        return int(((col.flags & TCF_RIGHT) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
      default:
        return {};
    }
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (o != Qt::Horizontal || section < 0 || section >= int(columns.size())) return {};
    if (role == Qt::DisplayRole) return columns[size_t(section)].title;
    if (role == Qt::TextAlignmentRole)
      return int(((columns[size_t(section)].flags & TCF_RIGHT) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return {};
  }
  Qt::ItemFlags flags(const QModelIndex& i) const override {
    return i.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }

  // The old cells go with the old columns, because data() finds a cell by the column count and
  // would read them at the wrong places.
  void setColumns(std::vector<Column> cols) {
    beginResetModel();
    columns = std::move(cols);
    cells.clear();
    rows = 0;
    endResetModel();
  }
  // The same number of rows: the views keep their selection and scroll,
  // and repaint the rows they show (the cells are not compared). Another
  // number starts the rows afresh.
  void setRows(int count, std::vector<Cell> next) {
    // A count of 0 takes the reset path, since there is no last row to name in dataChanged.
    if (count == rows && count > 0) {
      cells = std::move(next);
      // The new cells must be in place before this signal: the proxy reads them while handling it
      // and sorts the rows again if their order changed.
      emit dataChanged(index(0, 0), index(rows - 1, int(columns.size()) - 1));
      return;
    }
    beginResetModel();
    cells = std::move(next);
    rows = count;
    endResetModel();
  }
};

// An empty table says what its note says, where the rows would be.
class TableView : public QTreeView {
 public:
  using QTreeView::QTreeView;
  QString note;

 protected:
  void paintEvent(QPaintEvent* e) override {
    QTreeView::paintEvent(e);
    // The model here is the sorting proxy. The note is drawn over the viewport, so the headings
    // stay visible above it.
    if (note.isEmpty() || (model() && model()->rowCount() > 0)) return;
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::Text));
    p.drawText(viewport()->rect().adjusted(12, 12, -12, -12), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, note);
  }
};

// The record only points at the Qt objects. The model and the proxy are children of the view and
// go when it is deleted.
struct TableWindow : Window {
  TableView* view = nullptr;
  TableModel* model = nullptr;
  QSortFilterProxyModel* sorted = nullptr;
  std::string noteText;
  std::string text() const override { return noteText; }
};

// The kind test is what makes the downcast valid; a handle of another kind, or of no window, gives
// nullptr.
TableWindow* tableOf(HWND hwnd) {
  Window* w = find(hwnd);
  return w && w->kind == Kind::Table ? static_cast<TableWindow*>(w) : nullptr;
}

QString fromUtf8(PCSZ text) { return text ? QString::fromUtf8(text) : QString(); }

// Which row a row of the view is: the texts of its TCF_IDENTITY cells
// (none when no column has the flag, or no row is there).
std::vector<QString> identityAt(const TableWindow* t, const QModelIndex& at) {
  std::vector<QString> id;
  if (!at.isValid()) return id;
  const int row = t->sorted->mapToSource(at).row();
  const size_t width = t->model->columns.size();
  for (size_t c = 0; c < width; ++c)
    if (t->model->columns[c].flags & TCF_IDENTITY) id.push_back(t->model->cells[size_t(row) * width + c].text);
  return id;
}

// After the rows were given afresh: the cursor goes back to the row it was
// on, found by its identity (the rows above it may have grown), or else to
// the first row, so that the first key moves from there and a screen reader
// has a row to read. Rows that no column identifies stand in a fixed order
// (a table of figures whose tail grows): the cursor keeps its place, on the
// last row when it was further down.
void placeCursor(TableWindow* t, const std::vector<QString>& was, int wasRow) {
  QAbstractItemModel* m = t->sorted;
  if (m->rowCount() == 0) return;
  int row = 0;
  const bool identified = std::any_of(t->model->columns.begin(), t->model->columns.end(),
                                      [](const Column& c) { return (c.flags & TCF_IDENTITY) != 0; });
  if (!identified && wasRow >= 0) row = std::min(wasRow, m->rowCount() - 1);
  if (!was.empty())
    for (int r = 0; r < m->rowCount(); ++r)
      if (identityAt(t, m->index(r, 0)) == was) {
        row = r;
        break;
      }
  const QModelIndex at = m->index(row, 0);
  t->view->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  t->view->scrollTo(at);
}

MRESULT TableProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  TableWindow* t = tableOf(hwnd);
  if (!t) return nullptr;
  switch (msg) {
    case TM_SETCOLUMNS: {
      const auto* defs = static_cast<const TABLECOLUMN*>(PVOIDFROMMP(mp2));
      const ULONG count = LONGFROMMP(mp1);
      if (!defs && count > 0) return MRFROMLONG(FALSE);
      std::vector<Column> cols;
      for (ULONG i = 0; i < count; ++i) cols.push_back({fromUtf8(defs[i].title), defs[i].flags});
      t->model->setColumns(std::move(cols));
      return MRFROMLONG(TRUE);
    }
    case TM_SETROWS: {
      const auto* defs = static_cast<const TABLECELL*>(PVOIDFROMMP(mp2));
      const ULONG rows = LONGFROMMP(mp1);
      const size_t width = t->model->columns.size();
      if ((!defs && rows > 0) || rows > 0x7FFFFFFF / (width ? width : 1)) return MRFROMLONG(FALSE);
      std::vector<Cell> cells;
      cells.reserve(size_t(rows) * width);
      for (size_t i = 0; i < size_t(rows) * width; ++i) cells.push_back({fromUtf8(defs[i].text), defs[i].key});
      const bool fresh = int(rows) != t->model->rows;
      const std::vector<QString> was = fresh ? identityAt(t, t->view->currentIndex()) : std::vector<QString>{};
      const int wasRow = t->view->currentIndex().isValid() ? t->view->currentIndex().row() : -1;
      t->model->setRows(int(rows), std::move(cells));
      if (fresh) placeCursor(t, was, wasRow);
      // Columns fit their texts when the rows are new; an update of the
      // same rows leaves the widths (and any the operator dragged) alone.
      if (fresh) t->view->header()->resizeSections(QHeaderView::ResizeToContents);
      return MRFROMLONG(TRUE);
    }
    case TM_QUERYROWCOUNT:
      return MRFROMLONG(t->model->rows);
    case TM_QUERYCELLTEXT: {
      const int row = static_cast<USHORT>(SHORT1FROMMP(mp1)), column = static_cast<USHORT>(SHORT2FROMMP(mp1));
      char* out = static_cast<char*>(PVOIDFROMMP(mp2));
      const QModelIndex i = t->sorted->index(row, column);
      if (!out) return MRFROMLONG(LIT_ERROR);
      out[0] = '\0';
      if (!i.isValid()) return MRFROMLONG(LIT_ERROR);
      const QByteArray text = i.data(Qt::DisplayRole).toString().toUtf8();
      const size_t n = std::min(size_t(text.size()), size_t(TABLE_TEXT_MAX - 1));
      std::memcpy(out, text.constData(), n);
      out[n] = '\0';
      return MRFROMLONG(LONG(n));
    }
    case TM_SORT: {
      const int column = static_cast<USHORT>(SHORT1FROMMP(mp1)) == 0xFFFF ? -1 : SHORT1FROMMP(mp1);
      const Qt::SortOrder order = LONGFROMMP(mp2) ? Qt::DescendingOrder : Qt::AscendingOrder;
      t->view->header()->setSortIndicator(column, order);  // sorts, as a click does
      return MRFROMLONG(TRUE);
    }
    case TM_SETNOTE: {
      const char* text = static_cast<const char*>(PVOIDFROMMP(mp1));
      t->noteText = text ? text : "";
      t->view->note = QString::fromUtf8(t->noteText.c_str()).replace(QLatin1Char('\r'), QLatin1Char('\n'));
      t->view->viewport()->update();
      return MRFROMLONG(TRUE);
    }
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

std::unique_ptr<Window> makeTable(QWidget* parent, PCSZ, ULONG style, PVOID, PVOID) {
  auto t = std::make_unique<TableWindow>();
  auto* view = new TableView(parent);
  // Told as a list of rows, each with its headings, which screen readers
  // read as the operator moves row by row (see the layer's accounts).
  if (style & TS_ROWS) setAccessibleRole(view, QAccessible::List);
  auto* model = new TableModel();
  auto* sorted = new QSortFilterProxyModel(view);
  model->setParent(view);
  sorted->setSourceModel(model);
  sorted->setSortRole(Qt::UserRole);
  sorted->setSortCaseSensitivity(Qt::CaseInsensitive);
  sorted->setDynamicSortFilter(true);
  view->setModel(sorted);
  view->setRootIsDecorated(false);
  view->setItemsExpandable(false);
  view->setUniformRowHeights(true);
  view->setAllColumnsShowFocus(true);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->header()->setSortIndicatorClearable(true);
  view->header()->setSortIndicator(-1, Qt::AscendingOrder);
  view->header()->setStretchLastSection(false);
  view->setSortingEnabled(true);
  view->hide();
  if (parent) view->setAccessibleName(parent->window()->windowTitle());
  t->view = view;
  t->model = model;
  t->sorted = sorted;
  t->widget = view;
  return t;
}

}  // namespace

// The kind given here must stay Kind::Table, or tableOf rejects the window and TableProc answers
// nothing.
void registerTableControl() { registerControlFactory(WC_TABLE, Kind::Table, TableProc, makeTable); }

}  // namespace pm
