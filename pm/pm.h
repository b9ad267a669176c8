// Window services for Kestrix/2: a small C-style windowing API (message
// queue, windows, timers, frame, menu, accelerators, list box, message box,
// modal dialogs from templates, drawing text) and base services, built on
// Qt 6 Widgets. The program talks only to this API; Qt stays behind it.
//
// Texts cross this API as zero-ended single-byte strings in code page 437.
// Coordinates are in pels with the origin at the lower-left corner and y
// growing upwards (the screen's for frames, the parent's for children).
#pragma once

#include <cstdint>

// ---- Basic types ----------------------------------------------------------

typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t BOOL;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef const char* PCSZ;
typedef char* PSZ;
typedef char* PCH;
typedef void* PVOID;
typedef ULONG APIRET;

typedef ULONG LHANDLE;
typedef LHANDLE HAB;
typedef LHANDLE HMQ;
typedef LHANDLE HWND;
typedef LHANDLE HPS;
typedef LHANDLE HRGN;
typedef LHANDLE HMODULE;
typedef LHANDLE HPOINTER;

typedef void* MPARAM;
typedef void* MRESULT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr LHANDLE NULLHANDLE = 0;
constexpr HWND HWND_DESKTOP = 1;
constexpr HWND HWND_TOP = 3;
constexpr HWND HWND_BOTTOM = 4;

typedef MRESULT (*PFNWP)(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

struct POINTL { LONG x, y; };
struct RECTL { LONG xLeft, yBottom, xRight, yTop; };

// Window position record; field order as stored in settings files.
struct SWP {
  ULONG fl;
  LONG cy, cx, y, x;
  HWND hwndInsertBehind;
  HWND hwnd;
  ULONG ulReserved1, ulReserved2;
};

struct QMSG {
  HWND hwnd;
  ULONG msg;
  MPARAM mp1, mp2;
  ULONG time;
  POINTL ptl;
  ULONG reserved;
};

// ---- Parameter packing ----------------------------------------------------

inline MPARAM MPFROMLONG(LONG l) { return reinterpret_cast<MPARAM>(static_cast<intptr_t>(l)); }
inline MPARAM MPFROMSHORT(SHORT s) { return MPFROMLONG(static_cast<USHORT>(s)); }
inline MPARAM MPFROM2SHORT(SHORT lo, SHORT hi) {
  return MPFROMLONG(static_cast<LONG>((static_cast<ULONG>(static_cast<USHORT>(hi)) << 16) | static_cast<USHORT>(lo)));
}
inline MPARAM MPFROMP(const void* p) { return const_cast<void*>(p); }
inline MPARAM MPFROMHWND(HWND h) { return MPFROMLONG(static_cast<LONG>(h)); }
inline LONG LONGFROMMP(MPARAM mp) { return static_cast<LONG>(reinterpret_cast<intptr_t>(mp)); }
inline ULONG ULONGFROMMP(MPARAM mp) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(mp)); }
inline SHORT SHORT1FROMMP(MPARAM mp) { return static_cast<SHORT>(ULONGFROMMP(mp) & 0xFFFF); }
inline SHORT SHORT2FROMMP(MPARAM mp) { return static_cast<SHORT>((ULONGFROMMP(mp) >> 16) & 0xFFFF); }
inline PVOID PVOIDFROMMP(MPARAM mp) { return mp; }
inline HWND HWNDFROMMP(MPARAM mp) { return static_cast<HWND>(ULONGFROMMP(mp)); }
inline MRESULT MRFROMLONG(LONG l) { return reinterpret_cast<MRESULT>(static_cast<intptr_t>(l)); }
inline MRESULT MRFROMSHORT(SHORT s) { return MRFROMLONG(s); }
inline LONG LONGFROMMR(MRESULT mr) { return static_cast<LONG>(reinterpret_cast<intptr_t>(mr)); }
inline SHORT SHORT1FROMMR(MRESULT mr) { return static_cast<SHORT>(reinterpret_cast<uintptr_t>(mr) & 0xFFFF); }

// ---- Messages -------------------------------------------------------------

constexpr ULONG WM_NULL = 0x0000;
constexpr ULONG WM_CREATE = 0x0001;
constexpr ULONG WM_DESTROY = 0x0002;
constexpr ULONG WM_SIZE = 0x0007;
constexpr ULONG WM_COMMAND = 0x0020;
constexpr ULONG WM_SYSCOMMAND = 0x0021;
constexpr ULONG WM_PAINT = 0x0023;
constexpr ULONG WM_TIMER = 0x0024;
constexpr ULONG WM_CLOSE = 0x0029;
constexpr ULONG WM_QUIT = 0x002A;
constexpr ULONG WM_CONTROL = 0x0030;
constexpr ULONG WM_INITDLG = 0x003B;
constexpr ULONG WM_USER = 0x1000;

// List box messages and notifications.
constexpr ULONG LM_QUERYITEMCOUNT = 0x0160;
constexpr ULONG LM_INSERTITEM = 0x0161;
constexpr ULONG LM_DELETEALL = 0x0163;
constexpr ULONG LM_SELECTITEM = 0x0164;
constexpr ULONG LM_QUERYSELECTION = 0x0165;
constexpr ULONG LM_SETITEMTEXT = 0x0166;
constexpr ULONG LM_QUERYITEMTEXTLENGTH = 0x0167;
constexpr ULONG LM_QUERYITEMTEXT = 0x0168;
constexpr SHORT LN_SELECT = 1;
constexpr SHORT LN_ENTER = 5;
constexpr LONG LIT_END = -1;
constexpr LONG LIT_FIRST = -1;
constexpr LONG LIT_NONE = -1;
constexpr LONG LIT_ERROR = -3;

// The layer's own list box message: appends `count` numbered lines at the
// end, line k of them (from 0) reading `head`, then `firstNumber` + k in
// decimal without leading zeros, then `tail`. The list box makes such a
// line's text whenever it is asked for it (painting, LM_QUERYITEMTEXT,
// LM_QUERYITEMTEXTLENGTH) and holds nothing for it until LM_SETITEMTEXT
// gives it a text of its own, so a long list of placeholders costs neither
// memory nor a message per line. mp1: a LISTNUMBERED*, mp2: 0. Returns the
// index of the first line appended, or LIT_ERROR when the list would pass
// 65535 lines or head and tail together pass NUMBERED_AFFIX_MAX bytes.
constexpr ULONG LM_INSERTNUMBERED = 0x01A0;
constexpr ULONG NUMBERED_AFFIX_MAX = 200;
struct LISTNUMBERED {
  ULONG count;
  ULONG firstNumber;
  PCSZ head;  // null: none
  PCSZ tail;  // null: none
};

// ---- Tables -----------------------------------------------------------------
//
// WC_TABLE: a read-only table of text cells under a row of column headings,
// one row selected at most. A click on a heading sorts the rows by that
// column, a second click the other way, a third gives back the order the
// rows were given in. The texts are UTF-8: a table shows what was stored as
// text (a database's rows), not a host file's bytes.
// TS_ROWS (a style): each row is one entry to a screen reader, its cells
// read after their headings, for a table that is read row by row (a log);
// without it a screen reader is handed the rows and columns of a table.
constexpr ULONG TS_ROWS = 0x00000001;
constexpr ULONG TCF_RIGHT = 0x0001;  // the column's texts and heading lean right
constexpr ULONG TCF_KEYED = 0x0002;  // the column sorts by its cells' keys, not their texts
constexpr ULONG TCF_IDENTITY = 0x0004;  // with the other such columns, says which row is which
struct TABLECOLUMN {
  PCSZ title;
  ULONG flags;  // TCF_*
};
struct TABLECELL {
  PCSZ text;
  double key;  // the sort key of a TCF_KEYED column's cell
};
// mp1: the number of columns, mp2: const TABLECOLUMN*. Drops every row.
constexpr ULONG TM_SETCOLUMNS = 0x01B0;
// mp1: the number of rows, mp2: const TABLECELL*, row after row, a cell per
// column. Replaces every row; the sort holds. Rows that stay as many keep
// the selection and the scroll position; otherwise the cursor stays on the
// row whose TCF_IDENTITY cells are the same, if it is still there. Until
// the operator moves it, the cursor is on the first row.
constexpr ULONG TM_SETROWS = 0x01B1;
// Rows held. mp1, mp2: 0.
constexpr ULONG TM_QUERYROWCOUNT = 0x01B2;
// The text of a cell as the table shows it, sorted: mp1 MPFROM2SHORT(row,
// column), mp2 a buffer of TABLE_TEXT_MAX bytes. Returns the length, or
// -1 (LIT_ERROR) for a cell that is not there.
constexpr ULONG TM_QUERYCELLTEXT = 0x01B3;
constexpr ULONG TABLE_TEXT_MAX = 256;
// Sorts: mp1 the column (0xFFFF: the order given), mp2 TRUE for descending.
// The heading shows the sort as a click would.
constexpr ULONG TM_SORT = 0x01B4;
// What the table says while it has no rows (UTF-8, "\r" breaks lines):
// mp1 the text, or null for none.
constexpr ULONG TM_SETNOTE = 0x01B5;

// Entry field and button messages.
constexpr ULONG EM_SETTEXTLIMIT = 0x0143;
constexpr ULONG BM_CLICK = 0x0120;
constexpr ULONG BM_QUERYCHECK = 0x0124;
constexpr ULONG BM_SETCHECK = 0x0125;
constexpr SHORT BN_CLICKED = 1;  // WM_CONTROL code of a radio button or check box click

// Source of a WM_COMMAND (low word of mp2).
constexpr SHORT CMDSRC_OTHER = 0;
constexpr SHORT CMDSRC_PUSHBUTTON = 1;
constexpr SHORT CMDSRC_MENU = 2;
constexpr SHORT CMDSRC_ACCELERATOR = 3;

// ---- Window classes and styles -------------------------------------------

// Predefined classes; compared by name.
#define WC_FRAME "#1"
#define WC_BUTTON "#3"
#define WC_ENTRYFIELD "#6"
#define WC_LISTBOX "#7"
#define WC_STATIC "#5"
#define WC_TABLE "#37"

constexpr ULONG WS_VISIBLE = 0x80000000;
constexpr ULONG WS_DISABLED = 0x40000000;
constexpr ULONG WS_CLIPCHILDREN = 0x20000000;
constexpr ULONG WS_CLIPSIBLINGS = 0x10000000;
constexpr ULONG WS_SAVEBITS = 0x04000000;
constexpr ULONG WS_GROUP = 0x00010000;
constexpr ULONG WS_TABSTOP = 0x00020000;

constexpr ULONG LS_MULTIPLESEL = 0x00000001;
constexpr ULONG LS_HORZSCROLL = 0x00000008;

constexpr ULONG ES_LEFT = 0x00000000;
constexpr ULONG ES_CENTER = 0x00000001;
constexpr ULONG ES_RIGHT = 0x00000002;
constexpr ULONG ES_AUTOSCROLL = 0x00000004;
constexpr ULONG ES_MARGIN = 0x00000008;
constexpr ULONG ES_SBCS = 0x00001000;

constexpr ULONG BS_PUSHBUTTON = 0x0000;
constexpr ULONG BS_CHECKBOX = 0x0001;
constexpr ULONG BS_AUTOCHECKBOX = 0x0002;
constexpr ULONG BS_RADIOBUTTON = 0x0003;
constexpr ULONG BS_AUTORADIOBUTTON = 0x0004;
constexpr ULONG BS_DEFAULT = 0x0400;

constexpr ULONG SS_TEXT = 0x0001;
constexpr ULONG DT_LEFT = 0x0000;
constexpr ULONG DT_CENTER = 0x0100;
constexpr ULONG DT_RIGHT = 0x0200;
constexpr ULONG DT_TOP = 0x0000;
constexpr ULONG DT_VCENTER = 0x0400;
constexpr ULONG DT_BOTTOM = 0x0800;
constexpr ULONG DT_MNEMONIC = 0x2000;

constexpr ULONG FS_DLGBORDER = 0x00000004;
constexpr ULONG FS_SCREENALIGN = 0x00000200;

// Frame creation flags.
constexpr ULONG FCF_TITLEBAR = 0x00000001;
constexpr ULONG FCF_SYSMENU = 0x00000002;
constexpr ULONG FCF_MENU = 0x00000004;
constexpr ULONG FCF_SIZEBORDER = 0x00000008;
constexpr ULONG FCF_MINBUTTON = 0x00000010;
constexpr ULONG FCF_MAXBUTTON = 0x00000020;
constexpr ULONG FCF_SHELLPOSITION = 0x00000400;
constexpr ULONG FCF_TASKLIST = 0x00000800;
constexpr ULONG FCF_ICON = 0x00004000;
constexpr ULONG FCF_ACCELTABLE = 0x00008000;
constexpr ULONG FCF_STANDARD = 0x0000CC3F;

// WinQueryWindow relations.
constexpr LONG QW_OWNER = 4;
constexpr LONG QW_PARENT = 5;

// Frame control ids.
constexpr ULONG FID_MENU = 0x8005;
constexpr ULONG FID_CLIENT = 0x8008;

// ---- Window position --------------------------------------------------------

constexpr ULONG SWP_SIZE = 0x0001;
constexpr ULONG SWP_MOVE = 0x0002;
constexpr ULONG SWP_ZORDER = 0x0004;
constexpr ULONG SWP_SHOW = 0x0008;
constexpr ULONG SWP_HIDE = 0x0010;
constexpr ULONG SWP_ACTIVATE = 0x0080;
constexpr ULONG SWP_MINIMIZE = 0x0400;
constexpr ULONG SWP_MAXIMIZE = 0x0800;
constexpr ULONG SWP_RESTORE = 0x1000;

constexpr LONG SV_CXSCREEN = 20;
constexpr LONG SV_CYSCREEN = 21;

// ---- Menus and accelerators ---------------------------------------------------

constexpr USHORT MIS_TEXT = 0x0001;
constexpr USHORT MIS_SEPARATOR = 0x0004;
constexpr USHORT MIS_SUBMENU = 0x0010;
constexpr USHORT MIS_SINGLE = 0x2000;
constexpr USHORT MIA_CHECKED = 0x2000;
constexpr USHORT MIA_DISABLED = 0x4000;
constexpr USHORT MIT_SEPARATOR = 0xFFFF;  // id -1 of a separator item

// Messages to the menu bar (WinWindowFromID(frame, FID_MENU)). mp1:
// MPFROM2SHORT(item id, TRUE to search the submenus); mp2 of SETITEMATTR:
// MPFROM2SHORT(the attribute bits to change, their new values), of
// QUERYITEMATTR: the bits asked about. The query answers the bits that are
// set among them (0 for an unknown item); the setting answers TRUE, or
// FALSE for an unknown item. A checked item shows its check mark.
constexpr ULONG MM_SETITEMATTR = 0x0192;
constexpr ULONG MM_QUERYITEMATTR = 0x0193;

inline BOOL WinCheckMenuItem(HWND menu, USHORT id, BOOL check);
inline BOOL WinIsMenuItemChecked(HWND menu, USHORT id);

constexpr USHORT AF_CHAR = 0x0001;
constexpr USHORT AF_VIRTUALKEY = 0x0002;
constexpr USHORT AF_SHIFT = 0x0008;
constexpr USHORT AF_CONTROL = 0x0010;
constexpr USHORT AF_ALT = 0x0020;

constexpr USHORT VK_ENTER = 0x1E;
constexpr USHORT VK_ESC = 0x0F;
constexpr USHORT VK_F1 = 0x20;
constexpr USHORT VK_F3 = 0x22;

// ---- Message boxes and dialogs ---------------------------------------------------

constexpr ULONG MB_OK = 0x0000;
constexpr ULONG MB_WARNING = 0x0020;
constexpr ULONG MB_MOVEABLE = 0x4000;
constexpr ULONG MBID_OK = 1;
constexpr ULONG MBID_ERROR = 0xFFFF;

constexpr ULONG DID_OK = 1;
constexpr ULONG DID_CANCEL = 2;
constexpr ULONG DID_ERROR = 0xFFFF;  // WinDlgBox: the dialog could not be built

// Presentation parameters.
constexpr ULONG PP_FOREGROUNDCOLOR = 1;

// ---- Colours and mixes --------------------------------------------------------------

constexpr LONG CLR_BACKGROUND = 0;
constexpr LONG CLR_BLUE = 1;
constexpr LONG CLR_RED = 2;
constexpr LONG CLR_BLACK = 7;
constexpr LONG CLR_DARKBLUE = 9;
constexpr LONG CLR_DARKGREEN = 12;
constexpr LONG CLR_WHITE = -2;
constexpr LONG CLR_DEFAULT = -3;
constexpr LONG CLR_PINK = 3;
constexpr LONG CLR_GREEN = 4;
constexpr LONG CLR_CYAN = 5;
constexpr LONG CLR_YELLOW = 6;
constexpr LONG CLR_NEUTRAL = 7;
constexpr LONG CLR_DARKGRAY = 8;
constexpr LONG CLR_DARKRED = 10;
constexpr LONG CLR_DARKPINK = 11;
constexpr LONG CLR_DARKCYAN = 13;
constexpr LONG CLR_BROWN = 14;
constexpr LONG CLR_PALEGRAY = 15;
constexpr LONG BM_OVERPAINT = 2;
constexpr LONG BM_LEAVEALONE = 5;

// ---- Base services -----------------------------------------------------------------

constexpr ULONG PRTYS_PROCESS = 0;
constexpr ULONG PRTYC_NOCHANGE = 0;
constexpr ULONG PRTYC_REGULAR = 2;
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_PDELTA = 304;
constexpr APIRET ERROR_INVALID_PCLASS = 307;
constexpr APIRET ERROR_INVALID_SCOPE = 372;
constexpr APIRET ERROR_INVALID_FREQUENCY = 395;

// ---- Resources -------------------------------------------------------------------------
//
// The program's own resources are constant tables bound to the layer once,
// before WinInitialize, with PmBindResources; resource id lookups with
// module NULLHANDLE search them.

struct MENUITEMDEF {
  USHORT id;               // command id, or MIT_SEPARATOR
  USHORT style;            // MIS_*
  USHORT attribute;        // MIA_*
  PCSZ text;               // "~" marks the mnemonic, "\t" the accelerator hint
  const MENUITEMDEF* submenu;  // items of a MIS_SUBMENU, or nullptr
  int submenuCount;
};

struct ACCELDEF {
  USHORT fs;   // AF_*
  USHORT key;  // character code (AF_CHAR) or VK_* (AF_VIRTUALKEY)
  USHORT cmd;  // WM_COMMAND id
};

// A 32 x 32 icon of 16 colours: one palette index (0..15) per pel, rows
// from the top, and the 16 palette entries as 0xRRGGBB; index `transparent`
// (or -1 for none) is left clear.
struct ICONDEF {
  int width, height;
  const uint8_t* pels;
  const ULONG* palette;
  int transparent;
};

struct PRESPARAMDEF {
  ULONG id;     // PP_FOREGROUNDCOLOR, or 0 for none
  ULONG value;  // 0xRRGGBB
};

// One control of a dialog template, in template order (the tab order).
struct DLGITEMDEF {
  USHORT id;
  PCSZ cls;     // WC_ENTRYFIELD, WC_BUTTON, WC_STATIC
  PCSZ text;
  ULONG style;  // WS_*, and the class's ES_/BS_/SS_/DT_ styles
  SHORT x, y, cx, cy;  // dialog units, from the dialog's lower-left corner
  PRESPARAMDEF pp;
};

struct DLGTEMPLATEDEF {
  USHORT id;
  PCSZ cls;      // WC_FRAME
  PCSZ title;
  SHORT x, y, cx, cy;  // dialog units
  ULONG style;   // WS_*, FS_*
  ULONG fcf;     // FCF_TITLEBAR, FCF_SYSMENU
  const DLGITEMDEF* items;
  int itemCount;
};

struct RESOURCEDEF {
  ULONG id;
  const MENUITEMDEF* menu;  // menu bar items, or nullptr
  int menuCount;
  const ACCELDEF* accels;   // accelerator table, or nullptr
  int accelCount;
  const ICONDEF* icon;      // or nullptr
  const DLGTEMPLATEDEF* dialog;  // or nullptr
};

// Binds the program's resource table (what a resource compiler binds to an
// executable). The table must live for the life of the process.
void PmBindResources(const RESOURCEDEF* table, int count);

// ---- Termination signals ----------------------------------------------------------------

// SIGTERM, SIGHUP and SIGINT become a request to close: the first one is
// posted to `hwnd` as `msg` (mp1: the signal number) by whichever message
// loop runs next; the signal handler itself only notes it. Any later one
// ends the process at once, as the signal would without a handler. FALSE
// when no application runs or `hwnd` names no window.
BOOL PmPostTerminationSignals(HWND hwnd, ULONG msg);
// TRUE once a termination signal has been noted: for waits that do not run
// the message loop, so that they can give up.
BOOL PmTerminationPending();

// ---- Anchor block and queue -------------------------------------------------------------

HAB WinInitialize(ULONG options);
BOOL WinTerminate(HAB hab);
HMQ WinCreateMsgQueue(HAB hab, LONG queueSize);
BOOL WinDestroyMsgQueue(HMQ hmq);

BOOL WinGetMsg(HAB hab, QMSG* qmsg, HWND hwndFilter, ULONG first, ULONG last);
MRESULT WinDispatchMsg(HAB hab, QMSG* qmsg);
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

ULONG WinStartTimer(HAB hab, HWND hwnd, ULONG id, ULONG timeoutMs);
BOOL WinStopTimer(HAB hab, HWND hwnd, ULONG id);

// ---- Windows ------------------------------------------------------------------------------

BOOL WinRegisterClass(HAB hab, PCSZ className, PFNWP proc, ULONG classStyle, ULONG cbWindowData);
HWND WinCreateStdWindow(HWND parent, ULONG frameStyle, ULONG* createFlags, PCSZ clientClass,
                        PCSZ title, ULONG clientStyle, HMODULE resources, ULONG id, HWND* client);
HWND WinCreateWindow(HWND parent, PCSZ cls, PCSZ text, ULONG style, LONG x, LONG y, LONG cx,
                     LONG cy, HWND owner, HWND insertBehind, ULONG id, PVOID ctlData,
                     PVOID presParams);
BOOL WinDestroyWindow(HWND hwnd);
MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

BOOL WinSetWindowText(HWND hwnd, PCSZ text);
// Copies at most bufferLength - 1 characters and a zero byte; returns the
// number of characters copied.
LONG WinQueryWindowText(HWND hwnd, LONG bufferLength, PCH buffer);
HWND WinWindowFromID(HWND parent, ULONG id);
HWND WinQueryWindow(HWND hwnd, LONG cmd);
BOOL WinSetFocus(HWND desktop, HWND hwnd);
HWND WinQueryFocus(HWND desktop);
BOOL WinQueryWindowRect(HWND hwnd, RECTL* rect);
BOOL WinSetWindowPos(HWND hwnd, HWND insertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl);
BOOL WinQueryWindowPos(HWND hwnd, SWP* swp);
LONG WinQuerySysValue(HWND desktop, LONG index);
// The part of the screen that holds `near` which windows may cover (the
// screen less the desktop's panels and docks), in screen coordinates; the
// primary screen's when no screen holds the point or `near` is null.
BOOL PmQueryWorkArea(const POINTL* near, RECTL* area);

// Assistive technology (screen readers) knows a window by its text; a
// window whose text does not say what it holds (a list box) is named here.
// FALSE when `hwnd` names no window.
BOOL PmSetAccessibleName(HWND hwnd, PCSZ name);
// The name assistive technology knows the program by. The window system's
// class of the program's windows stays that of the executable.
void PmSetApplicationName(PCSZ name);

// Mouse pointers. The system's pointers by id; WinSetPointer shows one over
// every window of the program until another is set (SPTR_ARROW: each
// window's own again).
constexpr LONG SPTR_ARROW = 1;
constexpr LONG SPTR_WAIT = 3;
HPOINTER WinQuerySysPointer(HWND desktop, LONG id, BOOL copy);
BOOL WinSetPointer(HWND desktop, HPOINTER pointer);
// Drops the keyboard and mouse input that is waiting (typed while the
// program's thread was blocked), accelerators included; every other
// pending event is handled as usual.
void PmDiscardInput();
BOOL WinInvalidateRegion(HWND hwnd, HRGN region, BOOL includeChildren);
BOOL WinInvalidateRect(HWND hwnd, const RECTL* rect, BOOL includeChildren);

// ---- Painting and drawing ------------------------------------------------------------------

HPS WinBeginPaint(HWND hwnd, HPS ps, RECTL* update);
BOOL WinEndPaint(HPS ps);
HPS WinGetPS(HWND hwnd);
BOOL WinReleasePS(HPS ps);
BOOL GpiErase(HPS ps);
BOOL GpiSetColor(HPS ps, LONG color);
BOOL GpiSetBackColor(HPS ps, LONG color);
BOOL GpiSetBackMix(HPS ps, LONG mix);
// Returns GPI_OK, or GPI_ERROR for a bad space, point or count.
LONG GpiCharStringAt(HPS ps, const POINTL* point, LONG count, const char* text);
// Fills a rectangle (inclusive-exclusive, from the lower-left corner) with
// a CLR_* colour. Draws only in a space from WinBeginPaint, during that
// paint; FALSE for a bad space, rectangle or colour.
BOOL WinFillRect(HPS ps, const RECTL* rect, LONG color);
constexpr LONG GPI_ERROR = 0;
constexpr LONG GPI_OK = 1;

// ---- Message boxes and dialogs ---------------------------------------------------------------

ULONG WinMessageBox(HWND parent, HWND owner, PCSZ text, PCSZ title, ULONG id, ULONG style);
ULONG WinDlgBox(HWND parent, HWND owner, PFNWP dlgProc, HMODULE resources, ULONG id, PVOID createParams);
MRESULT WinDefDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
BOOL WinDismissDlg(HWND hwnd, ULONG result);
// Maps points between the dialog's units (its font's quarter character
// width and eighth character height) and pels of the dialog window: to
// pels when toWindow is TRUE, back otherwise. Also maps offsets.
BOOL WinMapDlgPoints(HWND hwndDlg, POINTL* points, ULONG count, BOOL toWindow);
MRESULT WinSendDlgItemMsg(HWND dlg, ULONG id, ULONG msg, MPARAM mp1, MPARAM mp2);

// ---- Base services ----------------------------------------------------------------------------

APIRET DosBeep(ULONG frequency, ULONG durationMs);

// ---- Alarms and attention --------------------------------------------------------------------

// The window system's own bell (the display's, where DosBeep sounds the
// terminal's). Returns TRUE.
constexpr ULONG WA_WARNING = 0;
constexpr ULONG WA_NOTE = 1;
constexpr ULONG WA_ERROR = 2;
BOOL WinAlarm(HWND desktop, ULONG style);
// TRUE asks the window manager to draw the operator's eye to the frame
// (task-bar entry, title) until the frame is next activated; FALSE does
// nothing more. FALSE for a window that does not exist.
BOOL WinFlashWindow(HWND frame, BOOL flash);

// ---- Desktop notifications ---------------------------------------------------------------------
//
// The layer's own (the platform had none): the freedesktop notification
// service on the session bus. Nothing here waits for the bus: every call
// is sent and answered asynchronously, and its outcome comes back to the
// owner as a posted message.

constexpr ULONG NU_LOW = 0;
constexpr ULONG NU_NORMAL = 1;
constexpr ULONG NU_CRITICAL = 2;

struct NOTIFYDEF {
  PCSZ appName;       // the program's name as the service shows it
  PCSZ summary;       // one line
  PCSZ body;          // plain text; "\r" breaks the line
  PCSZ iconName;      // an icon of the desktop's theme, or nullptr
  PCSZ desktopEntry;  // the desktop entry's id (no ".desktop"), or nullptr
  ULONG urgency;      // NU_*
  PCSZ soundName;     // a sound of the desktop's theme, or nullptr
  PCSZ actionLabel;   // the one button offered, or nullptr for none
};

// Shows a notification for (owner, tag), or replaces in place the one shown
// for that pair while it is still up. FALSE only for bad arguments: every
// other failure comes back as WM_NOTIFYFAILED.
BOOL PmNotify(HWND owner, ULONG tag, const NOTIFYDEF* notification);
// Connects to the session bus ahead of the first notification, so that
// the first alert costs no connection. Optional; TRUE when connected.
BOOL PmNotifyInit();

// Posted to the owner. WM_NOTIFYACTION: mp1 the tag, mp2 NA_DEFAULT (the
// notification itself was clicked) or NA_ACTION (its button). WM_NOTIFYFAILED:
// mp1 the tag; no service took the notification (none on the bus, no bus,
// or it refused), so nothing was shown.
constexpr ULONG WM_NOTIFYACTION = 0x0F80;
constexpr ULONG WM_NOTIFYFAILED = 0x0F81;
constexpr ULONG NA_DEFAULT = 0;
constexpr ULONG NA_ACTION = 1;

inline BOOL WinCheckMenuItem(HWND menu, USHORT id, BOOL check) {
  return LONGFROMMR(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(static_cast<SHORT>(id), TRUE),
                               MPFROM2SHORT(static_cast<SHORT>(MIA_CHECKED),
                                            static_cast<SHORT>(check ? MIA_CHECKED : 0))));
}
inline BOOL WinIsMenuItemChecked(HWND menu, USHORT id) {
  return SHORT1FROMMR(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(static_cast<SHORT>(id), TRUE),
                                 MPFROMLONG(MIA_CHECKED))) != 0;
}
APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG pid);
