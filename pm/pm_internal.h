// Inside the window layer: the window registry, message delivery, the modal
// loop, the code page edge and geometry. Shared by the layer's own files only;
// the program never includes this.
#pragma once

#include <QAccessible>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pm/pm.h"

class QAbstractItemView;
class QAction;
class QKeySequence;
class QPainter;

namespace pm {

enum class Kind { Frame, Client, Menu, ListBox, Table, EntryField, Button, Static, Dialog, MessageBox, Other };

// A button's kind (BS_PUSHBUTTON, BS_AUTORADIOBUTTON, ...): the low four
// bits of its style.
inline ULONG buttonType(ULONG style) { return style & 0x000F; }

// One window of the layer. Built-in controls derive from it; a window's
// procedure is its class procedure (the program's for registered classes,
// the layer's own for controls) or, for dialogs, the dialog procedure.
struct Window {
  HWND hwnd = NULLHANDLE;
  Kind kind = Kind::Other;
  std::string cls;
  PFNWP proc = nullptr;
  QWidget* widget = nullptr;  // owned by Qt's parent chain, not by this record
  HWND parent = NULLHANDLE;
  HWND owner = NULLHANDLE;
  ULONG id = 0;
  ULONG style = 0;
  bool destroying = false;

  virtual ~Window() = default;
  // Window text (code page 437). Frames: the title; controls: their text.
  virtual std::string text() const { return {}; }
  virtual void setText(const std::string&) {}
  // Invalidating the whole window: a window that knows which of its parts
  // are out of date repaints only those and returns true; the others are
  // repainted whole.
  virtual bool repaintStale() { return false; }
};

// ---- Registry ----------------------------------------------------------------
// Handles are small integers, never reused during a run, and never collide
// with HWND_DESKTOP / HWND_TOP / HWND_BOTTOM.
LHANDLE newHandle();
// What every window record is set up with before it joins the registry.
struct WindowSetup {
  Kind kind = Kind::Other;
  std::string cls;
  PFNWP proc = nullptr;
  QWidget* widget = nullptr;
  HWND parent = NULLHANDLE;
  HWND owner = NULLHANDLE;
  ULONG id = 0;
  ULONG style = 0;
};
// Sets the record up from `setup` and registers it; assigns window->hwnd.
HWND registerWindow(std::unique_ptr<Window> window, const WindowSetup& setup);
Window* find(HWND hwnd);
void unregisterWindow(HWND hwnd);
// Children of `parent` in creation order.
std::vector<Window*> childrenOf(HWND parent);
// The window whose widget is `w` (or an ancestor of it), or nullptr.
Window* fromWidget(const QWidget* w);

// ---- Messages ----------------------------------------------------------------
// Calls the window's procedure at once (what WinSendMsg does).
MRESULT deliver(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Runs a nested modal loop: the same dispatching as the main loop (posted
// messages, input, coalesced timers of every window) until *done is true.
// The owner's top-level window gets no input meanwhile. Calls the test
// hook for modal loops once the modal window is shown. A WM_QUIT taken
// inside the loop is re-posted for the outer loop and ends the modal loop.
// The modal window's widget should be a top-level widget, created hidden:
// this call sets its window modality (blocking the owner's top-level, or
// nothing when owner is NULLHANDLE or HWND_DESKTOP), makes the owner's
// top-level its transient parent, shows and activates it. On return the
// modal window is hidden (if it is not already) and the owner's top-level,
// when visible, is active again; destroying the modal window stays with
// the caller.
void runModalLoop(HWND modal, HWND owner, const bool* done);

// ---- Controls ----------------------------------------------------------------
// WinCreateWindow builds predefined classes through these factories (the
// list box registers WC_LISTBOX; the dialog controls register theirs). A
// factory makes the record and its widget (in the record's `widget`); the
// class's kind and procedure are registered with it, and WinCreateWindow
// sets the record up.
using ControlFactory = std::function<std::unique_ptr<Window>(
    QWidget* parentWidget, PCSZ text, ULONG style, PVOID ctlData, PVOID presParams)>;
struct ControlClass {
  Kind kind;
  PFNWP proc;
  ControlFactory make;
};
void registerControlFactory(const char* cls, Kind kind, PFNWP proc, ControlFactory factory);
// Registers the dialog controls (entry field, button, static). Defined by the
// dialog half; WinInitialize calls it once per application (after Reset too).
// A weak empty default keeps the layer linkable without it.
void registerDialogControls();

// Accessibility (access.cpp): the layer's accounts of the widgets that
// carry a role of their own, set before anything asks (the list box's role
// List, a radio button's RadioButton, a window's own), and the routing of
// Qt's events (installed by WinInitialize).
void installAccessibleFactory();
// The application's style: Qt's, with the menu bar's overflow icon made on
// first use (style.cpp). Once, right after the application is made.
void installStyle();
void setAccessibleRole(QWidget* widget, int role);
// A menu item of the frame told by the layer's account, which gives its
// mnemonic and the accelerator that chooses it (the first key of the
// frame's accelerator table for its command; none: no key chooses it).
void tellAsMenuItem(QAction* item, const QKeySequence& accelerator);
// A dialog's entry fields and list boxes named by the static texts that
// label them, and its labelled groups of automatic radio buttons told as
// groupings of the label's name.
void nameItemsByLabels(const DLGTEMPLATEDEF* t, const std::vector<QWidget*>& itemWidgets);
void groupRadioButtons(const DLGTEMPLATEDEF* t, const std::vector<QWidget*>& itemWidgets, QWidget* dialog);
// A text drawn on a window and kept with it is told as static text from
// announceDrawnText until withdrawDrawnText (told as gone when `tell`).
QAccessible::Id announceDrawnText(QWidget* window, const QString& text, POINTL at);
void withdrawDrawnText(QAccessible::Id id, bool tell);
// A list box line's text changed (told when it is the selected line).
void listRowChanged(QAbstractItemView* view, int row);
// Tells assistive technology a notification of `window` (its summary, its body).
void announceNotice(QWidget* window, const QString& summary, const QString& body);
// The list box's selected line (it has one at most), or LIT_NONE.
int selectedRowOf(const QAbstractItemView* view);

// Kept drawn text (gpi.cpp): the accounts of the texts kept with a window,
// in drawing order, and the box a text drawn at `at` covers, in the
// widget's own coordinates.
std::vector<QAccessible::Id> drawnTextIds(const QWidget* window);
QRect drawnTextBox(const QWidget* window, const QString& text, POINTL at);

// ---- Code page 437 ------------------------------------------------------------
// Every byte 1..255 maps to its glyph and back unchanged; a character with no
// code page 437 form becomes '?'.
QString fromCp437(const char* text, int length = -1);
std::string toCp437(const QString& text);

// ---- Geometry ---------------------------------------------------------------
// The platform's coordinates: pels, origin lower-left, y upwards.
LONG screenWidth();   // real or overridden for tests
LONG screenHeight();
// Converts a rectangle given lower-left/size in the coordinates of a parent
// of height `parentHeight` into Qt's top-left coordinates, and back.
QRect toQt(LONG x, LONG y, LONG cx, LONG cy, int parentHeight);
void fromQt(const QRect& r, int parentHeight, LONG* x, LONG* y);

// ---- Resources --------------------------------------------------------------
const RESOURCEDEF* findResource(ULONG id);

// ---- Presentation spaces --------------------------------------------------------
// An HPS names one of these. WinBeginPaint makes one that paints through the
// painter of the paint event in progress; WinGetPS (the dialog half) may make
// its own kind. GpiErase calls erase(); the Gpi attribute calls keep their
// state here so that any kind of space honours them.
struct PresentationSpace {
  HPS hps = NULLHANDLE;
  HWND hwnd = NULLHANDLE;
  QPainter* painter = nullptr;  // null when nothing can be drawn now
  LONG color = CLR_BLACK;
  LONG backColor = CLR_BACKGROUND;
  LONG backMix = BM_LEAVEALONE;
  virtual ~PresentationSpace() = default;
  // Fills the space with the window's background colour.
  virtual void erase();
};
HPS registerPS(std::unique_ptr<PresentationSpace> ps);  // assigns ps->hps
PresentationSpace* findPS(HPS hps);
void releasePS(HPS hps);

// ---- Test seam ---------------------------------------------------------------
// The two places a test must be told of from inside the layer: a message box
// about to open (true: answer it with OK at once) and a modal loop just
// started. Both stay null in the programs; the tests' support library
// (tests/pmtest) sets them. Nothing else of the test automation lives here.
extern bool (*messageBoxOpening)(HWND parent, HWND owner, PCSZ text, PCSZ title, ULONG id, ULONG style);
extern void (*modalStarted)(HWND modal);
// Count of times the message loop blocked waiting for events (idle tests).
unsigned long loopWakeups();

}  // namespace pm
