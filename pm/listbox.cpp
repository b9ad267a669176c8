// The list box (WC_LISTBOX): single selection, lines of code page 437 text,
// notifications to the owner as WM_CONTROL. It holds tens of thousands of
// lines: a model over plain byte strings shown by a tree view with uniform
// row heights, which repaints only the rows whose text or state changed,
// even when the whole list box is invalidated. Numbered placeholder lines
// hold nothing until their first text comes.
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
#include <optional>
#include <string>
#include <type_traits>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

namespace {

// A growable array of plain elements whose new elements are zero bytes.
// Many zero elements opened in an empty array come straight from calloc,
// which hands a large block over as untouched zero pages: elements that
// stay zero cost no memory until they are written.
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedArray() = default;
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ~ZeroedArray() { std::free(data_); }

  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  void insert(size_t at, const T& value) {
    reserveFor(1);
    std::memmove(data_ + at + 1, data_ + at, (size_ - at) * sizeof(T));
    data_[at] = value;
    ++size_;
  }
  void insertZeros(size_t at, size_t n) {
    if (size_ == 0 && cap_ < n) {
      std::free(data_);
      data_ = static_cast<T*>(std::calloc(n, sizeof(T)));
      if (!data_) throw std::bad_alloc();
      size_ = cap_ = n;
      return;
    }
    reserveFor(n);
    std::memmove(data_ + at + n, data_ + at, (size_ - at) * sizeof(T));
    std::memset(static_cast<void*>(data_ + at), 0, n * sizeof(T));
    size_ += n;
  }
  // Gives back the room beyond the elements held.
  void fit() {
    if (cap_ > size_ && size_ > 0)
      if (T* fitted = static_cast<T*>(std::realloc(data_, size_ * sizeof(T)))) {
        data_ = fitted;
        cap_ = size_;
      }
  }
  void clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  void reserveFor(size_t n) {
    if (size_ + n <= cap_) return;
    const size_t want = std::max<size_t>({cap_ + cap_ / 2, size_ + n, 16});
    T* grown = static_cast<T*>(std::realloc(data_, want * sizeof(T)));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    cap_ = want;
  }
  T* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

// Writes v in decimal without leading zeros; returns the digits written.
inline size_t putDecimal(uint32_t v, char* out) {
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// The lines' text lives in one byte arena, each line zero-terminated in a
// slot of its own; a line is its slot's offset and size, 8 bytes beside its
// text. A string object per line would cost more than the text itself
// (object, heap block and its header for some fifty bytes). A new text that
// fits the old slot overwrites it; a longer one moves to the arena's end and
// leaves its old slot dead, and once the dead bytes outweigh the live ones
// the slots are packed down again, so the arena stays within twice its text.
//
// A numbered line (LM_INSERTNUMBERED) has no text until one is set for it:
// its slot is zero (size 0), so a list of 65535 placeholders holds no text
// and, its slots never written, no memory; its text is made from its number
// when asked for. The number is the list's numbering base plus the row,
// less the slot's offset field, which counts the lines put in before it
// since it was appended, so a line keeps its number when lines move it.
class LineStore {
 public:
  // Head and tail, ten digits and the zero byte.
  static constexpr size_t kMadeMax = NUMBERED_AFFIX_MAX + 11;

  LineStore() = default;
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;
  ~LineStore() { std::free(arena_); }

  size_t size() const { return slots_.size(); }
  bool numbered(size_t row) const { return slots_[row].size == 0; }
  // The line's text, zero-terminated: in the arena, or made in `scratch`
  // (kMadeMax bytes) for a numbered line.
  const char* text(size_t row, char* scratch) const {
    const Slot& slot = slots_[row];
    if (slot.size != 0) return arena_ + slot.offset;
    makeNumbered(row, scratch);
    return scratch;
  }
  size_t length(size_t row) const {
    const Slot& slot = slots_[row];
    if (slot.size != 0) return std::strlen(arena_ + slot.offset);
    char digits[10];
    return head_.size() + putDecimal(number(row), digits) + tail_.size();
  }
  // True when the line reads exactly the n bytes of s.
  bool holds(size_t row, const char* s, size_t n) const {
    const Slot& slot = slots_[row];
    if (slot.size == 0) {
      char made[kMadeMax];
      return makeNumbered(row, made) == n && std::memcmp(made, s, n) == 0;
    }
    // A text of n bytes needs a slot of more than n.
    const char* t = arena_ + slot.offset;
    return n < slot.size && std::memcmp(t, s, n) == 0 && t[n] == '\0';
  }

  void insert(size_t row, const char* s, size_t n) {
    slots_.insert(row, place(s, n));
    // The numbered lines below moved down a row and keep their numbers.
    if (numberedCount_ > 0)
      for (size_t r = row + 1; r < slots_.size(); ++r)
        if (slots_[r].size == 0) ++slots_[r].offset;
  }
  // Appends `count` numbered lines, the first numbered `first`. Lines
  // numbered after other affixes than these get their texts made first.
  void appendNumbered(size_t count, uint32_t first, const std::string& head, const std::string& tail) {
    if (numberedCount_ > 0 && (head != head_ || tail != tail_)) makeAllNumbered();
    const size_t at = slots_.size();
    if (numberedCount_ == 0) {
      head_ = head;
      tail_ = tail;
      base_ = first - static_cast<uint32_t>(at);
    }
    slots_.insertZeros(at, count);
    // Zero when the numbering goes on from the lines before.
    const uint32_t shift = base_ + static_cast<uint32_t>(at) - first;
    if (shift != 0)
      for (size_t r = at; r < at + count; ++r) slots_[r].offset = shift;
    numberedCount_ += count;
  }
  uint32_t number(size_t row) const { return base_ + static_cast<uint32_t>(row) - slots_[row].offset; }

  void set(size_t row, const char* s, size_t n) {
    Slot& slot = slots_[row];
    if (slot.size == 0) {
      slot = place(s, n);
      --numberedCount_;
      return;
    }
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
    slots_.fit();
  }
  void clear() {
    std::free(arena_);
    arena_ = nullptr;
    used_ = reserved_ = live_ = dead_ = 0;
    slots_.clear();
    numberedCount_ = 0;
    head_.clear();
    tail_.clear();
  }

 private:
  struct Slot {
    uint32_t offset;  // a numbered line's: the lines put in before it since it came
    uint32_t size;    // bytes of the slot, its zero byte included; 0: numbered
  };

  size_t makeNumbered(size_t row, char* out) const {
    size_t n = head_.size();
    std::memcpy(out, head_.data(), n);
    n += putDecimal(number(row), out + n);
    std::memcpy(out + n, tail_.data(), tail_.size());
    n += tail_.size();
    out[n] = '\0';
    return n;
  }
  void makeAllNumbered() {
    char made[kMadeMax];
    for (size_t r = 0; r < slots_.size() && numberedCount_ > 0; ++r)
      if (slots_[r].size == 0) set(r, made, makeNumbered(r, made));
  }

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
    std::vector<uint32_t> order;
    order.reserve(slots_.size() - numberedCount_);
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].size != 0) order.push_back(static_cast<uint32_t>(i));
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
  ZeroedArray<Slot> slots_;
  size_t numberedCount_ = 0;
  uint32_t base_ = 0;
  std::string head_, tail_;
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
    char scratch[LineStore::kMadeMax];
    return fromCp437(lines.text(static_cast<size_t>(index.row()), scratch));
  }
  // Both return true for the first lines of a new batch.
  bool append(const char* text, size_t n) {
    lines.insert(lines.size(), text, n);
    return lines.size() == static_cast<size_t>(announced_) + 1;
  }
  bool appendNumbered(size_t count, uint32_t first, const std::string& head, const std::string& tail) {
    const bool opens = lines.size() == static_cast<size_t>(announced_);
    lines.appendNumbered(count, first, head, tail);
    return opens && count > 0;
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
  void set(int row, const char* text, size_t n) { lines.set(static_cast<size_t>(row), text, n); }
  void rowChanged(int row) {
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
  void textChanged(int row);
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
    forgetAdvances();
    setAccessibleRole(this, QAccessible::List);  // a list of lines, not Qt's table of cells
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

  int widest = 0;

  // Four sums side by side: one chain of additions made this the costliest
  // step of filling a list of 65535 lines. A byte whose advance is not yet
  // known adds kUnknown, far beyond any real width, and is measured then.
  int lineWidth(const char* s, size_t n) {
    int64_t w = sumAdvances(reinterpret_cast<const unsigned char*>(s), n);
    if (w >= kUnknown && learnAdvances(reinterpret_cast<const unsigned char*>(s), n))
      w = sumAdvances(reinterpret_cast<const unsigned char*>(s), n);
    return static_cast<int>(std::min<int64_t>(w, 65535));
  }
  // A numbered line's width is not kept: it follows from its text.
  int widthOf(int row) {
    const size_t r = static_cast<size_t>(row);
    if (!lines().numbered(r)) return widths[r];
    char made[LineStore::kMadeMax];
    return lineWidth(made, std::strlen(lines().text(r, made)));
  }
  void lineInserted(int row, const char* s, size_t n) {
    int w = lineWidth(s, n);
    widths.insert(static_cast<size_t>(row), static_cast<uint16_t>(w));
    count(w);
    if (w > widest) {
      widest = w;
      fitColumn();
    }
  }
  // Numbered lines appended at `at`: their widths are counted from the
  // widths of head, tail and digits, without making a text.
  void numberedInserted(size_t at, size_t n, uint32_t first, const std::string& head, const std::string& tail) {
    widths.insertZeros(at, n);
    if (n == 0) return;
    const int fixed = lineWidth(head.data(), head.size()) + lineWidth(tail.data(), tail.size());
    lineWidth("0123456789", 10);  // learns the digits
    int most = 0;
    if (std::all_of(advance + '1', advance + '9' + 1, [this](int64_t a) { return a == advance['0']; })) {
      // Digits of one width, as most fonts draw them: a line's width
      // follows from its number's count of digits alone.
      uint64_t from = first, last = uint64_t(first) + n - 1;
      for (uint64_t digits = 1, top = 9; from <= last; ++digits, top = top * 10 + 9) {
        if (from > top) continue;
        const uint64_t to = std::min(last, top);
        const int line = static_cast<int>(std::min<int64_t>(fixed + int64_t(digits) * advance['0'], 65535));
        count(line, static_cast<uint32_t>(to - from + 1));
        most = std::max(most, line);
        from = to + 1;
      }
    } else {
      for (size_t k = 0; k < n; ++k) {
        char digits[10];
        const size_t nd = putDecimal(first + static_cast<uint32_t>(k), digits);
        const int line = static_cast<int>(
            std::min<int64_t>(fixed + sumAdvances(reinterpret_cast<const unsigned char*>(digits), nd), 65535));
        count(line);
        most = std::max(most, line);
      }
    }
    if (most > widest) {
      widest = most;
      fitColumn();
    }
  }
  void lineChanged(int row, const char* s, size_t n) {
    int w = lineWidth(s, n);
    int old = widthOf(row);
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
  // A new font: every line is measured again in it. A numbered line's
  // width is worked out in the font of the moment, so the counts must be
  // of the widths in that font too, or a numbered line's change would take
  // back a count it never added.
  void remeasure() {
    forgetAdvances();
    std::vector<uint32_t>().swap(linesOfWidth);
    widest = 0;
    if (const auto* m = dynamic_cast<const LineModel*>(model())) {
      char made[LineStore::kMadeMax];
      for (size_t r = 0; r < m->lines.size(); ++r) {
        const char* text = m->lines.text(r, made);
        const int w = lineWidth(text, std::strlen(text));
        if (!m->lines.numbered(r)) widths[r] = static_cast<uint16_t>(w);
        count(w);
        widest = std::max(widest, w);
      }
    }
    fitColumn();
  }
  void cleared() {
    widths.clear();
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
    if (e->type() == QEvent::FontChange) remeasure();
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
  // Each byte's advance in pels, measured the first time a line holds the
  // byte: a list shows a few dozen of the 255, and each costs a glyph load.
  static constexpr int64_t kUnknown = int64_t(1) << 40;
  int64_t advance[256];
  ZeroedArray<uint16_t> widths;  // a numbered line's is not kept
  // How many lines have each width in pels, so that the widest is known
  // when it shrinks without a pass over every line: a few thousand
  // counters at most (the widest line's pels), against one width per line.
  std::vector<uint32_t> linesOfWidth;
  void count(int w, uint32_t lines = 1) {
    if (static_cast<size_t>(w) >= linesOfWidth.size()) linesOfWidth.resize(static_cast<size_t>(w) + 1);
    linesOfWidth[static_cast<size_t>(w)] += lines;
  }
  void uncount(int w) { --linesOfWidth[static_cast<size_t>(w)]; }
  void forgetAdvances() {
    std::fill(std::begin(advance), std::end(advance), kUnknown);
    advance[0] = 0;
  }
  int64_t sumAdvances(const unsigned char* b, size_t n) const {
    int64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      w0 += advance[b[i]];
      w1 += advance[b[i + 1]];
      w2 += advance[b[i + 2]];
      w3 += advance[b[i + 3]];
    }
    for (; i < n; ++i) w0 += advance[b[i]];
    return w0 + w1 + w2 + w3;
  }
  // Measures the bytes of the line whose advances are not known yet;
  // returns false when there were none.
  bool learnAdvances(const unsigned char* b, size_t n) {
    bool learnt = false;
    std::optional<QFontMetrics> fm;
    for (size_t i = 0; i < n; ++i) {
      if (advance[b[i]] != kUnknown) continue;
      if (!fm) fm.emplace(font());
      // The glyph's own advance, without shaping a one-character string:
      // the same figure for every glyph of the code page, for less.
      const char c = static_cast<char>(b[i]);
      advance[b[i]] = fm->horizontalAdvance(fromCp437(&c, 1).at(0));
      learnt = true;
    }
    return learnt;
  }
  const LineStore& lines() const { return static_cast<const LineModel*>(model())->lines; }
};

// Every change of a line's text to another text comes through here, after
// the store holds the new one; a text set again as it was does not. The
// view repaints the row when the list box is next invalidated.
void ListBox::textChanged(int row) {
  model->rowChanged(row);
  view->markStale(row);
  listRowChanged(view, row);
}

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
  const bool appending = (msg == LM_INSERTITEM && indexOf(mp1) >= count) || msg == LM_INSERTNUMBERED;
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
    case LM_INSERTNUMBERED: {
      const auto* lines = static_cast<const LISTNUMBERED*>(PVOIDFROMMP(mp1));
      if (!lines) return MRFROMLONG(LIT_ERROR);
      const std::string head = lines->head ? lines->head : "", tail = lines->tail ? lines->tail : "";
      const uint64_t last = uint64_t(lines->firstNumber) + lines->count;  // one past
      if (uint64_t(count) + lines->count > static_cast<uint64_t>(kNoIndex) || last > uint64_t(UINT32_MAX) + 1 ||
          head.size() + tail.size() > NUMBERED_AFFIX_MAX)
        return MRFROMLONG(LIT_ERROR);
      lb->view->numberedInserted(static_cast<size_t>(count), lines->count, lines->firstNumber, head, tail);
      if (m->appendNumbered(lines->count, lines->firstNumber, head, tail))
        QMetaObject::invokeMethod(
            lb->view, [view = lb->view] { view->announceLines(); }, Qt::QueuedConnection);
      return MRFROMLONG(count);
    }
    case LM_SETITEMTEXT: {
      LONG at = indexOf(mp1);
      if (at >= count) return MRFROMLONG(FALSE);
      const char* text = static_cast<const char*>(PVOIDFROMMP(mp2));
      if (!text) text = "";
      const size_t n = std::strlen(text);
      // The line already reads so: nothing to store, show or tell.
      if (m->lines.holds(static_cast<size_t>(at), text, n)) return MRFROMLONG(TRUE);
      lb->view->lineChanged(at, text, n);
      m->set(at, text, n);
      lb->textChanged(at);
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
      char scratch[LineStore::kMadeMax];
      const char* text = m->lines.text(static_cast<size_t>(at), scratch);
      return MRFROMLONG(copyOut(text, std::strlen(text), length, static_cast<char*>(PVOIDFROMMP(mp2))));
    }
    case LM_QUERYSELECTION: {
      // One line at most is selected: LIT_FIRST gives it, any later start
      // gives it only when it lies after that start.
      int sel = selectedRowOf(lb->view);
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

int selectedRowOf(const QAbstractItemView* view) {
  const QItemSelectionModel* sm = view->selectionModel();
  if (!sm) return LIT_NONE;
  const QModelIndexList rows = sm->selectedRows();
  return rows.isEmpty() ? LIT_NONE : rows.first().row();
}

void registerListBoxControl() { registerControlFactory(WC_LISTBOX, Kind::ListBox, ListBoxProc, makeListBox); }

}  // namespace pm
