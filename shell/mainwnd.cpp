// The main window's client: the node list over the whole client area, the
// update timer that refreshes one node per tick, the alerts' own timer,
// the Options and View
// commands, the alerts' messages and the closing steps.
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/poller.h"
#include "core/record.h"
#include "core/usernet.h"
#include "dialogs/dialogs.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "shell/shell.h"

HWND hwndNodeList = NULLHANDLE;
int modalDepth = 0;
const char* const NODE_LIST_NAME = "Nodes";

constexpr ULONG UPDATE_TIMER_ID = 0;

static const char* const MSG_NO_LISTBOX = "Failed to create listbox.\rERROR Line 450";
static const char* const MSG_FIRST_POLL = "Unable to read usernet file.\rERROR Line 473";
static const char* const MSG_NO_SELECTION =
    "Use up/down arrows or mouse to\rselect a node before trying to edit.";
static const char* const MSG_HELP =
    "Online help is not currently available.\r\r"
    "Please read the printed documentation for further assistance.";
static const char* const MSG_SAVE_QUIT = "Unable to open ini file.\rERROR Line 499";
static const char* const MSG_SAVE_CLOSE = "Unable to open ini file.\rERROR Line 415";
// Node n's line before its first poll: the head, n in decimal and the tail.
static constexpr char PLACEHOLDER_HEAD[] = "Node ";
static constexpr char PLACEHOLDER_TAIL[] = ": Initializing ListBox, please standby....";

// What the title says besides the program's name: a replaced usernet file
// first (the list no longer follows the board), else an alert command's
// failure. Set only on a change.
static bool titleReplaced = false;
static char titleAlertFailure[160] = "";

static void RefreshTitle() {
  static char shown[sizeof titleAlertFailure + 40] = "";
  char title[sizeof shown];
  if (titleReplaced)
    std::snprintf(title, sizeof title, "%s", USERNET_REPLACED_TITLE);
  else if (titleAlertFailure[0])
    std::snprintf(title, sizeof title, "%s - %s", PROGRAM_TITLE, titleAlertFailure);
  else
    std::snprintf(title, sizeof title, "%s", PROGRAM_TITLE);
  if (shown[0] == '\0' && std::strcmp(title, PROGRAM_TITLE) == 0) return;  // as start-up set it
  if (std::strcmp(title, shown) == 0) return;
  std::snprintf(shown, sizeof shown, "%s", title);
  WinSetWindowText(hwndFrame, title);
}

// A replaced file is shown in the title, where it stays in sight without a
// box per tick; the title comes back when the path names the open file
// again (the old file was moved back).
static void ShowUsernetReplaced(bool replaced) {
  if (replaced == titleReplaced) return;
  titleReplaced = replaced;
  RefreshTitle();
}

void ShowAlertFailure(const char* text) {
  std::snprintf(titleAlertFailure, sizeof titleAlertFailure, "%s", text);
  RefreshTitle();
}

// One poll step: the poller reads the next node and hands back its line,
// which replaces that one list item. A step that produced no line (record
// locked by the host, short read, no nodes) leaves every line as it was.
// (Ticks that come while a failing step's box is open are kept from
// stacking boxes by the poller itself.)
static int PollStep() {
  int lineIndex = -1;
  char line[POLL_LINE_MAX + 1];
  const int rc = PollNextNode(&lineIndex, line);
  if (rc == 0 && lineIndex >= 0) {
    WinSendMsg(hwndNodeList, LM_SETITEMTEXT, MPFROMLONG(lineIndex), MPFROMP(line));
  }
  ShowUsernetReplaced(usernetReplaced);
  return rc;
}

// Builds the list once the header is known: one placeholder per node, then
// at once the first real line, so that the operator sees data without
// waiting a whole period.
static void BuildNodeList(HWND hwnd) {
  RECTL rect;
  WinQueryWindowRect(hwnd, &rect);
  const int16_t cx = static_cast<int16_t>(rect.xRight - rect.xLeft);
  const int16_t cy = static_cast<int16_t>(rect.yTop - rect.yBottom);
  hwndNodeList = WinCreateWindow(hwnd, WC_LISTBOX, "", WS_VISIBLE | LS_HORZSCROLL, 0, 0, cx, cy,
                                 hwnd, HWND_TOP, ID_NODELIST, nullptr, nullptr);
  if (hwndNodeList == NULLHANDLE) {
    ReportError(MSG_NO_LISTBOX);
    FatalStop();
  }
  // The list box has no text of its own to be known by.
  PmSetAccessibleName(hwndNodeList, NODE_LIST_NAME);
  // One placeholder per node, appended at once as numbered lines: the list
  // box makes each text when it is shown or asked for, so 65535 of them
  // cost neither a message nor memory each.
  const unsigned nodeCount = nodeFileHeader.nodeCount;
  const LISTNUMBERED placeholders{nodeCount, 1, PLACEHOLDER_HEAD, PLACEHOLDER_TAIL};
  if (nodeCount >= 1) {
    WinSendMsg(hwndNodeList, LM_INSERTNUMBERED, MPFROMP(&placeholders), nullptr);
    nextNode = static_cast<int32_t>(nodeCount) + 1;
  }
  if (PollStep() == 1) {
    ReportError(MSG_FIRST_POLL);
    FatalStop();
  }
  WinSetFocus(HWND_DESKTOP, hwndNodeList);
  timerArmed = 0;
  StartAlertReader(hwnd);
}

// Quit and close both end here: stop polling, let go of the usernet file,
// and keep the frame's place for the next start. A failed save is reported
// and the closing goes on, since the operator asked to leave. A close that
// a termination signal asked for (a logout, a service stop) has no operator
// to answer a box: its failed save goes to standard error instead, so that
// the program ends rather than wait behind the box to be killed.
static void RunClosingSteps(HWND hwnd, const char* saveFailText, bool bySignal = false) {
  WinStopTimer(hab, hwnd, UPDATE_TIMER_ID);
  StopAlertReader(hwnd);
  CloseUsernetFile();
  SWP swp;
  std::memset(&swp, 0, sizeof swp);
  WinQueryWindowPos(hwndFrame, &swp);
  settings.windowPos.fl = swp.fl;
  settings.windowPos.cy = swp.cy;
  settings.windowPos.cx = swp.cx;
  settings.windowPos.y = swp.y;
  settings.windowPos.x = swp.x;
  settings.windowPos.hwndInsertBehind = swp.hwndInsertBehind;
  settings.windowPos.hwnd = swp.hwnd;
  settings.windowPos.ulReserved1 = swp.ulReserved1;
  settings.windowPos.ulReserved2 = swp.ulReserved2;
  if (SaveSettings())
    timerArmed = 0;
  else if (bySignal)
    WriteMessageLine("kestrix2", saveFailText);
  else
    ReportError(saveFailText);
}

static void OpenDialog(PFNWP proc, ULONG id) {
  ++modalDepth;
  WinDlgBox(HWND_DESKTOP, hwndClient, proc, NULLHANDLE, id, nullptr);
  --modalDepth;
}

void OpenNodeEditDialog() { OpenDialog(NodeEditDlgProc, IDD_NODEEDIT); }

static void HandleCommand(HWND hwnd, USHORT cmd) {
  switch (cmd) {
    case IDM_QUIT:
      RunClosingSteps(hwnd, MSG_SAVE_QUIT);
      WinPostMsg(hwnd, WM_CLOSE, nullptr, nullptr);
      break;
    case IDM_HELP:
      ReportError(MSG_HELP);
      break;
    case IDM_ABOUT:
      OpenDialog(AboutDlgProc, IDD_ABOUT);
      break;
    case IDM_SETTINGS:
      OpenDialog(SettingsDlgProc, IDD_SETTINGS);
      break;
    case IDM_ALERTS:
      ToggleAlerts();
      break;
    case IDM_LASTCALLERS:
      ShowLastCallers();
      break;
    case IDM_STATISTICS:
      ShowStatistics();
      break;
    default:
      break;
  }
}

static void HandleListNotice(USHORT code) {
  if (code == static_cast<USHORT>(LN_SELECT)) {
    const LONG index = LONGFROMMR(
        WinSendMsg(hwndNodeList, LM_QUERYSELECTION, MPFROMLONG(LIT_FIRST), nullptr));
    // Unsigned, so lines past 32767 name their own node; LIT_NONE (-1) gives 0.
    selectedNode = static_cast<uint16_t>(index + 1);
  } else if (code == static_cast<USHORT>(LN_ENTER)) {
    if (selectedNode == 0)
      ReportError(MSG_NO_SELECTION);
    else
      OpenNodeEditDialog();
  }
}

// The timer is (re)armed at the top of every call rather than where the
// period changes: the settings dialog only clears timerArmed, and the first
// message after that picks up the new period.
MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (timerArmed == 0) {
    WinStartTimer(hab, hwnd, UPDATE_TIMER_ID, static_cast<ULONG>(settings.updateInterval));
    timerArmed = 1;
  }

  switch (msg) {
    case WM_CREATE:
      hwndClient = hwnd;
      WinPostMsg(hwnd, UM_INITLIST, nullptr, nullptr);
      return MRFROMLONG(0);

    case UM_INITLIST:
      BuildNodeList(hwnd);
      return MRFROMLONG(0);

    case WM_SIZE:
      if (hwndNodeList == NULLHANDLE) break;
      WinSetWindowPos(hwndNodeList, HWND_TOP, 0, 0, SHORT1FROMMP(mp2), SHORT2FROMMP(mp2),
                      SWP_SIZE | SWP_MOVE | SWP_SHOW);
      return MRFROMLONG(0);

    case WM_PAINT: {
      const HPS ps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
      GpiErase(ps);
      WinEndPaint(ps);
      return MRFROMLONG(0);
    }

    case WM_TIMER:
      if (SHORT1FROMMP(mp1) == ALERT_TIMER_ID) {
        AlertSlice();
        break;
      }
      PollStep();
      WinInvalidateRegion(hwndNodeList, NULLHANDLE, FALSE);
      AlertTick();
      break;

    // A desktop notification of node mp1 was chosen, or could not be shown.
    case WM_NOTIFYACTION:
      AlertChosen(ULONGFROMMP(mp1), ULONGFROMMP(mp2));
      return MRFROMLONG(0);

    case WM_NOTIFYFAILED:
      AlertNotShown();
      return MRFROMLONG(0);

    case WM_CONTROL:
      if (static_cast<USHORT>(SHORT1FROMMP(mp1)) == ID_NODELIST)
        HandleListNotice(static_cast<USHORT>(SHORT2FROMMP(mp1)));
      break;

    case WM_COMMAND:
      HandleCommand(hwnd, static_cast<USHORT>(SHORT1FROMMP(mp1)));
      break;

    case WM_CLOSE:
      // A signal's close carries the signal number; the operator's none.
      RunClosingSteps(hwnd, MSG_SAVE_CLOSE, LONGFROMMP(mp1) != 0);
      WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr);
      break;

    default:
      break;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}
