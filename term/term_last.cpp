// The "Last callers" overlay: the watcher's history, newest logon first,
// followed through a read-only view (history/history_view) and scrolled with
// the cursor keys. The board goes on refreshing behind it, and the rows are
// read again whenever the watcher has written. Without a history it says
// how to start the watcher.
#include <curses.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_view.h"
#include "term/term.h"
#include "term/term_screen.h"

// What is left after the shared filter is printable, and ASCII unless the
// terminal takes UTF-8, so the locale's decoder (UTF-8 on such a
// terminal) reads it.
std::wstring TermHistoryText(const std::string& text) {
  const std::string safe = HistoryTextForTerminal(text, termUtf8);
  std::wstring out(safe.size(), L'\0');
  size_t n = std::mbstowcs(out.data(), safe.c_str(), out.size());
  if (n == size_t(-1)) {  // a locale that is not the terminal's: ASCII alone
    const std::string ascii = HistoryTextForTerminal(text, false);
    return std::wstring(ascii.begin(), ascii.end());
  }
  out.resize(n);
  return out;
}

namespace {

struct LastView {
  HistoryView history;
  int top;    // the first row on screen
  int shown;  // rows the last draw had room for
};

// Times without the seconds: the day and the minute are what a sysop
// scans for (--last gives the seconds); on a narrow screen without the
// year, so the names keep their room.
std::wstring Minute(double t, bool wide) {
  std::string s = FormatLocalTime(t, false);  // "2024-05-01 20:15:03"
  return wide ? std::wstring(s.begin(), s.begin() + 16) : std::wstring(s.begin() + 5, s.begin() + 16);
}

// Where each column starts and how wide it is.
struct LastColumns {
  bool wide;  // room for the year in the times
  int timeW, callerW, cityW;
  int xNode, xCaller, xCity, xFrom, xTo, xDur;
};
constexpr int NODE_W = 5, DUR_W = 9, GAP = 2;

// Caller and city take what the fixed columns leave, the caller first.
LastColumns LayOutColumns(int w) {
  LastColumns c;
  c.wide = w >= 110;
  c.timeW = c.wide ? 16 : 11;
  const int fixed = NODE_W + 2 * c.timeW + DUR_W + 5 * GAP;
  const int free = w - 3 - fixed;  // the frame, and a cell before its right side
  c.callerW = free * 11 / 20;
  c.cityW = free - c.callerW;
  if (c.callerW > REC_NAME_LEN) c.callerW = REC_NAME_LEN;
  if (c.cityW > REC_CITY_LEN) c.cityW = REC_CITY_LEN;
  c.xNode = 1;
  c.xCaller = c.xNode + NODE_W + GAP;
  c.xCity = c.xCaller + c.callerW + GAP;
  c.xFrom = c.xCity + c.cityW + GAP;
  c.xTo = c.xFrom + c.timeW + GAP;
  c.xDur = c.xTo + c.timeW + GAP;
  return c;
}

void DrawHeadings(WINDOW* win, const LastColumns& c) {
  wattrset(win, A_UNDERLINE);
  PutWide(win, 1, c.xNode + 1, L"Node", NODE_W);
  PutWide(win, 1, c.xCaller, L"Caller", c.callerW);
  PutWide(win, 1, c.xCity, L"City", c.cityW);
  PutWide(win, 1, c.xFrom, L"From", c.timeW);
  PutWide(win, 1, c.xTo, L"To", c.timeW);
  PutWide(win, 1, c.xDur, L"Duration", DUR_W);
  wattrset(win, A_NORMAL);
}

// One session; a '*' after its start when the watcher only saw it going on.
void DrawRow(WINDOW* win, int y, const CallerSession& s, const LastColumns& c, double now) {
  wchar_t node[8];
  std::swprintf(node, 8, L"%5u", s.node);
  PutWide(win, y, c.xNode, node, NODE_W);
  PutWide(win, y, c.xCaller, TermHistoryText(s.caller), c.callerW);
  PutWide(win, y, c.xCity, TermHistoryText(s.city), c.cityW);
  PutWide(win, y, c.xFrom, Minute(s.start, c.wide) + (s.seenFrom ? L"*" : L""), c.timeW + 1);
  PutWide(win, y, c.xTo, s.end > 0 ? Minute(s.end, c.wide) : L"on now", c.timeW);
  std::string d = FormatDuration(SessionSeconds(s, now));
  std::wstring dur(size_t(DUR_W) - (d.size() < size_t(DUR_W) ? d.size() : size_t(DUR_W)), L' ');
  dur += std::wstring(d.begin(), d.end());
  PutWide(win, y, c.xDur, dur, DUR_W);
}

// The rows that fit under the headings, from v->top, kept so that the last
// row ends the screen when the list is scrolled to its end.
void DrawRows(WINDOW* win, LastView* v, int h, int w) {
  const std::vector<CallerSession>& rows = v->history.rows;
  const LastColumns c = LayOutColumns(w);
  DrawHeadings(win, c);
  v->shown = h - 3;
  const int count = int(rows.size());
  if (v->top > count - v->shown) v->top = count - v->shown;
  if (v->top < 0) v->top = 0;
  if (count == 0) PutWide(win, 2, 2, TermHistoryText(HISTORY_NO_CALLER), w - 4);
  const double now = HistoryNow();
  for (int i = 0; i < v->shown && v->top + i < count; ++i) DrawRow(win, 2 + i, rows[size_t(v->top + i)], c, now);
  DrawScrollPosition(win, v->top, v->shown, count, h, w);
  wmove(win, 2, c.xNode);  // on the top row, for readers that follow the cursor
}

// Re-reads the history when the watcher has written, then the message
// that stands for it or its rows.
void DrawLast(const Overlay* self) {
  LastView* v = static_cast<LastView*>(const_cast<void*>(self->data));
  RefreshHistoryView(&v->history, HistoryNow());
  const int h = LINES - 2, w = COLS;
  WINDOW* win = OpenOverlayFrame(h, w, " Last callers ");
  if (!win) return;
  if (!v->history.message.empty()) {
    DrawOverlayMessage(win, v->history.message, h, w, true);
    wmove(win, 2, 2);
  } else {
    DrawRows(win, v, h, w);
  }
  wnoutrefresh(win);
  delwin(win);
}

size_t RowCount(const void* view) { return static_cast<const LastView*>(view)->history.rows.size(); }

}  // namespace

void ShowLastCallers() {
  LastView view{MakeHistoryView(HISTORY_VIEW_LAST, std::string("\r\rStart it in another terminal, or as the service:\r"
                                                                 "  kestrix2-watch --file ") +
                                                         termUsernetPath),
                0, 1};
  Overlay overlay{DrawLast, &view, 60, 8, "The last callers", "Up/Down PgUp/PgDn Home/End scroll  Esc closes"};
  ShowScrolledOverlay(&overlay, L'l', &view.top, &view.shown, RowCount, &view);
  CloseHistoryView(&view.history);
}
