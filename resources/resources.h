// Identifiers and tables of the program's own resources: the main window's
// icon, menu and accelerator table, and the three dialog templates.
#pragma once

#include "pm/pm.h"

// Main window.
constexpr ULONG ID_MAINWND = 12;
constexpr ULONG ID_NODELIST = 10;
constexpr USHORT IDM_OPTIONS = 15;
constexpr USHORT IDM_SETTINGS = 300;
constexpr USHORT IDM_QUIT = 14;
constexpr USHORT IDM_HELP = 100;
constexpr USHORT IDM_ABOUT = 200;
constexpr USHORT IDM_VIEW = 500;
constexpr USHORT IDM_ALERTS = 501;
constexpr USHORT IDM_LASTCALLERS = 502;
constexpr USHORT IDM_STATISTICS = 503;

// The Last Callers window and its table.
constexpr ULONG ID_LASTCALLERS = 520;
constexpr ULONG ID_CALLERTABLE = 521;
constexpr USHORT IDM_CLOSELASTCALLERS = 522;  // Escape

// The Statistics window and its table of figures.
constexpr ULONG ID_STATISTICS = 530;
constexpr ULONG ID_STATSTABLE = 531;
constexpr USHORT IDM_CLOSESTATISTICS = 532;  // Escape

// Settings dialog.
constexpr USHORT IDD_SETTINGS = 301;
constexpr USHORT ID_USERNETPATH = 302;
constexpr USHORT ID_PRIORITY = 303;
constexpr USHORT ID_INTERVAL = 304;

// Node edit dialog.
constexpr USHORT IDD_NODEEDIT = 426;
constexpr USHORT ID_NODENAME = 401;
constexpr USHORT ID_NODECITY = 402;
constexpr USHORT ID_NODEOPERATION = 403;
constexpr USHORT ID_NODEMESSAGE = 404;
constexpr USHORT ID_MAILWAITING = 430;

// About box.
constexpr USHORT IDD_ABOUT = 201;
constexpr USHORT ID_ABOUTOK = 202;

// Private messages, posted with both parameters 0.
constexpr ULONG UM_DRAWTEXT = WM_USER + 1;
constexpr ULONG UM_INITLIST = WM_USER + 2;

// The pieces, each defined in its own file of this folder.
extern const RESOURCEDEF mainWindowResource;  // icon, menu, accelerators
extern const RESOURCEDEF lastCallersResource;  // Escape closes the window
extern const RESOURCEDEF statisticsResource;   // the same for the Statistics window
extern const DLGTEMPLATEDEF settingsDlgTemplate;
extern const DLGTEMPLATEDEF nodeEditDlgTemplate;
extern const DLGTEMPLATEDEF aboutDlgTemplate;

// The whole table, as bound with PmBindResources.
extern const RESOURCEDEF programResources[];
extern const int programResourceCount;
