// Registry details used by this layer's own core files only (not by the
// dialog half): widget mapping, enumeration and reset.
#pragma once

#include <string>
#include <vector>

#include "pm/pm_internal.h"

namespace pm {

// Maps a further widget (for example a frame's client area) to a window.
void mapWidget(QWidget* widget, HWND hwnd);
// The window of exactly this widget (no search up the parents), or nullptr.
Window* exactWindow(const QWidget* widget);
// Every live window handle in creation order.
std::vector<HWND> allWindows();
// Forgets every record (their widgets are the caller's to delete).
void clearRegistry();
const ControlClass* findControlClass(const std::string& cls);
// Built-in control registration of this half (list box, table).
void registerListBoxControl();
void registerTableControl();

// Window classes registered by the program.
PFNWP findClass(const std::string& name);
void resetClasses();
// A plain window widget of a registered class: it turns Qt's paint and resize
// events into WM_PAINT and WM_SIZE for its window.
QWidget* newClassWidget(QWidget* parent);
// Paint events in progress (innermost last), for WinBeginPaint.
void pushPaint(HWND hwnd, QPainter* painter, const QRect& rect);
void popPaint();
// Anchor block state, for Reset.
void resetAnchor();
void resetTestState();

// Queue internals shared by the window, frame and test files.
void dropQueuedFor(HWND hwnd);       // removes posted messages and timers of hwnd
void resetQueue();                   // forgets every posted message and timer
bool pumpOne(bool wait, QMSG* out);  // one step of the loop; false: nothing (when !wait)
HWND activeModal();
void repostFront(const QMSG& m);     // puts a taken message back at the head
void flushDeletes();

}  // namespace pm
