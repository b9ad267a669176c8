// The application shell's state and procedures. What the dialogs share with
// the main window (timerArmed, selectedNode) is in core/program_state.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/program_state.h"
#include "core/usernet.h"
#include "pm/pm.h"

// The program title: class name of the client, frame title, message box title.
extern const char* const PROGRAM_TITLE;  // "Kestrix/2 v1.12"
// What a screen reader calls the program and the node list.
extern const char* const PROGRAM_NAME;    // "Kestrix/2"
extern const char* const NODE_LIST_NAME;  // "Nodes"

extern HAB hab;
extern HMQ hmq;
extern HWND hwndFrame;
extern HWND hwndClient;    // NULLHANDLE until the client exists
extern HWND hwndNodeList;
extern int16_t settingsLoaded;

MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Dialogs and message boxes open right now (each runs its own loop).
extern int modalDepth;
// Opens the node edit dialog on selectedNode, as Enter on its line does.
void OpenNodeEditDialog();
// Puts the alert command's failure into the frame's title, where it stays.
void ShowAlertFailure(const char* text);

// The alerts (alerts.cpp). StartAlerts reads kestrix2.conf once the
// header is known, before the message loop. Once the list stands, the
// client's ALERT_TIMER_ID timer (StartAlertReader, stopped with the
// closing steps) runs the alerts' reader a slice at a time (AlertSlice),
// over every node, apart from the list's refresh; every tick calls
// AlertTick. The View menu's Alerts item calls ToggleAlerts (AlertsOn in
// alerts/alert_step.h says which); a chosen notification comes to
// AlertChosen, one no service showed to AlertNotShown.
constexpr ULONG ALERT_TIMER_ID = 1;
void StartAlerts();
void StartAlertReader(HWND hwnd);
void StopAlertReader(HWND hwnd);
void AlertSlice();
void AlertTick();
void ToggleAlerts();
void AlertChosen(unsigned n, ULONG which);
void AlertNotShown();

// The history windows' common part (historywnd.cpp). A window is described
// once, by a constant: its class and procedure, title and frame id, the
// command that closes it, where it opens beside the main window and how
// large, the module's frame handle and the control that takes the keys, and
// its refresh and forget steps.
struct HISTORYWINDOW {
  const char* className;
  PFNWP proc;
  const char* title;
  ULONG id;
  USHORT closeCommand;
  LONG dx, dy, cx, cy;
  HWND* frame;
  HWND* focus;
  void (*refresh)();
  void (*forget)();
};
// Said under a window's note when the watcher is not running.
extern const char* const HISTORY_WATCHER_HINT;
// Sets a history table's note (why it has no rows; empty for none) when it
// differs from *shown, the note last set, which it then becomes.
void ShowHistoryNote(HWND table, std::string* shown, const std::string& note);
// Starts the once-a-second refresh; to be called from WM_CREATE.
void StartHistoryRefresh(HWND hwnd);
// The timer, Escape, close and destroy, then the default procedure.
MRESULT HistoryWindowDefProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2, const HISTORYWINDOW& w);
// Opens the window, or brings it forward.
void ShowHistoryWindow(const HISTORYWINDOW& w);

// The Last Callers window (View menu): NULLHANDLE while it is not open.
extern HWND hwndLastCallers;
MRESULT LastCallersWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// Opens it, or brings it forward.
void ShowLastCallers();

// The Statistics window (View menu): NULLHANDLE while it is not open.
extern HWND hwndStatistics;
MRESULT StatisticsWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// Opens it, or brings it forward.
void ShowStatistics();

// Binds ReportError to the warning box owned by hwndClient and FatalStop's
// teardown to the queue and anchor block.
void BindErrorHelpers();

// First-run frame geometry for a screen `screenWidth` pels wide and
// `nodeCount` nodes, in signed 16-bit arithmetic.
struct FrameGeometry { int16_t x, y, cx, cy; };
FrameGeometry FirstRunGeometry(int32_t screenWidth, uint16_t nodeCount);

// The start-up of main(), callable from tests; returns the exit code.
int KestrixMain();
