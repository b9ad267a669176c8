// The command answer the program's dialogs share.
#include "dialogs/dialogs.h"

// Every dialog ends with 1, whichever way it is left, so its callers never
// need the result. A dialog whose OK step refuses to end it (a lock the
// host still holds) stays open with the operator's entries. Commands other
// than the two are swallowed rather than passed on, so a stray one (the
// About box's DID_OK, say) can never end a dialog through the default
// procedure.
MRESULT DialogCommand(HWND hwnd, MPARAM mp1, USHORT okId, DialogOkStep onOk) {
  const USHORT cmd = static_cast<USHORT>(SHORT1FROMMP(mp1));
  if (cmd == okId) {
    if (onOk == nullptr || onOk(hwnd)) WinDismissDlg(hwnd, 1);
  } else if (cmd == DID_CANCEL) {
    WinDismissDlg(hwnd, 1);
  }
  return nullptr;
}
