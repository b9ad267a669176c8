// The terminal monitor's command line, its columns and its text
// conversion: everything about what it shows that needs no terminal.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codepage/codepage.h"
#include "core/cli.h"
#include "settings/settings.h"
#include "term/term.h"

// Turns the command line into a TermOptions, node records into cell texts and column positions,
// and code page bytes into characters for the terminal and back. Results go into the caller's
// structures, and nothing is kept here between calls. A layout has to be started from the headings
// and node count before records widen it, and only then can positions be worked out from it. Cell
// texts come out as raw record bytes, so they still need the conversion before they are shown.
const char TERM_USAGE[] =
    "Usage: kestrix2-term [--file PATH] [--interval MS] [--no-color] [--no-clock]\n"
    "                     [--lines]\n"
    "       kestrix2-term --help | --version\n"
    "Node status monitor for a multi-node bulletin-board host, in a terminal. Shows\n"
    "one row per node of the usernet file named in kestrix2.ini in the current\n"
    "directory and lets the sysop edit a node's record. kestrix2.ini is read, never\n"
    "written.\n"
    "\n"
    "  --file PATH     watch this usernet file instead of the one in kestrix2.ini\n"
    "  --interval MS   update interval in milliseconds, up to 3600000 (one hour);\n"
    "                  below 100 it is 100 (default: the one in kestrix2.ini, or\n"
    "                  1000 without one)\n"
    "  --no-color      no colours (also when NO_COLOR is set)\n"
    "  --no-clock      no time in the title, so an idle screen stays still (for\n"
    "                  screen readers that speak every change)\n"
    "  --lines         line mode: the nodes and their changes as lines, commands\n"
    "                  typed as lines (also where the terminal cannot place the\n"
    "                  cursor: TERM unset, dumb or unknown)\n"
    "  -h, --help      show this help and exit\n"
    "  --version       show the version, build stamp and licence and exit\n"
    "\n"
    "Keys: Up/Down/PgUp/PgDn/Home/End select a node, Enter edits it, Left/Right\n"
    "scroll the columns, l shows the last callers (kestrix2-watch's history), s\n"
    "the statistics of the last 30 days, ? or F1 shows the keys, q, F3 or Alt+X\n"
    "quits.\n"
    "\n"
    "Exit status: 0 after quitting; 1 when the usernet file cannot be opened or\n"
    "read, or after a critical error; 2 bad command line; 128 + the signal's number\n"
    "when a signal (SIGHUP, SIGINT, SIGQUIT, SIGTERM) ended it.\n";

namespace {

// SetTermOption takes T_LINES in its default branch, so a new id needs its own case there or it
// would switch on line mode.
enum TermOptionId { T_HELP, T_VERSION, T_FILE, T_INTERVAL, T_NO_COLOR, T_NO_CLOCK, T_LINES };

// The lower limit of 0 lets small intervals through to be raised instead of refused. The upper
// limit is repeated in its message and in TERM_USAGE, so the three change together.
constexpr CliOption TERM_OPTIONS[] = {
    {"-h", CLI_NO_VALUE, T_HELP},
    {"--help", CLI_NO_VALUE, T_HELP},
    {"--version", CLI_NO_VALUE, T_VERSION},
    {"--file", CLI_VALUE, T_FILE},
    {"--interval", CLI_VALUE, T_INTERVAL, 0, 3600000, "%s: '%.40s' is not a number of milliseconds up to 3600000"},
    {"--no-color", CLI_NO_VALUE, T_NO_COLOR},
    {"--no-colour", CLI_NO_VALUE, T_NO_COLOR},
    {"--no-clock", CLI_NO_VALUE, T_NO_CLOCK},
    {"--lines", CLI_NO_VALUE, T_LINES},
};

bool SetTermOption(TermOptions* opts, const CliReader& r, char* why, size_t whyLen) {
  long long n;
  switch (r.option->id) {
    case T_FILE:
      // A length equal to SETTINGS_PATH_LEN is refused too, as the terminating NUL needs the last
      // place.
      if (*r.value == '\0' || std::strlen(r.value) >= size_t(SETTINGS_PATH_LEN)) {
        std::snprintf(why, whyLen, "--file: the path must have 1 to %d characters", SETTINGS_PATH_LEN - 1);
        return false;
      }
      // Only the pointer is kept, so the text must live as long as the options are used.
      opts->file = r.value;
      return true;
    case T_INTERVAL:
      // Below the floor of 100 ms it is raised, as a stored interval is.
      if (!CliNumber(r, &n, why, whyLen)) return false;
      // 0 and 50 both become 100, while 250 stays. A given interval is thus never 0, which main
      // reads as "not given" before it turns to the settings.
      opts->intervalMs = n < 100 ? 100 : int(n);
      return true;
    case T_NO_COLOR:
      opts->noColor = true;
      return true;
    case T_NO_CLOCK:
      opts->noClock = true;
      return true;
    default:  // T_LINES
      opts->lineMode = true;
      return true;
  }
}

}  // namespace

// The first help, version or bad option ends the parsing, and options after it are not looked at.
// On TERM_BAD_OPTION the reason is in `why`.
int ParseTermOptions(int argc, const char* const argv[], TermOptions* opts, char* why, size_t whyLen) {
  *opts = TermOptions{nullptr, 0, false, false, false};
  CliReader reader;
  CliStart(&reader, argc, argv, TERM_OPTIONS);
  for (int id; (id = CliNextOption(&reader, why, whyLen)) != CLI_END;) {
    if (id == CLI_BAD) return TERM_BAD_OPTION;
    if (id == T_HELP) return TERM_HELP;
    if (id == T_VERSION) return TERM_VERSION;
    if (!SetTermOption(opts, reader, why, whyLen)) return TERM_BAD_OPTION;
  }
  return TERM_RUN;
}

// ---- Code page ------------------------------------------------------------

// The code page's glyphs for bytes 1 to 31 and 127 stand in for control
// bytes, so nothing from the file can move the cursor or reprogram the
// terminal. Without UTF-8 only printable ASCII is trusted to show.
void Cp437ToTerminal(const char* bytes, size_t n, wchar_t* out, bool utf8) {
  // Writes exactly n characters and no terminator, so `out` needs room for n. A zero byte does not
  // end the text but becomes '?', with UTF-8 or without.
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x20 && b < 0x7F)
      out[i] = wchar_t(b);
    else if (utf8 && b != 0)
      out[i] = wchar_t(Cp437ToUnicode[b]);
    else
      out[i] = L'?';
  }
}

unsigned char TerminalToCp437(wchar_t c) {
  // Control characters are turned away before the lookup, so a typed one gives 0 and not the byte
  // of a glyph.
  if (c < 0x20 || c == 0x7F) return 0;
  return UnicodeToCp437(char32_t(c));
}

// ---- Columns ----------------------------------------------------------------

const char* const COLUMN_HEADINGS[COL_COUNT] = {"Node", "Status", "Caller", "City", "Operation", "Message"};

namespace {

// The widest each column may grow in WidenColumns, whatever a record holds.
constexpr int FIELD_WIDTH[COL_COUNT] = {5, STATUS_TEXT_SLOT - 1, REC_NAME_LEN, REC_CITY_LEN, REC_OPERATION_LEN,
                                        REC_MESSAGE_LEN};

// Zero still counts as one digit; 250 goes to 25, then 2, giving 3.
int Digits(unsigned v) {
  int d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

}  // namespace

void InitColumns(ColumnLayout* layout, unsigned nodeCount) {
  for (int c = 0; c < COL_COUNT; ++c) layout->width[c] = int(std::strlen(COLUMN_HEADINGS[c]));
  // The heading "Node" already gives 4 cells, so only a count of 10000 or more widens this column.
  if (Digits(nodeCount) > layout->width[COL_NODE]) layout->width[COL_NODE] = Digits(nodeCount);
}

// Widths only grow: a shorter text later leaves the column as it is until InitColumns starts the
// layout again. The node column is skipped, so the 0 passed as node number is never used.
void WidenColumns(ColumnLayout* layout, const NodeRecord& record) {
  char text[REC_MESSAGE_LEN + 1];
  for (int c = COL_STATUS; c < COL_COUNT; ++c) {
    int w = int(CellText(c, 0, record, text));
    if (w > FIELD_WIDTH[c]) w = FIELD_WIDTH[c];
    if (w > layout->width[c]) layout->width[c] = w;
  }
}

// The caller's buffer must hold the longest field plus its NUL, and at least 8 bytes for the node
// number; nothing here checks its size. Returns the length without the NUL.
size_t CellText(int column, int n, const NodeRecord& record, char* out) {
  const char* text = nullptr;
  size_t length = 0;
  switch (column) {
    case COL_NODE:
      return size_t(std::snprintf(out, 8, "%d", n));
    case COL_STATUS:
      text = StatusFlagText(record.statusFlag);
      length = std::strlen(text);
      break;
    case COL_NAME:
      text = record.name;
      length = FieldTextLength(text, REC_NAME_LEN);
      break;
    case COL_CITY:
      text = record.city;
      length = FieldTextLength(text, REC_CITY_LEN);
      break;
    case COL_OPERATION:
      text = record.operation;
      length = FieldTextLength(text, REC_OPERATION_LEN);
      break;
    default:
      text = record.message;
      length = FieldTextLength(text, REC_MESSAGE_LEN);
      break;
  }
  std::memcpy(out, text, length);
  out[length] = '\0';
  return length;
}

// The node number never scrolls; the other columns scroll by whole columns.
int ColumnStart(const ColumnLayout& layout, int column, int hidden) {
  if (column == COL_NODE) return 0;
  // With `hidden` at 2, the two columns after the node number give -1, meaning not shown, and the
  // third starts where the first of them stood.
  if (column <= hidden) return -1;
  int x = layout.width[COL_NODE] + COLUMN_GAP;
  for (int c = hidden + 1; c < column; ++c) x += layout.width[c] + COLUMN_GAP;
  return x;
}

// Finds the fewest columns to hide so that the message column ends within `cols`. With widths 4,
// 10, 20, 15, 20, 40 and a gap of 1, say, the row ends at 114; on 100 cells hiding one leaves 103,
// hiding two leaves 82, so the answer is 2.
int MaxHiddenColumns(const ColumnLayout& layout, int cols) {
  for (int hidden = 0; hidden < COL_COUNT - 2; ++hidden)
    if (ColumnStart(layout, COL_MESSAGE, hidden) + layout.width[COL_MESSAGE] <= cols) return hidden;
  // Even if the message is still too wide, it stays beside the node number and everything between
  // them is hidden.
  return COL_COUNT - 2;
}

// Offline nodes and nodes waiting for a caller recede; a node whose caller
// pages the sysop or is in chat with the sysop stands out.
RowStyle StyleOfFlag(uint8_t flag) {
  // A flag not listed here gets the normal style, while a zero flag is dimmed like an offline
  // node.
  switch (flag) {
    case FLAG_NODE_OFFLINE:
    case FLAG_NO_CALLER:
    case 0:
      return ROW_DIM;
    case FLAG_PAGING_SYSOP:
    case FLAG_SYSOP_CHAT:
      return ROW_ALERT;
    default:
      return ROW_NORMAL;
  }
}
