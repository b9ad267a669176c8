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
//   as a table with a column header, hidden or not. The selected line tells
//   a change of its text (only that line, so a busy list does not flood the
//   reader), and the list's focus is told as the selected line's.
// - The application carries the name the program gives it.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QMenu>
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

// ---- Drawn text -------------------------------------------------------------------

class DrawnTextAccessible : public LeafAccessible {
 public:
  DrawnTextAccessible(QWidget* window, const QString& text, POINTL at)
      : LeafAccessible(window), window_(window), text_(text), at_(at) {}
  bool isValid() const override { return !window_.isNull(); }
  QAccessibleInterface* parent() const override {
    return window_ ? QAccessible::queryAccessibleInterface(window_) : nullptr;
  }
  QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? text_ : QString(); }
  QRect rect() const override {
    if (!window_) return {};
    const QRect box = drawnTextBox(window_, text_, at_);
    return QRect(window_->mapToGlobal(box.topLeft()), box.size());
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
    return all;
  }
};

// ---- List boxes ---------------------------------------------------------------------

class ListAccessible;

// One line of a list box.
class RowAccessible : public LeafAccessible {
 public:
  RowAccessible(QAbstractItemView* view, int row) : LeafAccessible(view), view_(view), row_(row) {}
  bool isValid() const override { return view_ && view_->model() && row_ < view_->model()->rowCount(); }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_) : nullptr;
  }
  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name || !isValid()) return {};
    return view_->model()->data(view_->model()->index(row_, 0), Qt::DisplayRole).toString();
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
    const bool selected = selectedRowOf(view_) == row_;
    s.selected = selected;
    s.focused = selected && view_->hasFocus();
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
    return view()->hasFocus() ? child(selectedRowOf(view())) : nullptr;
  }
  // Tells the focus, which is the selected line's while the list has it, or
  // else the list's own: whenever the list takes the focus (`entered`), and
  // otherwise when it moved to another line.
  void focusMoved(bool entered) {
    const int row = selectedRowOf(view());
    if (!entered && (row == announcedFocus_ || !view()->hasFocus())) return;
    announcedFocus_ = row;
    QAccessibleInterface* line = child(row);
    QAccessibleEvent focus(line ? line : this, QAccessible::Focus);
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
    focusMoved(false);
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
  if (!object || !object->isWidgetType()) return nullptr;
  const QVariant role = object->property(ROLE_PROPERTY);
  if (!role.isValid()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (role.toInt() == QAccessible::List)
    if (auto* view = qobject_cast<QAbstractItemView*>(widget)) return new ListAccessible(view);
  if (role.toInt() == QAccessible::RadioButton && qobject_cast<QAbstractButton*>(widget))
    return new RadioAccessible(widget);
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
  if (QAccessible::isActive()) send(iface, QAccessible::ObjectCreated);
  return id;
}

void withdrawDrawnText(QAccessible::Id id, bool tell) {
  QAccessibleInterface* iface = QAccessible::accessibleInterface(id);
  if (!iface) return;
  if (tell && QAccessible::isActive()) send(iface, QAccessible::ObjectDestroyed);
  QAccessible::deleteAccessibleInterface(id);
}

void listRowChanged(QAbstractItemView* view, int row) {
  if (!QAccessible::isActive() || row != selectedRowOf(view)) return;
  if (ListAccessible* list = listOf(view))
    if (QAccessibleInterface* line = list->child(row)) send(line, QAccessible::NameChanged);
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
