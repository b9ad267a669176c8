// The settings dialog: the usernet path, the update interval and the
// process priority. Tab order is template order.
#include "resources/resources.h"

// The interval row comes before the priority row although its id is higher, because row order, not
// id, sets the Tab order. The texts come last and have no WS_TABSTOP. Their ids 101 and 102 recur
// in the other dialogs without a clash, since WinWindowFromID looks only among one parent's
// immediate children.
static const DLGITEMDEF settingsItems[] = {
    {ID_USERNETPATH, WC_ENTRYFIELD, "",
     WS_VISIBLE | WS_TABSTOP | WS_GROUP | ES_MARGIN | ES_AUTOSCROLL | ES_LEFT, 8, 82, 266, 7, {0, 0}},
    {ID_INTERVAL, WC_ENTRYFIELD, "5",
     WS_VISIBLE | WS_TABSTOP | ES_MARGIN | ES_SBCS | ES_LEFT, 139, 63, 28, 8, {0, 0}},
    {ID_PRIORITY, WC_ENTRYFIELD, "5",
     WS_VISIBLE | WS_TABSTOP | ES_MARGIN | ES_AUTOSCROLL | ES_SBCS | ES_LEFT, 139, 48, 16, 8, {0, 0}},
    {DID_OK, WC_BUTTON, "OK",
     WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT, 6, 4, 51, 14, {0, 0}},
    {DID_CANCEL, WC_BUTTON, "Cancel",
     WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 60, 4, 51, 14, {0, 0}},
    {101, WC_STATIC, "Full drive filename and path to usernet.xxx",
     WS_VISIBLE | SS_TEXT | DT_CENTER | DT_MNEMONIC | DT_TOP, 6, 93, 181, 8, {0, 0}},
    {102, WC_STATIC, "Update interval (milliseconds)",
     WS_VISIBLE | SS_TEXT | DT_MNEMONIC | DT_LEFT | DT_TOP, 6, 64, 126, 8, {0, 0}},
    {104, WC_STATIC, "Process priority (+-32)",
     WS_VISIBLE | SS_TEXT | DT_MNEMONIC | DT_LEFT | DT_TOP, 7, 48, 104, 8, {0, 0}},
};

// The item count is taken from the array, so a new row needs no change here, but it must fit the
// 292 by 113 box.
const DLGTEMPLATEDEF settingsDlgTemplate = {
    IDD_SETTINGS, WC_FRAME, "Kestrix/2 Settings", 68, 55, 292, 113,
    WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_SCREENALIGN | FS_DLGBORDER,
    FCF_TITLEBAR | FCF_SYSMENU,
    settingsItems, sizeof settingsItems / sizeof settingsItems[0],
};
