// Test automation for the window layer: headless runs under
// QT_QPA_PLATFORM=offscreen that watch and answer message boxes, react to
// every modal loop, find windows and read their state, override the screen
// width, and save any window as a PNG. Used by the tests only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pm/pm.h"

class QWidget;

namespace pmtest {

struct MessageBoxSeen {
  HWND parent;
  HWND owner;
  std::string text;   // code page 437, "\r" kept
  std::string title;
  ULONG id;
  ULONG style;
};

// Called each time a message box opens, before it is shown. Return true to
// answer it with OK at once (the box then never waits); false to leave it
// open (for example for a modal hook to answer with real input).
using MessageBoxHook = std::function<bool(const MessageBoxSeen&)>;
void SetMessageBoxHook(MessageBoxHook hook);  // empty hook: boxes wait
// Every message box opened so far, in order; and a way to forget them.
const std::vector<MessageBoxSeen>& MessageBoxes();
void ClearMessageBoxes();

// Called each time any modal loop starts (message box or dialog), with the
// modal window once it is shown; it may inspect it, drive it with real
// QTest input, or dismiss it. Runs inside the nested loop.
using ModalHook = std::function<void(HWND modal)>;
void SetModalHook(ModalHook hook);

// Screen width reported by WinQuerySysValue(SV_CXSCREEN) and used for
// placement; 0 restores the real screen.
void SetScreenWidth(LONG width);
// Work area reported by PmQueryWorkArea for every point (a desktop with
// panels, a second screen); null restores the real screens.
void SetWorkArea(const RECTL* area);

// The Qt widget behind a window (frame: its top-level window).
QWidget* Widget(HWND hwnd);
// Child window by id (searches all descendants), or NULLHANDLE.
HWND FindById(HWND parent, ULONG id);
// The dialog or message box that is currently modal, or NULLHANDLE.
HWND ActiveModal();

// Saves the window (frame or dialog: with its title bar as drawn by the
// layer's decoration, if any) as a PNG. Returns true on success.
bool SaveWindowPng(HWND hwnd, const std::string& path);

// Processes pending Qt events and the layer's queue without blocking, as if
// the message loop ran once around; for tests that drive a window without
// their own WinGetMsg loop. Dispatches at most `maxMessages` messages.
void Pump(int maxMessages = 1000);

// Resets the layer's global state between tests in one process (windows,
// queue, timers, hooks). Safe to call after WinTerminate.
void Reset();

}  // namespace pmtest
