// The program's three dialogs and the rules they share.
#pragma once

#include <cstdint>

#include "core/usernet.h"
#include "dialogs/build_stamp.h"
#include "pm/pm.h"

MRESULT SettingsDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT NodeEditDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// A number read from a dialog's working text: white space, one sign,
// digits up to the first non-digit; 0 without digits.
int32_t ParseDialogNumber(const char* text);

// lastUpdate as the 8-character HH:MM:SS (out takes 9 bytes).
void FormatTimeOfDay(int32_t seconds, char out[9]);

struct FlagButton { uint8_t flag; USHORT buttonId; const char* text; };
// The 21 flags the node edit dialog offers, in the order OK tests them.
extern const FlagButton FlagButtonTable[21];

