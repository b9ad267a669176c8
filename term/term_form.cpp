// The node edit form: the same fields, limits, case rule, flags and locked
// write as the window's node edit dialog, drawn over the node list. The
// list goes on refreshing behind it.
#include <curses.h>

#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/nodeedit.h"
#include "core/record.h"
#include "term/term.h"

namespace {

constexpr int FORM_W = 76;
constexpr int FORM_H = 20;
constexpr int FIELD_X = 14;  // where the entry fields start inside the form
constexpr int FLAG_ROWS = 7;
constexpr int FLAG_COL_W = 24;

const char* const FIELD_LABELS[EDIT_FIELD_COUNT] = {"Name:", "City:", "Operation:", "Message:"};

// What can hold the focus, in tab order.
enum { FOCUS_FIELDS = 0, FOCUS_FLAGS = EDIT_FIELD_COUNT, FOCUS_MAIL, FOCUS_OK, FOCUS_CANCEL, FOCUS_COUNT };

struct EntryField {
  char text[EDIT_TEXT_MAX + 1];  // code page 437, zero-ended
  int length;
  int cursor;
  int scroll;  // first character shown
};

// The form's state, for the life of one opening: the node, the form's own
// copy of its record as read at the opening (the board reads into its own
// rows meanwhile) and what the operator has entered.
uint16_t formNode;  // 1 to 65535
NodeRecord formRecord;
EntryField fields[EDIT_FIELD_COUNT];
int chosenFlag;  // index into NodeEditFlags, -1 while none is chosen
int flagCursor;
bool mailWaiting;
int focus;

int FieldRoom() { return FORM_W - FIELD_X - 3; }

void DrawForm(const Overlay*) {
  WINDOW* w = newwin(FORM_H, FORM_W, (LINES - FORM_H) / 2, (COLS - FORM_W) / 2);
  if (!w) return;
  wattrset(w, A_BOLD);
  box(w, 0, 0);
  char title[64];
  std::snprintf(title, sizeof title, " Kestrix/2 Node Edit - Node %d ", formNode);
  mvwaddstr(w, 0, 2, title);
  wattrset(w, A_NORMAL);

  int cursorY = -1, cursorX = -1;
  for (int i = 0; i < EDIT_FIELD_COUNT; ++i) {
    const EntryField& f = fields[i];
    int y = 2 + i;
    mvwaddstr(w, y, 2, FIELD_LABELS[i]);
    int room = NodeEditFields[i].limit + 1;
    if (room > FieldRoom()) room = FieldRoom();
    wattrset(w, focus == i ? A_REVERSE : A_UNDERLINE);
    mvwhline(w, y, FIELD_X, ' ', room);
    int shown = f.length - f.scroll;
    if (shown > room) shown = room;
    if (shown > 0) PutCp437(w, y, FIELD_X, f.text + f.scroll, size_t(shown), room);
    wattrset(w, A_NORMAL);
    mvwaddstr(w, y, FIELD_X - 1, f.scroll > 0 ? "<" : "[");
    mvwaddstr(w, y, FIELD_X + room, f.length - f.scroll > room ? ">" : "]");
    if (focus == i) {
      cursorY = y;
      cursorX = FIELD_X + f.cursor - f.scroll;
    }
  }

  mvwaddstr(w, 7, 2, "Flag:");
  for (int i = 0; i < NODE_EDIT_FLAG_COUNT; ++i) {
    int y = 8 + i % FLAG_ROWS;
    int x = 3 + (i / FLAG_ROWS) * FLAG_COL_W;
    uint8_t flag = NodeEditFlags[i];
    char label[32];
    std::snprintf(label, sizeof label, "(%c) %c %s", i == chosenFlag ? '*' : ' ', flag == ' ' ? '_' : flag,
                  StatusFlagText(flag));
    wattrset(w, focus == FOCUS_FLAGS && i == flagCursor ? A_REVERSE : A_NORMAL);
    PutCp437(w, y, x, label, std::strlen(label), FLAG_COL_W - 1);
    wattrset(w, A_NORMAL);
  }
  wattrset(w, focus == FOCUS_MAIL ? A_REVERSE : A_NORMAL);
  mvwaddstr(w, 16, 2, mailWaiting ? "[x] Mail Waiting" : "[ ] Mail Waiting");
  wattrset(w, A_NORMAL);
  char updated[9];
  FormatTimeOfDay(formRecord.lastUpdate, updated);
  mvwprintw(w, 16, 40, "Last Update: %s", updated);

  wattrset(w, focus == FOCUS_OK ? A_REVERSE | A_BOLD : A_BOLD);
  mvwaddstr(w, 18, 2, "[  OK  ]");
  wattrset(w, focus == FOCUS_CANCEL ? A_REVERSE : A_NORMAL);
  mvwaddstr(w, 18, 12, "[ Cancel ]");
  wattrset(w, A_NORMAL);
  mvwaddstr(w, 18, 25, "Tab moves, Enter writes, Esc cancels");
  if (cursorY >= 0) {
    wmove(w, cursorY, cursorX);
    curs_set(1);
  }
  wnoutrefresh(w);
  delwin(w);
}

// Keeps the cursor inside the text and on screen.
void ScrollToCursor(EntryField* f, int room) {
  if (f->cursor < f->scroll) f->scroll = f->cursor;
  if (f->cursor > f->scroll + room - 1) f->scroll = f->cursor - room + 1;
  if (f->scroll < 0) f->scroll = 0;
}

// A typed character goes in at the cursor while the field has room for it;
// what the code page cannot hold is refused, as the window's entry refuses
// it, with the terminal's bell. Ctrl+U clears the field, as a terminal's
// line editing does.
constexpr wint_t KEY_CTRL_U = 21;
void EditKey(int index, int got, wint_t key) {
  EntryField* f = &fields[index];
  int limit = NodeEditFields[index].limit;
  int room = limit + 1 < FieldRoom() ? limit + 1 : FieldRoom();
  if (got == KEY_GOT_CHAR && key == KEY_CTRL_U) {
    f->text[0] = '\0';
    f->length = f->cursor = 0;
  } else if (got == KEY_GOT_CHAR && key != 127 && key != 8) {
    unsigned char b = TerminalToCp437(wchar_t(key));
    if (b == 0 || f->length >= limit) {
      beep();
      return;
    }
    std::memmove(f->text + f->cursor + 1, f->text + f->cursor, size_t(f->length - f->cursor + 1));
    f->text[f->cursor] = char(b);
    ++f->length;
    ++f->cursor;
  } else if (key == KEY_BACKSPACE || key == 127 || key == 8) {
    if (f->cursor == 0) return;
    std::memmove(f->text + f->cursor - 1, f->text + f->cursor, size_t(f->length - f->cursor + 1));
    --f->length;
    --f->cursor;
  } else if (key == KEY_DC) {
    if (f->cursor >= f->length) return;
    std::memmove(f->text + f->cursor, f->text + f->cursor + 1, size_t(f->length - f->cursor));
    --f->length;
  } else if (key == KEY_LEFT) {
    if (f->cursor > 0) --f->cursor;
  } else if (key == KEY_RIGHT) {
    if (f->cursor < f->length) ++f->cursor;
  } else if (key == KEY_HOME) {
    f->cursor = 0;
  } else if (key == KEY_END) {
    f->cursor = f->length;
  }
  ScrollToCursor(f, room);
}

void FlagKey(int got, wint_t key) {
  if (got == KEY_GOT_CHAR) {
    if (key == L' ') {
      chosenFlag = flagCursor;
      return;
    }
    // The form shows the blank flag of NoCaller (clear) as '_', so that is
    // the letter that picks it.
    wint_t upper = (key >= L'a' && key <= L'z') ? key - L'a' + L'A' : key == L'_' ? L' ' : key;
    int i = upper < 0x80 ? NodeEditFlagIndex(uint8_t(upper)) : -1;
    if (i >= 0) {
      chosenFlag = flagCursor = i;
    } else {
      beep();
    }
    return;
  }
  int step = 0;
  if (key == KEY_UP) step = -1;
  if (key == KEY_DOWN) step = 1;
  if (key == KEY_LEFT) step = -FLAG_ROWS;
  if (key == KEY_RIGHT) step = FLAG_ROWS;
  int to = flagCursor + step;
  if (to >= 0 && to < NODE_EDIT_FLAG_COUNT) flagCursor = to;
}

// A lock wait's share of the screen, run about every retry: the countdown
// in the bottom line once a second, the ticks, and the keys. Escape gives
// the wait up and a resize redraws; everything else typed meanwhile is
// dropped (and what is still unread is dropped when the wait ends), so no
// key acts on a form or a box the operator has not seen yet.
int lastShownSeconds = -1;
bool LockWaitStep(int msLeft, const char* what) {
  int seconds = (msLeft + 999) / 1000;
  if (seconds != lastShownSeconds) {
    lastShownSeconds = seconds;
    char text[96];
    std::snprintf(text, sizeof text, "Node is locked: waiting %d s%s (Esc gives up)", seconds, what);
    SetWaitLine(text);
    RedrawAll();
  }
  TickIfDue();
  wint_t key;
  int got;
  while ((got = PollKey(&key)) >= 0) {
    if (got == KEY_GOT_CHAR && key == KEY_ESCAPE) return false;
    if (got == KEY_GOT_KEY && key == KEY_RESIZE) RedrawAll();
  }
  return true;
}

bool OnWriteWait(int msLeft) { return LockWaitStep(msLeft, ""); }
bool OnReadWait(int msLeft) { return LockWaitStep(msLeft, " to read it"); }

// OK: the texts, the mail box, the time and the chosen flag into a copy of
// the form's record, then the locked write, which keeps what the board
// changed meanwhile in the fields the operator did not. True when the form
// is done. A refused lock (already reported) keeps the form open with
// what was entered and the record as read, its time included; a wait given
// up because the program is ending writes nothing and says nothing; only a
// write that went through says so.
bool WriteForm() {
  const char* const texts[EDIT_FIELD_COUNT] = {fields[0].text, fields[1].text, fields[2].text, fields[3].text};
  NodeRecord record = TermEditedRecord(formRecord, texts, mailWaiting, chosenFlag);
  lastShownSeconds = -1;
  SetLockWaitTick(OnWriteWait);
  NodeWriteResult result = WriteNodeRecord(formNode, formRecord, record);
  SetLockWaitTick(nullptr);
  if (result == NodeWriteResult::LockRefused) return false;
  if (result == NodeWriteResult::Written) {
    char text[64];
    std::snprintf(text, sizeof text, "Node %u written.", unsigned(formNode));
    SetStatusMessage(text);
  }
  if (result != NodeWriteResult::Abandoned) BoardReadNode(formNode);
  return true;
}

// The record is read before the form shows. While the board holds it the
// countdown stands in the bottom line; Escape gives the wait up, and a lock
// held for the whole wait is said in a box, and in both cases the list is
// back with nothing read or written.
bool ReadForm(uint16_t n) {
  formNode = n;
  lastShownSeconds = -1;
  SetLockWaitTick(OnReadWait);
  NodeReadResult read = ReadNodeRecordUnlessLocked(formNode, &formRecord);
  SetLockWaitTick(nullptr);
  if (read == NodeReadResult::StillLocked) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Node %u stayed locked by the board\rfor the whole ten-second wait.\r"
                  "Nothing was read; try again in a moment.",
                  unsigned(n));
    ReportError(text);
  }
  return read == NodeReadResult::Read;
}

const Overlay FORM_OVERLAY = {DrawForm, nullptr, FORM_W, FORM_H, "The edit form",
                              "Tab/Shift+Tab move  Space pick  Ctrl+U clear  Enter write  Esc cancel"};

}  // namespace

NodeRecord TermEditedRecord(const NodeRecord& atOpen, const char* const texts[EDIT_FIELD_COUNT], bool mailWaiting,
                            int chosenFlag) {
  NodeRecord record = atOpen;
  for (int i = 0; i < EDIT_FIELD_COUNT; ++i) StoreEditFieldText(&record, NodeEditFields[i], texts[i]);
  record.mailWaiting = mailWaiting ? 1 : 0;
  record.lastUpdate = LocalTimeOfDay();
  if (chosenFlag >= 0) record.statusFlag = NodeEditFlags[chosenFlag];
  return record;
}

// The form takes keys only while it is drawn: on a smaller screen only
// Escape reaches it (WaitForOverlayKey), and it cannot open there at all.
void RunEditForm(uint16_t n) {
  if (LINES < FORM_H || COLS < FORM_W) {
    char text[96];
    std::snprintf(text, sizeof text, "The edit form needs %dx%d (this is %dx%d).", FORM_W, FORM_H, COLS, LINES);
    SetStatusMessage(text);
    return;
  }
  if (!ReadForm(n)) return;
  for (int i = 0; i < EDIT_FIELD_COUNT; ++i) {
    EntryField& f = fields[i];
    f.length = int(EditFieldText(formRecord, NodeEditFields[i], f.text));
    f.cursor = f.length;
    f.scroll = 0;
    ScrollToCursor(&f, NodeEditFields[i].limit + 1 < FieldRoom() ? NodeEditFields[i].limit + 1 : FieldRoom());
  }
  chosenFlag = NodeEditFlagIndex(formRecord.statusFlag);
  if (chosenFlag < 0) ReportError("Unknown Flag Encountered\rERROR Line 956");
  flagCursor = chosenFlag >= 0 ? chosenFlag : 0;
  mailWaiting = formRecord.mailWaiting != 0;
  focus = FOCUS_FIELDS;

  PushOverlay(&FORM_OVERLAY);
  RedrawAll();
  for (;;) {
    wint_t key;
    int got = WaitForOverlayKey(&key);
    if (got == KEY_STOP) break;
    // Escape: nothing is written. What follows it is the list's (Escape
    // then q quits).
    if (got == KEY_GOT_CHAR && key == KEY_ESCAPE) break;
    bool enter = (got == KEY_GOT_CHAR && (key == L'\r' || key == L'\n')) || (got == KEY_GOT_KEY && key == KEY_ENTER);
    bool space = got == KEY_GOT_CHAR && key == L' ';
    if (enter && focus == FOCUS_CANCEL) break;
    if (enter || (space && focus == FOCUS_OK)) {
      if (WriteForm()) break;
    } else if (got == KEY_GOT_CHAR && key == L'\t') {
      focus = (focus + 1) % FOCUS_COUNT;
    } else if (got == KEY_GOT_KEY && key == KEY_BTAB) {
      focus = (focus + FOCUS_COUNT - 1) % FOCUS_COUNT;
    } else if (focus < FOCUS_FLAGS) {
      if (got == KEY_GOT_KEY && key == KEY_UP) focus = focus > 0 ? focus - 1 : FOCUS_COUNT - 1;
      else if (got == KEY_GOT_KEY && key == KEY_DOWN) focus = focus + 1;
      else EditKey(focus, got, key);
    } else if (focus == FOCUS_FLAGS) {
      FlagKey(got, key);
    } else if (focus == FOCUS_MAIL && space) {
      mailWaiting = !mailWaiting;
    } else if (got == KEY_GOT_KEY && (key == KEY_UP || key == KEY_LEFT)) {
      focus = focus - 1;
    } else if (got == KEY_GOT_KEY && (key == KEY_DOWN || key == KEY_RIGHT)) {
      focus = (focus + 1) % FOCUS_COUNT;
    } else if (focus == FOCUS_CANCEL && space) {
      break;
    }
    RedrawAll();
  }
  PopOverlay();
  curs_set(0);
  RedrawAll();
}
