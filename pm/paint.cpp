// Painting a window of a registered class: WinBeginPaint works only inside
// the WM_PAINT that Qt's paint event produced, through that event's painter.
#include <QPainter>
#include <vector>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

namespace {

struct PaintInProgress {
  HWND hwnd;
  QPainter* painter;
  QRect rect;
};
std::vector<PaintInProgress> g_paints;

}  // namespace

void pushPaint(HWND hwnd, QPainter* painter, const QRect& rect) { g_paints.push_back({hwnd, painter, rect}); }
void popPaint() {
  if (!g_paints.empty()) g_paints.pop_back();
}

}  // namespace pm

using namespace pm;

// Outside a paint event of that window there is nothing to paint on: the
// space still works, but draws nothing (Qt paints only in paint events).
HPS WinBeginPaint(HWND hwnd, HPS, RECTL* update) {
  Window* w = find(hwnd);
  if (!w) return NULLHANDLE;
  auto ps = std::make_unique<PresentationSpace>();
  ps->hwnd = hwnd;
  QRect r;
  for (auto it = g_paints.rbegin(); it != g_paints.rend(); ++it) {
    if (it->hwnd == hwnd) {
      ps->painter = it->painter;
      r = it->rect;
      break;
    }
  }
  if (update) {
    int h = w->widget ? w->widget->height() : 0;
    LONG x = 0, y = 0;
    fromQt(r, h, &x, &y);
    *update = RECTL{x, y, x + r.width(), y + r.height()};
  }
  return registerPS(std::move(ps));
}

BOOL WinEndPaint(HPS ps) {
  if (!findPS(ps)) return FALSE;
  releasePS(ps);
  return TRUE;
}

BOOL GpiErase(HPS hps) {
  PresentationSpace* ps = findPS(hps);
  if (!ps) return FALSE;
  ps->erase();
  return TRUE;
}
