// The window registry: handles, the window records behind them, the
// widget-to-window map, presentation spaces, control factories and the
// bound resource table.
#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QPainter>
#include <map>
#include <unordered_map>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

namespace {

// Handles start well above the reserved desktop values so a stray small
// integer never names a window by accident.
LHANDLE g_nextHandle = 0x100;
std::map<HWND, std::unique_ptr<Window>> g_windows;  // ordered: creation order
QHash<const QWidget*, HWND> g_byWidget;
std::vector<std::unique_ptr<Window>> g_graveyard;
std::map<HPS, std::unique_ptr<PresentationSpace>> g_spaces;
std::map<std::string, ControlClass> g_factories;
const RESOURCEDEF* g_resources = nullptr;
int g_resourceCount = 0;

}  // namespace

LHANDLE newHandle() { return g_nextHandle++; }

HWND registerWindow(std::unique_ptr<Window> window, const WindowSetup& setup) {
  window->kind = setup.kind;
  window->cls = setup.cls;
  window->proc = setup.proc;
  window->widget = setup.widget;
  window->parent = setup.parent;
  window->owner = setup.owner;
  window->id = setup.id;
  window->style = setup.style;
  HWND h = newHandle();
  window->hwnd = h;
  if (window->widget) g_byWidget.insert(window->widget, h);
  g_windows[h] = std::move(window);
  return h;
}

Window* find(HWND hwnd) {
  auto it = g_windows.find(hwnd);
  return it == g_windows.end() ? nullptr : it->second.get();
}

// A record is dropped at once; its widget may outlive it for a moment (it
// is deleted later by Qt), so the widget map entry goes too and late events
// of that widget find no window.
// The record itself is kept until the loop comes round again, since a
// control's own code may still be running on the stack below.
void unregisterWindow(HWND hwnd) {
  auto it = g_windows.find(hwnd);
  if (it == g_windows.end()) return;
  for (auto w = g_byWidget.begin(); w != g_byWidget.end();)
    w = w.value() == hwnd ? g_byWidget.erase(w) : std::next(w);
  g_graveyard.push_back(std::move(it->second));
  g_windows.erase(it);
}

void flushDeletes() {
  g_graveyard.clear();
  if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::vector<Window*> childrenOf(HWND parent) {
  std::vector<Window*> out;
  for (auto& [h, w] : g_windows)
    if (w->parent == parent) out.push_back(w.get());
  return out;
}

Window* fromWidget(const QWidget* w) {
  for (; w; w = w->parentWidget()) {
    auto it = g_byWidget.constFind(w);
    if (it != g_byWidget.constEnd()) return find(it.value());
  }
  return nullptr;
}

Window* exactWindow(const QWidget* widget) {
  auto it = g_byWidget.constFind(widget);
  return it == g_byWidget.constEnd() ? nullptr : find(it.value());
}

void mapWidget(QWidget* widget, HWND hwnd) { g_byWidget.insert(widget, hwnd); }

std::vector<HWND> allWindows() {
  std::vector<HWND> out;
  for (auto& [h, w] : g_windows) out.push_back(h);
  return out;
}

void clearRegistry() {
  g_windows.clear();
  g_graveyard.clear();
  g_byWidget.clear();
  g_spaces.clear();
}

// ---- Presentation spaces ----------------------------------------------------

void PresentationSpace::erase() {
  if (!painter) return;
  // Dialogs and boxes erase to the dialog grey, other windows to the
  // window white, as the system colours of such windows are.
  Window* w = find(hwnd);
  if (!w || !w->widget) return;
  bool dialogLike = w->kind == Kind::Dialog || w->kind == Kind::MessageBox;
  QColor bg = w->widget->palette().color(dialogLike ? QPalette::Window : QPalette::Base);
  painter->fillRect(w->widget->rect(), bg);
}

HPS registerPS(std::unique_ptr<PresentationSpace> ps) {
  HPS h = newHandle();
  ps->hps = h;
  g_spaces[h] = std::move(ps);
  return h;
}

PresentationSpace* findPS(HPS hps) {
  auto it = g_spaces.find(hps);
  return it == g_spaces.end() ? nullptr : it->second.get();
}

void releasePS(HPS hps) { g_spaces.erase(hps); }

// ---- Control factories and resources ------------------------------------------

void registerControlFactory(const char* cls, Kind kind, PFNWP proc, ControlFactory factory) {
  g_factories[cls] = ControlClass{kind, proc, std::move(factory)};
}

const ControlClass* findControlClass(const std::string& cls) {
  auto it = g_factories.find(cls);
  return it == g_factories.end() ? nullptr : &it->second;
}

const RESOURCEDEF* findResource(ULONG id) {
  for (int i = 0; i < g_resourceCount; ++i)
    if (g_resources[i].id == id) return &g_resources[i];
  return nullptr;
}

}  // namespace pm

void PmBindResources(const RESOURCEDEF* table, int count) {
  pm::g_resources = table;
  pm::g_resourceCount = table ? count : 0;
}

// Overridden by the dialog half's strong definition when it is linked in.
__attribute__((weak)) void pm::registerDialogControls() {}
