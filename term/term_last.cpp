// The "Last callers" overlay: the watcher's history, newest logon first,
// followed through a read-only view (history/history_view) and scrolled with
// the cursor keys. The board goes on refreshing behind it, and the rows are
// read again whenever the watcher has written. Without a history it says
// how to start the watcher.
#include <curses.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_view.h"
#include "term/term.h"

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

void Put(WINDOW* w, int y, int x, const std::wstring& text, int room) {
  if (room <= 0) return;
  mvwaddnwstr(w, y, x, text.c_str(), int(text.size()) < room ? int(text.size()) : room);
}

// Times without the seconds: the day and the minute are what a sysop
// scans for (--last gives the seconds); on a narrow screen without the
// year, so the names keep their room.
std::wstring Minute(double t, bool wide) {
  std::string s = FormatLocalTime(t, false);  // "2024-05-01 20:15:03"
  return wide ? std::wstring(s.begin(), s.begin() + 16) : std::wstring(s.begin() + 5, s.begin() + 16);
}

void DrawLast(const Overlay* self) {
  LastView* v = static_cast<LastView*>(const_cast<void*>(self->data));
  RefreshHistoryView(&v->history, HistoryNow());
  const std::string& message = v->history.message;
  const std::vector<CallerSession>& rows = v->history.rows;
  int h = LINES - 2, w = COLS;
  WINDOW* win = newwin(h, w, 1, 0);
  if (!win) return;
  werase(win);
  wattrset(win, A_BOLD);
  box(win, 0, 0);
  mvwaddstr(win, 0, 2, " Last callers ");
  wattrset(win, A_NORMAL);
  if (!message.empty()) {
    // Lines break at carriage returns, and long ones between words.
    int y = 2, room = w - 4;
    const char* start = message.c_str();
    for (const char* p = start;; ++p) {
      if (*p != '\r' && *p != '\0') continue;
      std::wstring line = TermHistoryText(std::string(start, size_t(p - start)));
      do {
        size_t cut = line.size();
        if (int(cut) > room) {
          cut = line.rfind(L' ', size_t(room));
          if (cut == std::wstring::npos || cut == 0) cut = size_t(room);
        }
        if (y < h - 1) Put(win, y++, 2, line.substr(0, cut), room);
        line.erase(0, cut < line.size() && line[cut] == L' ' ? cut + 1 : cut);
        if (!line.empty()) line.insert(0, L"  ");
      } while (!line.empty());
      start = p + 1;
      if (*p == '\0') break;
    }
    wmove(win, 2, 2);
    wnoutrefresh(win);
    delwin(win);
    return;
  }
  // Caller and city take what the fixed columns leave, the caller first.
  constexpr int NODE_W = 5, DUR_W = 9, GAP = 2;
  const bool wide = w >= 110;
  const int TIME_W = wide ? 16 : 11;
  int fixed = NODE_W + 2 * TIME_W + DUR_W + 5 * GAP;
  int free = w - 3 - fixed;  // the frame, and a cell before its right side
  int callerW = free * 11 / 20, cityW = free - callerW;
  if (callerW > REC_NAME_LEN) callerW = REC_NAME_LEN;
  if (cityW > REC_CITY_LEN) cityW = REC_CITY_LEN;
  int xNode = 1, xCaller = xNode + NODE_W + GAP, xCity = xCaller + callerW + GAP, xFrom = xCity + cityW + GAP,
      xTo = xFrom + TIME_W + GAP, xDur = xTo + TIME_W + GAP;
  wattrset(win, A_UNDERLINE);
  Put(win, 1, xNode + 1, L"Node", NODE_W);
  Put(win, 1, xCaller, L"Caller", callerW);
  Put(win, 1, xCity, L"City", cityW);
  Put(win, 1, xFrom, L"From", TIME_W);
  Put(win, 1, xTo, L"To", TIME_W);
  Put(win, 1, xDur, L"Duration", DUR_W);
  wattrset(win, A_NORMAL);
  v->shown = h - 3;
  int count = int(rows.size());
  if (v->top > count - v->shown) v->top = count - v->shown;
  if (v->top < 0) v->top = 0;
  if (count == 0) Put(win, 2, 2, TermHistoryText(HISTORY_NO_CALLER), w - 4);
  double now = HistoryNow();
  for (int i = 0; i < v->shown && v->top + i < count; ++i) {
    const CallerSession& s = rows[size_t(v->top + i)];
    int y = 2 + i;
    wchar_t node[8];
    std::swprintf(node, 8, L"%5u", s.node);
    Put(win, y, xNode, node, NODE_W);
    Put(win, y, xCaller, TermHistoryText(s.caller), callerW);
    Put(win, y, xCity, TermHistoryText(s.city), cityW);
    Put(win, y, xFrom, Minute(s.start, wide) + (s.seenFrom ? L"*" : L""), TIME_W + 1);
    Put(win, y, xTo, s.end > 0 ? Minute(s.end, wide) : L"on now", TIME_W);
    std::string d = FormatDuration(SessionSeconds(s, now));
    std::wstring dur(size_t(DUR_W) - (d.size() < size_t(DUR_W) ? d.size() : size_t(DUR_W)), L' ');
    dur += std::wstring(d.begin(), d.end());
    Put(win, y, xDur, dur, DUR_W);
  }
  if (count > v->shown) {
    char where[48];
    std::snprintf(where, sizeof where, " %d-%d of %d ", v->top + 1, v->top + (count - v->top < v->shown ? count - v->top : v->shown),
                  count);
    mvwaddstr(win, h - 1, w - 2 - int(std::strlen(where)), where);
  }
  wmove(win, 2, xNode);  // on the top row, for readers that follow the cursor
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
  PushOverlay(&overlay);
  RedrawAll();
  ScrollOverlayUntilClosed(L'l', &view.top, &view.shown, RowCount, &view);
  PopOverlay();
  CloseHistoryView(&view.history);
  RedrawAll();
}
