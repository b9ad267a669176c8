// Test automation: hooks for message boxes and modal loops, window lookup,
// screen width override, screenshots, a non-blocking pump and a full reset.
// Linked by the tests and benchmarks only; the layer itself keeps just the
// two seam pointers of pm_internal.h, which this file sets.
#include "tests/pmtest/pmtest.h"

#include <QApplication>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

void setScreenWidthOverride(LONG width);
void setWorkAreaOverride(const RECTL* area);

namespace {

pmtest::MessageBoxHook g_boxHook;
pmtest::ModalHook g_modalHook;
std::vector<pmtest::MessageBoxSeen> g_boxes;

}  // namespace

// Called by WinMessageBox before the box is shown; true answers it with OK.
bool notifyMessageBox(HWND parent, HWND owner, PCSZ text, PCSZ title, ULONG id, ULONG style) {
  pmtest::MessageBoxSeen seen{parent, owner, text ? text : "", title ? title : "", id, style};
  g_boxes.push_back(seen);
  if (!g_boxHook) return false;
  pmtest::MessageBoxHook hook = g_boxHook;  // the hook may replace itself
  return hook(seen);
}

void notifyModalStarted(HWND modal) {
  if (!g_modalHook) return;
  pmtest::ModalHook hook = g_modalHook;
  hook(modal);
}

// Any test that uses this file links this object, so the seam is set
// before its first window opens.
[[maybe_unused]] const bool g_seamSet = (messageBoxOpening = &notifyMessageBox, modalStarted = &notifyModalStarted, true);

void resetTestState() {
  g_boxHook = nullptr;
  g_modalHook = nullptr;
  g_boxes.clear();
  setScreenWidthOverride(0);
  setWorkAreaOverride(nullptr);
}

}  // namespace pm

namespace pmtest {

void SetMessageBoxHook(MessageBoxHook hook) { pm::g_boxHook = std::move(hook); }
const std::vector<MessageBoxSeen>& MessageBoxes() { return pm::g_boxes; }
void ClearMessageBoxes() { pm::g_boxes.clear(); }
void SetModalHook(ModalHook hook) { pm::g_modalHook = std::move(hook); }
void SetScreenWidth(LONG width) { pm::setScreenWidthOverride(width); }
void SetWorkArea(const RECTL* area) { pm::setWorkAreaOverride(area); }

QWidget* Widget(HWND hwnd) {
  pm::Window* w = pm::find(hwnd);
  if (!w || !w->widget) return nullptr;
  return w->kind == pm::Kind::Frame ? w->widget->window() : w->widget;
}

HWND FindById(HWND parent, ULONG id) {
  for (pm::Window* c : pm::childrenOf(parent)) {
    if (c->id == id) return c->hwnd;
    if (HWND h = FindById(c->hwnd, id)) return h;
  }
  return NULLHANDLE;
}

HWND ActiveModal() { return pm::activeModal(); }

bool SaveWindowPng(HWND hwnd, const std::string& path) {
  QWidget* w = Widget(hwnd);
  if (!w) return false;
  return w->grab().save(QString::fromStdString(path), "PNG");
}

void Pump(int maxMessages) {
  for (int i = 0; i < maxMessages; ++i) {
    QMSG m;
    if (!pm::pumpOne(false, &m)) break;
    if (m.msg == WM_QUIT) {  // leave it for the loop that is to end
      pm::repostFront(m);
      break;
    }
    WinDispatchMsg(NULLHANDLE, &m);
  }
}

// Everything goes: windows (their widgets deleted now, since a test calls
// this from its own top level), queue, timers, classes, hooks, anchor block.
// The QApplication and the bound resources stay for the process.
void Reset() {
  std::vector<QPointer<QWidget>> tops;
  for (HWND h : pm::allWindows()) {
    pm::Window* w = pm::find(h);
    if (w && w->widget && w->widget->isWindow()) tops.push_back(w->widget);
  }
  pm::clearRegistry();
  pm::resetQueue();
  pm::resetClasses();
  pm::resetAnchor();
  pm::resetTestState();
  for (auto& w : tops) delete w.data();  // a box owned by a frame may be gone already
  if (QApplication::instance()) {
    pm::flushDeletes();
    QApplication::processEvents();
    pm::flushDeletes();
  }
}

}  // namespace pmtest
