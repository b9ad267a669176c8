// The About box: the product line and the revision label as static texts;
// the build stamp and the revision number are drawn by the dialog itself.
#include "resources/resources.h"

static const DLGITEMDEF aboutItems[] = {
    {ID_ABOUTOK, WC_BUTTON, "OK",
     WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT, 100, 8, 51, 14, {0, 0}},
    {101, WC_STATIC, "Kestrix/2 for v15.x",
     WS_VISIBLE | WS_GROUP | SS_TEXT | DT_CENTER | DT_VCENTER | DT_MNEMONIC, 79, 110, 92, 8,
     {PP_FOREGROUNDCOLOR, 0xAF00AF}},
    {107, WC_STATIC, "Current Revision:",
     WS_VISIBLE | SS_TEXT | DT_CENTER | DT_VCENTER | DT_MNEMONIC, 88, 79, 75, 8,
     {PP_FOREGROUNDCOLOR, 0x008700}},
};

const DLGTEMPLATEDEF aboutDlgTemplate = {
    IDD_ABOUT, WC_FRAME, "Product Information", 89, 55, 250, 126,
    WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_SCREENALIGN | FS_DLGBORDER,
    FCF_TITLEBAR | FCF_SYSMENU,
    aboutItems, sizeof aboutItems / sizeof aboutItems[0],
};
