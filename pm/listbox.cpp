// The list box (WC_LISTBOX): single selection, lines of code page 437 text,
// notifications to the owner as WM_CONTROL. It holds tens of thousands of
// lines: a model over plain byte strings shown by a tree view with uniform
// row heights, which repaints only the rows whose text or state changed,
// even when the whole list box is invalidated.
#include <QAbstractListModel>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTreeView>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

namespace {

// The lines' text lives in one byte arena, each line zero-terminated in a
// slot of its own; a line is its slot's offset and size, 8 bytes beside its
// text. A string object per line would cost more than the text itself
// (object, heap block and its header for some fifty bytes). A new text that
// fits the old slot overwrites it; a longer one moves to the arena's end and
// leaves its old slot dead, and once the dead bytes outweigh the live ones
// the slots are packed down again, so the arena stays within twice its text.
class LineStore {
 public:
  LineStore() = default;
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;
  ~LineStore() { std::free(arena_); }

  size_t size() const { return slots_.size(); }
  const char* text(size_t row) const { return arena_ + slots_[row].offset; }
  size_t length(size_t row) const { return std::strlen(text(row)); }

  void insert(size_t row, const char* s, size_t n) {
    Slot slot = place(s, n);
    slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(row), slot);
  }
  void set(size_t row, const char* s, size_t n) {
    Slot& slot = slots_[row];
    if (n < slot.size) {
      std::memcpy(arena_ + slot.offset, s, n);
      arena_[slot.offset + n] = '\0';
      return;
    }
    const Slot old = slot;
    slot = place(s, n);
    live_ -= old.size;
    dead_ += old.size;
    if (dead_ > live_) compact();
  }
  // Gives back the arena's and the slots' room beyond the lines held.
  void fit() {
    if (reserved_ > used_ && used_ > 0) {
      if (char* fitted = static_cast<char*>(std::realloc(arena_, used_))) {
        arena_ = fitted;
        reserved_ = used_;
      }
    }
    slots_.shrink_to_fit();
  }
  void clear() {
    std::free(arena_);
    arena_ = nullptr;
    used_ = reserved_ = live_ = dead_ = 0;
    std::vector<Slot>().swap(slots_);
  }

 private:
  struct Slot {
    uint32_t offset;
    uint32_t size;  // bytes of the slot, its zero byte included
  };

  // Appends a slot for the text at the arena's end. The arena grows by half
  // through realloc, which can extend a large block in place or move it by
  // remapping its pages, rather than always holding two copies at once.
  Slot place(const char* s, size_t n) {
    const size_t need = n + 1;
    if (used_ + need > reserved_) {
      size_t want = std::max<size_t>({reserved_ + reserved_ / 2, used_ + need, 4096});
      char* grown = static_cast<char*>(std::realloc(arena_, want));
      if (!grown) throw std::bad_alloc();
      arena_ = grown;
      reserved_ = want;
    }
    Slot slot{static_cast<uint32_t>(used_), static_cast<uint32_t>(need)};
    std::memcpy(arena_ + used_, s, n);
    arena_[used_ + n] = '\0';
    used_ += need;
    live_ += need;
    return slot;
  }
  // Packs the live slots down in arena order, each to its text's size: a
  // slot only ever moves towards the start, over bytes already passed.
  void compact() {
    std::vector<uint32_t> order(slots_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [this](uint32_t a, uint32_t b) { return slots_[a].offset < slots_[b].offset; });
    size_t to = 0;
    for (uint32_t row : order) {
      Slot& slot = slots_[row];
      const size_t need = std::strlen(arena_ + slot.offset) + 1;
      std::memmove(arena_ + to, arena_ + slot.offset, need);
      slot = {static_cast<uint32_t>(to), static_cast<uint32_t>(need)};
      to += need;
    }
    used_ = live_ = to;
    dead_ = 0;
  }

  char* arena_ = nullptr;
  size_t used_ = 0, reserved_ = 0;
  size_t live_ = 0, dead_ = 0;
  std::vector<Slot> slots_;
};

// Lines appended one after another (the way a list is filled) are stored at
// once but shown to the view in one insertion of them all, when anything
// else happens to the list box or the view: 65535 separate insertions made
// the view do its bookkeeping 65535 times.
class LineModel : public QAbstractListModel {
 public:
  LineStore lines;

  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : announced_; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= announced_) return {};
    return fromCp437(lines.text(static_cast<size_t>(index.row())));
  }
  // Returns true for the first line of a new batch.
  bool append(const char* text, size_t n) {
    lines.insert(lines.size(), text, n);
    return lines.size() == static_cast<size_t>(announced_) + 1;
  }
  void announce() {
    if (static_cast<size_t>(announced_) == lines.size()) return;
    const size_t added = lines.size() - static_cast<size_t>(announced_);
    beginInsertRows({}, announced_, static_cast<int>(lines.size()) - 1);
    announced_ = static_cast<int>(lines.size());
    endInsertRows();
    // A batch that filled the list leaves the store no bigger than its
    // lines; small batches, which often follow one another, do not pay for it.
    if (added * 8 >= lines.size()) lines.fit();
  }
  void insert(int row, const char* text, size_t n) {
    announce();
    beginInsertRows({}, row, row);
    lines.insert(static_cast<size_t>(row), text, n);
    announced_ = static_cast<int>(lines.size());
    endInsertRows();
  }
  void set(int row, const char* text, size_t n) {
    lines.set(static_cast<size_t>(row), text, n);
    QModelIndex i = index(row, 0);
    emit dataChanged(i, i, {Qt::DisplayRole});
  }
  void clear() {
    beginResetModel();
    lines.clear();
    announced_ = 0;
    endResetModel();
  }

 private:
  int announced_ = 0;  // lines the view knows of
};

// Draws a row as the style's own item drawing does (panel, text, focus
// frame), but lays the text out once: the style lays it out a first time
// to elide it, although these lines are never elided, and again to draw.
class LineDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    painter->save();
    painter->setClipRect(opt.rect);
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    const QPalette::ColorGroup cg = !(opt.state & QStyle::State_Enabled) ? QPalette::Disabled
                                    : (opt.state & QStyle::State_Active) ? QPalette::Normal
                                                                         : QPalette::Inactive;
    const bool selected = opt.state & QStyle::State_Selected;
    painter->setPen(opt.palette.color(cg, selected ? QPalette::HighlightedText : QPalette::Text));
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect textRect =
        style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget).adjusted(margin, 0, -margin, 0);
    QTextOption textOption;
    textOption.setWrapMode(QTextOption::ManualWrap);
    textOption.setTextDirection(opt.direction);
    textOption.setAlignment(QStyle::visualAlignment(opt.direction, opt.displayAlignment));
    QTextLayout layout(opt.text, opt.font, painter->device());
    layout.setTextOption(textOption);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setLineWidth(textRect.width());
    layout.endLayout();
    if (line.isValid()) {
      const qreal y = textRect.top() + (textRect.height() - line.height()) / 2;
      layout.draw(painter, QPointF(textRect.left(), qRound(y)));
    }

    if (opt.state & QStyle::State_HasFocus) {
      QStyleOptionFocusRect focus;
      focus.QStyleOption::operator=(opt);
      focus.rect = style->subElementRect(QStyle::SE_ItemViewItemFocusRect, &opt, widget);
      focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
      focus.backgroundColor = opt.palette.color(cg, selected ? QPalette::Highlight : QPalette::Window);
      style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
    painter->restore();
  }
};

class ListView;

struct ListBox : Window {
  ListView* view = nullptr;
  LineModel* model = nullptr;
  bool repaintStale() override;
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
    setItemDelegate(new LineDelegate(this));
    computeAdvances();
  }

  void announceLines();
  // A row whose text or selection changed; it stays stale until a paint
  // has drawn it whole.
  void markStale(int row) {
    if (row < 0 || std::find(stale_.begin(), stale_.end(), row) != stale_.end()) return;
    if (stale_.size() >= kStaleBound) keepShownStale(false);
    stale_.push_back(row);
  }
  void forgetStale() { stale_.clear(); }
  // The whole list box invalidated: a look that changed since the last
  // paint (focus, activation, enabling) repaints everything; otherwise only
  // the stale rows on screen are repainted. A stale row off screen has no
  // pixels to mend, and scrolling paints it afresh when it comes into view.
  void repaintStale() {
    if (look() != drawnLook_) {
      viewport()->update();
      return;
    }
    keepShownStale(true);
  }
  // Drops the stale rows off screen and, when asked, repaints the others.
  void keepShownStale(bool repaint) {
    const QRect shown = viewport()->visibleRegion().boundingRect();
    size_t kept = 0;
    for (int row : stale_) {
      const QRect r = rowRect(row);
      if (!r.intersects(shown)) continue;
      if (repaint) viewport()->update(r);
      stale_[kept++] = row;
    }
    stale_.resize(kept);
  }

  std::vector<uint16_t> widths;
  int widest = 0;

  // Four sums side by side: one chain of additions made this the costliest
  // step of filling a list of 65535 lines.
  int lineWidth(const char* s, size_t n) const {
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    int w0 = 0, w1 = 0, w2 = 0, w3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      w0 += advance[b[i]];
      w1 += advance[b[i + 1]];
      w2 += advance[b[i + 2]];
      w3 += advance[b[i + 3]];
    }
    for (; i < n; ++i) w0 += advance[b[i]];
    return std::min(w0 + w1 + w2 + w3, 65535);
  }
  void lineInserted(int row, const char* s, size_t n) {
    int w = lineWidth(s, n);
    widths.insert(widths.begin() + row, static_cast<uint16_t>(w));
    count(w);
    if (w > widest) {
      widest = w;
      fitColumn();
    }
  }
  void lineChanged(int row, const char* s, size_t n) {
    int w = lineWidth(s, n);
    int old = widths[static_cast<size_t>(row)];
    widths[static_cast<size_t>(row)] = static_cast<uint16_t>(w);
    count(w);
    uncount(old);
    if (w > widest) {
      widest = w;
      fitColumn();
    } else if (old == widest && w < old && linesOfWidth[static_cast<size_t>(old)] == 0) {
      // The widest line got narrower and no other was as wide: the next
      // widest is the nearest width below with any lines, found without
      // looking at the lines themselves.
      while (widest > 0 && linesOfWidth[static_cast<size_t>(widest)] == 0) --widest;
      fitColumn();
    }
  }
  void cleared() {
    widths.clear();
    widths.shrink_to_fit();
    std::vector<uint32_t>().swap(linesOfWidth);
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
  // Whatever the view is about to do, it sees every line appended so far.
  bool event(QEvent* e) override {
    announceLines();
    return QTreeView::event(e);
  }
  bool viewportEvent(QEvent* e) override {
    announceLines();
    return QTreeView::viewportEvent(e);
  }
  void paintEvent(QPaintEvent* e) override {
    const int look = this->look();
    // A look that changed while only part of the view is repainted leaves
    // the rest drawn with the old one.
    if (look != drawnLook_ && !(QRegion(viewport()->rect()) - e->region()).isEmpty()) viewport()->update();
    painting_ = &e->region();
    QTreeView::paintEvent(e);
    painting_ = nullptr;
    drawnLook_ = look;
  }
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QTreeView::drawRow(painter, option, index);
    if (stale_.empty() || !painting_) return;
    auto it = std::find(stale_.begin(), stale_.end(), index.row());
    // A row cut by an edge (the viewport's or a parent's) counts as drawn
    // when its visible part is.
    if (it != stale_.end() && (viewport()->visibleRegion() & rowRect(index.row())) - *painting_ == QRegion())
      stale_.erase(it);
  }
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
    if (isNavigationKey(e)) selectCurrentLine();
  }
  // The view moves its cursor with these keys but selects only when the
  // cursor changes line, so at start-up (cursor on line 1, nothing
  // selected) Home selected nothing and Enter met no selection. A cursor
  // key selects the line it leaves the cursor on, moved or not; Space with
  // no cursor yet takes the first line.
  static bool isNavigationKey(const QKeyEvent* e) {
    if (e->modifiers() & (Qt::AltModifier | Qt::ControlModifier)) return false;
    switch (e->key()) {
      case Qt::Key_Home: case Qt::Key_End: case Qt::Key_PageUp: case Qt::Key_PageDown:
      case Qt::Key_Up: case Qt::Key_Down: case Qt::Key_Space:
        return true;
      default:
        return false;
    }
  }
  void selectCurrentLine() {
    QModelIndex at = currentIndex();
    if (!at.isValid() && model()->rowCount() > 0) at = model()->index(0, 0);
    if (at.isValid() && !selectionModel()->isRowSelected(at.row(), at.parent()))
      selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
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
  // The row's band across the whole viewport.
  QRect rowRect(int row) const {
    const QRect r = visualRect(model()->index(row, 0));
    return QRect(0, r.top(), viewport()->width(), r.height());
  }
  // What the whole view's look depends on beyond its rows.
  int look() const { return int(hasFocus()) | int(isActiveWindow()) << 1 | int(isEnabled()) << 2; }
  // Rows changed without an invalidation pile up no further than this
  // before those off screen are dropped.
  static constexpr size_t kStaleBound = 64;
  mutable std::vector<int> stale_;
  const QRegion* painting_ = nullptr;
  int drawnLook_ = -1;
  int advance[256] = {};
  // How many lines have each width in pels, so that the widest is known
  // when it shrinks without a pass over every line: a few thousand
  // counters at most (the widest line's pels), against one width per line.
  std::vector<uint32_t> linesOfWidth;
  void count(int w) {
    if (static_cast<size_t>(w) >= linesOfWidth.size()) linesOfWidth.resize(static_cast<size_t>(w) + 1);
    ++linesOfWidth[static_cast<size_t>(w)];
  }
  void uncount(int w) { --linesOfWidth[static_cast<size_t>(w)]; }
  void computeAdvances() {
    QFontMetrics fm(font());
    for (int b = 0; b < 256; ++b) {
      char c = static_cast<char>(b);
      QString g = fromCp437(&c, 1);
      advance[b] = b == 0 ? 0 : fm.horizontalAdvance(g);
    }
  }
};

bool ListBox::repaintStale() {
  model->announce();
  view->repaintStale();
  return true;
}

void ListView::announceLines() {
  if (auto* m = static_cast<LineModel*>(model())) m->announce();
}

ListBox* listOf(HWND hwnd) {
  Window* w = find(hwnd);
  return w && w->kind == Kind::ListBox ? static_cast<ListBox*>(w) : nullptr;
}

int selectedRow(ListBox* lb) {
  QModelIndexList rows = lb->view->selectionModel()->selectedRows();
  return rows.isEmpty() ? LIT_NONE : rows.first().row();
}

// Copies at most length - 1 bytes and a zero byte; returns the bytes copied.
LONG copyOut(const char* s, size_t size, LONG length, char* buffer) {
  if (!buffer || length <= 0) return 0;
  size_t n = std::min(size, static_cast<size_t>(length - 1));
  std::memcpy(buffer, s, n);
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
  // Appending and counting leave a batch open; anything else closes it.
  const bool appending = msg == LM_INSERTITEM && indexOf(mp1) >= count;
  if (!appending && msg != LM_QUERYITEMCOUNT) m->announce();
  switch (msg) {
    case LM_QUERYITEMCOUNT:
      return MRFROMLONG(count);
    case LM_INSERTITEM: {
      if (count >= kNoIndex) return MRFROMLONG(LIT_ERROR);
      LONG at = indexOf(mp1);
      if (at > count) at = count;  // LIT_END; sorted insertion is not offered
      const char* text = static_cast<const char*>(PVOIDFROMMP(mp2));
      if (!text) text = "";
      const size_t n = std::strlen(text);
      lb->view->lineInserted(at, text, n);
      if (at < count) {
        m->insert(at, text, n);
        lb->view->forgetStale();  // the rows below moved: Qt repaints them
      } else if (m->append(text, n)) {
        // The batch ends, at the latest, when the loop next comes round.
        QMetaObject::invokeMethod(
            lb->view, [view = lb->view] { view->announceLines(); }, Qt::QueuedConnection);
      }
      return MRFROMLONG(at);
    }
    case LM_SETITEMTEXT: {
      LONG at = indexOf(mp1);
      if (at >= count) return MRFROMLONG(FALSE);
      const char* text = static_cast<const char*>(PVOIDFROMMP(mp2));
      if (!text) text = "";
      const size_t n = std::strlen(text);
      lb->view->lineChanged(at, text, n);
      m->set(at, text, n);
      lb->view->markStale(at);
      return MRFROMLONG(TRUE);
    }
    case LM_QUERYITEMTEXTLENGTH: {
      LONG at = indexOf(mp1);
      if (at >= count) return MRFROMLONG(LIT_ERROR);
      return MRFROMLONG(static_cast<LONG>(m->lines.length(static_cast<size_t>(at))));
    }
    case LM_QUERYITEMTEXT: {
      LONG at = indexOf(mp1);
      LONG length = static_cast<USHORT>(SHORT2FROMMP(mp1));
      if (at >= count) {
        copyOut("", 0, length, static_cast<char*>(PVOIDFROMMP(mp2)));
        return MRFROMLONG(0);
      }
      const size_t row = static_cast<size_t>(at);
      return MRFROMLONG(
          copyOut(m->lines.text(row), m->lines.length(row), length, static_cast<char*>(PVOIDFROMMP(mp2))));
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
      lb->view->forgetStale();
      m->clear();
      lb->view->cleared();
      return MRFROMLONG(TRUE);
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

std::unique_ptr<Window> makeListBox(QWidget* parent, PCSZ, ULONG style, PVOID, PVOID) {
  auto lb = std::make_unique<ListBox>();
  auto* view = new ListView(parent);
  auto* model = new LineModel();
  model->setParent(view);
  view->setModel(model);
  view->setHorizontalScrollBarPolicy((style & LS_HORZSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  view->hide();
  QObject::connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, view,
                   [view](const QItemSelection& on, const QItemSelection& off) {
                     for (const QItemSelection* s : {&on, &off})
                       for (const QItemSelectionRange& r : *s)
                         for (int row = r.top(); row <= r.bottom(); ++row) view->markStale(row);
                     view->notify(LN_SELECT);
                   });
  QObject::connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, view,
                   [view](const QModelIndex& now, const QModelIndex& before) {
                     view->markStale(now.row());
                     view->markStale(before.row());
                   });
  // A list box has no label of its own: it is named after the window it
  // fills (a dialog's label, when one labels it, renames it).
  if (parent) view->setAccessibleName(parent->window()->windowTitle());
  lb->view = view;
  lb->model = model;
  lb->widget = view;
  return lb;
}

}  // namespace

void registerListBoxControl() { registerControlFactory(WC_LISTBOX, Kind::ListBox, ListBoxProc, makeListBox); }

}  // namespace pm
