// What the full screen's files share among themselves: the rest of the
// program sees only term.h.
#pragma once

#include <curses.h>

#include <csignal>
#include <cwchar>
#include <string>

#include "term/term.h"

// ---- The screen (term_screen.cpp) -------------------------------------------

extern bool screenActive;
extern WINDOW* inputWin;  // never drawn, so reading keys repaints nothing

// ---- The drawing (term_draw.cpp) ----------------------------------------------

// The list's view: the node on the top row and the columns scrolled off.
extern int topNode;
extern int hiddenColumns;
// Set when an overlay went away: the whole board is copied over its cells.
extern bool boardUncovered;
// The rows the list has on this screen.
int ListRows();
int NodeCount();
// Keeps the selection on screen and the view inside the board.
void ClampView();
// At start: the colours, or none where the terminal has none.
void StartColors();
// Makes the next update draw everything afresh.
void ForgetShown();
// Brings the terminal up to date: what changed of the board, then the
// overlays when `overlaysChanged` or the board changed under them.
void UpdateScreen(bool overlaysChanged);
// A key of the list ends its message and a command's failure.
void ClearKeyMessages();

// ---- The signals (term_signals.cpp) --------------------------------------------

// A resize is waiting to be taken (SIGWINCH came).
extern volatile sig_atomic_t resizePending;
// How many stop signals have come, up to 2.
extern volatile sig_atomic_t stopSignalsSeen;

// ---- The ticks and the wait for keys (term_tick.cpp) ---------------------------

// The next tick a period from now.
void ScheduleTick();
// Whether a tick runs now (a box it raised answers the list's quit keys).
bool InTick();
// The first screenful's reads and the alerts' first slice, before the
// list is first shown.
void FirstTick();
// Takes a resize: the new size, then the whole screen sent afresh.
void OnResize();

// ---- The overlays and boxes (term_boxes.cpp) -----------------------------------

const Overlay* TopOverlay();
bool OverlaysUp();
// Draws every overlay that fits, innermost last.
void DrawOverlays();
// After a resize: keys typed while the top overlay did not show are dropped.
void OverlaysResized();
// The long overlays' parts (the last callers, the statistics). A window
// under the top line, h by w, framed, its title in bold in the top edge;
// null when curses has no room for it.
WINDOW* OpenOverlayFrame(int h, int w, const char* title);
// A wide text at y, x, at most `room` cells.
void PutWide(WINDOW* win, int y, int x, const std::wstring& text, int room);
// A history's message in place of an overlay's lines, from its third row
// within the frame: lines break at carriage returns, and long ones between
// words (`indentRest`: their continuations two cells in).
void DrawOverlayMessage(WINDOW* win, const std::string& message, int h, int w, bool indentRest);
// " 21-40 of 250 " in the bottom edge when not every line fits.
void DrawScrollPosition(WINDOW* win, int top, int shown, int count, int h, int w);

// ---- The node list's keys (term_keys.cpp) ---------------------------------------

// Alt+X: Escape already read, whether an x follows.
bool IsAltX();
// One key of the list (as WaitForKey gave it): -1 to go on, else the exit
// code.
int ListKey(int got, wint_t key);
