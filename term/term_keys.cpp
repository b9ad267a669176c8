// The node list's keys: moving the selection, scrolling the columns, the
// edit form, the overlays and quitting.
#include <curses.h>

#include "term/term.h"
#include "term/term_screen.h"

// Alt+X reaches a terminal as Escape followed by x, normally in one write;
// a slow link may part the two, so the x is waited for a little. Any other
// key after the Escape is given back: Escape then q is q.
bool IsAltX() {
  wint_t next;
  wtimeout(inputWin, 100);
  int r = wget_wch(inputWin, &next);
  if (r == OK && (next == L'x' || next == L'X')) return true;
  if (r == OK) unget_wch(wchar_t(next));
  if (r == KEY_CODE_YES) ungetch(int(next));
  return false;
}

namespace {

void MoveSelection(int to) {
  int count = NodeCount();
  if (count == 0) return;
  if (to < 1) to = 1;
  if (to > count) to = count;
  int oldTop = topNode;
  boardSelection = uint16_t(to);
  ClampView();
  // Rows that scrolled into view are read now rather than at the next tick.
  if (topNode != oldTop)
    for (int n = topNode; n < topNode + ListRows() && n <= count; ++n) BoardReadNode(n);
}

}  // namespace

int ListKey(int got, wint_t key) {
  if (got == KEY_GOT_CHAR) {
    switch (key) {
      case L'q':
      case L'Q':
        return 0;
      case KEY_ESCAPE:
        if (IsAltX()) return 0;
        break;
      case L'?':
        ShowKeyHelp();
        break;
      case L'l':
      case L'L':
        ShowLastCallers();
        break;
      case L's':
      case L'S':
        ShowStatistics();
        break;
      case L'\r':
      case L'\n':
        if (boardSelection > 0) RunEditForm(boardSelection);
        break;
      case L'k':
        MoveSelection(int(boardSelection) - 1);
        break;
      case L'j':
        MoveSelection(boardSelection + 1);
        break;
      default:
        break;
    }
  } else {
    switch (key) {
      case KEY_F(3):
        return 0;
      case KEY_F(1):
        ShowKeyHelp();
        break;
      case KEY_UP:
        MoveSelection(int(boardSelection) - 1);
        break;
      case KEY_DOWN:
        MoveSelection(boardSelection + 1);
        break;
      case KEY_PPAGE:
        MoveSelection(int(boardSelection) - (ListRows() > 1 ? ListRows() - 1 : 1));
        break;
      case KEY_NPAGE:
        MoveSelection(boardSelection + (ListRows() > 1 ? ListRows() - 1 : 1));
        break;
      case KEY_HOME:
        MoveSelection(1);
        break;
      case KEY_END:
        MoveSelection(NodeCount());
        break;
      case KEY_LEFT:
        --hiddenColumns;
        break;
      case KEY_RIGHT:
        ++hiddenColumns;
        break;
      case KEY_ENTER:
        if (boardSelection > 0) RunEditForm(boardSelection);
        break;
      default:
        break;
    }
  }
  return -1;
}
