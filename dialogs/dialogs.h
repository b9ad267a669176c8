// The program's three dialogs and the rules they share.
#pragma once

#include <cstdint>

#include "core/nodeedit.h"
#include "core/usernet.h"
#include "stamp/build_stamp.h"
#include "pm/pm.h"

MRESULT SettingsDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT NodeEditDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// A dialog's WM_COMMAND: the dialog's own OK command `okId` runs `onOk`
// (when given) and ends the dialog unless that returns false; DID_CANCEL
// (also Escape and the close button) ends it; every other command is
// swallowed.
using DialogOkStep = bool (*)(HWND hwnd);
MRESULT DialogCommand(HWND hwnd, MPARAM mp1, USHORT okId, DialogOkStep onOk);

// A number read from a dialog's working text: white space, one sign,
// digits up to the first non-digit; 0 without digits.
int32_t ParseDialogNumber(const char* text);

// True on a screen wider than 804 pels, where the drawn texts take their
// larger stated points.
bool DrawOnWideScreen();
// A drawn text's stated point (or offset), in pels of the reference font of
// that screen class, as pels of this dialog with its own font.
POINTL DrawnTextPoint(HWND dlg, POINTL reference, bool wide);

struct FlagButton { uint8_t flag; USHORT buttonId; const char* text; };
// The 21 flags the node edit dialog offers, in the order OK tests them.
extern const FlagButton FlagButtonTable[21];

