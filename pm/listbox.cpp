// The list box (WC_LISTBOX): single selection, lines of code page 437 text,
// notifications to the owner as WM_CONTROL. It holds tens of thousands of
// lines: a model over plain byte strings shown by a tree view with uniform
// row heights, which repaints only the row whose text changed.
#include <QAbstractListModel>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTreeView>
#include <algorithm>
#include <cstring>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

namespace {

class LineModel : public QAbstractListModel {
 public:
  std::vector<std::string> lines;

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(lines.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(lines.size()))
      return {};
    const std::string& s = lines[static_cast<size_t>(index.row())];
    return fromCp437(s.data(), static_cast<int>(s.size()));
  }
  void insert(int row, std::string text) {
    beginInsertRows({}, row, row);
    lines.insert(lines.begin() + row, std::move(text));
    endInsertRows();
  }
  void set(int row, std::string text) {
    lines[static_cast<size_t>(row)] = std::move(text);
    QModelIndex i = index(row, 0);
    emit dataChanged(i, i, {Qt::DisplayRole});
  }
  void clear() {
    beginResetModel();
    lines.clear();
    endResetModel();
  }
};

class ListView;

struct ListBox : Window {
  ListView* view = nullptr;
  LineModel* model = nullptr;
};

// Widths of lines are summed from a per-byte table of the font's advances:
// exact enough for the scroll range, and cheap enough to keep for every line.
class ListView : public QTreeView {
 public:
  explicit ListView(QWidget* parent) : QTreeView(parent) {
    setUniformRowHeights(true);
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideNone);
    setAllColumnsShowFocus(true);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(QHeaderView::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    computeAdvances();
  }

  std::vector<uint16_t> widths;
  int widest = 0;

  int lineWidth(const std::string& s) const {
    int w = 0;
    for (unsigned char c : s) w += advance[c];
    return w;
  }
  void lineInserted(int row, const std::string& s) {
    int w = lineWidth(s);
    widths.insert(widths.begin() + row, static_cast<uint16_t>(std::min(w, 65535)));
    if (w > widest) {
      widest = w;
      fitColumn();
    }
  }
  void lineChanged(int row, const std::string& s) {
    int w = std::min(lineWidth(s), 65535);
    int old = widths[static_cast<size_t>(row)];
    widths[static_cast<size_t>(row)] = static_cast<uint16_t>(w);
    if (w > widest) {
      widest = w;
      fitColumn();
    } else if (old == widest && w < old) {
      widest = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
      fitColumn();
    }
  }
  void cleared() {
    widths.clear();
    widest = 0;
    fitColumn();
  }
  // The one column is as wide as the widest line (so the horizontal scroll
  // bar reaches its end) and never narrower than the view.
  void fitColumn() {
    int want = std::max(widest + 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8,
                        viewport()->width());
    if (header()->sectionSize(0) != want) header()->resizeSection(0, want);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QTreeView::resizeEvent(e);
    fitColumn();
  }
  void changeEvent(QEvent* e) override {
    QTreeView::changeEvent(e);
    if (e->type() == QEvent::FontChange) computeAdvances();
  }
  void keyPressEvent(QKeyEvent* e) override {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) &&
        !(e->modifiers() & (Qt::AltModifier | Qt::ControlModifier))) {
      e->accept();
      notify(LN_ENTER);
      return;
    }
    QTreeView::keyPressEvent(e);
  }
  // A double click selects the line under it (the first click did) and then
  // means Enter, wherever in the list it lands.
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    QTreeView::mouseDoubleClickEvent(e);
    if (e->button() == Qt::LeftButton) notify(LN_ENTER);
  }

 public:
  void notify(SHORT code) {
    Window* w = exactWindow(this);
    if (!w) return;
    HWND owner = w->owner, self = w->hwnd;
    deliver(owner, WM_CONTROL, MPFROM2SHORT(static_cast<SHORT>(w->id), code), MPFROMHWND(self));
  }

 private:
  int advance[256] = {};
  void computeAdvances() {
    QFontMetrics fm(font());
    for (int b = 0; b < 256; ++b) {
      char c = static_cast<char>(b);
      QString g = fromCp437(&c, 1);
      advance[b] = b == 0 ? 0 : fm.horizontalAdvance(g);
    }
  }
};

ListBox* listOf(HWND hwnd) {
  Window* w = find(hwnd);
  return w && w->kind == Kind::ListBox ? static_cast<ListBox*>(w) : nullptr;
}

int selectedRow(ListBox* lb) {
  QModelIndexList rows = lb->view->selectionModel()->selectedRows();
  return rows.isEmpty() ? LIT_NONE : rows.first().row();
}

// Copies at most length - 1 bytes and a zero byte; returns the bytes copied.
LONG copyOut(const std::string& s, LONG length, char* buffer) {
  if (!buffer || length <= 0) return 0;
  size_t n = std::min(s.size(), static_cast<size_t>(length - 1));
  std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
  return static_cast<LONG>(n);
}

// Line indexes cross as unsigned 16-bit values, so that a list of 65535
// lines can be reached to its end; 0xFFFF is LIT_END, LIT_FIRST and LIT_NONE
// (the -1 of a SHORT), and no line ever has that index.
constexpr LONG kNoIndex = 0xFFFF;
LONG indexOf(MPARAM mp) { return static_cast<USHORT>(SHORT1FROMMP(mp)); }

MRESULT ListBoxProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  ListBox* lb = listOf(hwnd);
  if (!lb) return nullptr;
  LineModel* m = lb->model;
  const int count = static_cast<int>(m->lines.size());
  switch (msg) {
    case LM_QUERYITEMCOUNT:
      return MRFROMLONG(count);
    case LM_INSERTITEM: {
      if (count >= kNoIndex) return MRFROMLONG(LIT_ERROR);
      LONG at = indexOf(mp1);
      if (at > count) at = count;  // LIT_END; sorted insertion is not offered
      const char* text = static_cast<const char*>(PVOIDFROMMP(mp2));
      std::string s = text ? text : "";
      lb->view->lineInserted(at, s);
      m->insert(at, std::move(s));
      return MRFROMLONG(at);
    }
    case LM_SETITEMTEXT: {
      LONG at = indexOf(mp1);
      if (at >= count) return MRFROMLONG(FALSE);
      const char* text = static_cast<const char*>(PVOIDFROMMP(mp2));
      std::string s = text ? text : "";
      lb->view->lineChanged(at, s);
      m->set(at, std::move(s));
      return MRFROMLONG(TRUE);
    }
    case LM_QUERYITEMTEXTLENGTH: {
      LONG at = indexOf(mp1);
      if (at >= count) return MRFROMLONG(LIT_ERROR);
      return MRFROMLONG(static_cast<LONG>(m->lines[static_cast<size_t>(at)].size()));
    }
    case LM_QUERYITEMTEXT: {
      LONG at = indexOf(mp1);
      LONG length = static_cast<USHORT>(SHORT2FROMMP(mp1));
      if (at >= count) {
        copyOut({}, length, static_cast<char*>(PVOIDFROMMP(mp2)));
        return MRFROMLONG(0);
      }
      return MRFROMLONG(copyOut(m->lines[static_cast<size_t>(at)], length, static_cast<char*>(PVOIDFROMMP(mp2))));
    }
    case LM_QUERYSELECTION: {
      // One line at most is selected: LIT_FIRST gives it, any later start
      // gives it only when it lies after that start.
      int sel = selectedRow(lb);
      LONG start = indexOf(mp1);
      if (start != kNoIndex && sel <= start) return MRFROMLONG(LIT_NONE);
      return MRFROMLONG(sel);
    }
    case LM_SELECTITEM: {
      LONG at = indexOf(mp1);
      bool select = LONGFROMMP(mp2) != 0;
      QItemSelectionModel* sm = lb->view->selectionModel();
      if (at == kNoIndex && !select) {
        sm->clearSelection();
        return MRFROMLONG(TRUE);
      }
      if (at >= count) return MRFROMLONG(FALSE);
      QModelIndex i = m->index(at, 0);
      if (select) {
        sm->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        lb->view->scrollTo(i);
      } else {
        sm->select(i, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
      }
      return MRFROMLONG(TRUE);
    }
    case LM_DELETEALL:
      m->clear();
      lb->view->cleared();
      return MRFROMLONG(TRUE);
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

std::unique_ptr<Window> makeListBox(QWidget* parent, PCSZ, ULONG style, PVOID, PVOID) {
  auto lb = std::make_unique<ListBox>();
  lb->kind = Kind::ListBox;
  lb->proc = ListBoxProc;
  auto* view = new ListView(parent);
  auto* model = new LineModel();
  model->setParent(view);
  view->setModel(model);
  view->setHorizontalScrollBarPolicy((style & LS_HORZSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  view->hide();
  QObject::connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, view,
                   [view] { view->notify(LN_SELECT); });
  lb->view = view;
  lb->model = model;
  lb->widget = view;
  return lb;
}

}  // namespace

void registerListBoxControl() { registerControlFactory(WC_LISTBOX, makeListBox); }

}  // namespace pm
