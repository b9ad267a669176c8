// The "Statistics" overlay: the history's figures for the last 30 days, as
// kestrix2-watch --stats gives them. Calls per day stand as bars of block
// characters, the hours of the week as shaded cells (ASCII where the
// terminal has no UTF-8), and the numbers (days, nodes, top callers) in a
// list below that scrolls. Read again whenever the watcher has written,
// and each minute, as today's figures grow with the callers on.
#include <curses.h>

#include <algorithm>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_stats.h"
#include "history/history_view.h"
#include "term/term.h"
#include "term/term_screen.h"

namespace {

constexpr int BAR_ROWS = 6;

const wchar_t* const WEEKDAYS[7] = {L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat", L"Sun"};

struct StatsView {
  HistoryView history;
  std::vector<std::wstring> lines;  // the numbers, for the list
  int top;
  int shown;
};

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::wstring Right(const std::wstring& text, size_t width) {
  return text.size() >= width ? text : std::wstring(width - text.size(), L' ') + text;
}

std::wstring Left(const std::wstring& text, size_t width) {
  return text.size() >= width ? text.substr(0, width) : text + std::wstring(width - text.size(), L' ');
}

std::wstring Num(long long n, size_t width) { return Right(std::to_wstring(n), width); }

// The list under the pictures: the same tables as --stats prints.
void MakeLines(StatsView* v) {
  const HistoryStats& st = v->history.stats;
  std::vector<std::wstring>& out = v->lines;
  out.clear();
  out.push_back(L"Day         Calls  Minutes  Used %  Peak  First-time");
  for (auto d = st.days.rbegin(); d != st.days.rend(); ++d)
    out.push_back(Wide(d->date) + L" " + Num(d->calls, 6) + L" " + Num(StatsMinutes(d->seconds), 8) + L" " +
                  Right(Wide(StatsPercent(d->seconds, d->available)), 7) + L" " + Num(d->peak, 5) + L" " +
                  Num(d->firstTime, 11));
  out.push_back(L"");
  out.push_back(L"Node  Calls  Minutes  Used %");
  for (const StatsNode& n : st.perNode)
    out.push_back(Num(n.node, 4) + L" " + Num(n.calls, 6) + L" " + Num(StatsMinutes(n.seconds), 8) + L" " +
                  Right(Wide(StatsPercent(n.seconds, n.available)), 7));
  out.push_back(L"");
  size_t wCaller = 11;
  for (const StatsCaller& c : st.top) wCaller = std::max(wCaller, TermHistoryText(c.caller).size());
  out.push_back(Left(L"Top callers", wCaller) + L"  Calls  Minutes  City");
  for (const StatsCaller& c : st.top)
    out.push_back(Left(TermHistoryText(c.caller), wCaller) + L" " + Num(c.calls, 6) + L" " +
                  Num(StatsMinutes(c.seconds), 8) + L"  " + TermHistoryText(c.city));
}

// The lines again whenever the view read new figures.
void Refresh(StatsView* v) {
  if (RefreshHistoryView(&v->history, HistoryNow()) && v->history.haveStats) MakeLines(v);
}

// A day's bar, BAR_ROWS cells high: eighths of a cell in block characters
// (at least one eighth for a day with a call), whole cells of '#' in ASCII.
wchar_t BarCell(int value, int most, int row) {
  if (value <= 0 || most <= 0) return L' ';
  if (termUtf8) {
    int eighths = std::max(1, int((long long)value * BAR_ROWS * 8 / most));
    int fill = std::clamp(eighths - row * 8, 0, 8);
    return fill == 0 ? L' ' : fill == 8 ? L'\u2588' : wchar_t(0x2580 + fill);
  }
  int cells = std::max(1, int(((long long)value * BAR_ROWS + most / 2) / most));
  return row < cells ? L'#' : L' ';
}

// An hour's cell: none, then four shades by quarters of the busiest hour.
wchar_t HeatCell(int value, int most) {
  static const wchar_t UTF8[] = {L'\u00B7', L'\u2591', L'\u2592', L'\u2593', L'\u2588'};
  static const wchar_t ASCII[] = {L'.', L':', L'+', L'*', L'#'};
  int level = value <= 0 || most <= 0 ? 0 : std::min(4, 1 + (value * 4 - 1) / most);
  return (termUtf8 ? UTF8 : ASCII)[level];
}

void DrawStats(const Overlay* self) {
  StatsView* v = static_cast<StatsView*>(const_cast<void*>(self->data));
  Refresh(v);
  int h = LINES - 2, w = COLS;
  WINDOW* win = OpenOverlayFrame(h, w, " Statistics ");
  if (!win) return;
  if (!v->history.haveStats || v->history.stats.days.empty()) {
    DrawOverlayMessage(win, v->history.message, h, w, false);
    wnoutrefresh(win);
    delwin(win);
    return;
  }
  const HistoryStats& st = v->history.stats;
  const StatsDay& today = st.days.back();
  PutWide(win, 0, 14,
      L" " + Wide(st.days.front().date) + L" to " + Wide(today.date) + L", " +
          (st.nodes == 1 ? L"1 node " : std::to_wstring(st.nodes) + L" nodes "),
      w - 16);
  wchar_t line[200];
  std::swprintf(line, 200, L"Calls %d  Minutes used %lld (%s%% of %lld)  Peak %d on at once  First-time %d",
                st.calls, (long long)StatsMinutes(st.seconds), StatsPercent(st.seconds, st.available).c_str(),
                (long long)StatsMinutes(st.available), st.peak, st.firstTime);
  PutWide(win, 1, 2, line, w - 4);
  std::swprintf(line, 200, L"Today %d calls, %lld minutes (%s%%)  Average %s  Longest %s  Callers %d",
                today.calls, (long long)StatsMinutes(today.seconds),
                StatsPercent(today.seconds, today.available).c_str(),
                FormatDuration(int64_t(st.averageSeconds + 0.5)).c_str(),
                FormatDuration(int64_t(st.longestSeconds + 0.5)).c_str(), st.callers);
  PutWide(win, 2, 2, line, w - 4);

  // Calls per day: one column a day, the oldest at the left.
  int most = 0;
  for (const StatsDay& d : st.days) most = std::max(most, d.calls);
  const int yTitle = 4, yBars = yTitle + 1, xBars = 6;
  int days = std::min(int(st.days.size()), std::max(1, w / 2 - xBars - 2));
  PutWide(win, yTitle, 2, L"Calls per day", 20);
  PutWide(win, yBars, 2, Num(most, 3), 3);
  PutWide(win, yBars + BAR_ROWS - 1, 2, Num(0, 3), 3);
  for (int i = 0; i < days; ++i) {
    const StatsDay& d = st.days[st.days.size() - size_t(days) + size_t(i)];
    for (int row = 0; row < BAR_ROWS; ++row) {
      wchar_t cell[2] = {BarCell(d.calls, most, row), 0};
      PutWide(win, yBars + BAR_ROWS - 1 - row, xBars + i, cell, 1);
    }
  }
  const StatsDay& first = st.days[st.days.size() - size_t(days)];
  PutWide(win, yBars + BAR_ROWS, xBars, Wide(first.date.substr(5)), 5);
  if (days > 10) PutWide(win, yBars + BAR_ROWS, xBars + days - 5, Wide(today.date.substr(5)), 5);

  // Calls by hour of the week.
  int busiest = 0;
  for (const auto& day : st.hourOfWeek)
    for (int n : day) busiest = std::max(busiest, n);
  const int xHeat = std::max(xBars + days + 4, w - 2 - 28);
  PutWide(win, yTitle, xHeat, L"Calls by hour (most " + std::to_wstring(busiest) + L")", w - 2 - xHeat);
  PutWide(win, yBars, xHeat + 4, L"0     6     12    18", 24);
  for (int d = 0; d < 7; ++d) {
    std::wstring cells = std::wstring(WEEKDAYS[d]) + L" ";
    for (int hour = 0; hour < 24; ++hour) cells += HeatCell(st.hourOfWeek[d][hour], busiest);
    PutWide(win, yBars + 1 + d, xHeat, cells, w - 2 - xHeat);
  }

  // The numbers.
  const int yList = yBars + 9;
  v->shown = h - 1 - yList;
  int count = int(v->lines.size());
  if (v->top > count - v->shown) v->top = count - v->shown;
  if (v->top < 0) v->top = 0;
  for (int i = 0; i < v->shown && v->top + i < count; ++i) {
    bool heading = v->top + i == 0 || (v->top + i > 0 && v->lines[size_t(v->top + i - 1)].empty());
    wattrset(win, heading ? A_UNDERLINE : A_NORMAL);
    PutWide(win, yList + i, 2, v->lines[size_t(v->top + i)], w - 4);
  }
  wattrset(win, A_NORMAL);
  DrawScrollPosition(win, v->top, v->shown, count, h, w);
  wnoutrefresh(win);
  delwin(win);
}

size_t LineCount(const void* view) { return static_cast<const StatsView*>(view)->lines.size(); }

}  // namespace

void ShowStatistics() {
  StatsView view{MakeHistoryView(HISTORY_VIEW_STATS, ""), {}, 0, 1};
  Overlay overlay{DrawStats, &view, 80, 24, "The statistics", "Up/Down PgUp/PgDn Home/End scroll  Esc closes"};
  ShowScrolledOverlay(&overlay, L's', &view.top, &view.shown, LineCount, &view);
  CloseHistoryView(&view.history);
}
