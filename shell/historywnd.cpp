// What the two history windows (Last Callers, Statistics) have in common:
// each is a window of its own beside the node list, one at a time, followed
// once a second, closed by Escape or its close box while the node list's
// window stays. Kept here once so that the two cannot drift apart.
#include "shell/shell.h"

const char* const HISTORY_WATCHER_HINT =
    "\r\rStart it beside the board, in a terminal or as the service: kestrix2-watch";

namespace {

constexpr ULONG REFRESH_TIMER_ID = 1;
// Once a second: a caller on now counts up and a new row shows within a
// second of the watcher's write. The history's version is all that is looked
// at each time (for SQLite a read of its shared index); the rows or figures
// are read again only when it moved, or each minute for the figures, as
// today's minutes grow with the callers on.
constexpr ULONG REFRESH_MS = 1000;

}  // namespace

// Only a change is sent: the same note again each second would repaint the
// table for nothing.
void ShowHistoryNote(HWND table, std::string* shown, const std::string& note) {
  if (note == *shown) return;
  *shown = note;
  WinSendMsg(table, TM_SETNOTE, MPFROMP(shown->empty() ? nullptr : shown->c_str()), nullptr);
}

void StartHistoryRefresh(HWND hwnd) { WinStartTimer(hab, hwnd, REFRESH_TIMER_ID, REFRESH_MS); }

// The messages both windows answer alike; the rest go to the default
// procedure.
MRESULT HistoryWindowDefProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2, const HISTORYWINDOW& w) {
  switch (msg) {
    case WM_TIMER:
      if (LONGFROMMP(mp1) == LONG(REFRESH_TIMER_ID)) w.refresh();
      return nullptr;
    case WM_COMMAND:
      // Escape, from the window's accelerator table: closed as by its close box.
      if (SHORT1FROMMP(mp1) == w.closeCommand) WinPostMsg(hwnd, WM_CLOSE, nullptr, nullptr);
      return nullptr;
    case WM_CLOSE:
      WinDestroyWindow(WinQueryWindow(hwnd, QW_PARENT));
      return nullptr;
    case WM_DESTROY:
      WinStopTimer(hab, hwnd, REFRESH_TIMER_ID);
      w.forget();
      return nullptr;
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

// Opens the window, or brings it forward when it is open. Its class is
// registered at the first opening, so the start-up stays as it was for a
// sysop who never opens it (registering again on a later opening changes
// nothing).
void ShowHistoryWindow(const HISTORYWINDOW& w) {
  if (*w.frame != NULLHANDLE) {
    WinSetWindowPos(*w.frame, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
    return;
  }
  if (!WinRegisterClass(hab, w.className, w.proc, 0, 0)) return;
  ULONG flags =
      FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON | FCF_TASKLIST | FCF_ACCELTABLE;
  HWND client = NULLHANDLE;
  *w.frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, w.className, w.title, 0, NULLHANDLE, w.id, &client);
  if (*w.frame == NULLHANDLE) return;
  // Beside the main window, a little lower, as large as its contents need.
  SWP main;
  WinQueryWindowPos(hwndFrame, &main);
  WinSetWindowPos(*w.frame, HWND_TOP, main.x + w.dx, main.y - w.dy > 0 ? main.y - w.dy : 0, w.cx, w.cy,
                  SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_ACTIVATE | SWP_ZORDER);
  // The keys work the window from the start (its client takes none).
  WinSetFocus(HWND_DESKTOP, *w.focus);
}
