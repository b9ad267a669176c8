// The Last Callers window: the watcher's history as a read-only table of the
// columns --last prints (node, caller, city, from, to, duration), newest
// logon first, sortable by a click on a heading. A window of its own beside
// the node list, opened from View; the node list goes on meanwhile. The
// history is followed through a read-only view (history/history_view), read
// again only when the store says another connection wrote.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_view.h"
#include "resources/resources.h"
#include "shell/shell.h"

HWND hwndLastCallers = NULLHANDLE;

namespace {

enum { COL_NODE, COL_CALLER, COL_CITY, COL_FROM, COL_TO, COL_DURATION, COLUMNS };
const TABLECOLUMN CALLER_COLUMNS[COLUMNS] = {
    {"Node", TCF_RIGHT | TCF_KEYED | TCF_IDENTITY}, {"Caller", 0},       {"City", 0},
    {"From", TCF_KEYED | TCF_IDENTITY},             {"To", TCF_KEYED}, {"Duration", TCF_RIGHT | TCF_KEYED},
};

HWND hwndCallerTable = NULLHANDLE;
HistoryView view = MakeHistoryView(HISTORY_VIEW_LAST, HISTORY_WATCHER_HINT);
std::string shownNote;

// The history followed (history/history_view); a note instead of rows
// says why there are none.
void ReadHistory() {
  RefreshHistoryView(&view, HistoryNow());
  std::string note = view.message;
  if (note.empty() && view.rows.empty()) note = HISTORY_NO_CALLER;
  ShowHistoryNote(hwndCallerTable, &shownNote, note);
}

// The rows as cells: the same texts as --last, each keyed so that a sort by
// node, time or duration is a sort by number. A caller on now sorts after
// every ended session by its end.
void ShowRows() {
  const double now = HistoryNow();
  const std::vector<CallerSession>& sessions = view.rows;
  std::vector<std::string> texts;
  texts.reserve(sessions.size() * COLUMNS);
  std::vector<double> keys;
  keys.reserve(sessions.size() * COLUMNS);
  for (const CallerSession& s : sessions) {
    const int64_t seconds = SessionSeconds(s, now);
    texts.push_back(std::to_string(s.node));
    keys.push_back(s.node);
    texts.push_back(s.caller);
    keys.push_back(0);
    texts.push_back(s.city);
    keys.push_back(0);
    texts.push_back(FormatLocalTime(s.start, false) + (s.seenFrom ? "*" : ""));
    keys.push_back(s.start);
    texts.push_back(s.end > 0 ? FormatLocalTime(s.end, false) : "on now");
    keys.push_back(s.end > 0 ? s.end : std::numeric_limits<double>::max());
    texts.push_back(FormatDuration(seconds));
    keys.push_back(double(seconds));
  }
  std::vector<TABLECELL> cells(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) cells[i] = TABLECELL{texts[i].c_str(), keys[i]};
  WinSendMsg(hwndCallerTable, TM_SETROWS, MPFROMLONG(sessions.size()), MPFROMP(cells.data()));
}

void Refresh() {
  ReadHistory();
  ShowRows();
}

void Forget() {
  CloseHistoryView(&view);
  shownNote.clear();
  hwndCallerTable = NULLHANDLE;
  hwndLastCallers = NULLHANDLE;
}

// Beside the main window, a little lower, as wide as the columns need; the
// keys work the rows from the start.
const HISTORYWINDOW LAST_CALLERS = {
    "Kestrix2.LastCallers", LastCallersWndProc, "Last Callers", ID_LASTCALLERS, IDM_CLOSELASTCALLERS, 40, 60, 820, 420,
    &hwndLastCallers,       &hwndCallerTable,   Refresh,        Forget,
};

}  // namespace

// The window procedure of the table's client: the table over the whole
// client, the refresh timer, and the close, which destroys the window (the
// node list's window stays).
MRESULT LastCallersWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_CREATE: {
      RECTL rect;
      WinQueryWindowRect(hwnd, &rect);
      // Read session by session, like the --last lines.
      hwndCallerTable = WinCreateWindow(hwnd, WC_TABLE, "", WS_VISIBLE | TS_ROWS, 0, 0, rect.xRight - rect.xLeft,
                                        rect.yTop - rect.yBottom, hwnd, HWND_TOP, ID_CALLERTABLE, nullptr, nullptr);
      if (hwndCallerTable == NULLHANDLE) return MRFROMLONG(TRUE);
      WinSendMsg(hwndCallerTable, TM_SETCOLUMNS, MPFROMLONG(COLUMNS), MPFROMP(CALLER_COLUMNS));
      Refresh();
      StartHistoryRefresh(hwnd);
      return nullptr;
    }
    case WM_SIZE:
      if (hwndCallerTable)
        WinSetWindowPos(hwndCallerTable, HWND_TOP, 0, 0, SHORT1FROMMP(mp2), SHORT2FROMMP(mp2), SWP_SIZE | SWP_MOVE);
      return nullptr;
    default:
      return HistoryWindowDefProc(hwnd, msg, mp1, mp2, LAST_CALLERS);
  }
}

void ShowLastCallers() { ShowHistoryWindow(LAST_CALLERS); }
