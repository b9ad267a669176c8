// The full screen's drawing: the title, the node list and the bottom line,
// each drawn only where it differs from what the terminal shows, then the
// overlays over them; and what the bottom line says.
#include <curses.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "core/deadline.h"
#include "core/mayblock.h"
#include "core/record.h"
#include "core/usernet.h"
#include "term/term.h"
#include "term/term_screen.h"

// The list's view: the node on the top row and the columns scrolled off.
int topNode = 1;
int hiddenColumns = 0;

namespace {

char statusMessage[160];
char waitLine[160];
char alertLine[160];
int64_t alertLineUntilNs = 0;
char alertFailure[200];  // the alert command's failure, until the next key

// The attribute of the rows that recede: dim, or underline on a terminal
// that has no dim (a VT100), so idle nodes still look unlike callers.
attr_t recedeAttr = A_DIM;

enum { PAIR_ALERT = 1, PAIR_TITLE = 2, PAIR_DIM = 3, PAIR_NOTICE = 4 };

constexpr int HEAD_ROWS = 2;  // title and column headings
constexpr int FOOT_ROWS = 1;  // key hints and messages

}  // namespace

int ListRows() {
  int rows = LINES - HEAD_ROWS - FOOT_ROWS;
  return rows > 0 ? rows : 0;
}

int NodeCount() { return int(nodeFileHeader.nodeCount); }

// Keeps the selection on screen and the view inside the board.
void ClampView() {
  int count = NodeCount();
  int rows = ListRows();
  if (boardSelection > count) boardSelection = uint16_t(count);
  if (boardSelection < 1 && count > 0) boardSelection = 1;
  if (rows > 0 && boardSelection > 0) {
    if (boardSelection < topNode) topNode = boardSelection;
    if (boardSelection >= topNode + rows) topNode = int(boardSelection) - rows + 1;
  }
  if (topNode > count - rows + 1) topNode = count - rows + 1;
  if (topNode < 1) topNode = 1;
  int maxHidden = MaxHiddenColumns(boardColumns, COLS);
  if (hiddenColumns > maxHidden) hiddenColumns = maxHidden;
  if (hiddenColumns < 0) hiddenColumns = 0;
}

// Set when an overlay went away: its cells are still in curses' picture of
// the screen, so the whole board is copied over them.
bool boardUncovered = false;

namespace {

void PutAscii(WINDOW* w, int y, int x, const char* text, int room) {
  PutCp437(w, y, x, text, std::strlen(text), room);
}

// The title line: program and version, the usernet path, the node count,
// the time. A long path gives way from its left, keeping the file name.
// Once the path names another file than the one open, the title says so
// in the alert colours until the program is restarted. The node count
// shows once the header has been read (not in a box at start-up).
void DrawTitle(std::time_t now) {
  attr_t attr = termColors ? COLOR_PAIR(PAIR_TITLE) | A_BOLD : A_REVERSE;
  if (termFileReplaced) attr = termColors ? COLOR_PAIR(PAIR_ALERT) | A_BOLD : A_REVERSE | A_BOLD;
  attrset(attr);
  move(0, 0);
  hline(' ', COLS);
  char right[64];
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16] = "";
  if (termClock) std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  if (boardRows != nullptr)
    std::snprintf(right, sizeof right, "%u node%s%s%s", unsigned(NodeCount()), NodeCount() == 1 ? "" : "s",
                  termClock ? "  " : "", clock);
  else
    std::snprintf(right, sizeof right, "%s", clock);
  const char* name = termFileReplaced ? USERNET_REPLACED_TITLE : termTitle;
  int x = 1;
  PutAscii(stdscr, 0, x, name, COLS - x);
  x += int(std::strlen(name)) + 2;
  int rightLen = int(std::strlen(right));
  int room = COLS - x - rightLen - 2;
  size_t pathLen = std::strlen(termUsernetPath);
  if (room > 3) {
    if (int(pathLen) <= room) {
      PutCp437(stdscr, 0, x, termUsernetPath, pathLen, room);
    } else {
      PutAscii(stdscr, 0, x, "...", 3);
      PutCp437(stdscr, 0, x + 3, termUsernetPath + pathLen - size_t(room - 3), size_t(room - 3), room - 3);
    }
  }
  if (COLS - rightLen - 1 > x) PutAscii(stdscr, 0, COLS - rightLen - 1, right, rightLen);
  attrset(A_NORMAL);
}

// The row's blank fill never takes the underline, so an underlined row
// (headings, rows that recede without dim) underlines its texts, not the
// whole screen's width.
void DrawCells(int y, int n, const NodeRecord* record, attr_t attr) {
  attrset(attr & ~A_UNDERLINE);
  move(y, 0);
  hline(' ', COLS);
  attrset(attr);
  char text[REC_MESSAGE_LEN + 8];
  for (int c = 0; c < COL_COUNT; ++c) {
    int x = ColumnStart(boardColumns, c, hiddenColumns);
    if (x < 0 || x >= COLS) continue;
    int room = boardColumns.width[c];
    if (x + room > COLS) room = COLS - x;
    size_t length;
    if (record) {
      length = CellText(c, n, *record, text);
    } else {
      std::strcpy(text, COLUMN_HEADINGS[c]);
      length = std::strlen(text);
    }
    if (c == COL_NODE && record) {  // numbers stand right-aligned
      int pad = boardColumns.width[c] - int(length);
      PutCp437(stdscr, y, x + pad, text, length, room - pad);
    } else {
      PutCp437(stdscr, y, x, text, length, room);
    }
  }
  attrset(A_NORMAL);
}

attr_t RowAttr(const NodeRow& row, bool selected) {
  attr_t a = A_NORMAL;
  if (row.noticeUntilNs > MonotonicNs()) {
    a = termColors ? (COLOR_PAIR(PAIR_NOTICE) | A_BOLD) : (A_BOLD | A_UNDERLINE);
  } else if (row.known) {
    switch (StyleOfFlag(row.record.statusFlag)) {
      case ROW_DIM:
        a = termColors ? (COLOR_PAIR(PAIR_DIM) | recedeAttr) : recedeAttr;
        break;
      case ROW_ALERT:
        a = termColors ? (COLOR_PAIR(PAIR_ALERT) | A_BOLD) : A_BOLD;
        break;
      default:
        break;
    }
  }
  if (selected) a |= A_REVERSE;
  return a;
}

// The bottom line, the one place for everything said there, most urgent
// first: a call the file server holds up, a wait's countdown, an overlay
// that does not fit, the hints of the overlay on top, a message of the
// list, an alert's line for a few seconds, the list's key hints (an empty
// text). The held-up call comes first because nothing else moves while it
// lasts, a lock wait's countdown included.
void FooterText(char* text, size_t size) {
  const Overlay* top = TopOverlay();
  text[0] = '\0';
  const int64_t heldUpSince = HeldUpCallSinceNs();
  if (heldUpSince != 0) {
    const int64_t seconds = (MonotonicNs() - heldUpSince + 999999999) / 1000000000;
    std::snprintf(text, size, "The file server is holding up the usernet file: waiting %lld s", (long long)seconds);
  } else if (waitLine[0] != '\0') {
    std::snprintf(text, size, "%s", waitLine);
  } else if (top && !OverlayFits(top)) {
    std::snprintf(text, size, "%s needs %dx%d (this is %dx%d); Esc cancels", top->what, top->cols, top->rows, COLS,
                  LINES);
  } else if (top && top->hints) {
    std::snprintf(text, size, "%s", top->hints);
  } else if (boardAccessLost) {
    std::snprintf(text, size, "The usernet file cannot be read: the rows are as last read  q quit");
  } else if (statusMessage[0] != '\0') {
    std::snprintf(text, size, "%s", statusMessage);
  } else if (alertLine[0] != '\0' && MonotonicNs() < alertLineUntilNs) {
    // A failed command is said beside its alert where both fit, else once
    // the alert's few seconds are over: never instead of it.
    const int room = COLS - 2;
    if (alertFailure[0] != '\0' && int(std::strlen(alertLine) + 3 + std::strlen(alertFailure)) <= room)
      std::snprintf(text, size, "%s - %s", alertLine, alertFailure);
    else
      std::snprintf(text, size, "%s", alertLine);
  } else if (alertFailure[0] != '\0') {
    std::snprintf(text, size, "%s", alertFailure);
  }
}

void DrawFooter(const char* text) {
  int y = LINES - 1;
  if (y < 0 || (text[0] == '\0' && y < HEAD_ROWS)) return;
  attrset(A_REVERSE);
  move(y, 0);
  hline(' ', COLS);
  // The full hints where they fit, else the few a sysop needs first.
  static const wchar_t* const HINTS[] = {
      L"Enter edit  \u2191\u2193 PgUp PgDn Home End move  \u2190\u2192 scroll  ? keys  q quit",
      L"Enter edit  Up/Down move  Left/Right scroll  ? keys  q quit",
      L"Enter edit  ? keys  q quit",
  };
  if (text[0] != '\0') {
    PutAscii(stdscr, y, 1, text, COLS - 2);
  } else {
    int pick = termUtf8 ? 0 : 1;
    while (pick < 2 && int(std::wcslen(HINTS[pick])) > COLS - 2) ++pick;
    mvaddnwstr(y, 1, HINTS[pick], COLS - 2);
  }
  attrset(A_NORMAL);
}

// ---- What the screen shows now ------------------------------------------------
// A tick compares what each part of the board would show with what it
// shows and draws only what differs, so a still board costs a tick its
// reads and, once a second, the clock; the screen is never erased whole
// (a row is drawn over its whole width instead).

// One row of the list as it was last drawn.
struct ShownRow {
  int node;  // 0: blank, below the last node
  bool known;
  attr_t attr;
  uint8_t flag;
  char name[REC_NAME_LEN], city[REC_CITY_LEN], operation[REC_OPERATION_LEN], message[REC_MESSAGE_LEN];
};

// What every row depends on: the screen's size, the columns and how many
// are scrolled off. When it changes, everything is drawn afresh.
struct ShownLayout {
  int cols, lines, hidden;
  ColumnLayout columns;
};

ShownRow* shownRows = nullptr;  // LINES rows, by screen row; only list rows used
int shownRowsFor = 0;           // how many rows shownRows holds
bool* shownValid = nullptr;
ShownLayout shownLayout;
bool layoutValid = false;
// The title as drawn: its second, whether it said the file was replaced,
// whether it had the node count.
std::time_t titleSecond = -1;
bool titleReplaced = false, titleCounted = false;
char shownFooter[200];
bool footerValid = false;

}  // namespace

void ForgetShown() {
  layoutValid = false;
  footerValid = false;
  titleSecond = -1;
  for (int i = 0; i < shownRowsFor; ++i) shownValid[i] = false;
}

namespace {

bool SameLayout() {
  return layoutValid && shownLayout.cols == COLS && shownLayout.lines == LINES && shownLayout.hidden == hiddenColumns &&
         std::memcmp(&shownLayout.columns, &boardColumns, sizeof boardColumns) == 0;
}

void KeepLayout() {
  if (shownRowsFor < LINES) {
    delete[] shownRows;
    delete[] shownValid;
    shownRows = new ShownRow[size_t(LINES)];
    shownValid = new bool[size_t(LINES)]();
    shownRowsFor = LINES;
  }
  ForgetShown();
  shownLayout.cols = COLS;
  shownLayout.lines = LINES;
  shownLayout.hidden = hiddenColumns;
  shownLayout.columns = boardColumns;
  layoutValid = true;
}

// Row i of the list as it should show now.
ShownRow WantedRow(int i) {
  ShownRow want{};
  int n = topNode + i;
  if (n > NodeCount()) return want;
  const NodeRow& row = boardRows[n - 1];
  want.node = n;
  want.known = row.known;
  want.attr = RowAttr(row, n == boardSelection);
  if (row.known) {
    want.flag = row.record.statusFlag;
    std::memcpy(want.name, row.record.name, sizeof want.name);
    std::memcpy(want.city, row.record.city, sizeof want.city);
    std::memcpy(want.operation, row.record.operation, sizeof want.operation);
    std::memcpy(want.message, row.record.message, sizeof want.message);
  }
  return want;
}

bool SameRow(const ShownRow& a, const ShownRow& b) {
  return a.node == b.node && a.known == b.known && a.attr == b.attr && a.flag == b.flag &&
         std::memcmp(a.name, b.name, sizeof a.name) == 0 && std::memcmp(a.city, b.city, sizeof a.city) == 0 &&
         std::memcmp(a.operation, b.operation, sizeof a.operation) == 0 &&
         std::memcmp(a.message, b.message, sizeof a.message) == 0;
}

void DrawRow(int y, const ShownRow& want) {
  if (want.node == 0) {
    attrset(A_NORMAL);
    move(y, 0);
    clrtoeol();
    return;
  }
  const NodeRow& row = boardRows[want.node - 1];
  NodeRecord empty{};
  DrawCells(y, want.node, row.known ? &row.record : &empty, want.attr);
  if (!row.known) {
    // Not read yet: the row says so instead of showing an empty record.
    attrset(A_DIM | (want.node == boardSelection ? A_REVERSE : 0));
    mvaddstr(y, ColumnStart(boardColumns, COL_STATUS, 0), "...");
    attrset(A_NORMAL);
  }
}

// Draws into stdscr what changed since the last time; true when anything
// was drawn.
bool DrawBoard() {
  ClampView();
  bool drew = false;
  if (!SameLayout()) {
    KeepLayout();
    if (LINES > 1) {
      DrawCells(1, 0, nullptr, A_UNDERLINE | A_BOLD);
      if (hiddenColumns > 0) mvaddstr(1, boardColumns.width[COL_NODE], termUtf8 ? "\u25C2" : "<");
      if (hiddenColumns < MaxHiddenColumns(boardColumns, COLS)) mvaddstr(1, COLS - 1, termUtf8 ? "\u25B8" : ">");
    }
    drew = true;
  }
  std::time_t now = termClock ? std::time(nullptr) : 0;
  bool counted = boardRows != nullptr;
  if (now != titleSecond || termFileReplaced != titleReplaced || counted != titleCounted) {
    DrawTitle(now);
    titleSecond = now;
    titleReplaced = termFileReplaced;
    titleCounted = counted;
    drew = true;
  }
  int rows = ListRows();
  for (int i = 0; i < rows; ++i) {
    int y = HEAD_ROWS + i;
    ShownRow want = WantedRow(i);
    if (shownValid[y] && SameRow(shownRows[y], want)) continue;
    DrawRow(y, want);
    shownRows[y] = want;
    shownValid[y] = true;
    drew = true;
  }
  char footer[sizeof shownFooter];
  FooterText(footer, sizeof footer);
  if (!footerValid || std::strcmp(footer, shownFooter) != 0) {
    DrawFooter(footer);
    std::memcpy(shownFooter, footer, sizeof footer);
    footerValid = true;
    drew = true;
  }
  // The terminal's cursor stands on the selected row: console screen
  // readers and braille displays follow the cursor, not reverse video.
  int selectedY = boardSelection > 0 ? HEAD_ROWS + int(boardSelection) - topNode : HEAD_ROWS;
  if (selectedY < LINES) move(selectedY, 0);
  return drew;
}

}  // namespace

// The colours where the terminal has them, and what recedes where it has
// no dim.
void StartColors() {
  if (termColors && has_colors()) {
    start_color();
    use_default_colors();
    init_pair(PAIR_ALERT, COLOR_YELLOW, COLOR_RED);
    init_pair(PAIR_TITLE, COLOR_WHITE, COLOR_BLUE);
    init_pair(PAIR_DIM, COLOR_BLUE, -1);
    init_pair(PAIR_NOTICE, COLOR_BLACK, COLOR_CYAN);
  } else {
    termColors = false;
  }
  if ((termattrs() & A_DIM) == 0) recedeAttr = A_UNDERLINE;
}

// Brings the terminal up to date: the board where it changed, then the
// overlays over it. They are drawn again whenever their state may have
// changed, or the board changed under them; with nothing changed nothing
// is sent.
void UpdateScreen(bool overlaysChanged) {
  if (!screenActive) return;
  bool drew = DrawBoard();
  if (boardUncovered) {
    touchwin(stdscr);
    boardUncovered = false;
    drew = true;
  }
  if (!drew && !overlaysChanged) return;
  if (overlaysChanged) curs_set(0);
  wnoutrefresh(stdscr);
  DrawOverlays();
  doupdate();
}

void RedrawAll() { UpdateScreen(true); }

void PutCp437(void* window, int y, int x, const char* bytes, size_t n, int room) {
  WINDOW* w = static_cast<WINDOW*>(window);
  if (room <= 0) return;
  if (n > size_t(room)) n = size_t(room);
  wchar_t wide[256];
  if (n > 255) n = 255;
  Cp437ToTerminal(bytes, n, wide, termUtf8);
  wide[n] = L'\0';
  mvwaddnwstr(w, y, x, wide, int(n));
}

namespace {
void (*lineSink)(const char* text) = nullptr;
}

void SetLineSink(void (*sink)(const char* text)) { lineSink = sink; }

void SetStatusMessage(const char* text) {
  if (lineSink) {
    if (text && *text) lineSink(text);
    return;
  }
  std::snprintf(statusMessage, sizeof statusMessage, "%s", text ? text : "");
}

void SetAlertFailure(const char* text) {
  if (lineSink) {
    if (text && *text) lineSink(text);
    return;
  }
  std::snprintf(alertFailure, sizeof alertFailure, "%s", text ? text : "");
}

void SetAlertLine(const char* text) {
  if (lineSink) {
    if (text && *text) lineSink(text);
    return;
  }
  std::snprintf(alertLine, sizeof alertLine, "%s", text ? text : "");
  alertLineUntilNs = MonotonicNs() + ALERT_NOTICE_NS;
}

void SetWaitLine(const char* text) { std::snprintf(waitLine, sizeof waitLine, "%s", text ? text : ""); }

// A key of the list ends its message and a command's failure.
void ClearKeyMessages() {
  statusMessage[0] = '\0';
  alertFailure[0] = '\0';
}
