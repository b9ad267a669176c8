// Presentation spaces obtained with WinGetPS, the colour and mix attributes
// and text drawing.
//
// Qt can only paint a widget inside its paint event, and a window may be
// repainted at any time (covered and uncovered, moved off screen and back).
// So text drawn on a WinGetPS space is kept with the window and drawn again
// after every repaint of it, until the window is destroyed: what the program
// drew once stays visible for as long as its window exists. Text drawn on a
// space from WinBeginPaint goes straight through that paint's painter.
#include <QEvent>
#include <QPainter>
#include <QWidget>
#include <vector>

#include "pm/pm_internal.h"

namespace pm {

namespace {

// The standard 16-colour table, indexed by CLR_* 0..15; index 0 stands for
// the window's background and is resolved per window.
constexpr ULONG COLOUR_TABLE[16] = {
    0x000000,  // CLR_BACKGROUND (per window)
    0x0000FF,  // CLR_BLUE
    0xFF0000,  // CLR_RED
    0xFF00FF,  // CLR_PINK
    0x00FF00,  // CLR_GREEN
    0x00FFFF,  // CLR_CYAN
    0xFFFF00,  // CLR_YELLOW
    0x000000,  // CLR_NEUTRAL
    0x808080,  // CLR_DARKGRAY
    0x000080,  // CLR_DARKBLUE
    0x800000,  // CLR_DARKRED
    0x800080,  // CLR_DARKPINK
    0x008000,  // CLR_DARKGREEN
    0x008080,  // CLR_DARKCYAN
    0x808000,  // CLR_BROWN
    0xC0C0C0,  // CLR_PALEGRAY
};

bool validColour(LONG c) { return c >= CLR_DEFAULT && c <= CLR_PALEGRAY; }

QColor resolveColour(LONG c, const QWidget* w, bool background) {
  QColor bg = w ? w->palette().color(w->backgroundRole()) : QColor(Qt::white);
  if (c == CLR_BACKGROUND || (c == CLR_DEFAULT && background)) return bg;
  if (c == CLR_WHITE) return Qt::white;
  if (c < 0) return Qt::black;  // CLR_DEFAULT foreground, CLR_BLACK of the platform
  ULONG rgb = COLOUR_TABLE[c];
  return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// One string as drawn: the point is the baseline start, in pels from the
// window's lower-left corner, so it stays put if the window changes height.
// A kept string is told to assistive technology as `access`.
struct DrawnText {
  POINTL at;
  QString text;
  LONG color, backColor, backMix;
  QAccessible::Id access = 0;
};

// Draws one string into a painter on widget w.
void paintText(QPainter& p, const QWidget* w, const DrawnText& d) {
  QPoint base(d.at.x, w->height() - d.at.y);
  if (d.backMix == BM_OVERPAINT) p.fillRect(drawnTextBox(w, d.text, d.at), resolveColour(d.backColor, w, true));
  p.setFont(w->font());
  p.setPen(resolveColour(d.color, w, false));
  p.drawText(base, d.text);
}

// What has been drawn on one window through WinGetPS spaces. Lives as a child
// of the widget (so it goes with it) and replays the strings after each of
// the widget's own paints.
class RetainedText : public QObject {
 public:
  static constexpr const char* NAME = "kx-retained-text";
  // Bounds the list for a program that draws over and over into a window
  // that lives long; the oldest strings go first.
  static constexpr size_t MAX_STRINGS = 512;

  explicit RetainedText(QWidget* w) : QObject(w), widget_(w) {
    setObjectName(NAME);
    w->installEventFilter(this);
  }
  // The window goes, and its texts' accounts with it, untold: the window's
  // own going tells it.
  ~RetainedText() override {
    for (const DrawnText& d : strings_) withdrawDrawnText(d.access, false);
  }
  static RetainedText* of(const QWidget* w, bool create) {
    auto* r = w->findChild<QObject*>(NAME, Qt::FindDirectChildrenOnly);
    if (r) return static_cast<RetainedText*>(r);
    return create ? new RetainedText(const_cast<QWidget*>(w)) : nullptr;
  }
  void add(DrawnText d) {
    // The same text at the same point replaces its older copy.
    for (auto it = strings_.begin(); it != strings_.end(); ++it)
      if (it->at.x == d.at.x && it->at.y == d.at.y && it->text == d.text) {
        withdrawDrawnText(it->access, true);
        strings_.erase(it);
        break;
      }
    if (strings_.size() >= MAX_STRINGS) {
      withdrawDrawnText(strings_.front().access, true);
      strings_.erase(strings_.begin());
    }
    strings_.push_back(std::move(d));
    strings_.back().access = announceDrawnText(widget_, strings_.back().text, strings_.back().at);
    widget_->update();
  }
  void clear() {
    std::vector<DrawnText> gone;
    gone.swap(strings_);
    for (const DrawnText& d : gone) withdrawDrawnText(d.access, true);
    widget_->update();
  }
  std::vector<QAccessible::Id> ids() const {
    std::vector<QAccessible::Id> all;
    for (const DrawnText& d : strings_) all.push_back(d.access);
    return all;
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (obj != widget_ || ev->type() != QEvent::Paint || strings_.empty()) return false;
    // Let the widget paint itself first, then draw the kept strings over it.
    static_cast<QObject*>(widget_)->event(ev);
    QPainter p(widget_);
    for (const DrawnText& d : strings_) paintText(p, widget_, d);
    return true;
  }

 private:
  QWidget* widget_;
  std::vector<DrawnText> strings_;
};

// A space from WinGetPS: no painter; drawing goes to the window's kept text.
struct WindowPS : PresentationSpace {
  void erase() override {
    Window* w = find(hwnd);
    if (!w || !w->widget) return;
    if (RetainedText* r = RetainedText::of(w->widget, false)) r->clear();
    w->widget->update();
  }
};

}  // namespace

std::vector<QAccessible::Id> drawnTextIds(const QWidget* window) {
  const RetainedText* r = window ? RetainedText::of(window, false) : nullptr;
  return r ? r->ids() : std::vector<QAccessible::Id>{};
}

// From the baseline's start: up by the font's ascent, its advance wide and
// its height high.
QRect drawnTextBox(const QWidget* window, const QString& text, POINTL at) {
  QFontMetrics fm(window->font());
  return QRect(at.x, window->height() - at.y - fm.ascent(), fm.horizontalAdvance(text), fm.height());
}

}  // namespace pm

using namespace pm;

HPS WinGetPS(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w || !w->widget) return NULLHANDLE;
  auto ps = std::make_unique<WindowPS>();
  ps->hwnd = hwnd;
  return registerPS(std::move(ps));
}

// Only spaces from WinGetPS are released here; WinEndPaint ends the others.
BOOL WinReleasePS(HPS hps) {
  PresentationSpace* ps = findPS(hps);
  if (!ps || !dynamic_cast<WindowPS*>(ps)) return FALSE;
  releasePS(hps);
  return TRUE;
}

BOOL GpiSetColor(HPS hps, LONG color) {
  PresentationSpace* ps = findPS(hps);
  if (!ps || !validColour(color)) return FALSE;
  ps->color = color;
  return TRUE;
}

BOOL GpiSetBackColor(HPS hps, LONG color) {
  PresentationSpace* ps = findPS(hps);
  if (!ps || !validColour(color)) return FALSE;
  ps->backColor = color;
  return TRUE;
}

BOOL GpiSetBackMix(HPS hps, LONG mix) {
  PresentationSpace* ps = findPS(hps);
  if (!ps || (mix != BM_LEAVEALONE && mix != BM_OVERPAINT)) return FALSE;
  ps->backMix = mix;
  return TRUE;
}

LONG GpiCharStringAt(HPS hps, const POINTL* point, LONG count, const char* text) {
  PresentationSpace* ps = findPS(hps);
  if (!ps || !point || count < 0 || (count > 0 && !text)) return GPI_ERROR;
  Window* w = find(ps->hwnd);
  if (!w || !w->widget) return GPI_ERROR;
  DrawnText d{*point, fromCp437(text ? text : "", count), ps->color, ps->backColor, ps->backMix};
  if (ps->painter)
    paintText(*ps->painter, w->widget, d);
  else
    RetainedText::of(w->widget, true)->add(std::move(d));
  return GPI_OK;
}

// Charts and other pictures are painted whole at each WM_PAINT, so a fill
// is kept nowhere: outside a paint it has nothing to draw on.
BOOL WinFillRect(HPS hps, const RECTL* rect, LONG color) {
  PresentationSpace* ps = findPS(hps);
  if (!ps || !rect || !validColour(color) || rect->xRight < rect->xLeft || rect->yTop < rect->yBottom) return FALSE;
  Window* w = find(ps->hwnd);
  if (!w || !w->widget) return FALSE;
  if (ps->painter)
    ps->painter->fillRect(toQt(rect->xLeft, rect->yBottom, rect->xRight - rect->xLeft, rect->yTop - rect->yBottom,
                               w->widget->height()),
                          resolveColour(color, w->widget, true));
  return TRUE;
}
