// The terminal: curses set-up and restore, the node list with its keys,
// the overlays (edit form, boxes) and the one wait for keys that keeps the
// ticks running.
#include <curses.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>

#include "core/deadline.h"
#include "core/errors.h"
#include "core/event_reader.h"
#include "core/mayblock.h"
#include "core/record.h"
#include "core/usernet.h"
#include "settings/settings.h"
#include "term/term.h"

volatile sig_atomic_t termStopSignal = 0;
bool termQuitAsked = false;
bool termColors = true;
bool termClock = true;
bool termUtf8 = true;
int termIntervalMs = 1000;
char termUsernetPath[SETTINGS_PATH_LEN];
char termTitle[32] = "Kestrix/2";
bool termFileReplaced = false;
uint16_t boardSelection = 0;

namespace {

bool screenActive = false;
WINDOW* inputWin = nullptr;  // never drawn, so reading keys repaints nothing

constexpr int MAX_OVERLAYS = 8;
const Overlay* overlays[MAX_OVERLAYS];
int overlayCount = 0;
// Whether the overlay on top fitted the screen at the last resize: keys
// typed while it did not are dropped when it shows again.
bool topFitted = true;

// The list's view: the node on the top row and the columns scrolled off.
int topNode = 1;
int hiddenColumns = 0;
char statusMessage[160];
char waitLine[160];
char alertLine[160];
int64_t alertLineUntilNs = 0;
char alertFailure[200];  // the alert command's failure, until the next key

// A stop signal or a resize also wakes the key wait through this pipe, so
// the wait can last until the tick is due instead of looking for signals
// in slices.
int signalPipe[2] = {-1, -1};
// Set by SIGWINCH. We take the resize ourselves rather than through
// ncurses' KEY_RESIZE, which it gives only once the keys already waiting
// have been read: a key typed after the screen shrank would still act on
// an overlay that no longer shows.
volatile sig_atomic_t resizePending = 0;
// How many stop signals have come: a second one while the file server
// holds a call up ends the program at once (TermWaitPump).
volatile sig_atomic_t stopSignalsSeen = 0;

// The attribute of the rows that recede: dim, or underline on a terminal
// that has no dim (a VT100), so idle nodes still look unlike callers.
attr_t recedeAttr = A_DIM;

// The escape delay when ESCDELAY does not set one: long enough that an
// arrow key parted by a slow ssh link still arrives as one key, short
// enough that Escape alone still feels immediate.
constexpr int DEFAULT_ESCDELAY_MS = 200;

int64_t nextTickNs = 0;
int64_t nextSliceNs = 0;  // the alerts' reader, apart from the list's ticks
bool inTick = false;

enum { PAIR_ALERT = 1, PAIR_TITLE = 2, PAIR_DIM = 3, PAIR_NOTICE = 4 };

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

const Overlay* TopOverlay() { return overlayCount > 0 ? overlays[overlayCount - 1] : nullptr; }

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
// Set when an overlay went away: its cells are still in curses' picture of
// the screen, so the whole board is copied over them.
bool boardUncovered = false;

void ForgetShown() {
  layoutValid = false;
  footerValid = false;
  titleSecond = -1;
  for (int i = 0; i < shownRowsFor; ++i) shownValid[i] = false;
}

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

void OnStopSignal(int sig) {
  int saved = errno;
  termStopSignal = sig;
  if (stopSignalsSeen < 2) stopSignalsSeen = stopSignalsSeen + 1;
  if (signalPipe[1] >= 0) (void)!write(signalPipe[1], "s", 1);
  errno = saved;
}

void OnResizeSignal(int) {
  int saved = errno;
  resizePending = 1;
  if (signalPipe[1] >= 0) (void)!write(signalPipe[1], "w", 1);
  errno = saved;
}

// A crash still gives the operator the terminal back, cursor included,
// then dies as it would have.
void OnCrashSignal(int sig) {
  if (screenActive) {
    curs_set(1);
    endwin();
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void CatchTermSignals() {
  if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) signalPipe[0] = signalPipe[1] = -1;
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
  // Installed before initscr, so ncurses leaves the resize to us.
  struct sigaction winch {};
  winch.sa_handler = OnResizeSignal;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &winch, nullptr);
  struct sigaction crash {};
  crash.sa_handler = OnCrashSignal;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &crash, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int TermSignalFd() { return signalPipe[0]; }

void DrainTermSignals() {
  char drain[16];
  while (signalPipe[0] >= 0 && read(signalPipe[0], drain, sizeof drain) > 0) {
  }
}

namespace {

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
  CatchTermSignals();
  initscr();
  // ncurses takes ESCDELAY from the environment; without it, our default
  // rather than ncurses' full second.
  const char* escDelay = std::getenv("ESCDELAY");
  if (escDelay == nullptr || *escDelay == '\0') set_escdelay(DEFAULT_ESCDELAY_MS);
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
    init_pair(PAIR_NOTICE, COLOR_BLACK, COLOR_CYAN);
  } else {
    termColors = false;
  }
  if ((termattrs() & A_DIM) == 0) recedeAttr = A_UNDERLINE;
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

bool OverlayFits(const Overlay* overlay) { return COLS >= overlay->cols && LINES >= overlay->rows; }

void PushOverlay(const Overlay* overlay) {
  if (overlayCount < MAX_OVERLAYS) overlays[overlayCount++] = overlay;
  topFitted = OverlayFits(overlay);
}

void PopOverlay() {
  if (overlayCount > 0) --overlayCount;
  topFitted = overlayCount == 0 || OverlayFits(TopOverlay());
  boardUncovered = true;
}

namespace {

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
  for (int i = 0; i < overlayCount; ++i)
    if (OverlayFits(overlays[i])) overlays[i]->draw(overlays[i]);
  doupdate();
}

}  // namespace

void RedrawAll() { UpdateScreen(true); }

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

void TermBusy(bool busy) {
  if (busy || !screenActive) return;
  flushinp();
  waitLine[0] = '\0';
}

namespace {
void OnResize();
}

// A call the file server holds up keeps the screen alive: the bottom line
// counts the seconds, the title's clock goes on and a resize is drawn at
// the new size. Keys stay unread (TermBusy drops them when the wait ends,
// as after every other wait) and no tick runs: it would only wait on the
// same server, from inside this wait. The call itself cannot be cut
// short, so a stop signal ends the program once it returns; a second one
// means the sysop will not wait for the server, and ends it now, with the
// terminal given back.
void TermWaitPump() {
  if (stopSignalsSeen >= 2) {
    const int sig = int(termStopSignal);
    ScreenEnd();
    WriteMessageLine("kestrix2-term", "stopped while the file server still held up a call to the usernet file");
    std::fflush(nullptr);
    _exit(128 + sig);
  }
  if (!screenActive) return;
  if (resizePending) {
    OnResize();
    return;
  }
  UpdateScreen(false);
}

// Ticks keep their period from the moment they were due, not from when a
// slow tick ended; a machine far behind starts afresh instead of racing.
// The alerts' reader keeps its own period the same way, whatever the
// list's interval.
void TickIfDue() {
  if (inTick || !screenActive) return;
  int64_t now = MonotonicNs();
  const bool tickDue = now >= nextTickNs, sliceDue = now >= nextSliceNs;
  if (!tickDue && !sliceDue) return;
  inTick = true;
  if (sliceDue) {
    TermAlertSlice();
    nextSliceNs += int64_t(EventReaderSliceMs()) * 1000000;
    if (nextSliceNs < now) nextSliceNs = now + int64_t(EventReaderSliceMs()) * 1000000;
  }
  if (tickDue) {
    ClampView();
    BoardTick(topNode, ListRows());
    nextTickNs += int64_t(termIntervalMs) * 1000000;
    if (nextTickNs < now) ScheduleTick();
  }
  inTick = false;
  if (TakeTermBell()) beep();
  // An overlay may show what changes with time (the last callers read the
  // watcher's history as they draw): while one is up, a tick draws it.
  UpdateScreen(overlayCount > 0);
}

int PollKey(wint_t* key) {
  if (resizePending) OnResize();
  wtimeout(inputWin, 0);
  int r = wget_wch(inputWin, key);
  if (r == ERR) return -1;
  return r == KEY_CODE_YES ? KEY_GOT_KEY : KEY_GOT_CHAR;
}

namespace {

// Sleeps until a key arrives, a signal asks us to end, or the tick is due:
// one wake-up per tick while nothing is typed. A resize also ends the
// sleep (its handler writes to the pipe). Inside the tick's own box no
// tick can run, so that wait is for a key alone (rather than spin on a
// tick long due). A terminal that went away (its line hung up, standard
// input closed) ends the program as its SIGHUP does, also when SIGHUP is
// ignored: poll would report it at once on every turn, and nothing could
// ever be shown or typed again.
// False when the sleep ran out with nothing to read.
bool SleepUntilInputOrTick() {
  int64_t left = std::min(nextTickNs, nextSliceNs) - MonotonicNs();
  if (left < 0) left = 0;
  timespec timeout{time_t(left / 1000000000), long(left % 1000000000)};
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
  int ready = ppoll(fds, signalPipe[0] >= 0 ? 2 : 1, inTick ? nullptr : &timeout, nullptr);
  if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !termStopSignal) termStopSignal = SIGHUP;
  if (ready > 0 && (fds[1].revents & POLLIN)) DrainTermSignals();
  return ready != 0;
}

// Keys typed while the overlay on top could not be seen are dropped once
// it shows again. The whole screen is sent afresh: a terminal that reflows
// its lines on a resize (tmux, many emulators) shows text curses does not
// know is there.
void OnResize() {
  resizePending = 0;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
    resize_term(size.ws_row, size.ws_col);
  bool fits = overlayCount == 0 || OverlayFits(TopOverlay());
  if (fits && !topFitted) flushinp();
  topFitted = fits;
  clearok(curscr, TRUE);
  ForgetShown();
  RedrawAll();
}

}  // namespace

// Keys are looked for when something may have come: at the first turn,
// after a sleep that did not just run out, and after a key (which may have
// been given back, or brought more with it into curses' own buffer).
int WaitForKey(wint_t* key) {
  bool mayHaveKey = true;
  for (;;) {
    if (TermEnding()) return KEY_STOP;
    TickIfDue();
    if (TermEnding()) return KEY_STOP;
    if (mayHaveKey || resizePending) {
      int got = PollKey(key);
      if (got == KEY_GOT_KEY && *key == KEY_RESIZE) {
        OnResize();
        continue;
      }
      if (got >= 0) return got;
    }
    mayHaveKey = SleepUntilInputOrTick();
  }
}

int WaitForOverlayKey(wint_t* key) {
  for (;;) {
    int got = WaitForKey(key);
    const Overlay* top = TopOverlay();
    if (got == KEY_STOP || top == nullptr || OverlayFits(top)) return got;
    if (got == KEY_GOT_CHAR && *key == KEY_ESCAPE) return got;
  }
}

void ScrollOverlayUntilClosed(wchar_t letter, int* top, const int* shown, size_t (*count)(const void*),
                              const void* view) {
  for (;;) {
    wint_t key;
    int got = WaitForOverlayKey(&key);
    if (got == KEY_STOP) return;
    if (got == KEY_GOT_CHAR && (key == KEY_ESCAPE || key == wint_t(letter) || key == wint_t(towupper(letter))))
      return;
    int page = *shown > 1 ? *shown - 1 : 1;
    if (got == KEY_GOT_KEY || key == L'j' || key == L'k') {
      switch (key) {
        case KEY_UP:
        case L'k':
          --*top;
          break;
        case KEY_DOWN:
        case L'j':
          ++*top;
          break;
        case KEY_PPAGE:
          *top -= page;
          break;
        case KEY_NPAGE:
          *top += page;
          break;
        case KEY_HOME:
          *top = 0;
          break;
        case KEY_END:
          *top = int(count(view));
          break;
        default:
          break;
      }
    }
    RedrawAll();
  }
}

// ---- Boxes ------------------------------------------------------------------

namespace {

struct BoxData {
  const char* title;
  const char* text;
  bool okButton;
};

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

// The box's size for its text; it is drawn only on a screen that holds it.
void SizeBox(Overlay* box) {
  const BoxData* d = static_cast<const BoxData*>(box->data);
  int widest;
  int lines = BoxLines(d->text, &widest);
  int titleLen = int(std::strlen(d->title));
  int w = (widest > titleLen ? widest : titleLen) + 6;
  box->cols = w < 20 ? 20 : w;
  box->rows = lines + (d->okButton ? 4 : 2);
}

void DrawBox(const Overlay* self) {
  const BoxData* d = static_cast<const BoxData*>(self->data);
  int w = self->cols, h = self->rows;
  curs_set(0);
  WINDOW* win = newwin(h, w, (LINES - h) / 2, (COLS - w) / 2);
  if (!win) return;
  wattrset(win, A_BOLD);
  box(win, 0, 0);
  PutCp437(win, 0, 2, d->title, std::strlen(d->title), w - 4);
  wattrset(win, A_NORMAL);
  int y = 1;
  const char* start = d->text;
  for (const char* p = d->text;; ++p) {
    if (*p == '\r' || *p == '\n' || *p == '\0') {
      PutCp437(win, y, 3, start, size_t(p - start), w - 6);
      ++y;
      start = p + 1;
      if (*p == '\0') break;
    }
  }
  if (d->okButton) {
    wattrset(win, A_REVERSE);
    mvwaddstr(win, h - 2, (w - 6) / 2, "[ OK ]");
  }
  wmove(win, 1, 3);  // where a reader that follows the cursor starts reading
  wnoutrefresh(win);
  delwin(win);
}

}  // namespace

static bool IsAltX();

// Every message goes through here while the screen is up: one box over
// whatever is shown, answered with Enter, Escape or Space. The board goes
// on refreshing behind it. A signal that ends the program ends the box. A
// box a tick raised stands over the list, which is where the sysop would
// quit: there the list's quit keys end the program too.
void ShowMessageBox(const char* text) {
  const bool fromTick = inTick;
  BoxData data{termTitle, text, true};
  Overlay box{DrawBox, &data, 0, 0, "This message", fromTick ? "Enter OK  q quit" : "Enter OK"};
  SizeBox(&box);
  PushOverlay(&box);
  RedrawAll();
  beep();
  for (;;) {
    wint_t key;
    int got = WaitForOverlayKey(&key);
    if (got == KEY_STOP) break;
    if (got == KEY_GOT_CHAR &&
        (key == L'\r' || key == L'\n' || key == KEY_ESCAPE || key == L' ' || key == L'o' || key == L'O')) {
      if (fromTick && key == KEY_ESCAPE && IsAltX()) termQuitAsked = true;
      break;
    }
    if (got == KEY_GOT_KEY && key == KEY_ENTER) break;
    if (fromTick && ((got == KEY_GOT_CHAR && (key == L'q' || key == L'Q')) || (got == KEY_GOT_KEY && key == KEY_F(3)))) {
      termQuitAsked = true;
      break;
    }
  }
  PopOverlay();
  RedrawAll();
}

namespace {
const char* const KEY_HELP_TEXT =
    "Up, Down        select the previous or next node\r"
    "PgUp, PgDn      a screenful up or down\r"
    "Home, End       the first or last node\r"
    "Left, Right     scroll the columns\r"
    "Enter           edit the selected node\r"
    "l               the last callers (kestrix2-watch's history)\r"
    "s               the statistics of the last 30 days\r"
    "?, F1           this help\r"
    "q, F3, Alt+X    quit";
}

void ShowKeyHelp() {
  BoxData data{"Keys", KEY_HELP_TEXT, true};
  Overlay box{DrawBox, &data, 0, 0, "The key help", "Any key closes the help"};
  SizeBox(&box);
  PushOverlay(&box);
  RedrawAll();
  for (;;) {
    wint_t key;
    int got = WaitForOverlayKey(&key);
    if (got == KEY_STOP || got == KEY_GOT_CHAR || (got == KEY_GOT_KEY && key != KEY_RESIZE)) break;
  }
  PopOverlay();
  RedrawAll();
}

// ---- The node list ------------------------------------------------------------

// Alt+X reaches a terminal as Escape followed by x, normally in one write;
// a slow link may part the two, so the x is waited for a little. Any other
// key after the Escape is given back: Escape then q is q.
static bool IsAltX() {
  wint_t next;
  wtimeout(inputWin, 100);
  int r = wget_wch(inputWin, &next);
  if (r == OK && (next == L'x' || next == L'X')) return true;
  if (r == OK) unget_wch(wchar_t(next));
  if (r == KEY_CODE_YES) ungetch(int(next));
  return false;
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
  // The first screenful is read before it is shown, and the alerts' first
  // slice with it (a node already paging rings at once).
  TermAlertSlice();
  nextSliceNs = MonotonicNs() + int64_t(EventReaderSliceMs()) * 1000000;
  BoardTick(1, ListRows());
  if (TakeTermBell()) beep();
  RedrawAll();
  for (;;) {
    wint_t key;
    int got = WaitForKey(&key);
    if (got == KEY_STOP) return termStopSignal ? 128 + int(termStopSignal) : 0;
    statusMessage[0] = '\0';
    alertFailure[0] = '\0';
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
    RedrawAll();
  }
}
