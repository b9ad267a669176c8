// What assistive technology (Qt's AT-SPI bridge) is told about the layer's
// windows. Qt names its own widgets from their text, but the layer paints
// some widgets itself (static texts, the dialog window) and an entry field
// has no text of its own to be named by: a dialog names it with the static
// text that labels it on screen.
//
// Beyond Qt's own accounts:
// - Text drawn on a window (GpiCharStringAt on a WinGetPS space) is told as
//   the static text it is, with its place, so a screen reader reads what a
//   sighted user reads there.
// - The automatic radio buttons of a group that a static text labels sit in
//   a grouping named by that label ("Flag").
// - A list box is a list of list items, one per line: Qt tells its tree view
//   as a table with a column header, hidden or not. The list's focus is the
//   line with the cursor; the selected line tells a change of its text
//   (only that line, so a busy list does not flood the reader), and while
//   it has the focus the change is told as a focus, which readers read.
// - A table that asks for it (TS_ROWS) is told the same way, a row an item,
//   each cell after its heading.
// - An entry field tells its whole text at any offset, and as its value.
// - A drawn text that a short static text labels is also told together
//   with it, as one label.
// - A desktop notification is also told as a notification of its window.
// - A menu item tells its keys as screen readers read them: its mnemonic,
//   the path of mnemonics from the menu bar, and the accelerator that
//   chooses it ("s;<Alt>o:s;<Alt>s"). Qt tells none for an item with an
//   accelerator hint, and takes an item's mnemonic for an Alt key when it
//   has none, so that "~Alerts" claimed About's Alt+A.
// - The application carries the name the program gives it.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QLineEdit>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "pm/pm_internal.h"

namespace pm {

namespace {

const char ROLE_PROPERTY[] = "pmAccessibleRole";
const char GROUP_PROPERTY[] = "pmAccessibleGroup";  // index into the dialog's RadioGroups, from 1
const char GROUPS_NAME[] = "kx-radio-groups";
const char ACCEL_PROPERTY[] = "pmAccelerator";  // the key that chooses a menu item

QString applicationName;

// A label's text as a name: the mnemonic marker and the closing colon go.
QString labelName(const char* text) {
  QString name = fromCp437(text ? text : "");
  name.remove(QLatin1Char('~'));
  name = name.trimmed();
  if (name.endsWith(QLatin1Char(':'))) name.chop(1);
  return name.trimmed();
}

// A button's text as Qt shows it, without the mnemonic marker.
QString buttonName(const QAbstractButton* b) {
  QString name = b->text();
  for (qsizetype i = 0; i < name.size(); ++i)
    if (name[i] == u'&') name.remove(i, 1);  // "&&" keeps one "&"
  return name;
}

// How far `label` stands from `item` when it labels it on screen: just
// above it and overlapping it sideways, or on its left on the same row;
// -1 when it does neither. Dialog units, y growing upwards.
int labelDistance(const DLGITEMDEF& label, const DLGITEMDEF& item) {
  const int slack = 2;
  const bool sideways = label.x < item.x + item.cx && item.x < label.x + label.cx;
  const bool sameRow = label.y < item.y + item.cy && item.y < label.y + label.cy;
  if (sideways && label.y >= item.y + item.cy - slack) return std::abs(label.y - (item.y + item.cy));
  if (sameRow && label.x + label.cx <= item.x + slack) return std::abs(item.x - (label.x + label.cx));
  return -1;
}

// The static text of the template nearest to labelling `item`, or -1.
int labelOf(const DLGTEMPLATEDEF* t, const DLGITEMDEF& item) {
  int best = -1, bestDistance = 0;
  for (int j = 0; j < t->itemCount; ++j) {
    if (!t->items[j].cls || std::strcmp(t->items[j].cls, WC_STATIC) != 0) continue;
    const int d = labelDistance(t->items[j], item);
    if (d >= 0 && (best < 0 || d < bestDistance)) best = j, bestDistance = d;
  }
  return best;
}

QWindow* windowOf(const QWidget* w) { return w ? w->window()->windowHandle() : nullptr; }

void send(QAccessibleInterface* iface, QAccessible::Event type) {
  QAccessibleEvent event(iface, type);
  QAccessible::updateAccessibility(&event);
}

// Where every event goes first, and how it goes on to the bridge from there.
void routeEvent(QAccessibleEvent* event);
void forward(QAccessibleEvent* event);

// ---- Groupings of radio buttons ---------------------------------------------

class GroupAccessible;

// The groupings of one dialog, a child of its widget, so they go with it.
class RadioGroups : public QObject {
 public:
  struct Group {
    QString name;
    std::vector<QPointer<QWidget>> buttons;
    QAccessible::Id id = 0;
  };
  explicit RadioGroups(QWidget* dialog) : QObject(dialog), dialog(dialog) { setObjectName(GROUPS_NAME); }
  ~RadioGroups() override {
    for (Group& g : groups)
      if (g.id) QAccessible::deleteAccessibleInterface(g.id);
  }
  static RadioGroups* of(const QWidget* dialog) {
    return dialog ? dialog->findChild<RadioGroups*>(GROUPS_NAME, Qt::FindDirectChildrenOnly) : nullptr;
  }
  QAccessibleInterface* accessible(int index);

  QWidget* dialog;
  std::vector<Group> groups;
};

// A grouping that no widget stands for: it holds the buttons' accounts.
class GroupAccessible : public QAccessibleInterface {
 public:
  GroupAccessible(RadioGroups* owner, int index) : owner_(owner), index_(index) {}
  bool isValid() const override { return owner_ && owner_->dialog; }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return isValid() ? windowOf(owner_->dialog) : nullptr; }
  QAccessibleInterface* parent() const override {
    return isValid() ? QAccessible::queryAccessibleInterface(owner_->dialog) : nullptr;
  }
  int childCount() const override { return isValid() ? int(group().buttons.size()) : 0; }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    QWidget* b = group().buttons[size_t(index)];
    return b ? QAccessible::queryAccessibleInterface(b) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0; i < childCount(); ++i)
      if (child && child->object() && child->object() == group().buttons[size_t(i)]) return i;
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i)
      if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
    return nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    for (int i = 0; i < childCount(); ++i)
      if (QWidget* b = group().buttons[size_t(i)]; b && b->hasFocus()) return child(i);
    return nullptr;
  }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name && isValid() ? group().name : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    QRect all;
    if (isValid())
      for (QWidget* b : group().buttons)
        if (b) all |= QRect(b->mapToGlobal(QPoint(0, 0)), b->size());
    return all;
  }
  QAccessible::Role role() const override { return QAccessible::Grouping; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid() || !owner_->dialog->isVisible()) s.invisible = true;
    return s;
  }

 private:
  const RadioGroups::Group& group() const { return owner_->groups[size_t(index_)]; }
  QPointer<RadioGroups> owner_;
  int index_;
};

QAccessibleInterface* RadioGroups::accessible(int index) {
  Group& g = groups[size_t(index)];
  if (!g.id) g.id = QAccessible::registerAccessibleInterface(new GroupAccessible(this, index));
  return QAccessible::accessibleInterface(g.id);
}

// The grouping a radio button sits in, or null.
QAccessibleInterface* groupOf(const QWidget* button) {
  const int index = button->property(GROUP_PROPERTY).toInt() - 1;
  RadioGroups* groups = index >= 0 ? RadioGroups::of(button->parentWidget()) : nullptr;
  return groups && index < int(groups->groups.size()) ? groups->accessible(index) : nullptr;
}

// A radio button, told as Qt tells one (name, checked state, the press
// action), but inside its grouping when it has one.
class RadioAccessible : public QAccessibleWidget {
 public:
  explicit RadioAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::RadioButton) {}
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
  QAccessibleInterface* parent() const override {
    if (QAccessibleInterface* g = groupOf(widget())) return g;
    return QAccessibleWidget::parent();
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return buttonName(button());
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = button()->isChecked();
    return s;
  }
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& name) override {
    if (name == pressAction() && button()->isEnabled()) button()->click();
    else QAccessibleWidget::doAction(name);
  }
};

// ---- Accounts that no widget stands for --------------------------------------------

// An account that no widget stands for and that has no children, read only,
// shown in the window of `host`.
class LeafAccessible : public QAccessibleInterface {
 public:
  explicit LeafAccessible(QWidget* host) : host_(host) {}
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return windowOf(host_); }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  void setText(QAccessible::Text, const QString&) override {}

 private:
  QPointer<QWidget> host_;
};

// ---- Entry fields -------------------------------------------------------------------

// An entry field. Qt's own account of a line edit loses the last character
// when a reader asks for the line at an offset ("25" for "250", nothing for
// "5"); this one answers from the field's whole text, and tells that text as
// the field's value too.
class EntryAccessible : public QAccessibleWidget,
                        public QAccessibleTextInterface,
                        public QAccessibleEditableTextInterface {
 public:
  explicit EntryAccessible(QLineEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {
    addControllingSignal(QStringLiteral("textChanged(const QString&)"));
    addControllingSignal(QStringLiteral("returnPressed()"));
  }
  QLineEdit* edit() const { return static_cast<QLineEdit*>(widget()); }

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (t == QAccessible::EditableTextInterface && !edit()->isReadOnly())
      return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return shown();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = !edit()->isReadOnly();
    s.readOnly = edit()->isReadOnly();
    s.selectableText = true;
    s.passwordEdit = edit()->echoMode() != QLineEdit::Normal;
    return s;
  }

  // ---- text
  QString text(int start, int end) const override {
    const QString all = shown();
    start = std::clamp(start, 0, int(all.size()));
    end = end < 0 ? int(all.size()) : std::clamp(end, start, int(all.size()));
    return all.mid(start, end - start);
  }
  int characterCount() const override { return int(shown().size()); }
  int cursorPosition() const override { return edit()->cursorPosition(); }
  void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
  int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    if (index != 0 || !edit()->hasSelectedText()) return;
    *start = edit()->selectionStart();
    *end = *start + edit()->selectionLength();
  }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int index) override {
    if (index == 0) edit()->deselect();
  }
  void setSelection(int index, int start, int end) override {
    if (index == 0) edit()->setSelection(start, end - start);
  }
  // The field holds one line: a line (or paragraph, or the whole) at any
  // offset is all of it, and none comes before or after it.
  QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    if (isWhole(type)) return whole(start, end);
    return QAccessibleTextInterface::textAtOffset(atCursor(offset), type, start, end);
  }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    if (isWhole(type)) {
      *start = *end = 0;
      return {};
    }
    return QAccessibleTextInterface::textBeforeOffset(atCursor(offset), type, start, end);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    if (isWhole(type)) {
      *start = *end = characterCount();
      return {};
    }
    return QAccessibleTextInterface::textAfterOffset(atCursor(offset), type, start, end);
  }
  // Where a character stands, measured from the cursor, which Qt places
  // (the field may have scrolled).
  QRect characterRect(int offset) const override {
    const QString all = shown();
    if (offset < 0 || offset >= all.size()) return {};
    const QFontMetrics fm(edit()->font());
    const QRect caret = edit()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    const int cursor = edit()->cursorPosition();
    const int x = caret.center().x() + fm.horizontalAdvance(all.left(offset)) - fm.horizontalAdvance(all.left(cursor));
    const QRect r(x, caret.top(), fm.horizontalAdvance(all.at(offset)), caret.height());
    return QRect(edit()->mapToGlobal(r.topLeft()), r.size());
  }
  int offsetAtPoint(const QPoint& point) const override {
    for (int i = 0; i < characterCount(); ++i)
      if (characterRect(i).contains(point)) return i;
    return -1;
  }
  void scrollToSubstring(int start, int end) override {
    edit()->setCursorPosition(end);
    edit()->setCursorPosition(start);
  }
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

  // ---- editable text
  void deleteText(int start, int end) override { replaceText(start, end, QString()); }
  void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
  void replaceText(int start, int end, const QString& text) override {
    QString all = edit()->text();
    start = std::clamp(start, 0, int(all.size()));
    end = std::clamp(end, start, int(all.size()));
    edit()->setText(all.replace(start, end - start, text));
  }

 private:
  QString shown() const { return edit()->echoMode() == QLineEdit::Normal ? edit()->text() : edit()->displayText(); }
  static bool isWhole(QAccessible::TextBoundaryType type) {
    return type == QAccessible::LineBoundary || type == QAccessible::ParagraphBoundary ||
           type == QAccessible::NoBoundary;
  }
  int atCursor(int offset) const { return offset == -2 ? cursorPosition() : offset; }
  QString whole(int* start, int* end) const {
    *start = 0;
    *end = characterCount();
    return shown();
  }
};

// ---- Drawn text -------------------------------------------------------------------

// The static text that labels a box of the window on screen: the nearest
// just above it (overlapping it sideways) or on its left on the same row,
// no further than two of its heights. Window coordinates.
QWidget* labelAt(const QWidget* window, const QRect& box) {
  const int slack = 2, reach = 2 * box.height();
  QWidget* best = nullptr;
  int bestDistance = 0;
  for (QObject* o : window->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    Window* pw = w && !w->isWindow() && w->isVisible() ? fromWidget(w) : nullptr;
    if (!pw || pw->widget != w || pw->kind != Kind::Static) continue;
    const QRect r = w->geometry();
    const bool sideways = r.left() <= box.right() && box.left() <= r.right();
    const bool sameRow = r.top() <= box.bottom() && box.top() <= r.bottom();
    int d = -1;
    if (sideways && r.bottom() <= box.top() + slack) d = box.top() - r.bottom();
    else if (sameRow && r.right() <= box.left() + slack) d = box.left() - r.right();
    if (d < 0 || d > reach || (best && d >= bestDistance)) continue;
    best = w;
    bestDistance = d;
  }
  return best;
}

class DrawnTextAccessible : public LeafAccessible {
 public:
  DrawnTextAccessible(QWidget* window, const QString& text, POINTL at)
      : LeafAccessible(window), window_(window), text_(text), at_(at) {}
  ~DrawnTextAccessible() override {
    if (reading) QAccessible::deleteAccessibleInterface(reading);
  }
  QAccessible::Id reading = 0;  // the label and this text told together
  const QString& drawn() const { return text_; }
  // The box it is drawn in, window coordinates.
  QRect box() const { return window_ ? drawnTextBox(window_, text_, at_) : QRect(); }
  bool isValid() const override { return !window_.isNull(); }
  QAccessibleInterface* parent() const override {
    return window_ ? QAccessible::queryAccessibleInterface(window_) : nullptr;
  }
  QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? text_ : QString(); }
  QRect rect() const override {
    if (!window_) return {};
    const QRect b = box();
    return QRect(window_->mapToGlobal(b.topLeft()), b.size());
  }
  QAccessible::Role role() const override { return QAccessible::StaticText; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.readOnly = true;
    if (!window_ || !window_->isVisible()) s.invisible = true;
    return s;
  }

 private:
  QPointer<QWidget> window_;
  QString text_;
  POINTL at_;
};

// A drawn text and the short static text that labels it on screen, told as
// one line ("Current Revision: v1.12", "Last Update: 12:34:56"): screen
// readers read the labels of a window that say something on their own and
// skip a heading of a word or two and a bare value. Nothing of it is drawn
// apart from the two; it has a name only while a label stands there.
class ReadingAccessible : public LeafAccessible {
 public:
  ReadingAccessible(QWidget* window, QAccessible::Id drawn) : LeafAccessible(window), window_(window), drawn_(drawn) {}
  bool isValid() const override { return !window_.isNull() && drawnText(); }
  QAccessibleInterface* parent() const override {
    return window_ ? QAccessible::queryAccessibleInterface(window_) : nullptr;
  }
  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name) return {};
    QWidget* label = labelWidget();
    QAccessibleInterface* li = label ? QAccessible::queryAccessibleInterface(label) : nullptr;
    const QString heading = li ? li->text(QAccessible::Name).trimmed() : QString();
    return heading.isEmpty() ? QString() : heading + QLatin1Char(' ') + drawnText()->drawn();
  }
  QRect rect() const override {
    QWidget* label = labelWidget();
    if (!label) return {};
    const QRect all = drawnText()->box() | label->geometry();
    return QRect(window_->mapToGlobal(all.topLeft()), all.size());
  }
  QAccessible::Role role() const override { return QAccessible::StaticText; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.readOnly = true;
    if (!window_ || !window_->isVisible() || !labelWidget()) s.invisible = true;
    return s;
  }
  bool labelled() const { return labelWidget() != nullptr; }

 private:
  DrawnTextAccessible* drawnText() const {
    return dynamic_cast<DrawnTextAccessible*>(QAccessible::accessibleInterface(drawn_));
  }
  QWidget* labelWidget() const {
    DrawnTextAccessible* d = window_ ? drawnText() : nullptr;
    return d ? labelAt(window_, d->box()) : nullptr;
  }
  QPointer<QWidget> window_;
  QAccessible::Id drawn_;
};

// ---- Notifications -----------------------------------------------------------------

// A desktop notification told in the window too: a screen reader reads a
// notification object as it shows, whether or not the notification service
// is one it can read. One per window, told again for each notification.
class NoticeAccessible : public LeafAccessible {
 public:
  explicit NoticeAccessible(QWidget* window) : LeafAccessible(window), window_(window) {}
  bool isValid() const override { return !window_.isNull(); }
  QAccessibleInterface* parent() const override {
    return window_ ? QAccessible::queryAccessibleInterface(window_) : nullptr;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return summary;
    if (t == QAccessible::Description) return body;
    return {};
  }
  QRect rect() const override { return window_ ? window_->frameGeometry() : QRect(); }
  QAccessible::Role role() const override { return QAccessible::Notification; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.readOnly = true;
    if (!window_ || !window_->isVisible()) s.invisible = true;
    return s;
  }
  QString summary, body;

 private:
  QPointer<QWidget> window_;
};

// The window's notification account, which goes with the window.
class Notices : public QObject {
 public:
  explicit Notices(QWidget* window) : QObject(window) {
    setObjectName(QStringLiteral("kx-notices"));
    id = QAccessible::registerAccessibleInterface(new NoticeAccessible(window));
  }
  ~Notices() override { QAccessible::deleteAccessibleInterface(id); }
  QAccessible::Id id;
};

// ---- Windows ------------------------------------------------------------------------

// A window of the layer: Qt's account of a widget, whose children are its
// child widgets, with each labelled group of radio buttons folded into its
// grouping, and then the texts drawn on it in the order they were drawn.
class WindowAccessible : public QAccessibleWidget {
 public:
  WindowAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
  int childCount() const override { return int(children().size()); }
  QAccessibleInterface* child(int index) const override {
    const std::vector<QAccessibleInterface*> all = children();
    return index >= 0 && index < int(all.size()) ? all[size_t(index)] : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const std::vector<QAccessibleInterface*> all = children();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == child) return int(i);
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const std::vector<QAccessibleInterface*> all = children();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (!(*it)->state().invisible && (*it)->rect().contains(x, y)) return *it;
    return nullptr;
  }

 private:
  std::vector<QAccessibleInterface*> children() const {
    std::vector<QAccessibleInterface*> all;
    std::vector<QAccessibleInterface*> groupsAdded;
    for (QObject* o : widget()->children()) {
      auto* w = qobject_cast<QWidget*>(o);
      if (!w || w->isWindow() || qobject_cast<QMenu*>(w) || w->objectName().startsWith(QLatin1String("qt_")))
        continue;
      if (QAccessibleInterface* g = groupOf(w)) {
        if (std::find(groupsAdded.begin(), groupsAdded.end(), g) == groupsAdded.end()) {
          groupsAdded.push_back(g);
          all.push_back(g);
        }
        continue;
      }
      if (QAccessibleInterface* c = QAccessible::queryAccessibleInterface(w)) all.push_back(c);
    }
    for (QAccessible::Id id : drawnTextIds(widget()))
      if (QAccessibleInterface* d = QAccessible::accessibleInterface(id)) all.push_back(d);
    for (QAccessible::Id id : drawnTextIds(widget()))
      if (auto* d = dynamic_cast<DrawnTextAccessible*>(QAccessible::accessibleInterface(id)); d && d->reading)
        if (auto* r = dynamic_cast<ReadingAccessible*>(QAccessible::accessibleInterface(d->reading)); r && r->labelled())
          all.push_back(r);
    return all;
  }
};

// ---- List boxes ---------------------------------------------------------------------

class ListAccessible;

// The line that has the keyboard's cursor: the selected one once a key or
// the program chose one, and before that the line the view put its cursor
// on when it took the focus (drawn with the focus frame, not selected).
int cursorRowOf(const QAbstractItemView* view) {
  const QModelIndex at = view->currentIndex();
  return at.isValid() ? at.row() : selectedRowOf(view);
}

// One line of a list box.
class RowAccessible : public LeafAccessible {
 public:
  RowAccessible(QAbstractItemView* view, int row) : LeafAccessible(view), view_(view), row_(row) {}
  bool isValid() const override { return view_ && view_->model() && row_ < view_->model()->rowCount(); }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_) : nullptr;
  }
  // A line's text; a row of a table says each cell after its heading
  // ("Node: 3, Caller: ALICE BLINK, ..."), as a sighted user reads a row
  // under the headings, leaving out cells that show nothing.
  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name || !isValid()) return {};
    const QAbstractItemModel* m = view_->model();
    if (m->columnCount() <= 1) return m->data(m->index(row_, 0), Qt::DisplayRole).toString();
    QStringList cells;
    for (int c = 0; c < m->columnCount(); ++c) {
      const QString text = m->data(m->index(row_, c), Qt::DisplayRole).toString();
      if (text.isEmpty()) continue;
      const QString heading = m->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
      cells << (heading.isEmpty() ? text : heading + QStringLiteral(": ") + text);
    }
    return cells.join(QStringLiteral(", "));
  }
  // The line's band across the list, where it is drawn.
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = view_->visualRect(view_->model()->index(row_, 0));
    QWidget* port = view_->viewport();
    return QRect(port->mapToGlobal(QPoint(0, r.top())), QSize(port->width(), r.height()));
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    s.selectable = true;
    s.focusable = true;
    s.selected = selectedRowOf(view_) == row_;
    s.focused = view_->hasFocus() && cursorRowOf(view_) == row_;
    const QRect r = view_->visualRect(view_->model()->index(row_, 0));
    if (!view_->isVisible() || !r.intersects(view_->viewport()->rect())) s.invisible = s.offscreen = true;
    return s;
  }
  int row() const { return row_; }
  const QAbstractItemView* view() const { return view_; }

 private:
  QPointer<QAbstractItemView> view_;
  int row_;
};

// A list box: a list whose children are its lines. The lines' accounts are
// made when asked for and kept until the lines change places.
class ListAccessible : public QAccessibleWidget {
 public:
  explicit ListAccessible(QAbstractItemView* view) : QAccessibleWidget(view, QAccessible::List) {}
  ~ListAccessible() override { forgetRows(); }
  QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(widget()); }

  int childCount() const override { return view()->model() ? view()->model()->rowCount() : 0; }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    watchModel();
    QAccessible::Id& id = rows_[index];
    if (!id) id = QAccessible::registerAccessibleInterface(new RowAccessible(view(), index));
    return QAccessible::accessibleInterface(id);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    auto* row = dynamic_cast<const RowAccessible*>(child);
    return row && row->view() == view() ? row->row() : -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QModelIndex at = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
    return at.isValid() ? child(at.row()) : nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    return view()->hasFocus() ? child(cursorRowOf(view())) : nullptr;
  }
  // Tells the focus, which is the cursor's line while the list has it, or
  // else the list's own: whenever the list takes the focus (`entered`), and
  // otherwise when it moved to another line (or `again`, on the same one).
  void focusMoved(bool entered, bool again = false) {
    const int row = cursorRowOf(view());
    if (!entered && ((row == announcedFocus_ && !again) || !view()->hasFocus())) return;
    announcedFocus_ = row;
    QAccessibleInterface* line = child(row);
    QAccessibleEvent focus(line ? line : this, QAccessible::Focus);
    forward(&focus);
  }
  // The focused line's new text. Screen readers read a focus that moves to
  // another object, and many drop name changes of list items as noise, so
  // the line's account is made anew and takes the focus: the reader reads
  // the line as when the cursor comes to it. The name change stays for
  // those that do read it.
  void focusedLineChanged(int row) {
    auto it = rows_.find(row);
    if (it != rows_.end() && it->second) {
      QAccessible::deleteAccessibleInterface(it->second);
      rows_.erase(it);
    }
    QAccessibleInterface* line = child(row);
    if (!line) return;
    send(line, QAccessible::NameChanged);
    announcedFocus_ = row;
    QAccessibleEvent focus(line, QAccessible::Focus);
    forward(&focus);
  }
  // Tells the line that lost the selection and the one that gained it, and
  // the focus that went with it: a key that selects the line the cursor is
  // already on moves no cursor, and Qt tells no focus then.
  void selectionMoved() {
    const int now = selectedRowOf(view());
    if (now == announcedSelection_) return;
    if (QAccessibleInterface* was = child(announcedSelection_)) send(was, QAccessible::SelectionRemove);
    announcedSelection_ = now;
    if (QAccessibleInterface* row = child(now)) send(row, QAccessible::SelectionAdd);
    focusMoved(false, true);
  }

 private:
  // Lines inserted before others, removed or reset move the lines under
  // every account made so far, which then go.
  void watchModel() const {
    QAbstractItemModel* m = view()->model();
    if (m == watched_) return;
    forgetRows();
    watched_ = m;
    if (!m) return;
    auto* self = const_cast<ListAccessible*>(this);
    // The connections end with this account (guard_ goes with it).
    QObject::connect(m, &QAbstractItemModel::rowsInserted, &guard_, [self](const QModelIndex&, int, int last) {
      if (last + 1 < self->childCount()) self->forgetRows();
    });
    QObject::connect(m, &QAbstractItemModel::rowsRemoved, &guard_, [self] { self->forgetRows(); });
    QObject::connect(m, &QAbstractItemModel::modelReset, &guard_, [self] { self->forgetRows(); });
    QObject::connect(m, &QAbstractItemModel::layoutChanged, &guard_, [self] { self->forgetRows(); });
  }
  void forgetRows() const {
    for (auto& [row, id] : rows_)
      if (id) QAccessible::deleteAccessibleInterface(id);
    rows_.clear();
    announcedSelection_ = -1;
  }

  mutable std::unordered_map<int, QAccessible::Id> rows_;
  mutable QObject guard_;
  mutable QAbstractItemModel* watched_ = nullptr;
  mutable int announcedSelection_ = -1;
  int announcedFocus_ = -1;
};

ListAccessible* listOf(QObject* object) {
  auto* view = qobject_cast<QAbstractItemView*>(object);
  if (!view || view->property(ROLE_PROPERTY).toInt() != QAccessible::List) return nullptr;
  return dynamic_cast<ListAccessible*>(QAccessible::queryAccessibleInterface(view));
}

// ---- Menu items -----------------------------------------------------------------------

// The menu or menu bar that shows `item`, or null: an item's parent, or for
// a submenu's item the widget it was added to.
QWidget* ownerOf(const QAction* item) {
  std::vector<QObject*> candidates{item->parent()};
  if (const QMenu* sub = item->menu()) candidates.push_back(sub->parentWidget());
  for (QObject* o : item->associatedObjects()) candidates.push_back(o);
  for (QObject* o : candidates) {
    auto* w = qobject_cast<QWidget*>(o);
    if ((qobject_cast<QMenu*>(w) || qobject_cast<QMenuBar*>(w)) && w->actions().contains(item)) return w;
  }
  return nullptr;
}

// The letter an item's text marks as its mnemonic ("&Settings": "s"), or
// empty; "&&" is a literal "&".
QString mnemonicOf(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'&') continue;
    if (text[i + 1] == u'&') {
      ++i;
      continue;
    }
    return text.mid(i + 1, 1).toLower();
  }
  return {};
}

// A key in the notation of the desktop's toolkits ("<Alt>s", "F3"), which
// is what readers parse and name: modifiers in angle brackets, then the
// key's name.
QString desktopKeyName(const QKeySequence& key) {
  if (key.isEmpty()) return {};
  const QKeyCombination k = key[0];
  QString out;
  if (k.keyboardModifiers() & Qt::ShiftModifier) out += QLatin1String("<Shift>");
  if (k.keyboardModifiers() & Qt::ControlModifier) out += QLatin1String("<Control>");
  if (k.keyboardModifiers() & Qt::AltModifier) out += QLatin1String("<Alt>");
  const int code = k.key();
  if (code >= Qt::Key_A && code <= Qt::Key_Z) out += QChar(u'a' + (code - Qt::Key_A));
  else if (code >= Qt::Key_F1 && code <= Qt::Key_F35) out += QStringLiteral("F%1").arg(code - Qt::Key_F1 + 1);
  else if (code == Qt::Key_Enter) out += QLatin1String("KP_Enter");
  else out += QKeySequence(code).toString(QKeySequence::PortableText);
  return out;
}

// An item of the frame's menus: Qt's account of a menu item (name, states,
// the press or show-menu action, the submenu as its child), with its keys.
class MenuItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  explicit MenuItemAccessible(QAction* item) : item_(item) {}
  bool isValid() const override { return item_ && ownerOf(item_); }
  QObject* object() const override { return item_; }
  QWindow* window() const override { return windowOf(ownerOf(item_)); }
  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QAccessibleInterface* parent() const override {
    QWidget* owner = item_ ? ownerOf(item_) : nullptr;
    return owner ? QAccessible::queryAccessibleInterface(owner) : nullptr;
  }
  int childCount() const override { return item_ && item_->menu() ? 1 : 0; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 && childCount() ? QAccessible::queryAccessibleInterface(item_->menu()) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child && childCount() && child->object() == item_->menu() ? 0 : -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    QAccessibleInterface* c = child(0);
    return c && c->rect().contains(x, y) ? c : nullptr;
  }
  QString text(QAccessible::Text t) const override {
    if (!item_) return {};
    if (t == QAccessible::Name) {
      QString name = item_->text();
      for (qsizetype i = 0; i < name.size(); ++i)
        if (name[i] == u'&') name.remove(i, 1);  // "&&" keeps one "&"
      return name;
    }
    if (t == QAccessible::Accelerator) return accelerator().toString(QKeySequence::NativeText);
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    QWidget* owner = item_ ? ownerOf(item_) : nullptr;
    QRect r;
    if (auto* bar = qobject_cast<QMenuBar*>(owner)) r = bar->actionGeometry(item_);
    else if (auto* menu = qobject_cast<QMenu*>(owner)) r = menu->actionGeometry(item_);
    return owner ? r.translated(owner->mapToGlobal(QPoint(0, 0))) : QRect();
  }
  QAccessible::Role role() const override {
    return item_ && item_->isSeparator() ? QAccessible::Separator : QAccessible::MenuItem;
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    QWidget* owner = item_ ? ownerOf(item_) : nullptr;
    if (!owner) {
      s.invalid = true;
      return s;
    }
    if (!owner->isVisible() || !item_->isVisible()) s.invisible = true;
    auto* bar = qobject_cast<QMenuBar*>(owner);
    auto* menu = qobject_cast<QMenu*>(owner);
    if ((bar && bar->activeAction() == item_) || (menu && menu->activeAction() == item_)) s.focused = true;
    if (item_->isSeparator() || !item_->isEnabled()) s.disabled = true;
    else s.focusable = true;
    s.checkable = item_->isCheckable();
    s.checked = item_->isChecked();
    s.hasPopup = item_->menu() != nullptr;
    return s;
  }

  // ---- action
  QStringList actionNames() const override {
    if (!item_ || item_->isSeparator()) return {};
    return {item_->menu() ? showMenuAction() : pressAction()};
  }
  void doAction(const QString& name) override {
    if (!item_ || !item_->isEnabled()) return;
    if (name == pressAction()) {
      item_->trigger();
    } else if (name == showMenuAction() && item_->menu()) {
      if (item_->menu()->isVisible()) item_->menu()->hide();
      else if (auto* bar = qobject_cast<QMenuBar*>(ownerOf(item_))) bar->setActiveAction(item_);
      else if (auto* menu = qobject_cast<QMenu*>(ownerOf(item_))) menu->setActiveAction(item_);
    }
  }
  // "mnemonic;path;accelerator", each part empty when the item has none:
  // the mnemonic as typed where the item shows (with Alt on the menu bar),
  // the path the mnemonics from the menu bar with ":" between them.
  QStringList keyBindingsForAction(const QString& name) const override {
    if (!item_ || actionNames().value(0) != name) return {};
    const QString mnemonic = mnemonicOf(item_->text());
    QStringList path;
    for (const QAction* a = item_; a;) {
      QWidget* owner = ownerOf(a);
      const QString m = mnemonicOf(a->text());
      if (!owner || m.isEmpty()) {
        path.clear();
        break;
      }
      if (qobject_cast<QMenuBar*>(owner)) {
        path.prepend(QLatin1String("<Alt>") + m);
        break;
      }
      path.prepend(m);
      a = static_cast<QMenu*>(owner)->menuAction();
    }
    QString own = mnemonic;
    if (!own.isEmpty() && qobject_cast<QMenuBar*>(ownerOf(item_))) own.prepend(QLatin1String("<Alt>"));
    const QString binding = own + u';' + path.join(u':') + u';' + desktopKeyName(accelerator());
    return binding == QLatin1String(";;") ? QStringList() : QStringList{binding};
  }

 private:
  QKeySequence accelerator() const {
    return item_ ? item_->property(ACCEL_PROPERTY).value<QKeySequence>() : QKeySequence();
  }
  QPointer<QAction> item_;
};

// ---- The application ------------------------------------------------------------------

class ApplicationAccessible : public QAccessibleApplication {
 public:
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && !applicationName.isEmpty()) return applicationName;
    return QAccessibleApplication::text(t);
  }
};

// ---- Factory and events ------------------------------------------------------------------

// Widgets that carry a role of their own get the layer's accounts; all
// others are left to Qt's factories.
QAccessibleInterface* layerFactory(const QString&, QObject* object) {
  if (object && object == qApp) return new ApplicationAccessible;
  if (auto* item = qobject_cast<QAction*>(object); item && item->property(ROLE_PROPERTY).isValid())
    return new MenuItemAccessible(item);
  if (!object || !object->isWidgetType()) return nullptr;
  const QVariant role = object->property(ROLE_PROPERTY);
  if (!role.isValid()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (role.toInt() == QAccessible::List)
    if (auto* view = qobject_cast<QAbstractItemView*>(widget)) return new ListAccessible(view);
  if (role.toInt() == QAccessible::RadioButton && qobject_cast<QAbstractButton*>(widget))
    return new RadioAccessible(widget);
  if (role.toInt() == QAccessible::EditableText)
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return new EntryAccessible(edit);
  return new WindowAccessible(widget, QAccessible::Role(role.toInt()));
}

void forward(QAccessibleEvent* event) {
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(routeEvent);
}

// Every event passes here on its way to the bridge. Qt's item view tells
// its focus and selection by child numbers of its table account, which a
// list box does not have: the list box's own events stand in for them.
void routeEvent(QAccessibleEvent* event) {
  ListAccessible* list = event->object() ? listOf(event->object()) : nullptr;
  if (!list) {
    forward(event);
    return;
  }
  switch (event->type()) {
    case QAccessible::Focus:
      // Without a child: the list took the focus; with one: its cursor moved.
      list->focusMoved(event->child() < 0);
      return;
    case QAccessible::Selection:
    case QAccessible::SelectionAdd:
    case QAccessible::SelectionRemove:
    case QAccessible::SelectionWithin:
      list->selectionMoved();
      return;
    case QAccessible::TableModelChanged:
      return;
    default:
      if (event->child() >= 0) return;
      forward(event);
  }
}

}  // namespace

void installAccessibleFactory() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(layerFactory);
  QAccessible::installUpdateHandler(routeEvent);
}

void setAccessibleRole(QWidget* widget, int role) {
  widget->setProperty(ROLE_PROPERTY, role);
}

void tellAsMenuItem(QAction* item, const QKeySequence& accelerator) {
  item->setProperty(ROLE_PROPERTY, int(QAccessible::MenuItem));
  item->setProperty(ACCEL_PROPERTY, accelerator);
}

// Entry fields and list boxes take the name of the nearest static text that
// labels them; a static text labels one item at most.
void nameItemsByLabels(const DLGTEMPLATEDEF* t, const std::vector<QWidget*>& widgets) {
  for (int i = 0; i < t->itemCount && i < int(widgets.size()); ++i) {
    const DLGITEMDEF& item = t->items[i];
    const bool needsLabel = item.cls && (std::strcmp(item.cls, WC_ENTRYFIELD) == 0 ||
                                         std::strcmp(item.cls, WC_LISTBOX) == 0);
    if (!needsLabel || !widgets[i]) continue;
    const int label = labelOf(t, item);
    if (label >= 0) widgets[i]->setAccessibleName(labelName(t->items[label].text));
  }
}

// A run of automatic radio buttons of one group, labelled by the static
// text just above (or beside) the rectangle they fill together, becomes a
// grouping of that name.
void groupRadioButtons(const DLGTEMPLATEDEF* t, const std::vector<QWidget*>& widgets, QWidget* dialog) {
  auto isAutoRadio = [t](int i) {
    const DLGITEMDEF& it = t->items[i];
    return it.cls && std::strcmp(it.cls, WC_BUTTON) == 0 && buttonType(it.style) == BS_AUTORADIOBUTTON;
  };
  RadioGroups* groups = nullptr;
  for (int first = 0; first < t->itemCount && first < int(widgets.size());) {
    if (!isAutoRadio(first)) {
      ++first;
      continue;
    }
    int end = first + 1;
    while (end < t->itemCount && end < int(widgets.size()) && isAutoRadio(end) && !(t->items[end].style & WS_GROUP))
      ++end;
    DLGITEMDEF box = t->items[first];
    for (int i = first + 1; i < end; ++i) {
      const DLGITEMDEF& it = t->items[i];
      const int right = std::max(box.x + box.cx, it.x + it.cx), top = std::max(box.y + box.cy, it.y + it.cy);
      box.x = std::min(box.x, it.x);
      box.y = std::min(box.y, it.y);
      box.cx = right - box.x;
      box.cy = top - box.y;
    }
    const int label = end - first > 1 ? labelOf(t, box) : -1;
    if (label >= 0) {
      if (!groups) groups = new RadioGroups(dialog);
      RadioGroups::Group g;
      g.name = labelName(t->items[label].text);
      for (int i = first; i < end; ++i)
        if (widgets[size_t(i)]) {
          g.buttons.emplace_back(widgets[size_t(i)]);
          widgets[size_t(i)]->setProperty(GROUP_PROPERTY, int(groups->groups.size()) + 1);
        }
      groups->groups.push_back(std::move(g));
    }
    first = end;
  }
}

QAccessible::Id announceDrawnText(QWidget* window, const QString& text, POINTL at) {
  auto* iface = new DrawnTextAccessible(window, text, at);
  const QAccessible::Id id = QAccessible::registerAccessibleInterface(iface);
  auto* reading = new ReadingAccessible(window, id);
  iface->reading = QAccessible::registerAccessibleInterface(reading);
  if (QAccessible::isActive()) {
    send(iface, QAccessible::ObjectCreated);
    if (reading->labelled()) send(reading, QAccessible::ObjectCreated);
  }
  return id;
}

void withdrawDrawnText(QAccessible::Id id, bool tell) {
  QAccessibleInterface* iface = QAccessible::accessibleInterface(id);
  if (!iface) return;
  if (tell && QAccessible::isActive()) {
    auto* d = dynamic_cast<DrawnTextAccessible*>(iface);
    auto* r = d && d->reading ? dynamic_cast<ReadingAccessible*>(QAccessible::accessibleInterface(d->reading)) : nullptr;
    if (r && r->labelled()) send(r, QAccessible::ObjectDestroyed);
    send(iface, QAccessible::ObjectDestroyed);
  }
  QAccessible::deleteAccessibleInterface(id);
}

// Only the selected line tells its change, so that a busy board does not
// drown the reader; it is read out while the list has the focus.
void announceNotice(QWidget* window, const QString& summary, const QString& body) {
  if (!window || !QAccessible::isActive()) return;
  auto* notices = window->findChild<Notices*>(QStringLiteral("kx-notices"), Qt::FindDirectChildrenOnly);
  if (!notices) notices = new Notices(window);
  auto* notice = static_cast<NoticeAccessible*>(QAccessible::accessibleInterface(notices->id));
  notice->summary = summary;
  notice->body = body;
  send(notice, QAccessible::ObjectShow);
}

void listRowChanged(QAbstractItemView* view, int row) {
  if (!QAccessible::isActive() || row != selectedRowOf(view)) return;
  ListAccessible* list = listOf(view);
  if (!list) return;
  if (view->hasFocus() && cursorRowOf(view) == row) {
    list->focusedLineChanged(row);
  } else if (QAccessibleInterface* line = list->child(row)) {
    send(line, QAccessible::NameChanged);
  }
}

}  // namespace pm

using namespace pm;

BOOL PmSetAccessibleName(HWND hwnd, PCSZ name) {
  Window* w = find(hwnd);
  if (!w || !w->widget) return FALSE;
  w->widget->setAccessibleName(fromCp437(name ? name : ""));
  return TRUE;
}

// The application's account may have been made before the layer's factory
// was there to make it (the bridge asks as soon as the application
// exists); it is made again so that it carries the name.
void PmSetApplicationName(PCSZ name) {
  applicationName = fromCp437(name ? name : "");
  if (!qApp) return;
  QAccessibleInterface* app = QAccessible::queryAccessibleInterface(qApp);
  if (app && !dynamic_cast<ApplicationAccessible*>(app)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(app));
    QAccessible::queryAccessibleInterface(qApp);
  }
}
