// The message queue, timers and the modal loop.
//
// Message order. Each turn of the loop (WinGetMsg, a modal loop, pmtest::Pump)
// hands out the first of these that is waiting:
//   1. Posted messages (WinPostMsg), oldest first. WM_QUIT is one of them.
//   2. Messages made from input and window-system events: Qt's pending
//      events are processed and reach the window procedures at once, as if
//      sent (WM_COMMAND from menus and accelerators is posted, so it comes
//      round again as 1). Paint requests are such events, so WM_PAINT
//      precedes timers too.
//   3. WM_TIMER, one per timer that has come due since it was last handed
//      out (late ticks coalesce: a timer is either due or not), in the
//      order the timers came due.
//   4. Nothing waiting: the loop blocks in Qt's event processing until an
//      event arrives, so an idle program uses no processor time.
// WinSendMsg never queues: it calls the window procedure at once.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <deque>
#include <map>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

namespace {

struct TimerEntry {
  std::unique_ptr<QTimer> timer;
  bool due = false;
};

using TimerKey = std::pair<HWND, ULONG>;

std::deque<QMSG> g_posted;
std::map<TimerKey, TimerEntry> g_timers;
std::deque<TimerKey> g_dueOrder;
std::vector<HWND> g_modalStack;
unsigned long g_wakeups = 0;

// A period of 0, or one that was a negative LONG before it became a ULONG,
// runs at this floor: the same floor the settings load applies at the next
// start, so the sysop sees the same rate now as after a restart.
constexpr ULONG kTimerFloorMs = 100;

bool matches(const QMSG& m, HWND filter, ULONG first, ULONG last) {
  if (filter != NULLHANDLE && m.hwnd != filter) return false;
  if (first == 0 && last == 0) return true;
  return m.msg >= first && m.msg <= last;
}

QMSG makeMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  QMSG m{};
  m.hwnd = hwnd;
  m.msg = msg;
  m.mp1 = mp1;
  m.mp2 = mp2;
  m.time = static_cast<ULONG>(QDateTime::currentMSecsSinceEpoch() & 0xFFFFFFFF);
  return m;
}

// Takes the first posted message that passes the filter.
bool takePosted(QMSG* out, HWND filter, ULONG first, ULONG last) {
  for (auto it = g_posted.begin(); it != g_posted.end(); ++it) {
    if (matches(*it, filter, first, last)) {
      *out = *it;
      g_posted.erase(it);
      return true;
    }
  }
  return false;
}

bool takeDueTimer(QMSG* out, HWND filter, ULONG first, ULONG last) {
  for (auto it = g_dueOrder.begin(); it != g_dueOrder.end(); ++it) {
    QMSG m = makeMsg(it->first, WM_TIMER, MPFROMSHORT(static_cast<SHORT>(it->second)), nullptr);
    if (!matches(m, filter, first, last)) continue;
    auto t = g_timers.find(*it);
    if (t != g_timers.end()) t->second.due = false;
    g_dueOrder.erase(it);
    *out = m;
    return true;
  }
  return false;
}

// One turn of the loop with a filter; see the order at the top of the file.
// Returns false without a message when it would block and !wait, or as soon
// as *stop is true: a modal window answered by input that Qt delivered
// straight to it ends its loop although no message came of it.
bool step(bool wait, QMSG* out, HWND filter, ULONG first, ULONG last, const bool* stop = nullptr) {
  if (!QCoreApplication::instance()) return false;
  for (;;) {
    flushDeletes();
    if (stop && *stop) return false;
    if (takePosted(out, filter, first, last)) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (stop && *stop) return false;
    if (takePosted(out, filter, first, last)) return true;
    if (takeDueTimer(out, filter, first, last)) return true;
    if (!wait) return false;
    ++g_wakeups;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

}  // namespace

bool pumpOne(bool wait, QMSG* out) { return step(wait, out, NULLHANDLE, 0, 0); }

void repostFront(const QMSG& m) { g_posted.push_front(m); }

unsigned long loopWakeups() { return g_wakeups; }

void (*modalStarted)(HWND) = nullptr;

HWND activeModal() { return g_modalStack.empty() ? NULLHANDLE : g_modalStack.back(); }

void dropQueuedFor(HWND hwnd) {
  for (auto it = g_posted.begin(); it != g_posted.end();)
    it = (it->hwnd == hwnd && it->msg != WM_QUIT) ? g_posted.erase(it) : it + 1;
  for (auto it = g_timers.begin(); it != g_timers.end();)
    it = it->first.first == hwnd ? g_timers.erase(it) : std::next(it);
  for (auto it = g_dueOrder.begin(); it != g_dueOrder.end();)
    it = it->first == hwnd ? g_dueOrder.erase(it) : it + 1;
}

void resetQueue() {
  g_posted.clear();
  g_timers.clear();
  g_dueOrder.clear();
  g_modalStack.clear();
}

MRESULT deliver(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  Window* w = find(hwnd);
  if (!w || !w->proc) return nullptr;
  PFNWP proc = w->proc;  // the record may go away while the procedure runs
  return proc(hwnd, msg, mp1, mp2);
}

// The nested loop of message boxes and dialogs. It dispatches exactly as the
// main loop does, so the timers and posted messages of every window go on.
// Qt's window modality keeps the owner's input away while it runs.
namespace {

// Input waiting after a blocked moment belongs to a moment the operator
// could not see: replayed, an Enter meant for a dialog would press its OK
// again under the box that came after. Shortcut overrides are accepted so
// that an accelerator key never reaches the frame's shortcuts either.
class InputSwallower : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::ShortcutOverride:
        e->accept();
        return true;
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
        return true;
      default:
        return false;
    }
  }
};

}  // namespace

void runModalLoop(HWND modal, HWND owner, const bool* done) {
  Window* mw = find(modal);
  QWidget* w = mw ? mw->widget : nullptr;
  QPointer<QWidget> ownerTop;
  if (owner != NULLHANDLE && owner != HWND_DESKTOP) {
    if (Window* ow = find(owner); ow && ow->widget) ownerTop = ow->widget->window();
  }
  QPointer<QWidget> modalWidget = w;
  if (w) {
    if (w->isVisible()) w->hide();  // modality can only change while hidden
    if (ownerTop && ownerTop != w) {
      w->setWindowModality(Qt::WindowModal);
      ownerTop->winId();
      w->winId();
      if (w->windowHandle() && ownerTop->windowHandle() && !w->parentWidget())
        w->windowHandle()->setTransientParent(ownerTop->windowHandle());
    } else {
      w->setWindowModality(Qt::NonModal);
    }
    w->show();
    w->raise();
    w->activateWindow();
  }
  g_modalStack.push_back(modal);
  if (modalStarted) modalStarted(modal);
  while (!*done) {
    QMSG m;
    if (!step(true, &m, NULLHANDLE, 0, 0, done)) break;  // answered, or no application
    if (m.msg == WM_QUIT) {
      g_posted.push_front(m);  // the outer loop must see it too
      break;
    }
    WinDispatchMsg(NULLHANDLE, &m);
  }
  for (auto it = g_modalStack.begin(); it != g_modalStack.end(); ++it) {
    if (*it == modal) {
      g_modalStack.erase(it);
      break;
    }
  }
  // The window system may leave no window active when a modal one goes;
  // the owner takes the input back, as it would on the platform.
  if (modalWidget && modalWidget->isVisible()) modalWidget->hide();
  if (ownerTop && ownerTop->isVisible()) ownerTop->activateWindow();
}

}  // namespace pm

using namespace pm;

BOOL WinGetMsg(HAB, QMSG* qmsg, HWND hwndFilter, ULONG first, ULONG last) {
  if (!qmsg) return FALSE;
  QMSG m{};
  if (!step(true, &m, hwndFilter, first, last)) {
    *qmsg = makeMsg(NULLHANDLE, WM_QUIT, nullptr, nullptr);
    return FALSE;
  }
  *qmsg = m;
  return m.msg == WM_QUIT ? FALSE : TRUE;
}

MRESULT WinDispatchMsg(HAB, QMSG* qmsg) {
  if (!qmsg) return nullptr;
  return deliver(qmsg->hwnd, qmsg->msg, qmsg->mp1, qmsg->mp2);
}

// Posting to NULLHANDLE queues a message for the loop itself (WM_QUIT is
// usually posted to a window, but either works); posting to a handle that
// names no window fails.
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (hwnd != NULLHANDLE && !find(hwnd)) return FALSE;
  g_posted.push_back(makeMsg(hwnd, msg, mp1, mp2));
  if (auto* d = QAbstractEventDispatcher::instance()) d->wakeUp();
  return TRUE;
}

MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  return deliver(hwnd, msg, mp1, mp2);
}

// Starting a running timer again replaces its period and starts its count
// afresh (a tick already due is dropped with the old count). Returns TRUE,
// or 0 when the window does not exist or no application is running.
ULONG WinStartTimer(HAB, HWND hwnd, ULONG id, ULONG timeoutMs) {
  if (!QCoreApplication::instance() || !find(hwnd)) return 0;
  ULONG period = (timeoutMs == 0 || timeoutMs > 0x7FFFFFFFu) ? kTimerFloorMs : timeoutMs;
  TimerKey key{hwnd, id};
  TimerEntry& e = g_timers[key];
  if (!e.timer) {
    e.timer = std::make_unique<QTimer>();
    e.timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(e.timer.get(), &QTimer::timeout, [key] {
      auto it = g_timers.find(key);
      if (it == g_timers.end() || it->second.due) return;
      it->second.due = true;
      g_dueOrder.push_back(key);
    });
  }
  if (e.due) {
    e.due = false;
    for (auto it = g_dueOrder.begin(); it != g_dueOrder.end(); ++it)
      if (*it == key) {
        g_dueOrder.erase(it);
        break;
      }
  }
  e.timer->start(static_cast<int>(period));
  return TRUE;
}

BOOL WinStopTimer(HAB, HWND hwnd, ULONG id) {
  TimerKey key{hwnd, id};
  auto it = g_timers.find(key);
  if (it == g_timers.end()) return FALSE;
  g_timers.erase(it);
  for (auto d = g_dueOrder.begin(); d != g_dueOrder.end(); ++d)
    if (*d == key) {
      g_dueOrder.erase(d);
      break;
    }
  return TRUE;
}

// Only Qt's events are processed here: posted messages and due timers stay
// queued for the message loop, so no window procedure runs from inside the
// wait that called this.
void PmDiscardInput() {
  if (!QCoreApplication::instance()) return;
  InputSwallower swallower;
  QCoreApplication::instance()->installEventFilter(&swallower);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::instance()->removeEventFilter(&swallower);
}
