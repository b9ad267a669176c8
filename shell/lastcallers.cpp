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

const char* const LAST_CALLERS_CLASS = "Kestrix2.LastCallers";
const char* const LAST_CALLERS_TITLE = "Last Callers";
constexpr ULONG REFRESH_TIMER_ID = 1;
// Once a second: the durations of callers on now count up, and a new row
// shows within a second of the watcher's write.
constexpr ULONG REFRESH_MS = 1000;

enum { COL_NODE, COL_CALLER, COL_CITY, COL_FROM, COL_TO, COL_DURATION, COLUMNS };
const TABLECOLUMN CALLER_COLUMNS[COLUMNS] = {
    {"Node", TCF_RIGHT | TCF_KEYED | TCF_IDENTITY}, {"Caller", 0},       {"City", 0},
    {"From", TCF_KEYED | TCF_IDENTITY},             {"To", TCF_KEYED}, {"Duration", TCF_RIGHT | TCF_KEYED},
};

HWND hwndCallerTable = NULLHANDLE;
HistoryView view = MakeHistoryView(
    HISTORY_VIEW_LAST, "\r\rStart it beside the board, in a terminal or as the service: kestrix2-watch");
std::string shownNote;

// The history followed (history/history_view); a note instead of rows
// says why there are none.
void ReadHistory() {
  RefreshHistoryView(&view, HistoryNow());
  std::string note = view.message;
  if (note.empty() && view.rows.empty()) note = HISTORY_NO_CALLER;
  if (note != shownNote) {
    shownNote = note;
    WinSendMsg(hwndCallerTable, TM_SETNOTE, MPFROMP(note.empty() ? nullptr : note.c_str()), nullptr);
  }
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
      WinStartTimer(hab, hwnd, REFRESH_TIMER_ID, REFRESH_MS);
      return nullptr;
    }
    case WM_SIZE:
      if (hwndCallerTable)
        WinSetWindowPos(hwndCallerTable, HWND_TOP, 0, 0, SHORT1FROMMP(mp2), SHORT2FROMMP(mp2), SWP_SIZE | SWP_MOVE);
      return nullptr;
    case WM_TIMER:
      if (LONGFROMMP(mp1) == LONG(REFRESH_TIMER_ID)) Refresh();
      return nullptr;
    case WM_COMMAND:
      // Escape, from the window's accelerator table: closed as by its close box.
      if (SHORT1FROMMP(mp1) == IDM_CLOSELASTCALLERS) WinPostMsg(hwnd, WM_CLOSE, nullptr, nullptr);
      return nullptr;
    case WM_CLOSE:
      WinDestroyWindow(WinQueryWindow(hwnd, QW_PARENT));
      return nullptr;
    case WM_DESTROY:
      WinStopTimer(hab, hwnd, REFRESH_TIMER_ID);
      Forget();
      return nullptr;
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

// Opens the window, or brings it forward when it is open: one at a time.
// Its class is registered the first time, so the start-up stays as it was
// for a sysop who never opens it.
void ShowLastCallers() {
  if (hwndLastCallers != NULLHANDLE) {
    WinSetWindowPos(hwndLastCallers, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
    return;
  }
  static bool registered = false;
  if (!registered && !(registered = WinRegisterClass(hab, LAST_CALLERS_CLASS, LastCallersWndProc, 0, 0))) return;
  ULONG flags =
      FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON | FCF_TASKLIST | FCF_ACCELTABLE;
  HWND client = NULLHANDLE;
  hwndLastCallers = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, LAST_CALLERS_CLASS, LAST_CALLERS_TITLE, 0,
                                       NULLHANDLE, ID_LASTCALLERS, &client);
  if (hwndLastCallers == NULLHANDLE) return;
  // Beside the main window, a little lower, as wide as the columns need.
  SWP main;
  WinQueryWindowPos(hwndFrame, &main);
  WinSetWindowPos(hwndLastCallers, HWND_TOP, main.x + 40, main.y - 60 > 0 ? main.y - 60 : 0, 820, 420,
                  SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_ACTIVATE | SWP_ZORDER);
  // The keys work the rows from the start (the client under them takes none).
  WinSetFocus(HWND_DESKTOP, hwndCallerTable);
}
