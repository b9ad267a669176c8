// Modal dialogs built from templates: WinDlgBox, the default dialog
// procedure, dismissal, item messages, and the dialog keyboard interface
// (Tab through the tab stops, arrows inside a group, Enter for the default
// push button, Escape for Cancel).
//
// Choices where the platform leaves room:
// - The template's size is the whole dialog. Where a window manager adds a
//   title bar, it adds it above that size; the layout in the dialog stays
//   the template's.
// - Without FS_SCREENALIGN a dialog is placed relative to its owner's
//   lower-left corner (the screen's when it has no owner).
// - Enter presses the push button that has the focus, or else the first
//   BS_DEFAULT push button; Space presses a focused push button as well.
// - Entry fields with ES_MARGIN get their border outside the template's
//   rectangle; entry fields and static texts shorter than the font are
//   grown about their centre (static texts: from their aligned edge) so
//   their text is never cut in half.
// - WM_COMMAND from Escape carries CMDSRC_ACCELERATOR, from Close in the
//   system menu CMDSRC_OTHER, from a push button (click, Space or Enter)
//   CMDSRC_PUSHBUTTON.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyle>
#include <QWidget>
#include <cmath>
#include <map>
#include <vector>

#include "pm/pm_internal.h"

namespace pm {

void registerDialogControlFactories();  // controls.cpp

namespace {

struct DialogWindow : Window {
  bool* done = nullptr;      // the running WinDlgBox's flag, while one runs
  ULONG* result = nullptr;   // and its result
  std::vector<HWND> items;   // template order
  std::vector<int> groups;   // group number of each item
  double charWidth = 0, charHeight = 0;  // the font the template was laid out in

  ~DialogWindow() override {
    // A dialog destroyed while its loop runs ends the loop.
    if (done) *done = true;
  }
  std::string text() const override { return toCp437(widget->windowTitle()); }
  void setText(const std::string& s) override {
    widget->setWindowTitle(fromCp437(s.c_str(), int(s.size())));
  }
};

DialogWindow* dialogOf(HWND hwnd) {
  Window* w = find(hwnd);
  return w && w->kind == Kind::Dialog ? static_cast<DialogWindow*>(w) : nullptr;
}

// The close box and the system menu's Close reach the procedure as WM_CLOSE;
// the window stays until the program dismisses it.
class DialogWidget : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (Window* w = fromWidget(this); w && w->widget == this)
      WinPostMsg(w->hwnd, WM_CLOSE, nullptr, nullptr);
  }
};

bool isPushButton(const Window* w) {
  return w->kind == Kind::Button && buttonType(w->style) == BS_PUSHBUTTON;
}
bool isAutoRadio(const Window* w) {
  return w->kind == Kind::Button && buttonType(w->style) == BS_AUTORADIOBUTTON;
}

// Items that can hold the focus at this moment.
bool canFocus(const DialogWindow* d, const Window* w) {
  return w && w->widget && w->kind != Kind::Static && w->widget->isEnabled() &&
         w->widget->isVisibleTo(d->widget);
}

int indexOfFocus(const DialogWindow* d) {
  QWidget* fw = QApplication::focusWidget();
  if (!fw || fw->window() != d->widget) fw = d->widget->focusWidget();
  Window* w = fw ? fromWidget(fw) : nullptr;
  if (!w) return -1;
  for (size_t i = 0; i < d->items.size(); ++i)
    if (d->items[i] == w->hwnd) return int(i);
  return -1;
}

void focusItem(Window* w, Qt::FocusReason why) { w->widget->setFocus(why); }

// Tab into a group of automatic radio buttons lands on its checked button,
// the one the arrows move on from, so that reaching the group shows (and
// tells a screen reader) its choice without changing it; on the first
// button when none is checked.
Window* tabTarget(const DialogWindow* d, int j) {
  Window* w = find(d->items[j]);
  if (!isAutoRadio(w)) return w;
  for (size_t i = 0; i < d->items.size(); ++i) {
    Window* m = d->groups[i] == d->groups[j] ? find(d->items[i]) : nullptr;
    if (m && isAutoRadio(m) && canFocus(d, m) && static_cast<QAbstractButton*>(m->widget)->isChecked()) return m;
  }
  return w;
}

// Tab and Shift+Tab: the next or previous WS_TABSTOP item in template order,
// wrapping around; out of a radio group, never back into the same one.
void moveTab(DialogWindow* d, int dir) {
  int n = int(d->items.size());
  if (n == 0) return;
  int cur = indexOfFocus(d);
  const bool inRadioGroup = cur >= 0 && isAutoRadio(find(d->items[cur]));
  if (cur < 0) cur = dir > 0 ? -1 : n;
  for (int k = 1; k <= n; ++k) {
    int j = ((cur + dir * k) % n + n) % n;
    Window* w = find(d->items[j]);
    if (!canFocus(d, w) || !(w->style & WS_TABSTOP)) continue;
    if (inRadioGroup && d->groups[j] == d->groups[cur]) continue;
    focusItem(tabTarget(d, j), dir > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return;
  }
}

// Arrow keys: the next or previous item of the focused item's group, wrapping
// inside the group; an automatic radio button reached so is also checked.
void moveInGroup(DialogWindow* d, int dir) {
  int cur = indexOfFocus(d);
  if (cur < 0) return;
  int g = d->groups[cur];
  std::vector<int> members;
  int at = 0;
  for (size_t i = 0; i < d->items.size(); ++i)
    if (d->groups[i] == g) {
      if (int(i) == cur) at = int(members.size());
      members.push_back(int(i));
    }
  int m = int(members.size());
  for (int k = 1; k < m; ++k) {
    Window* w = find(d->items[members[((at + dir * k) % m + m) % m]]);
    if (!canFocus(d, w)) continue;
    focusItem(w, Qt::OtherFocusReason);
    if (isAutoRadio(w)) {
      auto* b = static_cast<QAbstractButton*>(w->widget);
      if (!b->isChecked()) b->click();
    }
    return;
  }
}

// Enter: the focused push button, else the first default push button.
void pressEnter(DialogWindow* d) {
  int cur = indexOfFocus(d);
  Window* target = nullptr;
  if (cur >= 0 && isPushButton(find(d->items[cur]))) target = find(d->items[cur]);
  for (size_t i = 0; !target && i < d->items.size(); ++i) {
    Window* w = find(d->items[i]);
    if (w && isPushButton(w) && (w->style & BS_DEFAULT)) target = w;
  }
  if (target && target->widget->isEnabled()) static_cast<QAbstractButton*>(target->widget)->click();
}

// The dialog's keyboard interface, ahead of the controls' own handling.
class DialogKeys : public QObject {
 public:
  DialogKeys(QObject* parent, HWND dlg) : QObject(parent), dlg_(dlg) {}

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (ev->type() != QEvent::KeyPress) return false;
    DialogWindow* d = dialogOf(dlg_);
    if (!d) return false;
    auto* ke = static_cast<QKeyEvent*>(ev);
    Qt::KeyboardModifiers mods = ke->modifiers() & ~Qt::KeypadModifier;
    bool plain = mods == Qt::NoModifier;
    bool inEntry = qobject_cast<QLineEdit*>(obj) != nullptr;
    switch (ke->key()) {
      case Qt::Key_Tab:
        if (plain || mods == Qt::ShiftModifier) {
          moveTab(d, plain ? 1 : -1);
          return true;
        }
        return false;
      case Qt::Key_Backtab:
        moveTab(d, -1);
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        if (mods & (Qt::ControlModifier | Qt::AltModifier)) return false;
        pressEnter(d);
        return true;
      case Qt::Key_Escape:
        if (!plain) return false;
        WinPostMsg(dlg_, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE));
        return true;
      case Qt::Key_Left:
      case Qt::Key_Right:
        if (inEntry || !plain) return false;  // the field moves its cursor
        moveInGroup(d, ke->key() == Qt::Key_Right ? 1 : -1);
        return true;
      case Qt::Key_Up:
      case Qt::Key_Down:
        if (!plain) return false;
        moveInGroup(d, ke->key() == Qt::Key_Down ? 1 : -1);
        return true;
    }
    return false;
  }

 private:
  HWND dlg_;
};

// Dialog units from the application font, which Qt scales for the screen:
// a quarter of the average character width across, an eighth of the
// character height up.
struct DialogUnits {
  double charWidth, charHeight;
  LONG x(int du) const { return LONG(std::lround(du * charWidth / 4.0)); }
  LONG y(int du) const { return LONG(std::lround(du * charHeight / 8.0)); }
};

DialogUnits currentUnits() {
  QFontMetricsF fm(QApplication::font());
  return {fm.averageCharWidth(), fm.height()};
}

// Pels of one template rectangle, edges rounded separately so that items
// that touch in dialog units touch on the screen.
struct PelRect {
  LONG x, y, cx, cy;
};
PelRect toPels(const DialogUnits& u, int x, int y, int cx, int cy) {
  return {u.x(x), u.y(y), u.x(x + cx) - u.x(x), u.y(y + cy) - u.y(y)};
}

// Grows a control whose font does not fit the template's height, and gives
// an ES_MARGIN field its border outside the text rectangle.
void fitItem(Window* w, const DialogUnits& u, int dialogHeight, PelRect r) {
  if (w->kind == Kind::EntryField) {
    if (w->style & ES_MARGIN) {
      LONG m = QApplication::style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 1;
      r = {r.x - m, r.y - m, r.cx + 2 * m, r.cy + 2 * m};
    }
    LONG need = w->widget->sizeHint().height();
    if (r.cy < need) {
      r.y -= (need - r.cy) / 2;
      r.cy = need;
    }
  } else if (w->kind == Kind::Static) {
    LONG need = LONG(std::ceil(u.charHeight));
    if (r.cy < need) {
      if (w->style & DT_VCENTER) r.y -= (need - r.cy) / 2;
      else if (!(w->style & DT_BOTTOM)) r.y -= need - r.cy;  // top-aligned: grow down
      r.cy = need;
    }
  } else {
    return;
  }
  w->widget->setGeometry(toQt(r.x, r.y, r.cx, r.cy, dialogHeight));
}

// Builds the dialog window, hidden, with its items; returns its handle.
HWND buildDialog(const DLGTEMPLATEDEF* t, HWND parent, HWND owner, PFNWP proc) {
  DialogUnits u = currentUnits();
  // The frame's own size is not an edge of anything inside it.
  PelRect frame{u.x(t->x), u.y(t->y), u.x(t->cx), u.y(t->cy)};

  auto* widget = new DialogWidget(nullptr);
  setAccessibleRole(widget, QAccessible::Dialog);  // before anything asks
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
  if (t->fcf & FCF_TITLEBAR) flags |= Qt::WindowTitleHint;
  if (t->fcf & FCF_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  widget->setWindowFlags(flags);
  widget->setWindowTitle(fromCp437(t->title ? t->title : ""));
  widget->setAccessibleName(widget->windowTitle());
  if (t->style & FS_DLGBORDER) widget->setFixedSize(frame.cx, frame.cy);
  else widget->resize(frame.cx, frame.cy);

  LONG originX = 0, originY = 0;  // lower-left corner the position counts from
  Window* ow = find(owner);
  if (!(t->style & FS_SCREENALIGN) && ow && ow->widget) {
    QRect g = ow->widget->window()->frameGeometry();
    originX = g.x();
    originY = screenHeight() - (g.y() + g.height());
  }
  widget->move(toQt(originX + frame.x, originY + frame.y, frame.cx, frame.cy, screenHeight()).topLeft());

  HWND hwnd = registerWindow(std::make_unique<DialogWindow>(),
                             {Kind::Dialog, t->cls ? t->cls : WC_FRAME, proc, widget, parent, owner, t->id, t->style});

  auto* keys = new DialogKeys(widget, hwnd);
  widget->installEventFilter(keys);
  std::vector<HWND> items;
  std::vector<int> groups;
  int group = 0;
  QWidget* previous = nullptr;
  std::map<int, QButtonGroup*> radioGroups;
  std::vector<QWidget*> itemWidgets(size_t(t->itemCount > 0 ? t->itemCount : 0), nullptr);
  for (int i = 0; i < t->itemCount; ++i) {
    const DLGITEMDEF& it = t->items[i];
    PelRect r = toPels(u, it.x, it.y, it.cx, it.cy);
    HWND h = WinCreateWindow(hwnd, it.cls, it.text, it.style, r.x, r.y, r.cx, r.cy, hwnd, HWND_TOP,
                             it.id, nullptr, it.pp.id ? const_cast<PRESPARAMDEF*>(&it.pp) : nullptr);
    Window* w = find(h);
    if (!w || !w->widget) continue;
    itemWidgets[size_t(i)] = w->widget;
    if (i > 0 && (it.style & WS_GROUP)) ++group;
    items.push_back(h);
    groups.push_back(group);
    fitItem(w, u, frame.cy, r);
    w->widget->installEventFilter(keys);
    if (w->kind == Kind::Static) continue;
    w->widget->setFocusPolicy((it.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
    if (isAutoRadio(w)) {
      QButtonGroup*& bg = radioGroups[group];
      if (!bg) {
        bg = new QButtonGroup(widget);
        bg->setExclusive(true);
      }
      bg->addButton(static_cast<QAbstractButton*>(w->widget));
    }
    if (previous) QWidget::setTabOrder(previous, w->widget);
    previous = w->widget;
  }
  nameItemsByLabels(t, itemWidgets);
  groupRadioButtons(t, itemWidgets, widget);
  DialogWindow* d = dialogOf(hwnd);
  d->items = std::move(items);
  d->groups = std::move(groups);
  d->charWidth = u.charWidth;
  d->charHeight = u.charHeight;
  return hwnd;
}

// The first tab stop that can take the focus, else the first item that can.
void setDefaultFocus(DialogWindow* d) {
  Window* any = nullptr;
  for (HWND h : d->items) {
    Window* w = find(h);
    if (!canFocus(d, w)) continue;
    if (w->style & WS_TABSTOP) {
      focusItem(w, Qt::TabFocusReason);
      return;
    }
    if (!any) any = w;
  }
  if (any) focusItem(any, Qt::OtherFocusReason);
}

}  // namespace

// Called by WinInitialize; replaces the layer's empty default.
void registerDialogControls() { registerDialogControlFactories(); }

}  // namespace pm

using namespace pm;

// Builds the dialog from its template, lets the procedure initialise it,
// shows it and runs the modal loop until WinDismissDlg; the dialog is
// destroyed before its result is returned.
ULONG WinDlgBox(HWND parent, HWND owner, PFNWP dlgProc, HMODULE resources, ULONG id,
                PVOID createParams) {
  if (!dlgProc || resources != NULLHANDLE) return DID_ERROR;
  const RESOURCEDEF* res = findResource(id);
  if (!res || !res->dialog) return DID_ERROR;
  if (owner == HWND_DESKTOP) owner = NULLHANDLE;

  bool done = false;
  ULONG result = DID_ERROR;
  HWND hwnd = buildDialog(res->dialog, parent, owner, dlgProc);
  DialogWindow* d = dialogOf(hwnd);
  d->done = &done;
  d->result = &result;

  MRESULT init = deliver(hwnd, WM_INITDLG, MPFROMHWND(NULLHANDLE), createParams);
  if (!done) {
    d = dialogOf(hwnd);
    if (d && (!LONGFROMMR(init) || !d->widget->focusWidget())) setDefaultFocus(d);
    runModalLoop(hwnd, owner, &done);
  }
  if ((d = dialogOf(hwnd))) {
    d->done = nullptr;
    WinDestroyWindow(hwnd);
  }
  return result;
}

// What a dialog does with what its procedure passes on: a command ends the
// dialog with the command's id, Close becomes the Cancel command, and the
// default focus stays (WM_INITDLG answers FALSE).
MRESULT WinDefDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      return MRFROMLONG(FALSE);
    case WM_COMMAND:
      WinDismissDlg(hwnd, USHORT(SHORT1FROMMP(mp1)));
      return MRFROMLONG(0);
    case WM_CLOSE:
      WinPostMsg(hwnd, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
      return MRFROMLONG(0);
    case WM_CONTROL:
      return MRFROMLONG(0);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Hides the dialog and ends its modal loop with `result`.
BOOL WinDismissDlg(HWND hwnd, ULONG result) {
  DialogWindow* d = dialogOf(hwnd);
  if (!d) return FALSE;
  if (d->result) *d->result = result;
  if (d->done) *d->done = true;
  d->widget->hide();
  return TRUE;
}

// The units are those the dialog was built with, so a point maps onto its
// items wherever they were placed, whatever the font is by now.
BOOL WinMapDlgPoints(HWND hwndDlg, POINTL* points, ULONG count, BOOL toWindow) {
  DialogWindow* d = dialogOf(hwndDlg);
  if (!d || (!points && count > 0) || d->charWidth <= 0 || d->charHeight <= 0) return FALSE;
  const double kx = d->charWidth / 4.0, ky = d->charHeight / 8.0;
  for (ULONG i = 0; i < count; ++i) {
    points[i].x = LONG(std::lround(toWindow ? points[i].x * kx : points[i].x / kx));
    points[i].y = LONG(std::lround(toWindow ? points[i].y * ky : points[i].y / ky));
  }
  return TRUE;
}

MRESULT WinSendDlgItemMsg(HWND dlg, ULONG id, ULONG msg, MPARAM mp1, MPARAM mp2) {
  HWND item = WinWindowFromID(dlg, id);
  if (item == NULLHANDLE) return MRFROMLONG(0);
  return WinSendMsg(item, msg, mp1, mp2);
}
