// The settings dialog: shows the usernet path, the update interval and the
// process priority of the settings block, and on OK stores and saves them.
#include <cstdio>

#include "core/errors.h"
#include "core/program_state.h"
#include "dialogs/dialogs.h"
#include "resources/resources.h"
#include "settings/settings.h"

// The path field stores what usernetPath holds: 149 characters and a zero.
// The two numeric fields keep the entry field's default limit.
constexpr LONG PATH_TEXT_LIMIT = SETTINGS_PATH_LEN - 1;
// Working texts of the numeric fields, terminating zero included.
constexpr LONG PRIORITY_TEXT_LEN = 4;
constexpr LONG INTERVAL_TEXT_LEN = 6;

// Fills the fields from the block. A value from a hand-edited settings file
// may be longer than its working text; it is shown in full so the operator
// sees what is stored, and OK then reads it like typed text, that is its
// first five (interval) or three (priority) characters.
static void FillSettingsFields(HWND hwnd) {
  char path[SETTINGS_PATH_LEN];
  char number[16];
  WinSendDlgItemMsg(hwnd, ID_USERNETPATH, EM_SETTEXTLIMIT, MPFROMSHORT(PATH_TEXT_LIMIT), nullptr);
  SettingsUsernetPath(path);
  WinSetWindowText(WinWindowFromID(hwnd, ID_USERNETPATH), path);
  std::snprintf(number, sizeof number, "%ld", static_cast<long>(settings.updateInterval));
  WinSetWindowText(WinWindowFromID(hwnd, ID_INTERVAL), number);
  std::snprintf(number, sizeof number, "%ld", static_cast<long>(settings.priorityDelta));
  WinSetWindowText(WinWindowFromID(hwnd, ID_PRIORITY), number);
}

// OK: the values are stored without range checks and saved at once; a
// successful save re-arms the update timer so the new interval is in use
// from the next client message. A failed save keeps the new values in
// memory. Only this dialog can set an interval below the load floor of 100:
// 1 to 99 ms run as entered until the next start, while 0 and negative
// values run at 100 ms (the window layer's timer floor, the same rate the
// next start's load gives them), so no value can spin the timer. The
// priority is passed to the system as it stands at the next start, which
// ignores a delta it refuses. The dialog closes either way.
static bool StoreSettingsFields(HWND hwnd) {
  char priorityText[PRIORITY_TEXT_LEN];
  char intervalText[INTERVAL_TEXT_LEN];
  WinQueryWindowText(WinWindowFromID(hwnd, ID_USERNETPATH), SETTINGS_PATH_LEN, settings.usernetPath);
  WinQueryWindowText(WinWindowFromID(hwnd, ID_PRIORITY), PRIORITY_TEXT_LEN, priorityText);
  WinQueryWindowText(WinWindowFromID(hwnd, ID_INTERVAL), INTERVAL_TEXT_LEN, intervalText);
  settings.priorityDelta = ParseDialogNumber(priorityText);
  settings.updateInterval = ParseDialogNumber(intervalText);
  if (SaveSettings())
    timerArmed = 0;
  else
    ReportError("Unable to open ini file.\rERROR Line 768");
  return true;
}

MRESULT SettingsDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      FillSettingsFields(hwnd);
      WinInvalidateRect(hwnd, nullptr, FALSE);
      return WinDefDlgProc(hwnd, msg, mp1, mp2);
    case WM_COMMAND:
      return DialogCommand(hwnd, mp1, DID_OK, StoreSettingsFields);
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
