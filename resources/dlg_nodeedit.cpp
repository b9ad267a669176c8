// The node edit dialog: four texts, the 21 status flag buttons in two
// columns (one radio group from 415 to OK), the mail-waiting box and the
// "Last Update:" label beside which the dialog draws the time.
#include "resources/resources.h"

// WS_GROUP and WS_TABSTOP are left out on purpose: 415 alone adds them, so the buttons after it
// join its group and Tab does not stop at each of the 21.
#define RADIO (WS_VISIBLE | BS_AUTORADIOBUTTON)
#define EDIT (WS_VISIBLE | ES_LEFT | ES_AUTOSCROLL | ES_SBCS | WS_TABSTOP)
// "Last Update:" spells out its own styles because it is centred, while these labels are
// left-aligned.
#define LABEL (WS_VISIBLE | SS_TEXT | DT_LEFT | DT_VCENTER | DT_MNEMONIC)

// Rows are in template order, not id order: the flag ids fill 405 to 425 without a gap, but the
// buttons follow the screen, eleven down the left column and then ten down the right. A new flag
// must go before DID_OK, whose WS_GROUP ends the radio group. Coordinates run upwards, so "Name:"
// at y 122 sits right on top of its field, which covers 113 to 122. The left column's widest
// button ends at 176 + 69 = 245, one unit short of the right column.
static const DLGITEMDEF nodeEditItems[] = {
    {ID_NODENAME, WC_ENTRYFIELD, "", EDIT | WS_GROUP, 6, 113, 135, 9, {0, 0}},
    {ID_NODECITY, WC_ENTRYFIELD, "", EDIT, 6, 92, 130, 9, {0, 0}},
    {ID_NODEOPERATION, WC_ENTRYFIELD, "", EDIT, 6, 72, 155, 8, {0, 0}},
    {ID_NODEMESSAGE, WC_ENTRYFIELD, "", EDIT, 6, 51, 156, 8, {0, 0}},
    {415, WC_BUTTON, "Logging On", RADIO | WS_GROUP | WS_TABSTOP, 176, 115, 58, 10, {0, 0}},
    {412, WC_BUTTON, "Logging Off", RADIO, 176, 106, 61, 10, {0, 0}},
    {411, WC_BUTTON, "Group Chat", RADIO, 176, 97, 62, 10, {0, 0}},
    {419, WC_BUTTON, "File Xfer", RADIO, 176, 88, 56, 10, {0, 0}},
    {408, WC_BUTTON, "In Door", RADIO, 176, 79, 50, 10, {0, 0}},
    {413, WC_BUTTON, "Rcvd B Msg", RADIO, 176, 70, 64, 10, {0, 0}},
    {409, WC_BUTTON, "Entr Msg", RADIO, 176, 61, 59, 10, {0, 0}},
    {405, WC_BUTTON, "Avail (Cht)", RADIO, 176, 52, 55, 10, {0, 0}},
    {424, WC_BUTTON, "NoCaller, Clr", RADIO, 176, 42, 64, 10, {0, 0}},
    {425, WC_BUTTON, "OffLine", RADIO, 176, 33, 50, 10, {0, 0}},
    {421, WC_BUTTON, "Handling Mail", RADIO, 176, 24, 69, 10, {0, 0}},
    {420, WC_BUTTON, "UnAvail (Cht)", RADIO, 246, 115, 66, 10, {0, 0}},
    {416, WC_BUTTON, "Sysop Paged", RADIO, 246, 106, 64, 10, {0, 0}},
    {407, WC_BUTTON, "SysOp Chat", RADIO, 246, 97, 64, 10, {0, 0}},
    {410, WC_BUTTON, "File View", RADIO, 246, 88, 57, 10, {0, 0}},
    {418, WC_BUTTON, "Answ Script", RADIO, 246, 79, 65, 10, {0, 0}},
    {414, WC_BUTTON, "Event", RADIO, 246, 70, 50, 10, {0, 0}},
    {422, WC_BUTTON, "DTD / Wait", RADIO, 246, 61, 63, 10, {0, 0}},
    {423, WC_BUTTON, "DTD / NOW!", RADIO, 246, 52, 67, 10, {0, 0}},
    {406, WC_BUTTON, "Out To Dos", RADIO, 246, 43, 62, 10, {0, 0}},
    {417, WC_BUTTON, "Recyl Pend", RADIO, 246, 34, 62, 10, {0, 0}},
    {DID_OK, WC_BUTTON, "OK",
     WS_VISIBLE | BS_PUSHBUTTON | BS_DEFAULT | WS_GROUP | WS_TABSTOP, 6, 4, 51, 14, {0, 0}},
    {DID_CANCEL, WC_BUTTON, "Cancel", WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 62, 4, 51, 14, {0, 0}},
    {101, WC_STATIC, "Name:", LABEL, 6, 122, 45, 6, {0, 0}},
    {102, WC_STATIC, "City:", LABEL, 6, 102, 45, 7, {0, 0}},
    {103, WC_STATIC, "Operation:", LABEL, 6, 81, 45, 8, {0, 0}},
    {104, WC_STATIC, "Message:", LABEL, 6, 60, 45, 8, {0, 0}},
    {126, WC_STATIC, "Flag:", LABEL, 176, 124, 24, 7, {0, 0}},
    {ID_MAILWAITING, WC_BUTTON, "Mail Waiting",
     WS_VISIBLE | BS_AUTOCHECKBOX | WS_TABSTOP, 6, 22, 65, 10, {0, 0}},
    {105, WC_STATIC, "Last Update:",
     WS_VISIBLE | SS_TEXT | DT_CENTER | DT_VCENTER | DT_MNEMONIC, 125, 4, 53, 8, {0, 0}},
};
// 4 fields, 21 flags, 2 push buttons, 6 texts and 1 check box make 34. Adding or dropping a row
// stops the build until this number is changed too; a wrong id or order passes unnoticed.
static_assert(sizeof nodeEditItems / sizeof nodeEditItems[0] == 34);

// The header's extern declaration gives this const object external linkage; without that include
// it would be private to this file and the resource table could not link to it.
const DLGTEMPLATEDEF nodeEditDlgTemplate = {
    IDD_NODEEDIT, WC_FRAME, "Kestrix/2 Node Edit", 53, 35, 320, 133,
    WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_DLGBORDER | FS_SCREENALIGN,
    FCF_TITLEBAR | FCF_SYSMENU,
    nodeEditItems, sizeof nodeEditItems / sizeof nodeEditItems[0],
};
