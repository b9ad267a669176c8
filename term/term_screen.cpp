// The terminal: curses set-up and restore, the node list with its keys,
// the overlays (edit form, boxes) and the one wait for keys that keeps the
// ticks running.
#include <curses.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <initializer_list>

#include "core/deadline.h"
#include "core/usernet.h"
#include "settings/settings.h"
#include "term/term.h"

volatile sig_atomic_t termStopSignal = 0;
bool termColors = true;
bool termUtf8 = true;
int termIntervalMs = 1000;
char termUsernetPath[SETTINGS_PATH_LEN];
char termTitle[32] = "Kestrix/2";
uint16_t boardSelection = 0;

namespace {

bool screenActive = false;
WINDOW* inputWin = nullptr;  // never drawn, so reading keys repaints nothing

constexpr int MAX_OVERLAYS = 8;
OverlayDraw overlays[MAX_OVERLAYS];
int overlayCount = 0;

// The list's view: the node on the top row and the columns scrolled off.
int topNode = 1;
int hiddenColumns = 0;
char statusMessage[160];

int64_t nextTickNs = 0;
bool inTick = false;

enum { PAIR_ALERT = 1, PAIR_TITLE = 2, PAIR_DIM = 3 };

constexpr int HEAD_ROWS = 2;  // title and column headings
constexpr int FOOT_ROWS = 1;  // key hints and messages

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

void PutAscii(WINDOW* w, int y, int x, const char* text, int room) {
  PutCp437(w, y, x, text, std::strlen(text), room);
}

// The title line: program and version, the usernet path, the node count,
// the time. A long path gives way from its left, keeping the file name.
void DrawTitle() {
  attrset(termColors ? COLOR_PAIR(PAIR_TITLE) | A_BOLD : A_REVERSE);
  move(0, 0);
  hline(' ', COLS);
  char right[64];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::snprintf(right, sizeof right, "%u node%s  %02d:%02d:%02d", unsigned(NodeCount()), NodeCount() == 1 ? "" : "s",
                local.tm_hour, local.tm_min, local.tm_sec);
  const char* name = termTitle;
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

void DrawCells(int y, int n, const NodeRecord* record, attr_t attr) {
  attrset(attr);
  move(y, 0);
  hline(' ', COLS);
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
  if (row.known) {
    switch (StyleOfFlag(row.record.statusFlag)) {
      case ROW_DIM:
        a = termColors ? (COLOR_PAIR(PAIR_DIM) | A_DIM) : A_DIM;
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

// The bottom line: a message when there is one, else the key hints, with
// arrows for what lies beyond the screen left or right.
void DrawFooter() {
  int y = LINES - 1;
  if (y < HEAD_ROWS) return;
  attrset(A_REVERSE);
  move(y, 0);
  hline(' ', COLS);
  // The full hints where they fit, else the few a sysop needs first.
  static const wchar_t* const HINTS[] = {
      L"Enter edit  \u2191\u2193 PgUp PgDn Home End move  \u2190\u2192 scroll  ? keys  q quit",
      L"Enter edit  Up/Down move  Left/Right scroll  ? keys  q quit",
      L"Enter edit  ? keys  q quit",
  };
  if (statusMessage[0] != '\0') {
    PutAscii(stdscr, y, 1, statusMessage, COLS - 2);
  } else {
    int pick = termUtf8 ? 0 : 1;
    while (pick < 2 && int(std::wcslen(HINTS[pick])) > COLS - 2) ++pick;
    mvaddnwstr(y, 1, HINTS[pick], COLS - 2);
  }
  attrset(A_NORMAL);
}

void DrawBoard() {
  erase();
  ClampView();
  DrawTitle();
  if (LINES > 1) {
    DrawCells(1, 0, nullptr, A_UNDERLINE | A_BOLD);
    if (hiddenColumns > 0) mvaddstr(1, boardColumns.width[COL_NODE], termUtf8 ? "\u25C2" : "<");
    if (hiddenColumns < MaxHiddenColumns(boardColumns, COLS)) mvaddstr(1, COLS - 1, termUtf8 ? "\u25B8" : ">");
  }
  int rows = ListRows();
  for (int i = 0; i < rows; ++i) {
    int n = topNode + i;
    if (n > NodeCount()) break;
    const NodeRow& row = boardRows[n - 1];
    NodeRecord empty{};
    DrawCells(HEAD_ROWS + i, n, row.known ? &row.record : &empty, RowAttr(row, n == boardSelection));
    if (!row.known) {
      // Not read yet: the row says so instead of showing an empty record.
      attrset(A_DIM | (n == boardSelection ? A_REVERSE : 0));
      int x = ColumnStart(boardColumns, COL_STATUS, 0);
      mvaddstr(HEAD_ROWS + i, x, "...");
      attrset(A_NORMAL);
    }
  }
  DrawFooter();
  wnoutrefresh(stdscr);
}

void OnStopSignal(int sig) { termStopSignal = sig; }

// A crash still gives the operator the terminal back, then dies as it
// would have.
void OnCrashSignal(int sig) {
  if (screenActive) endwin();
  signal(sig, SIG_DFL);
  raise(sig);
}

void CatchSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // A signal ignored by whoever started us (nohup, a shell's trap '') stays
  // ignored.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    sigaction(s, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaction(s, &sa, nullptr);
  }
  struct sigaction crash {};
  crash.sa_handler = OnCrashSignal;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &crash, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void ScheduleTick() { nextTickNs = MonotonicNs() + int64_t(termIntervalMs) * 1000000; }

}  // namespace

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

void ScreenStart() {
  CatchSignals();
  // Escape alone cancels at once; the keys that start with it arrive
  // within a few milliseconds on any link a sysop would use.
  set_escdelay(50);
  initscr();
  screenActive = true;
  cbreak();
  noecho();
  nonl();
  curs_set(0);
  keypad(stdscr, TRUE);
  inputWin = newwin(1, 1, 0, 0);
  keypad(inputWin, TRUE);
  meta(inputWin, TRUE);
  if (termColors && has_colors()) {
    start_color();
    use_default_colors();
    init_pair(PAIR_ALERT, COLOR_YELLOW, COLOR_RED);
    init_pair(PAIR_TITLE, COLOR_WHITE, COLOR_BLUE);
    init_pair(PAIR_DIM, COLOR_BLUE, -1);
  } else {
    termColors = false;
  }
  ScheduleTick();
}

void ScreenEnd() {
  if (!screenActive) return;
  screenActive = false;
  if (inputWin) delwin(inputWin);
  inputWin = nullptr;
  curs_set(1);
  endwin();
}

bool ScreenActive() { return screenActive; }

void PushOverlay(OverlayDraw draw) {
  if (overlayCount < MAX_OVERLAYS) overlays[overlayCount++] = draw;
}

void PopOverlay() {
  if (overlayCount > 0) --overlayCount;
}

void RedrawAll() {
  if (!screenActive) return;
  curs_set(0);
  DrawBoard();
  for (int i = 0; i < overlayCount; ++i) overlays[i]();
  doupdate();
}

void SetStatusMessage(const char* text) {
  std::snprintf(statusMessage, sizeof statusMessage, "%s", text ? text : "");
}

// Ticks keep their period from the moment they were due, not from when a
// slow tick ended; a machine far behind starts afresh instead of racing.
void TickIfDue() {
  if (inTick || !screenActive) return;
  int64_t now = MonotonicNs();
  if (now < nextTickNs) return;
  inTick = true;
  ClampView();
  bool paged = BoardTick(topNode, ListRows());
  inTick = false;
  nextTickNs += int64_t(termIntervalMs) * 1000000;
  if (nextTickNs < now) ScheduleTick();
  if (paged) beep();
  RedrawAll();
}

int PollKey(wint_t* key) {
  wtimeout(inputWin, 0);
  int r = wget_wch(inputWin, key);
  if (r == ERR) return -1;
  return r == KEY_CODE_YES ? KEY_GOT_KEY : KEY_GOT_CHAR;
}

// The wait is cut into slices of at most a fifth of a second, so a signal
// that asks us to end is seen promptly whatever the interval.
int WaitForKey(wint_t* key) {
  for (;;) {
    if (termStopSignal) return KEY_STOP;
    TickIfDue();
    int64_t left = (nextTickNs - MonotonicNs()) / 1000000;
    if (left < 0) left = 0;
    if (left > 200) left = 200;
    wtimeout(inputWin, int(left));
    int r = wget_wch(inputWin, key);
    if (termStopSignal) return KEY_STOP;
    if (r == ERR) continue;
    if (r == KEY_CODE_YES && *key == KEY_RESIZE) {
      RedrawAll();
      continue;
    }
    return r == KEY_CODE_YES ? KEY_GOT_KEY : KEY_GOT_CHAR;
  }
}

// ---- Boxes ------------------------------------------------------------------

namespace {

const char* boxText = nullptr;
const char* boxTitle = nullptr;

// Lines of a message text are broken at carriage returns (and line feeds).
int BoxLines(const char* text, int* widest) {
  int lines = 1, width = 0, w = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == '\r' || *p == '\n') {
      ++lines;
      w = 0;
    } else if (++w > width) {
      width = w;
    }
  }
  *widest = width;
  return lines;
}

void DrawBox() {
  int widest;
  int lines = BoxLines(boxText, &widest);
  int titleLen = int(std::strlen(boxTitle));
  int w = (widest > titleLen ? widest : titleLen) + 6;
  if (w < 20) w = 20;
  if (w > COLS) w = COLS;
  int h = lines + 4;
  if (h > LINES) h = LINES;
  if (w < 3 || h < 3) return;
  curs_set(0);
  WINDOW* win = newwin(h, w, (LINES - h) / 2, (COLS - w) / 2);
  if (!win) return;
  wattrset(win, A_BOLD);
  box(win, 0, 0);
  PutCp437(win, 0, 2, boxTitle, size_t(titleLen), w - 4);
  wattrset(win, A_NORMAL);
  int y = 1;
  const char* start = boxText;
  for (const char* p = boxText;; ++p) {
    if (*p == '\r' || *p == '\n' || *p == '\0') {
      if (y < h - 2) PutCp437(win, y, 3, start, size_t(p - start), w - 6);
      ++y;
      start = p + 1;
      if (*p == '\0') break;
    }
  }
  wattrset(win, A_REVERSE);
  mvwaddstr(win, h - 2, (w - 6) / 2, "[ OK ]");
  wnoutrefresh(win);
  delwin(win);
}

}  // namespace

// Every message goes through here while the screen is up: one box over
// whatever is shown, answered with Enter, Escape or Space. The board goes
// on refreshing behind it. A signal that ends the program ends the box.
void ShowMessageBox(const char* text) {
  const char* savedText = boxText;
  const char* savedTitle = boxTitle;
  boxText = text;
  boxTitle = termTitle;
  PushOverlay(DrawBox);
  RedrawAll();
  beep();
  for (;;) {
    wint_t key;
    int got = WaitForKey(&key);
    if (got == KEY_STOP) break;
    if (got == KEY_GOT_CHAR && (key == L'\r' || key == L'\n' || key == 27 || key == L' ' || key == L'o' || key == L'O'))
      break;
    if (got == KEY_GOT_KEY && key == KEY_ENTER) break;
  }
  PopOverlay();
  boxText = savedText;
  boxTitle = savedTitle;
  RedrawAll();
}

namespace {
const char* const KEY_HELP_TEXT =
    "Up, Down        select the previous or next node\r"
    "PgUp, PgDn      a screenful up or down\r"
    "Home, End       the first or last node\r"
    "Left, Right     scroll the columns\r"
    "Enter           edit the selected node\r"
    "?, F1           this help\r"
    "q, F3, Alt+X    quit";
}

void ShowKeyHelp() {
  const char* savedText = boxText;
  const char* savedTitle = boxTitle;
  boxText = KEY_HELP_TEXT;
  boxTitle = "Keys";
  PushOverlay(DrawBox);
  RedrawAll();
  for (;;) {
    wint_t key;
    int got = WaitForKey(&key);
    if (got == KEY_STOP || got == KEY_GOT_CHAR || (got == KEY_GOT_KEY && key != KEY_RESIZE)) break;
  }
  PopOverlay();
  boxText = savedText;
  boxTitle = savedTitle;
  RedrawAll();
}

// ---- The node list ------------------------------------------------------------

// Alt+X reaches a terminal as Escape followed by x, normally in one write;
// a slow link may part the two, so the x is waited for a little.
static bool IsAltX() {
  wint_t next;
  wtimeout(inputWin, 100);
  int r = wget_wch(inputWin, &next);
  return r == OK && (next == L'x' || next == L'X');
}

static void MoveSelection(int to) {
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

int RunBoard() {
  boardSelection = NodeCount() > 0 ? 1 : 0;
  topNode = 1;
  // The first screenful is read before it is shown.
  BoardTick(1, ListRows());
  RedrawAll();
  for (;;) {
    wint_t key;
    int got = WaitForKey(&key);
    if (got == KEY_STOP) return 128 + int(termStopSignal);
    statusMessage[0] = '\0';
    if (got == KEY_GOT_CHAR) {
      switch (key) {
        case L'q':
        case L'Q':
          return 0;
        case 27:
          if (IsAltX()) return 0;
          break;
        case L'?':
          ShowKeyHelp();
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
    RedrawAll();
  }
}
