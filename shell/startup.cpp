// Start-up, message loop and shutdown of Kestrix/2, and the binding of the
// shared failure helpers to the window system.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/poller.h"
#include "core/record.h"
#include "core/usernet.h"
#include "dialogs/dialogs.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "shell/options.h"
#include "shell/placement.h"
#include "shell/shell.h"

const char* const PROGRAM_TITLE = "Kestrix/2 v1.12";
const char* const PROGRAM_NAME = "Kestrix/2";

HAB hab = NULLHANDLE;
HMQ hmq = NULLHANDLE;
HWND hwndFrame = NULLHANDLE;
HWND hwndClient = NULLHANDLE;
int16_t settingsLoaded = 0;

// Start-up's messages; the line numbers belong to the texts.
static const char* const MSG_NO_HANDLE_FIRSTRUN =
    "Unable to obtain file handle.\rCheck your path under settings\rERROR Line 289";
static const char* const MSG_NO_FRAME = "Failed to create main window\rERROR Line 318";
static const char* const MSG_PLACE_FIRSTRUN = "Unable to size and position window\r ERROR Line 333";
static const char* const MSG_PLACE_LOADED = "Unable to size and position window\r ERROR Line 354";

// The beep that stands for a message when the window system cannot come up.
constexpr ULONG FAIL_BEEP_HZ = 60;
constexpr ULONG FAIL_BEEP_MS = 100;

constexpr ULONG PLACE_FLAGS = SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE;

// Every message of the program is one warning box owned by the client, so it
// stays with the main window once that exists; before, it has no owner.
static void ShowWarningBox(const char* text) {
  ++modalDepth;
  WinMessageBox(HWND_DESKTOP, hwndClient, text, PROGRAM_TITLE, 0,
                MB_OK | MB_WARNING | MB_MOVEABLE);
  --modalDepth;
}

// FatalStop's share of the window system: release the queue and the anchor
// block that exist. Windows and timers go with the process.
static void ReleaseWindowSystem() {
  if (hmq != NULLHANDLE) {
    WinDestroyMsgQueue(hmq);
    hmq = NULLHANDLE;
  }
  if (hab != NULLHANDLE) {
    WinTerminate(hab);
    hab = NULLHANDLE;
  }
}

// A wait that blocks the thread (a record lock held by the board, the
// start-up access wait) shows the busy pointer over the program's windows.
// Keys and clicks given during the wait are dropped when it ends: they were
// aimed at a window that may be gone or covered by a box by then.
static void ShowBusyPointer(bool busy) {
  if (!busy) PmDiscardInput();
  WinSetPointer(HWND_DESKTOP, WinQuerySysPointer(HWND_DESKTOP, busy ? SPTR_WAIT : SPTR_ARROW, FALSE));
}

// A call held up by the file server (see core/mayblock.h) keeps the
// windows painting while it waits: the window system's events are handled
// with the input among them dropped, and no window procedure is called for
// a posted message or a timer meanwhile.
void BindErrorHelpers() {
  SetReportSink(ShowWarningBox);
  SetFatalTeardown(ReleaseWindowSystem);
  SetBusySink(ShowBusyPointer);
  SetWaitPump(PmDiscardInput);
}

// The first-run frame is nearly screen-wide with 16 pels per node for up to
// ten nodes, its top edge always at 359; the arithmetic is 16-bit on purpose,
// as the stored geometry is, so that odd screens give the same figures.
FrameGeometry FirstRunGeometry(int32_t screenWidth, uint16_t nodeCount) {
  const int16_t w = static_cast<int16_t>(screenWidth - 18);
  const int16_t h = static_cast<int16_t>(nodeCount < 10u ? 16 * nodeCount : 160);
  FrameGeometry g;
  g.x = 1;
  g.y = static_cast<int16_t>(298 - h);
  g.cx = static_cast<int16_t>(w + 12);
  g.cy = static_cast<int16_t>(h + 61);
  return g;
}

// A stored frame reopens where it was as far as the screen it opens on
// allows (see FitFrameToWorkArea). A rectangle that was never recorded
// gets the first-run geometry, which needs the node count, so the header
// is read first then; returns true when it was. The place used goes back
// into the block, so that a save before the frame moves keeps it.
static bool PlaceStoredFrame(FramePlace* place) {
  WindowPosRecord& pos = settings.windowPos;
  bool headerRead = false;
  int64_t x = pos.x, y = pos.y, cx = pos.cx, cy = pos.cy;
  if (StoredFrameNeverPlaced(pos)) {
    ReadNodeFileHeader();
    headerRead = true;
    const FrameGeometry g =
        FirstRunGeometry(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), nodeFileHeader.nodeCount);
    x = g.x, y = g.y, cx = g.cx, cy = g.cy;
  }
  // The screen that holds the stored frame's centre, or the primary one.
  const POINTL centre{static_cast<LONG>(std::clamp<int64_t>(x + cx / 2, INT32_MIN, INT32_MAX)),
                      static_cast<LONG>(std::clamp<int64_t>(y + cy / 2, INT32_MIN, INT32_MAX))};
  RECTL work{};
  PmQueryWorkArea(&centre, &work);
  *place = FitFrameToWorkArea(x, y, cx, cy, work);
  pos.x = place->x;
  pos.y = place->y;
  pos.cx = place->cx;
  pos.cy = place->cy;
  return headerRead;
}

// The record lock waits give up once a termination signal has been noted.
static bool TerminationRequested() { return PmTerminationPending() != FALSE; }

// The start-up order matters: on a first run the header is read before any
// window exists (its failures have no owner and the geometry needs the node
// count); on later runs the frame is shown first, so that a failing header
// read is reported over the main window.
int KestrixMain() {
  PmBindResources(programResources, programResourceCount);
  BindErrorHelpers();

  hab = WinInitialize(0);
  if (hab == NULLHANDLE) {
    // No box can show this; a terminal can.
    DosBeep(FAIL_BEEP_HZ, FAIL_BEEP_MS);
    fputs(NO_DISPLAY_TEXT, stderr);
    return 1;
  }
  PmSetApplicationName(PROGRAM_NAME);
  hmq = WinCreateMsgQueue(hab, 0);
  if (hmq == NULLHANDLE) {
    DosBeep(FAIL_BEEP_HZ, FAIL_BEEP_MS);
    WinTerminate(hab);
    hab = NULLHANDLE;
    return 1;
  }
  if (!WinRegisterClass(hab, PROGRAM_TITLE, ClientWndProc, 0, 0)) {
    DosBeep(FAIL_BEEP_HZ, FAIL_BEEP_MS);
    return 1;
  }

  FrameGeometry firstRun{};
  char usernetPath[SETTINGS_PATH_LEN];
  if (LoadSettings()) {
    settingsLoaded = 1;
    // --settings: the way out of a stored path that names no file. The
    // dialog shows the stored values; after OK or Cancel this is a later run
    // with whatever the block then holds.
    if (settingsFirst)
      WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, SettingsDlgProc, NULLHANDLE, IDD_SETTINGS, nullptr);
    SettingsUsernetPath(usernetPath);
    if (OpenUsernetFile(usernetPath) != 0) {
      ReportError(MSG_USERNET_NO_HANDLE);
      FatalStop();
    }
  } else {
    settings.priorityDelta = SETTINGS_DEFAULT_PRIORITY;
    settings.updateInterval = SETTINGS_DEFAULT_INTERVAL;
    const LONG screenWidth = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    settingsLoaded = 0;
    WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, SettingsDlgProc, NULLHANDLE, IDD_SETTINGS, nullptr);
    SettingsUsernetPath(usernetPath);
    if (OpenUsernetFile(usernetPath) != 0) {
      ReportError(MSG_NO_HANDLE_FIRSTRUN);
      FatalStop();
    }
    ReadNodeFileHeader();
    firstRun = FirstRunGeometry(screenWidth, nodeFileHeader.nodeCount);
  }

  ULONG frameFlags = FCF_STANDARD;
  hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &frameFlags, PROGRAM_TITLE, "", 0, NULLHANDLE,
                                 ID_MAINWND, &hwndClient);
  if (hwndFrame == NULLHANDLE) {
    ReportError(MSG_NO_FRAME);
    return 1;
  }
  WinSetWindowText(hwndFrame, PROGRAM_TITLE);

  if (!settingsLoaded) {
    if (!WinSetWindowPos(hwndFrame, HWND_TOP, firstRun.x, firstRun.y, firstRun.cx, firstRun.cy,
                         PLACE_FLAGS)) {
      ReportError(MSG_PLACE_FIRSTRUN);
      FatalStop();
    }
  } else {
    FramePlace place;
    const bool headerRead = PlaceStoredFrame(&place);
    if (!WinSetWindowPos(hwndFrame, HWND_TOP, place.x, place.y, place.cx, place.cy, PLACE_FLAGS)) {
      ReportError(MSG_PLACE_LOADED);
      FatalStop();
    }
    if (!headerRead) ReadNodeFileHeader();
  }

  // A delta the system refuses leaves the priority as it was, unreported.
  DosSetPriority(PRTYS_PROCESS, PRTYC_REGULAR, settings.priorityDelta, 0);

  StartAlerts();

  // From here on a logout, `systemctl stop` or Ctrl+C closes the window as
  // the operator would: the closing steps run and the program ends with 0.
  // Before, there is nothing of the operator's to save, and a signal ends
  // the program as it always does.
  recordWaitAbandoned = TerminationRequested;
  PmPostTerminationSignals(hwndClient, WM_CLOSE);

  QMSG qmsg;
  while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);

  WinDestroyWindow(hwndFrame);
  hwndFrame = NULLHANDLE;
  hwndClient = NULLHANDLE;
  hwndNodeList = NULLHANDLE;
  WinDestroyMsgQueue(hmq);
  hmq = NULLHANDLE;
  WinTerminate(hab);
  hab = NULLHANDLE;
  return 0;
}
