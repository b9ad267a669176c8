// The window's alerts: the alerts' shared step (alerts/alert_step.h) reads
// every node apart from the list's one-node-per-tick refresh, and an alert
// it raises is shown here as a desktop notification (one per node,
// replaced in place) before the alert command starts. With no
// notification service the window asks for attention and beeps once
// instead; nothing here ever opens a box or waits. The step rides the
// client's timer and the list's ticks.
#include <cstdio>
#include <cstring>

#include "alerts/alert_command.h"
#include "alerts/alert_config.h"
#include "alerts/alert_step.h"
#include "core/deadline.h"
#include "history/history.h"
#include "core/errors.h"
#include "core/event_reader.h"
#include "core/node_events.h"
#include "core/usernet.h"
#include "dialogs/dialogs.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "shell/shell.h"

namespace {

const char* const APP_NAME = "Kestrix/2";
const char* const ICON_NAME = "kestrix2";
const char* const DESKTOP_ENTRY = "org.kestrix2.Kestrix2";
const char* const PAGE_SOUND = "message-new-instant";
const char* const EDIT_ACTION = "Edit node";

void OnCommandFailure(const char* text) {
  std::fprintf(stderr, "kestrix2: %s\n", text);
  ShowAlertFailure(text);
}

// "JOHN DOE, SPRINGFIELD", or whichever of the two there is.
void CallerAndCity(const NodeRecord& r, char* out) {
  const size_t name = FieldTextLength(r.name, REC_NAME_LEN);
  const size_t city = FieldTextLength(r.city, REC_CITY_LEN);
  char* p = out;
  std::memcpy(p, r.name, name);
  p += name;
  if (name && city) {
    std::memcpy(p, ", ", 2);
    p += 2;
  }
  std::memcpy(p, r.city, city);
  p += city;
  *p = '\0';
}

// An alert raised: a notification per node, replaced in place; a page's
// is critical and sounds.
void Notify(NodeEvent event, unsigned n, const NodeRecord& r) {
  char summary[ALERT_SUMMARY_MAX + 1];
  char body[REC_NAME_LEN + 2 + REC_CITY_LEN + 1];
  FormatAlertSummary(event, n, summary);
  CallerAndCity(r, body);
  const bool page = event == NODE_EVENT_PAGE;
  NOTIFYDEF d{APP_NAME, summary, body, ICON_NAME, DESKTOP_ENTRY, page ? NU_CRITICAL : NU_NORMAL,
              page ? PAGE_SOUND : nullptr, EDIT_ACTION};
  PmNotify(hwndClient, n, &d);
}

}  // namespace

// Read once: the file is the sysop's to edit between runs. Its faults are
// shown in one box, and every setting that was good still applies. The
// box comes last: the node list may be built and polled inside its loop.
void StartAlerts() {
  StartAlertSteps(Notify, OnCommandFailure);
  char report[ALERT_REPORT_LINES * 300 + 64];
  const int problems = LoadSysopAlertConfig("kestrix2", report, sizeof report);
  SetHistoryForViews(alertConfig.history);
  // The connection is made now, so the first alert does not wait for it.
  PmNotifyInit();
  if (problems) ReportError(report);
}

namespace {

HWND readerWindow = NULLHANDLE;
int64_t lastSliceNs = 0;

// Whether the list's ticks come often enough to carry the slices: then a
// slice runs inside the tick that would otherwise come after it is due,
// and the alerts' own timer is only the backstop, so the window wakes no
// more often than its ticks make it.
bool SlicesRideTicks() {
  const int tick = settings.updateInterval;
  return tick > 0 && tick < EventReaderSliceMs();
}

// A slice, and the alerts' timer counted afresh from it: a slice apart
// when it carries them, a tick later than that when the ticks do.
void RunSlice() {
  AlertStep();
  lastSliceNs = MonotonicNs();
  const int slice = EventReaderSliceMs();
  WinStartTimer(hab, readerWindow, ALERT_TIMER_ID,
                static_cast<ULONG>(SlicesRideTicks() ? slice + settings.updateInterval : slice));
}

}  // namespace

// The first slice is read at once: a node already paging alerts at start.
void StartAlertReader(HWND hwnd) {
  readerWindow = hwnd;
  RunSlice();
}

void StopAlertReader(HWND hwnd) {
  WinStopTimer(hab, hwnd, ALERT_TIMER_ID);
  readerWindow = NULLHANDLE;
}

void AlertSlice() {
  if (readerWindow != NULLHANDLE) RunSlice();
}

void AlertTick() {
  ReapAlertCommands();
  if (readerWindow == NULLHANDLE || !SlicesRideTicks()) return;
  const int64_t waited = MonotonicNs() - lastSliceNs;
  if (waited + int64_t(settings.updateInterval) * 1000000 > int64_t(EventReaderSliceMs()) * 1000000) RunSlice();
}

// View > Alerts: on at start, off and on again for the run only.
void ToggleAlerts() {
  SetAlertsOn(!AlertsOn());
  WinCheckMenuItem(WinWindowFromID(hwndFrame, FID_MENU), IDM_ALERTS, AlertsOn() ? TRUE : FALSE);
}

// The notification was chosen: the window comes to the front, and its
// "Edit node" opens that node's edit dialog as Enter on its line would,
// unless a dialog or box is already up (the operator finishes that first).
void AlertChosen(unsigned n, ULONG which) {
  SWP swp{};
  WinQueryWindowPos(hwndFrame, &swp);
  const ULONG restore = (swp.fl & SWP_MINIMIZE) ? SWP_RESTORE : 0;
  WinSetWindowPos(hwndFrame, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE | restore);
  if (which != NA_ACTION || modalDepth > 0) return;
  if (n < 1 || n > nodeFileHeader.nodeCount) return;
  WinSendMsg(hwndNodeList, LM_SELECTITEM, MPFROMLONG(static_cast<LONG>(n - 1)), MPFROMLONG(TRUE));
  OpenNodeEditDialog();
}

// No service showed the notification: the window manager draws the eye to
// the frame, and the display beeps once.
void AlertNotShown() {
  if (!AlertsOn()) return;
  WinFlashWindow(hwndFrame, TRUE);
  WinAlarm(HWND_DESKTOP, WA_NOTE);
}
