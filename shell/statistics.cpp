// The Statistics window: the history's figures for the last 30 days, as
// kestrix2-watch --stats gives them. On the left the pictures, painted at
// each WM_PAINT (calls per day as bars, the hours of the week as shaded
// cells, the totals under them); on the right every number of them in a
// table, which a screen reader reads and a click on a heading sorts. A
// window of its own beside the node list, opened from View, following the
// history as Last Callers does.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_stats.h"
#include "history/history_view.h"
#include "resources/resources.h"
#include "shell/shell.h"

HWND hwndStatistics = NULLHANDLE;

namespace {

// The pictures' side of the client, in pels; the table takes the rest.
constexpr LONG CHART_WIDTH = 560;
constexpr LONG MARGIN = 12;
constexpr LONG BAR_HEIGHT = 150;
constexpr LONG CELL_W = 20, CELL_H = 16;
constexpr LONG LABEL_W = 40;  // the axis' numbers and the weekdays

const char* const WEEKDAYS[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// The heat cells' shades: none, then by quarters of the busiest hour.
const LONG HEAT_COLOURS[5] = {CLR_PALEGRAY, CLR_CYAN, CLR_DARKCYAN, CLR_BLUE, CLR_DARKBLUE};

enum { COL_FIGURE, COL_CALLS, COL_MINUTES, COL_PERCENT, COL_PEAK, COL_FIRST, COLUMNS };
const TABLECOLUMN STATS_COLUMNS[COLUMNS] = {
    {"Figure", 0},
    {"Calls", TCF_RIGHT | TCF_KEYED},
    {"Minutes", TCF_RIGHT | TCF_KEYED},
    {"Used %", TCF_RIGHT | TCF_KEYED},
    {"Peak", TCF_RIGHT | TCF_KEYED},
    {"First-time", TCF_RIGHT | TCF_KEYED},
};

HWND hwndClientStats = NULLHANDLE;
HWND hwndStatsTable = NULLHANDLE;
HistoryView view = MakeHistoryView(HISTORY_VIEW_STATS, HISTORY_WATCHER_HINT);
const HistoryStats& stats = view.stats;
std::string shownNote;

// The history followed (history/history_view). True when there are new
// figures to show.
bool ReadFigures() {
  const bool changed = RefreshHistoryView(&view, HistoryNow());
  ShowHistoryNote(hwndStatsTable, &shownNote, view.message);
  return changed;
}

// The table's rows: the totals, each day (newest first), each node, each
// hour of the week and the top callers, with the texts --stats prints.
struct Row {
  std::string figure;
  std::string cell[COLUMNS - 1];
  double key[COLUMNS - 1];
};

Row MakeRow(const std::string& figure) {
  Row r;
  r.figure = figure;
  for (double& k : r.key) k = 0;
  return r;
}

void SetNumber(Row* r, int column, long long n) {
  r->cell[column - 1] = std::to_string(n);
  r->key[column - 1] = double(n);
}

void SetPercent(Row* r, double seconds, double available) {
  r->cell[COL_PERCENT - 1] = StatsPercent(seconds, available);
  r->key[COL_PERCENT - 1] = available > 0 ? seconds / available : 0;
}

void ShowRows() {
  std::vector<Row> rows;
  if (view.haveStats) {
    const HistoryStats& st = stats;
    Row total = MakeRow("Total");
    SetNumber(&total, COL_CALLS, st.calls);
    SetNumber(&total, COL_MINUTES, StatsMinutes(st.seconds));
    SetPercent(&total, st.seconds, st.available);
    SetNumber(&total, COL_PEAK, st.peak);
    SetNumber(&total, COL_FIRST, st.firstTime);
    rows.push_back(total);
    rows.push_back(MakeRow("Callers: " + std::to_string(st.callers)));
    rows.push_back(MakeRow("Average session: " + FormatDuration(int64_t(st.averageSeconds + 0.5))));
    rows.push_back(MakeRow("Longest session: " + FormatDuration(int64_t(st.longestSeconds + 0.5))));
    for (auto d = st.days.rbegin(); d != st.days.rend(); ++d) {
      Row r = MakeRow(d->date);
      SetNumber(&r, COL_CALLS, d->calls);
      SetNumber(&r, COL_MINUTES, StatsMinutes(d->seconds));
      SetPercent(&r, d->seconds, d->available);
      SetNumber(&r, COL_PEAK, d->peak);
      SetNumber(&r, COL_FIRST, d->firstTime);
      rows.push_back(r);
    }
    for (const StatsNode& n : st.perNode) {
      Row r = MakeRow("Node " + std::to_string(n.node));
      SetNumber(&r, COL_CALLS, n.calls);
      SetNumber(&r, COL_MINUTES, StatsMinutes(n.seconds));
      SetPercent(&r, n.seconds, n.available);
      rows.push_back(r);
    }
    for (int d = 0; d < 7; ++d)
      for (int h = 0; h < 24; ++h) {
        char name[24];
        std::snprintf(name, sizeof name, "%s %02d:00", WEEKDAYS[d], h);
        Row r = MakeRow(name);
        SetNumber(&r, COL_CALLS, st.hourOfWeek[d][h]);
        rows.push_back(r);
      }
    for (const StatsCaller& c : st.top) {
      Row r = MakeRow("Caller " + c.caller + (c.city.empty() ? "" : " (" + c.city + ")"));
      SetNumber(&r, COL_CALLS, c.calls);
      SetNumber(&r, COL_MINUTES, StatsMinutes(c.seconds));
      rows.push_back(r);
    }
  }
  std::vector<TABLECELL> cells;
  cells.reserve(rows.size() * COLUMNS);
  for (const Row& r : rows) {
    cells.push_back(TABLECELL{r.figure.c_str(), 0});
    for (int c = 0; c < COLUMNS - 1; ++c) cells.push_back(TABLECELL{r.cell[c].c_str(), r.key[c]});
  }
  WinSendMsg(hwndStatsTable, TM_SETROWS, MPFROMLONG(rows.size()), MPFROMP(cells.data()));
}

void Refresh() {
  if (!ReadFigures()) return;
  ShowRows();
  WinInvalidateRect(hwndClientStats, nullptr, FALSE);
}

void Text(HPS ps, LONG x, LONG y, const std::string& text) {
  POINTL at{x, y};
  GpiCharStringAt(ps, &at, LONG(text.size()), text.c_str());
}

void Fill(HPS ps, LONG x0, LONG y0, LONG x1, LONG y1, LONG colour) {
  RECTL r{x0, y0, x1, y1};
  WinFillRect(ps, &r, colour);
}

// The pictures, top down from the client's top edge: the bars with their
// scale and first and last dates, the heat map with its weekdays and
// hours, the totals.
void PaintCharts(HPS ps, LONG height) {
  const HistoryStats& st = stats;
  GpiSetColor(ps, CLR_BLACK);
  LONG y = height - MARGIN - 14;
  Text(ps, MARGIN, y,
       "Calls per day, " + st.days.front().date + " to " + st.days.back().date + " (" +
           std::to_string(st.nodes) + (st.nodes == 1 ? " node)" : " nodes)"));
  int most = 0;
  for (const StatsDay& d : st.days) most = std::max(most, d.calls);
  const LONG top = y - 12, bottom = top - BAR_HEIGHT, left = MARGIN + LABEL_W;
  const LONG width = CHART_WIDTH - left - MARGIN;
  const LONG slot = std::max<LONG>(1, width / LONG(st.days.size()));
  Fill(ps, left, bottom - 1, left + slot * LONG(st.days.size()), bottom, CLR_DARKGRAY);  // the axis
  Text(ps, MARGIN, top - 10, std::to_string(most));
  Text(ps, MARGIN, bottom, "0");
  for (size_t i = 0; i < st.days.size(); ++i) {
    const int calls = st.days[i].calls;
    if (calls <= 0 || most <= 0) continue;
    LONG h = std::max<LONG>(1, LONG((long long)calls * BAR_HEIGHT / most));
    LONG x = left + slot * LONG(i);
    Fill(ps, x + 1, bottom, x + std::max<LONG>(2, slot - 1), bottom + h, CLR_DARKCYAN);
  }
  y = bottom - 18;
  Text(ps, left, y, st.days.front().date);
  Text(ps, left + slot * LONG(st.days.size()) - 80, y, st.days.back().date);

  int busiest = 0;
  for (const auto& day : st.hourOfWeek)
    for (int n : day) busiest = std::max(busiest, n);
  y -= 32;
  Text(ps, MARGIN, y, "Calls by hour of the week (busiest hour: " + std::to_string(busiest) + ")");
  y -= 20;
  for (int h = 0; h < 24; h += 6) Text(ps, left + h * CELL_W + 2, y, std::to_string(h));
  const LONG heatTop = y - 6;
  for (int d = 0; d < 7; ++d) {
    const LONG rowTop = heatTop - d * CELL_H;
    Text(ps, MARGIN, rowTop - CELL_H + 3, WEEKDAYS[d]);
    for (int h = 0; h < 24; ++h) {
      const int n = st.hourOfWeek[d][h];
      const int level = n <= 0 || busiest <= 0 ? 0 : std::min(4, 1 + (n * 4 - 1) / busiest);
      const LONG x = left + h * CELL_W;
      Fill(ps, x, rowTop - CELL_H + 1, x + CELL_W - 1, rowTop, HEAT_COLOURS[level]);
    }
  }
  y = heatTop - 7 * CELL_H - 28;
  char line[200];
  std::snprintf(line, sizeof line, "Calls %d   Minutes used %lld (%s%% of %lld)   Peak on at once %d", st.calls,
                (long long)StatsMinutes(st.seconds), StatsPercent(st.seconds, st.available).c_str(),
                (long long)StatsMinutes(st.available), st.peak);
  Text(ps, MARGIN, y, line);
  const StatsDay& today = st.days.back();
  std::snprintf(line, sizeof line, "Today: %d calls, %lld minutes (%s%%)   First-time callers %d", today.calls,
                (long long)StatsMinutes(today.seconds), StatsPercent(today.seconds, today.available).c_str(),
                st.firstTime);
  Text(ps, MARGIN, y - 20, line);
}

void Forget() {
  CloseHistoryView(&view);
  shownNote.clear();
  hwndStatsTable = NULLHANDLE;
  hwndClientStats = NULLHANDLE;
  hwndStatistics = NULLHANDLE;
}

void PlaceTable(LONG cx, LONG cy) {
  if (hwndStatsTable) WinSetWindowPos(hwndStatsTable, HWND_TOP, CHART_WIDTH, 0, std::max<LONG>(0, cx - CHART_WIDTH), cy,
                                      SWP_SIZE | SWP_MOVE);
}

// Beside the main window, a little lower, as large as the pictures and the
// table need; the keys work the figures from the start (the pictures take
// none).
const HISTORYWINDOW STATISTICS = {
    "Kestrix2.Statistics", StatisticsWndProc, "Statistics", ID_STATISTICS, IDM_CLOSESTATISTICS, 60, 80, 1160, 520,
    &hwndStatistics,       &hwndStatsTable,   Refresh,      Forget,
};

}  // namespace

// The window procedure of the statistics' client: the pictures painted on
// it, the table at its right, the refresh timer, and the close, which
// destroys the window (the node list's window stays).
MRESULT StatisticsWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_CREATE: {
      hwndClientStats = hwnd;
      RECTL rect;
      WinQueryWindowRect(hwnd, &rect);
      // Read figure by figure, each number after its heading.
      hwndStatsTable = WinCreateWindow(hwnd, WC_TABLE, "", WS_VISIBLE | TS_ROWS, CHART_WIDTH, 0, 10, 10, hwnd,
                                       HWND_TOP, ID_STATSTABLE, nullptr, nullptr);
      if (hwndStatsTable == NULLHANDLE) return MRFROMLONG(TRUE);
      PlaceTable(rect.xRight - rect.xLeft, rect.yTop - rect.yBottom);
      WinSendMsg(hwndStatsTable, TM_SETCOLUMNS, MPFROMLONG(COLUMNS), MPFROMP(STATS_COLUMNS));
      Refresh();
      StartHistoryRefresh(hwnd);
      return nullptr;
    }
    case WM_SIZE:
      PlaceTable(SHORT1FROMMP(mp2), SHORT2FROMMP(mp2));
      return nullptr;
    case WM_PAINT: {
      HPS ps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
      GpiErase(ps);
      RECTL rect;
      WinQueryWindowRect(hwnd, &rect);
      if (view.haveStats && !stats.days.empty()) PaintCharts(ps, rect.yTop - rect.yBottom);
      WinEndPaint(ps);
      return nullptr;
    }
    default:
      return HistoryWindowDefProc(hwnd, msg, mp1, mp2, STATISTICS);
  }
}

void ShowStatistics() { ShowHistoryWindow(STATISTICS); }
