// The application shell's state and procedures. What the dialogs share with
// the main window (timerArmed, selectedNode) is in core/program_state.h.
#pragma once

#include <cstdint>

#include "core/program_state.h"
#include "pm/pm.h"

// The program title: class name of the client, frame title, message box title.
extern const char* const PROGRAM_TITLE;  // "Kestrix/2 v1.12"

extern HAB hab;
extern HMQ hmq;
extern HWND hwndFrame;
extern HWND hwndClient;    // NULLHANDLE until the client exists
extern HWND hwndNodeList;
extern int16_t settingsLoaded;

MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Binds ReportError to the warning box owned by hwndClient and FatalStop's
// teardown to the queue and anchor block.
void BindErrorHelpers();

// First-run frame geometry for a screen `screenWidth` pels wide and
// `nodeCount` nodes, in signed 16-bit arithmetic.
struct FrameGeometry { int16_t x, y, cx, cy; };
FrameGeometry FirstRunGeometry(int32_t screenWidth, uint16_t nodeCount);

// The start-up of main(), callable from tests; returns the exit code.
int KestrixMain();
