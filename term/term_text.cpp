// The terminal monitor's command line, its columns and its text
// conversion: everything about what it shows that needs no terminal.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "codepage/codepage.h"
#include "settings/settings.h"
#include "term/term.h"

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

// The interval takes a plain decimal number; below the floor of 100 ms it
// is raised, as a stored interval is.
int ParseTermOptions(int argc, const char* const argv[], TermOptions* opts, char* why, size_t whyLen) {
  *opts = TermOptions{nullptr, 0, false, false, false};
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // "--" ends the options; the program takes no other words.
    if (std::strcmp(arg, "--") == 0) {
      if (i + 1 < argc) {
        std::snprintf(why, whyLen, "unexpected argument %.80s", argv[i + 1]);
        return TERM_BAD_OPTION;
      }
      break;
    }
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) return TERM_HELP;
    if (std::strcmp(arg, "--version") == 0) return TERM_VERSION;
    if (std::strcmp(arg, "--no-color") == 0 || std::strcmp(arg, "--no-colour") == 0) {
      opts->noColor = true;
      continue;
    }
    if (std::strcmp(arg, "--lines") == 0) {
      opts->lineMode = true;
      continue;
    }
    if (std::strcmp(arg, "--no-clock") == 0) {
      opts->noClock = true;
      continue;
    }
    // --file PATH or --file=PATH, as the simulator takes them.
    const char* value = nullptr;
    char name[16] = "";
    for (const char* option : {"--file", "--interval"}) {
      size_t len = std::strlen(option);
      if (std::strncmp(arg, option, len) != 0) continue;
      if (arg[len] == '=') {
        value = arg + len + 1;
      } else if (arg[len] == '\0') {
        if (i + 1 >= argc) {
          std::snprintf(why, whyLen, "%s needs a value", option);
          return TERM_BAD_OPTION;
        }
        value = argv[++i];
      } else {
        continue;
      }
      std::snprintf(name, sizeof name, "%s", option);
      break;
    }
    if (value != nullptr) {
      if (name[2] == 'f') {
        if (*value == '\0' || std::strlen(value) >= size_t(SETTINGS_PATH_LEN)) {
          std::snprintf(why, whyLen, "--file: the path must have 1 to %d characters", SETTINGS_PATH_LEN - 1);
          return TERM_BAD_OPTION;
        }
        opts->file = value;
      } else {
        errno = 0;
        char* end = nullptr;
        long v = std::strtol(value, &end, 10);
        if (*value < '0' || *value > '9' || errno != 0 || *end != '\0' || v > 3600000) {
          std::snprintf(why, whyLen, "--interval: '%.40s' is not a number of milliseconds up to 3600000", value);
          return TERM_BAD_OPTION;
        }
        opts->intervalMs = v < 100 ? 100 : int(v);
      }
      continue;
    }
    std::snprintf(why, whyLen, "%s %.80s", arg[0] == '-' ? "unknown option" : "unexpected argument", arg);
    return TERM_BAD_OPTION;
  }
  return TERM_RUN;
}

// ---- Code page ------------------------------------------------------------

// The code page's glyphs for bytes 1 to 31 and 127 stand in for control
// bytes, so nothing from the file can move the cursor or reprogram the
// terminal. Without UTF-8 only printable ASCII is trusted to show.
void Cp437ToTerminal(const char* bytes, size_t n, wchar_t* out, bool utf8) {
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
  if (c < 0x20 || c == 0x7F) return 0;
  return UnicodeToCp437(char32_t(c));
}

// ---- Columns ----------------------------------------------------------------

const char* const COLUMN_HEADINGS[COL_COUNT] = {"Node", "Status", "Caller", "City", "Operation", "Message"};

namespace {

constexpr int FIELD_WIDTH[COL_COUNT] = {5, STATUS_TEXT_SLOT - 1, REC_NAME_LEN, REC_CITY_LEN, REC_OPERATION_LEN,
                                        REC_MESSAGE_LEN};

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
  if (Digits(nodeCount) > layout->width[COL_NODE]) layout->width[COL_NODE] = Digits(nodeCount);
}

void WidenColumns(ColumnLayout* layout, const NodeRecord& record) {
  char text[REC_MESSAGE_LEN + 1];
  for (int c = COL_STATUS; c < COL_COUNT; ++c) {
    int w = int(CellText(c, 0, record, text));
    if (w > FIELD_WIDTH[c]) w = FIELD_WIDTH[c];
    if (w > layout->width[c]) layout->width[c] = w;
  }
}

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
  if (column <= hidden) return -1;
  int x = layout.width[COL_NODE] + COLUMN_GAP;
  for (int c = hidden + 1; c < column; ++c) x += layout.width[c] + COLUMN_GAP;
  return x;
}

int MaxHiddenColumns(const ColumnLayout& layout, int cols) {
  for (int hidden = 0; hidden < COL_COUNT - 2; ++hidden)
    if (ColumnStart(layout, COL_MESSAGE, hidden) + layout.width[COL_MESSAGE] <= cols) return hidden;
  return COL_COUNT - 2;
}

// Offline nodes and nodes waiting for a caller recede; a node whose caller
// pages the sysop or is in chat with the sysop stands out.
RowStyle StyleOfFlag(uint8_t flag) {
  switch (flag) {
    case '0':
    case ' ':
    case 0:
      return ROW_DIM;
    case 'P':
    case 'C':
      return ROW_ALERT;
    default:
      return ROW_NORMAL;
  }
}
