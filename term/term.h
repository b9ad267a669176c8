// kestrix2-term: the node monitor in a terminal. A second front end on the
// same core and settings as the window program; no window layer here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cwchar>
#include <string>

#include "core/nodeedit.h"
#include "core/usernet.h"

// ---- Command line (term_text.cpp) ----------------------------------------

struct TermOptions {
  const char* file;  // usernet path for this run, or null
  int intervalMs;    // 0: the settings' interval
  bool noColor;
  bool noClock;
  bool lineMode;  // whatever the terminal can do
};
enum { TERM_RUN = 0, TERM_HELP, TERM_VERSION, TERM_BAD_OPTION };
extern const char TERM_USAGE[];
// Fills *opts from argv; on TERM_BAD_OPTION `why` (at least 160 bytes)
// says what was wrong. Touches no file.
int ParseTermOptions(int argc, const char* const argv[], TermOptions* opts, char* why, size_t whyLen);

// ---- Texts for the terminal (term_text.cpp) -------------------------------

// Code page 437 bytes as the characters a terminal shows: the glyph of each
// byte on a UTF-8 terminal, '?' for what another character set cannot show.
// Never a control character. Writes n characters to out.
void Cp437ToTerminal(const char* bytes, size_t n, wchar_t* out, bool utf8);
// A typed character as a code page 437 byte, or 0 when it has none (control
// characters included).
unsigned char TerminalToCp437(wchar_t c);

// The columns of the node list: node number, status, caller, city,
// operation, message. Widths grow with the longest text seen, within the
// field's width, so they fit what the board shows without jumping back.
enum { COL_NODE, COL_STATUS, COL_NAME, COL_CITY, COL_OPERATION, COL_MESSAGE, COL_COUNT };
constexpr int COLUMN_GAP = 2;
extern const char* const COLUMN_HEADINGS[COL_COUNT];
struct ColumnLayout {
  int width[COL_COUNT];
};
void InitColumns(ColumnLayout* layout, unsigned nodeCount);
void WidenColumns(ColumnLayout* layout, const NodeRecord& record);
// A cell's bytes (code page 437) for node n: its text and length.
size_t CellText(int column, int n, const NodeRecord& record, char* out);
// Screen column where `column` starts when the first `hidden` columns after
// the node number are scrolled off to the left; -1 when it is hidden.
int ColumnStart(const ColumnLayout& layout, int column, int hidden);
// The most columns that can be hidden so that the last one still shows on
// a screen `cols` wide (0 when everything fits).
int MaxHiddenColumns(const ColumnLayout& layout, int cols);

// How the row of a node is shown.
enum RowStyle { ROW_NORMAL, ROW_DIM, ROW_ALERT };
RowStyle StyleOfFlag(uint8_t flag);

// ---- The board: one row per node, refreshed by ticks (term_board.cpp) -----

struct NodeRow {
  NodeRecord record;
  bool known;             // read at least once
  int64_t noticeUntilNs;  // lit by an alert until then (monotonic clock)
};
extern NodeRow* boardRows;  // nodeCount rows, node n at [n - 1]
extern ColumnLayout boardColumns;
// Whether the last tick's access test failed: from the tick that reported
// it until one passes again, the rows are as last read.
extern bool boardAccessLost;
void BoardInit();
// One tick: the access test, then every node from firstNode for `visible`
// rows and as many others in round robin.
void BoardTick(int firstNode, int visible);
// Re-reads one node at once (after an edit, or a row scrolled into view).
void BoardReadNode(int n);
// Called for each read that changes what a node's line says (its status
// or one of its four texts), and for its first read. Null: nothing.
extern void (*boardRowChanged)(int n);

// ---- Alerts (term_alerts.cpp) ------------------------------------------------

// Reads kestrix2.conf before the screen starts (its problems go to standard
// error, and into `report` for the box the board shows); returns how many.
int LoadTermAlerts(char* report, size_t reportSize);
// Once the header is known: the alerts' reader and the failure line.
void StartTermAlerts();
// One step of the alerts (alerts/alert_step.h), run at the reader's own
// period; it also collects the commands that have ended.
void TermAlertSlice();
// Whether a page alert came since the last call (the caller rings the
// bell once, however many nodes paged).
bool TakeTermBell();

// ---- The screen (term_screen.cpp, and a file per job beside it) ----------

extern volatile sig_atomic_t termStopSignal;  // the signal that asks us to end, 0 while none
// A quit key typed where the list could not take it (in a box a tick
// raised): the program ends as after q at the list.
extern bool termQuitAsked;
// Whether the program is on its way out (a stop signal or a quit key):
// nothing more is read and every wait ends.
inline bool TermEnding() { return termStopSignal != 0 || termQuitAsked; }
extern bool termColors;
// Whether the title shows the time: without it an idle screen sends
// nothing, for screen readers that speak every change.
extern bool termClock;
extern bool termUtf8;
extern int termIntervalMs;
extern char termUsernetPath[];
// "Kestrix/2 v1.12": the title of the screen and of every box.
extern char termTitle[];
// Whether the last tick found the usernet path naming another file than
// the one open (replaced by a rename, deleted): the title says so. The old
// file is gone for good in every real replacement, so it stays until the
// monitor is restarted; a file moved back clears it, as in the window.
extern bool termFileReplaced;

// The stop and resize signals (term_signals.cpp), caught as the screen needs
// them; line mode takes them too. Their pipe wakes a wait: TermSignalFd to
// poll (-1 when there is none), DrainTermSignals once it was readable.
void CatchTermSignals();
int TermSignalFd();
void DrainTermSignals();

void ScreenStart();
// Restores the terminal; safe to call more than once.
void ScreenEnd();
bool ScreenActive();

// What stands over the board (term_boxes.cpp: a box, the edit form), innermost
// last. Each draws itself afresh from the screen's size, so a resize places it
// again. An overlay needs a screen of at least cols x rows (0: any): on a
// smaller one it is not drawn, the bottom line says how large the screen must
// be, and it takes no key but Escape (WaitForOverlayKey), so nothing acts on
// what the operator cannot see.
struct Overlay {
  void (*draw)(const Overlay* self);
  const void* data;   // the overlay's own state, for draw
  int cols, rows;     // the least screen it is drawn on
  const char* what;   // names it in the too-small line: "The edit form"
  const char* hints;  // the bottom line while it is on top
};
void PushOverlay(const Overlay* overlay);
void PopOverlay();
bool OverlayFits(const Overlay* overlay);
// Draws the board and every overlay and updates the terminal (term_draw.cpp).
void RedrawAll();

enum { KEY_GOT_CHAR = 0, KEY_GOT_KEY = 1, KEY_STOP = 2 };
// Waits for a key (term_tick.cpp), running the ticks that fall due meanwhile.
// KEY_GOT_CHAR with a character, KEY_GOT_KEY with a curses key code (resizes
// are handled here and not returned), KEY_STOP when a signal asks us to end.
int WaitForKey(wint_t* key);
// The same for the overlay on top (term_boxes.cpp): while it does not fit the
// screen, every key but Escape is dropped.
int WaitForOverlayKey(wint_t* key);
// Runs a scrolled overlay already pushed, until a stop, Escape or its own
// letter (either case) closes it: the arrows, j and k, the page keys, Home
// and End move *top; *shown is what the last draw had room for and count()
// the lines there are, read afresh at each key since the view may refresh.
void ScrollOverlayUntilClosed(wchar_t letter, int* top, const int* shown, size_t (*count)(const void*),
                              const void* view);
// Pushes a scrolled overlay, runs it as above and pops it, the board drawn
// before and after.
void ShowScrolledOverlay(const Overlay* overlay, wchar_t letter, int* top, const int* shown,
                         size_t (*count)(const void*), const void* view);
// The same without waiting: -1 when no key is there.
int PollKey(wint_t* key);
// Runs the tick when it is due (also from inside a lock wait).
void TickIfDue();
constexpr wint_t KEY_ESCAPE = 27;

// The node list and its keys (term_keys.cpp), in its loop (term_screen.cpp).
extern uint16_t boardSelection;  // 1 to 65535, 0 on an empty board
int RunBoard();           // returns the exit code

// The bottom line (term_draw.cpp), the one place for what is said there: a
// wait's countdown while the wait lasts (SetWaitLine, cleared when the wait
// ends), else a message until the next key of the list (SetStatusMessage),
// else an alert's line for a few seconds (SetAlertLine), else the hints of the
// overlay on top or of the list.
void SetStatusMessage(const char* text);
void SetWaitLine(const char* text);
// The alert command's failure: beside the alert's line while that shows
// and there is room, else alone, until the next key of the list.
void SetAlertFailure(const char* text);
// An alert's line: shown for ALERT_NOTICE_NS where none of the above
// stands (it never hides the operator's own message or the hints for long).
void SetAlertLine(const char* text);
// In line mode the bottom line's messages and alerts are printed as lines
// through `sink` instead. Null: the bottom line.
void SetLineSink(void (*sink)(const char* text));
constexpr int64_t ALERT_NOTICE_NS = 5000000000;  // also how long an alert lights its row
// Bound to the blocking waits of the core (term_tick.cpp: the lock waits, the
// start-up access wait): when one ends, what was typed during it is dropped,
// as the window drops it, and its countdown goes.
void TermBusy(bool busy);
// Bound to the wait for a call the file server holds up (core/mayblock.h):
// run every few milliseconds while it lasts, it keeps the screen drawn and
// its bottom line counting.
void TermWaitPump();

// Boxes (term_boxes.cpp): the sink of ReportError, and the key help.
void ShowMessageBox(const char* text);
void ShowKeyHelp();
// Puts a text (code page 437, or ASCII) into a curses window at y, x
// (term_draw.cpp), at most `room` cells, in its current attributes.
void PutCp437(void* window, int y, int x, const char* bytes, size_t n, int room);

// ---- The last callers (term_last.cpp) -------------------------------------

// The overlay of the watcher's history, until Escape (or l) closes it.
void ShowLastCallers();
// UTF-8 from the history as the terminal's characters: '?' for what a
// terminal without UTF-8 cannot show and for what is no printable character.
std::wstring TermHistoryText(const std::string& text);

// ---- The statistics (term_stats.cpp) ---------------------------------------

// The overlay of the history's figures for the last 30 days, until Escape
// (or s) closes it.
void ShowStatistics();

// ---- The edit form (term_form.cpp) ----------------------------------------

void RunEditForm(uint16_t n);
// The record an edit writes from its entries (the four texts, zero-ended
// code page 437), mail waiting and the chosen flag (-1: the record's own):
// `atOpen` with them stored and the time of day as its last update, for
// the one locked, merged write (WriteNodeRecord).
NodeRecord TermEditedRecord(const NodeRecord& atOpen, const char* const texts[EDIT_FIELD_COUNT], bool mailWaiting,
                            int chosenFlag);

// ---- Line mode (term_lines.cpp, term_caps.cpp) ------------------------------

// Whether the terminal TERM names can put the cursor anywhere; false with
// TERM unset, for a type it has no description of, or one that cannot
// (dumb).
bool TerminalAddressesCursor();
// The monitor as lines: the node list once, then each changed line, the
// alerts and messages; commands read as lines. Returns the exit code.
int RunLines();
// Line mode's sinks: of the bottom line's messages and alerts (held while
// an edit asks its questions), and of ReportError (said at once), each
// message as its lines.
void LinesSay(const char* text);
void LinesReport(const char* text);
