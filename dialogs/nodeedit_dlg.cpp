// The node edit dialog: one node's status flag, mail-waiting indicator and
// texts, read when it opens and written back under the record lock on OK.
#include <cstddef>
#include <cstring>
#include <ctime>

#include "core/errors.h"
#include "core/nodeedit.h"
#include "core/program_state.h"
#include "core/record.h"
#include "dialogs/dialogs.h"
#include "resources/resources.h"

const FlagButton FlagButtonTable[21] = {
    {FLAG_AVAILABLE, 405, "Avail (Cht)"},
    {FLAG_REMOTE_DROP_TO_DOS, 406, "Out To Dos"},
    {FLAG_SYSOP_CHAT, 407, "SysOp Chat"},
    {FLAG_IN_DOOR, 408, "In Door"},
    {FLAG_ENTERING_MESSAGE, 409, "Entr Msg"},
    {FLAG_VIEWING_FILE, 410, "File View"},
    {FLAG_GROUP_CHAT, 411, "Group Chat"},
    {FLAG_HANDLING_MAIL, 421, "Handling Mail"},
    {FLAG_PENDING_LOGOFF, 412, "Logging Off"},
    {FLAG_RECEIVED_BROADCAST, 413, "Rcvd B Msg"},
    {FLAG_RUNNING_EVENT, 414, "Event"},
    {FLAG_USER_LOGIN, 415, "Logging On"},
    {FLAG_PAGING_SYSOP, 416, "Sysop Paged"},
    {FLAG_RECYCLE_PENDING, 417, "Recyl Pend"},
    {FLAG_ANSWERING_SCRIPT, 418, "Answ Script"},
    {FLAG_FILE_TRANSFER, 419, "File Xfer"},
    {FLAG_NO_CHAT, 420, "UnAvail (Cht)"},
    {FLAG_WAIT_DROP_TO_DOS, 422, "DTD / Wait"},
    {FLAG_DROP_TO_DOS_NOW, 423, "DTD / NOW!"},
    {FLAG_NO_CALLER, 424, "NoCaller, Clr"},
    {FLAG_NODE_OFFLINE, 425, "OffLine"},
};

// The entry fields, in the order of the shared edit fields (name, city,
// operation, message).
static const USHORT EditFieldIds[EDIT_FIELD_COUNT] = {ID_NODENAME, ID_NODECITY, ID_NODEOPERATION,
                                                      ID_NODEMESSAGE};

// The dialog's state, for the life of one opening: the node taken from the
// selection once, and the dialog's own copy of its record as it was read
// when the dialog opened. The poller reads into its own buffer meanwhile;
// this copy stays as read, so that the write can tell what the operator
// changed from what the board changed.
static uint16_t editNode;
static NodeRecord editRecord;

// The flag's button, or 0 for a flag the dialog offers no button for.
static USHORT ButtonForFlag(uint8_t flag) {
  for (const FlagButton& b : FlagButtonTable)
    if (b.flag == flag) return b.buttonId;
  return 0;
}

// Puts the record into the controls. Each text ends at its first zero byte
// and never runs past its field (the host may fill a field to the end), and
// is cut to what its entry field takes.
static void FillNodeFields(HWND hwnd) {
  for (int i = 0; i < EDIT_FIELD_COUNT; ++i)
    WinSendDlgItemMsg(hwnd, EditFieldIds[i], EM_SETTEXTLIMIT,
                      MPFROMSHORT(static_cast<SHORT>(NodeEditFields[i].limit)), nullptr);

  USHORT button = ButtonForFlag(editRecord.statusFlag);
  if (button != 0)
    WinSendDlgItemMsg(hwnd, button, BM_SETCHECK, MPFROMSHORT(1), nullptr);
  else
    ReportError("Unknown Flag Encountered\rERROR Line 956");

  if (editRecord.mailWaiting != 0)
    WinSendDlgItemMsg(hwnd, ID_MAILWAITING, BM_SETCHECK, MPFROMSHORT(1), nullptr);

  for (int i = 0; i < EDIT_FIELD_COUNT; ++i) {
    char text[EDIT_TEXT_MAX + 1];
    EditFieldText(editRecord, NodeEditFields[i], text);
    WinSetWindowText(WinWindowFromID(hwnd, EditFieldIds[i]), text);
  }
}

// Builds the edited record from the controls over the copy read at the
// opening. A text goes back with one zero byte after it and nothing more,
// so what the record held behind that zero (the host's leftovers, the
// message's last byte) stays. With no button checked the flag stays as
// read, so an unknown flag survives an edit of the texts.
static void ReadNodeFields(HWND hwnd, NodeRecord* edited) {
  *edited = editRecord;
  for (int i = 0; i < EDIT_FIELD_COUNT; ++i) {
    const NodeEditField& f = NodeEditFields[i];
    char text[EDIT_TEXT_MAX];
    LONG length = WinQueryWindowText(WinWindowFromID(hwnd, EditFieldIds[i]), f.readLength, text);
    if (length < 0) length = 0;
    if (length > f.readLength - 1) length = f.readLength - 1;
    text[length] = '\0';
    StoreEditFieldText(edited, f, text);
  }
  edited->mailWaiting =
      LONGFROMMR(WinSendDlgItemMsg(hwnd, ID_MAILWAITING, BM_QUERYCHECK, nullptr, nullptr)) != 0 ? 1 : 0;
  edited->lastUpdate = LocalTimeOfDay();
  for (const FlagButton& b : FlagButtonTable) {
    if (LONGFROMMR(WinSendDlgItemMsg(hwnd, b.buttonId, BM_QUERYCHECK, nullptr, nullptr)) != 0) {
      edited->statusFlag = b.flag;
      break;
    }
  }
}

// The time of the last update, drawn once beside its label after the
// dialog has been shown; the stated point goes through the dialog's units,
// so the time stays beside "Last Update:" at any font size.
static void DrawLastUpdate(HWND hwnd) {
  char text[9];
  FormatTimeOfDay(editRecord.lastUpdate, text);
  HPS ps = WinGetPS(hwnd);
  GpiSetBackColor(ps, CLR_BACKGROUND);
  GpiSetBackMix(ps, BM_LEAVEALONE);
  GpiSetColor(ps, CLR_DARKBLUE);
  const bool wide = DrawOnWideScreen();
  const POINTL at = DrawnTextPoint(hwnd, wide ? POINTL{365, 19} : POINTL{275, 16}, wide);
  GpiCharStringAt(ps, &at, 8, text);
  WinReleasePS(ps);
}

// OK: a refused lock keeps the dialog open with the operator's entries, so
// OK can be tried again once the host lets go of the record; a completed
// or a short write (already reported), a write refused because the file
// was replaced (reported; OK again could only be refused again), or a lock
// wait given up because the program is ending (nothing written), ends it.
static bool WriteEditedRecord(HWND hwnd) {
  NodeRecord edited;
  ReadNodeFields(hwnd, &edited);
  return WriteNodeRecord(editNode, editRecord, edited) != NodeWriteResult::LockRefused;
}

// A read whose lock wait was given up because the program is ending ends
// the dialog before it is shown.
MRESULT NodeEditDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      editNode = selectedNode;
      if (!ReadNodeRecord(editNode, &editRecord)) {
        WinDismissDlg(hwnd, DID_CANCEL);
        return WinDefDlgProc(hwnd, msg, mp1, mp2);
      }
      FillNodeFields(hwnd);
      WinPostMsg(hwnd, UM_DRAWTEXT, nullptr, nullptr);
      WinInvalidateRect(hwnd, nullptr, FALSE);
      return WinDefDlgProc(hwnd, msg, mp1, mp2);
    case UM_DRAWTEXT:
      DrawLastUpdate(hwnd);
      return nullptr;
    case WM_COMMAND:
      return DialogCommand(hwnd, mp1, DID_OK, WriteEditedRecord);
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
