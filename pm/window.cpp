// Windows in general: classes, creation and destruction, text, position in
// the platform's coordinates (pels, origin lower-left, y upwards), focus and
// invalidation. Frames, list boxes and message boxes add their own parts.
#include <QAbstractScrollArea>
#include <QApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

namespace {

std::map<std::string, PFNWP> g_classes;
LONG g_screenWidthOverride = 0;
bool g_workAreaOverridden = false;
RECTL g_workAreaOverride{};

// A window of a class the program registered. Qt's paint and resize events
// become the window's WM_PAINT and WM_SIZE; its text is kept here.
class ClassWidget : public QWidget {
 public:
  explicit ClassWidget(QWidget* parent) : QWidget(parent) {
    setAccessibleRole(this, QAccessible::Client);  // the layer's account tells its drawn text
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    Window* w = exactWindow(this);
    if (!w) return;
    QPainter p(this);
    pushPaint(w->hwnd, &p, e->rect());
    deliver(w->hwnd, WM_PAINT, nullptr, nullptr);
    popPaint();
  }
  void resizeEvent(QResizeEvent* e) override {
    Window* w = exactWindow(this);
    if (!w) return;
    QSize o = e->oldSize().isValid() ? e->oldSize() : QSize(0, 0);
    deliver(w->hwnd, WM_SIZE, MPFROM2SHORT(static_cast<SHORT>(o.width()), static_cast<SHORT>(o.height())),
            MPFROM2SHORT(static_cast<SHORT>(e->size().width()), static_cast<SHORT>(e->size().height())));
  }
};

struct ClassWindow : Window {
  std::string title;
  std::string text() const override { return title; }
  void setText(const std::string& t) override {
    title = t;
    if (widget && widget->isWindow()) widget->setWindowTitle(fromCp437(t.c_str()));
  }
};

bool isPredefined(const std::string& cls) { return !cls.empty() && cls[0] == '#'; }

// Top-level windows are placed in screen coordinates, children in their
// parent's client coordinates.
int parentHeight(const QWidget* w) {
  if (w->isWindow()) return 0;
  return w->parentWidget() ? w->parentWidget()->height() : 0;
}

QRect screenRect() {
  QScreen* s = QGuiApplication::primaryScreen();
  return s ? s->geometry() : QRect(0, 0, 1024, 768);
}

// Frame sizes given before the window manager has put its decoration round
// a window cannot include it yet; once it has, the window is made smaller by
// the decoration so that the whole frame has the size asked for.
const char* const kPendingFrameSize = "kx_pendingFrameSize";

class FrameSizeFixer : public QObject {
 public:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show) {
      auto* w = static_cast<QWidget*>(o);
      QVariant want = w->property(kPendingFrameSize);
      if (want.isValid()) {
        QSize margins = w->frameGeometry().size() - w->size();
        if (!margins.isNull()) {
          w->setProperty(kPendingFrameSize, QVariant());
          QSize s = want.toSize() - margins;
          w->resize(s.expandedTo(QSize(1, 1)));
        }
      }
    }
    return false;
  }
};

// Qt takes int pels; a program may pass any LONG. The sums are made in 64
// bits and brought back into what Qt can hold, so that no value overflows.
int toPels(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, -QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

void setTopLevelGeometry(QWidget* w, bool move, bool size, LONG x, LONG y, LONG cx, LONG cy) {
  QRect fg = w->frameGeometry();
  QSize margins = fg.size() - w->size();
  QRect scr = screenRect();
  if (!size) {
    cx = fg.width();
    cy = fg.height();
  }
  if (!move) {  // keep the lower-left corner where it is
    x = fg.x() - scr.x();
    y = scr.y() + scr.height() - (fg.y() + fg.height());
  }
  if (size) {
    QSize inner(toPels(int64_t(cx) - margins.width()), toPels(int64_t(cy) - margins.height()));
    w->resize(inner.expandedTo(QSize(1, 1)));
    if (margins.isNull()) {
      static FrameSizeFixer fixer;
      w->removeEventFilter(&fixer);
      w->installEventFilter(&fixer);
      w->setProperty(kPendingFrameSize, QSize(toPels(cx), toPels(cy)));
    }
  }
  w->move(toPels(int64_t(scr.x()) + x), toPels(int64_t(scr.y()) + scr.height() - y - cy));
}

void activateLayout(QWidget* w) {
  QWidget* top = w->window();
  if (top->layout()) top->layout()->activate();
}

}  // namespace

// ---- Geometry ---------------------------------------------------------------

LONG screenWidth() {
  if (g_screenWidthOverride > 0) return g_screenWidthOverride;
  if (!QGuiApplication::instance()) return 0;
  return screenRect().width();
}

LONG screenHeight() {
  if (!QGuiApplication::instance()) return 0;
  return screenRect().height();
}

void setScreenWidthOverride(LONG width) { g_screenWidthOverride = width > 0 ? width : 0; }

void setWorkAreaOverride(const RECTL* area) {
  g_workAreaOverridden = area != nullptr;
  if (area) g_workAreaOverride = *area;
}

QRect toQt(LONG x, LONG y, LONG cx, LONG cy, int parentHeight) {
  return QRect(x, parentHeight - y - cy, cx, cy);
}

void fromQt(const QRect& r, int parentHeight, LONG* x, LONG* y) {
  if (x) *x = r.x();
  if (y) *y = parentHeight - r.y() - r.height();
}

// ---- Classes --------------------------------------------------------------------

PFNWP findClass(const std::string& name) {
  auto it = g_classes.find(name);
  return it == g_classes.end() ? nullptr : it->second;
}

void resetClasses() { g_classes.clear(); }

QWidget* newClassWidget(QWidget* parent) { return new ClassWidget(parent); }

}  // namespace pm

using namespace pm;

// Registering a name again replaces its procedure. The predefined control
// classes cannot be registered over.
BOOL WinRegisterClass(HAB, PCSZ className, PFNWP proc, ULONG, ULONG) {
  if (!className || !*className || !proc || isPredefined(className)) return FALSE;
  g_classes[className] = proc;
  return TRUE;
}

// Children: a registered class gets WM_CREATE (a non-zero result undoes the
// creation), a predefined control is built by its factory. A parent of
// HWND_DESKTOP makes a frame-less top-level window.
HWND WinCreateWindow(HWND parent, PCSZ cls, PCSZ text, ULONG style, LONG x, LONG y, LONG cx, LONG cy,
                     HWND owner, HWND, ULONG id, PVOID ctlData, PVOID presParams) {
  if (!QApplication::instance() || !cls) return NULLHANDLE;
  QWidget* parentWidget = nullptr;
  if (parent != HWND_DESKTOP) {
    Window* pw = find(parent);
    if (!pw || !pw->widget) return NULLHANDLE;
    parentWidget = pw->widget;
  }
  WindowSetup setup{Kind::Other, cls, nullptr, nullptr, parent == HWND_DESKTOP ? NULLHANDLE : parent,
                    owner, id, style};
  std::unique_ptr<Window> w;
  bool isClass = false;
  if (const ControlClass* c = findControlClass(setup.cls)) {
    w = c->make(parentWidget, text, style, ctlData, presParams);
    if (!w || !w->widget) return NULLHANDLE;
    setup.kind = c->kind;
    setup.proc = c->proc;
    setup.widget = w->widget;
  } else if ((setup.proc = findClass(setup.cls))) {
    w = std::make_unique<ClassWindow>();
    setup.widget = newClassWidget(parentWidget);
    isClass = true;
  } else {
    return NULLHANDLE;
  }
  QWidget* widget = setup.widget;
  HWND h = registerWindow(std::move(w), setup);
  if (parentWidget) {
    widget->setGeometry(toQt(x, y, cx, cy, parentWidget->height()));
  } else {
    setTopLevelGeometry(widget, true, true, x, y, cx, cy);
  }
  if (isClass) {
    if (text) find(h)->setText(text);
    if (deliver(h, WM_CREATE, ctlData, nullptr) != nullptr) {
      WinDestroyWindow(h);
      return NULLHANDLE;
    }
  }
  if (find(h) && (style & WS_VISIBLE)) widget->show();
  if (find(h) && (style & WS_DISABLED)) widget->setEnabled(false);
  return find(h) ? h : NULLHANDLE;
}

// The window gets WM_DESTROY first, then its children are destroyed; its
// timers stop and its queued messages are dropped (a WM_QUIT stays). The
// handle is dead at once; Qt deletes the widget when the loop comes round.
BOOL WinDestroyWindow(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w) return FALSE;
  if (w->destroying) return TRUE;
  w->destroying = true;
  deliver(hwnd, WM_DESTROY, nullptr, nullptr);
  for (Window* c : childrenOf(hwnd)) WinDestroyWindow(c->hwnd);
  dropQueuedFor(hwnd);
  w = find(hwnd);
  if (!w) return TRUE;
  QWidget* widget = w->widget;
  unregisterWindow(hwnd);
  if (widget) {
    widget->hide();
    widget->deleteLater();
  }
  return TRUE;
}

// Nothing that the program hands on needs more than a zero result. WM_CLOSE
// in particular does not post WM_QUIT here: the program posts it itself, and
// a second one would end the next message loop at once.
MRESULT WinDefWindowProc(HWND, ULONG, MPARAM, MPARAM) { return nullptr; }

BOOL WinSetWindowText(HWND hwnd, PCSZ text) {
  Window* w = find(hwnd);
  if (!w) return FALSE;
  w->setText(text ? text : "");
  return TRUE;
}

LONG WinQueryWindowText(HWND hwnd, LONG bufferLength, PCH buffer) {
  Window* w = find(hwnd);
  if (!w || !buffer || bufferLength <= 0) return 0;
  std::string t = w->text();
  size_t n = std::min(t.size(), static_cast<size_t>(bufferLength - 1));
  n = std::min(n, std::strlen(t.c_str()));
  std::memcpy(buffer, t.data(), n);
  buffer[n] = '\0';
  return static_cast<LONG>(n);
}

// Immediate children only, as the platform does; FID_CLIENT of a frame is
// its client window.
HWND WinWindowFromID(HWND parent, ULONG id) {
  for (Window* c : childrenOf(parent))
    if (c->id == id) return c->hwnd;
  return NULLHANDLE;
}

HWND WinQueryWindow(HWND hwnd, LONG cmd) {
  Window* w = find(hwnd);
  if (!w) return NULLHANDLE;
  if (cmd == QW_PARENT) return w->parent ? w->parent : HWND_DESKTOP;
  if (cmd == QW_OWNER) return w->owner;
  return NULLHANDLE;
}

BOOL WinSetFocus(HWND, HWND hwnd) {
  Window* w = find(hwnd);
  if (!w || !w->widget) return FALSE;
  QWidget* target = w->widget;
  if (target->isWindow() && target->focusWidget()) target = target->focusWidget();
  if (target->window()->isVisible()) target->window()->activateWindow();
  target->setFocus(Qt::OtherFocusReason);
  return TRUE;
}

HWND WinQueryFocus(HWND) {
  QWidget* f = QApplication::focusWidget();
  Window* w = f ? fromWidget(f) : nullptr;
  return w ? w->hwnd : NULLHANDLE;
}

// The area the layer paints: for a top-level window the window manager's
// decoration lies outside it, so drawing coordinates start at its corner.
BOOL WinQueryWindowRect(HWND hwnd, RECTL* rect) {
  Window* w = find(hwnd);
  if (!w || !w->widget || !rect) return FALSE;
  activateLayout(w->widget);
  QSize s = w->widget->size();
  *rect = RECTL{0, 0, s.width(), s.height()};
  return TRUE;
}

// Sizes of top-level windows are those of the whole frame. SWP_SIZE alone
// keeps the lower-left corner, as the coordinates run upwards.
BOOL WinSetWindowPos(HWND hwnd, HWND insertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl) {
  Window* w = find(hwnd);
  if (!w || !w->widget) return FALSE;
  QWidget* widget = w->widget;
  bool move = fl & SWP_MOVE, size = fl & SWP_SIZE;
  if (move || size) {
    if (widget->isWindow()) {
      setTopLevelGeometry(widget, move, size, x, y, cx, cy);
    } else {
      LONG ox, oy;
      int ph = parentHeight(widget);
      fromQt(widget->geometry(), ph, &ox, &oy);
      if (!move) x = ox, y = oy;
      if (!size) cx = widget->width(), cy = widget->height();
      widget->setGeometry(toQt(x, y, std::max<LONG>(cx, 0), std::max<LONG>(cy, 0), ph));
    }
  }
  if (fl & SWP_MINIMIZE) widget->showMinimized();
  else if (fl & SWP_MAXIMIZE) widget->showMaximized();
  else if (fl & SWP_RESTORE) widget->showNormal();
  if (fl & SWP_HIDE) widget->hide();
  if (fl & SWP_SHOW) widget->show();
  if (fl & SWP_ZORDER) {
    if (insertBehind == HWND_BOTTOM) widget->lower();
    else widget->raise();
  }
  if (fl & SWP_ACTIVATE) {
    widget->raise();
    widget->activateWindow();
  }
  return TRUE;
}

// A minimised or maximised top-level reports the rectangle Qt gives it
// (for a minimised one: where it will come back), with SWP_MINIMIZE or
// SWP_MAXIMIZE in fl, so that a stored position brings back a usable window.
BOOL WinQueryWindowPos(HWND hwnd, SWP* swp) {
  Window* w = find(hwnd);
  if (!w || !w->widget || !swp) return FALSE;
  QWidget* widget = w->widget;
  activateLayout(widget);
  SWP s{};
  s.hwnd = hwnd;
  s.hwndInsertBehind = HWND_TOP;
  if (widget->isWindow()) {
    QRect fg = widget->frameGeometry();
    QRect scr = screenRect();
    s.x = fg.x() - scr.x();
    s.y = scr.y() + scr.height() - (fg.y() + fg.height());
    s.cx = fg.width();
    s.cy = fg.height();
    if (widget->isMinimized()) s.fl |= SWP_MINIMIZE;
    else if (widget->isMaximized()) s.fl |= SWP_MAXIMIZE;
  } else {
    fromQt(widget->geometry(), parentHeight(widget), &s.x, &s.y);
    s.cx = widget->width();
    s.cy = widget->height();
  }
  s.fl |= widget->isVisible() ? SWP_SHOW : SWP_HIDE;
  *swp = s;
  return TRUE;
}

namespace {
bool g_waitPointer = false;
}  // namespace

HPOINTER WinQuerySysPointer(HWND, LONG id, BOOL) {
  return (id == SPTR_ARROW || id == SPTR_WAIT) ? static_cast<HPOINTER>(id) : NULLHANDLE;
}

// The wait pointer is an application-wide override cursor, so it shows
// over every window of the program, dialogs and boxes included, and each
// window's own cursor comes back with the arrow.
BOOL WinSetPointer(HWND, HPOINTER pointer) {
  if (!QGuiApplication::instance()) return FALSE;
  if (pointer == static_cast<HPOINTER>(SPTR_WAIT)) {
    if (!g_waitPointer) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    g_waitPointer = true;
  } else if (pointer == static_cast<HPOINTER>(SPTR_ARROW)) {
    if (g_waitPointer) QGuiApplication::restoreOverrideCursor();
    g_waitPointer = false;
  } else {
    return FALSE;
  }
  return TRUE;
}

LONG WinQuerySysValue(HWND, LONG index) {
  if (index == SV_CXSCREEN) return screenWidth();
  if (index == SV_CYSCREEN) return screenHeight();
  return 0;
}

// Screens other than the primary one sit wherever the desktop put them in
// Qt's coordinates; the layer's origin is the primary screen's lower-left
// corner. A width given by a test stands for the primary screen's.
BOOL PmQueryWorkArea(const POINTL* near, RECTL* area) {
  if (!area) return FALSE;
  if (g_workAreaOverridden) {
    *area = g_workAreaOverride;
    return TRUE;
  }
  if (!QGuiApplication::instance()) return FALSE;
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return FALSE;
  const QRect scr = screenRect();
  QScreen* s = nullptr;
  if (near) {
    const int64_t qx = int64_t(scr.x()) + near->x;
    const int64_t qy = int64_t(scr.y()) + scr.height() - near->y;
    if (qx >= INT_MIN && qx <= INT_MAX && qy >= INT_MIN && qy <= INT_MAX)
      s = QGuiApplication::screenAt(QPoint(int(qx), int(qy)));
  }
  if (!s) s = primary;
  QRect a = s->availableGeometry();
  if (s == primary && g_screenWidthOverride > 0) a.setWidth(g_screenWidthOverride);
  area->xLeft = a.x() - scr.x();
  area->xRight = area->xLeft + a.width();
  area->yBottom = scr.y() + scr.height() - (a.y() + a.height());
  area->yTop = area->yBottom + a.height();
  return TRUE;
}

namespace {

// The whole of a window that can tell its stale parts has only those
// repainted; the screen ends up as a full repaint would leave it.
void invalidate(QWidget* widget, const QRect* r, bool children) {
  Window* w = r ? nullptr : exactWindow(widget);
  if (!w || !w->repaintStale()) {
    QWidget* target = widget;
    if (auto* sa = qobject_cast<QAbstractScrollArea*>(widget)) target = sa->viewport();
    if (r) target->update(*r);
    else target->update();
  }
  if (children) {
    for (QObject* o : widget->children())
      if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow()) invalidate(c, nullptr, true);
  }
}

}  // namespace

BOOL WinInvalidateRegion(HWND hwnd, HRGN, BOOL includeChildren) {
  Window* w = find(hwnd);
  if (!w || !w->widget) return FALSE;
  invalidate(w->widget, nullptr, includeChildren);
  return TRUE;
}

BOOL WinInvalidateRect(HWND hwnd, const RECTL* rect, BOOL includeChildren) {
  Window* w = find(hwnd);
  if (!w || !w->widget) return FALSE;
  if (rect) {
    QRect r = toQt(rect->xLeft, rect->yBottom, rect->xRight - rect->xLeft, rect->yTop - rect->yBottom,
                   w->widget->height());
    invalidate(w->widget, &r, includeChildren);
  } else {
    invalidate(w->widget, nullptr, includeChildren);
  }
  return TRUE;
}
