// What stands over the board: the overlays' stack, the keys an overlay
// takes (none but Escape while it does not fit), the scroll loop and the
// frame of the long ones, and the boxes (the messages and the key help).
#include <curses.h>

#include <cstdio>
#include <cstring>
#include <cwctype>

#include "term/term.h"
#include "term/term_screen.h"

namespace {

constexpr int MAX_OVERLAYS = 8;
const Overlay* overlays[MAX_OVERLAYS];
int overlayCount = 0;
// Whether the overlay on top fitted the screen at the last resize: keys
// typed while it did not are dropped when it shows again.
bool topFitted = true;

}  // namespace

const Overlay* TopOverlay() { return overlayCount > 0 ? overlays[overlayCount - 1] : nullptr; }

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

bool OverlaysUp() { return overlayCount > 0; }

void DrawOverlays() {
  for (int i = 0; i < overlayCount; ++i)
    if (OverlayFits(overlays[i])) overlays[i]->draw(overlays[i]);
}

// Keys typed while the overlay on top could not be seen are dropped once
// it shows again.
void OverlaysResized() {
  bool fits = overlayCount == 0 || OverlayFits(TopOverlay());
  if (fits && !topFitted) flushinp();
  topFitted = fits;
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

void ShowScrolledOverlay(const Overlay* overlay, wchar_t letter, int* top, const int* shown,
                         size_t (*count)(const void*), const void* view) {
  PushOverlay(overlay);
  RedrawAll();
  ScrollOverlayUntilClosed(letter, top, shown, count, view);
  PopOverlay();
  RedrawAll();
}

WINDOW* OpenOverlayFrame(int h, int w, const char* title) {
  WINDOW* win = newwin(h, w, 1, 0);
  if (!win) return nullptr;
  werase(win);
  wattrset(win, A_BOLD);
  box(win, 0, 0);
  mvwaddstr(win, 0, 2, title);
  wattrset(win, A_NORMAL);
  return win;
}

void PutWide(WINDOW* win, int y, int x, const std::wstring& text, int room) {
  if (room <= 0) return;
  mvwaddnwstr(win, y, x, text.c_str(), int(text.size()) < room ? int(text.size()) : room);
}

void DrawOverlayMessage(WINDOW* win, const std::string& message, int h, int w, bool indentRest) {
  int y = 2;
  const int room = w - 4 > 1 ? w - 4 : 1;
  const char* start = message.c_str();
  for (const char* p = start;; ++p) {
    if (*p != '\r' && *p != '\0') continue;
    std::wstring line = TermHistoryText(std::string(start, size_t(p - start)));
    do {
      size_t cut = line.size();
      if (int(cut) > room) {
        cut = line.rfind(L' ', size_t(room));
        if (cut == std::wstring::npos || cut == 0) cut = size_t(room);
      }
      if (y < h - 1) PutWide(win, y++, 2, line.substr(0, cut), room);
      line.erase(0, cut < line.size() && line[cut] == L' ' ? cut + 1 : cut);
      if (indentRest && !line.empty()) line.insert(0, L"  ");
    } while (!line.empty() && y < h - 1);
    start = p + 1;
    if (*p == '\0') break;
  }
}

void DrawScrollPosition(WINDOW* win, int top, int shown, int count, int h, int w) {
  if (count <= shown) return;
  char where[48];
  std::snprintf(where, sizeof where, " %d-%d of %d ", top + 1, top + (count - top < shown ? count - top : shown), count);
  mvwaddstr(win, h - 1, w - 2 - int(std::strlen(where)), where);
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

// Every message goes through here while the screen is up: one box over
// whatever is shown, answered with Enter, Escape or Space. The board goes
// on refreshing behind it. A signal that ends the program ends the box. A
// box a tick raised stands over the list, which is where the sysop would
// quit: there the list's quit keys end the program too.
void ShowMessageBox(const char* text) {
  const bool fromTick = InTick();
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
