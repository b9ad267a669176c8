// Line mode: the monitor for terminals that cannot address the cursor (a
// dumb terminal, an editor's shell buffer, a serial console, a braille
// terminal's line mode). Everything is said as whole lines, in order, and
// commands are typed as lines: the terminal's own line editing and echo
// stay as they were, so nothing here touches the terminal's settings.
// The board, its ticks, the alerts and the locked, merged edit are the full
// screen's; only what is shown and how keys come in differ.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "core/cli.h"
#include "core/deadline.h"
#include "core/event_reader.h"
#include "core/errors.h"
#include "history/history.h"
#include "history/history_source.h"
#include "history/history_view.h"
#include "core/nodeedit.h"
#include "core/poller.h"
#include "core/record.h"
#include "settings/settings.h"
#include "term/term.h"

namespace {

// Nodes read at every tick from the first (and as many others in turn): a
// board of up to twice this many is read whole at each tick, a larger one
// goes round as the full screen's rows off screen do.
constexpr int LINE_READS_PER_TICK = 64;
// The last callers a line-mode listing gives: about a screenful.
constexpr int LAST_CALLERS_LISTED = 20;

int64_t nextTickNs = 0;
int64_t nextSliceNs = 0;
// Typed bytes not yet ended by a line feed.
std::string typed;
bool inputEnded = false;

// While a command asks for its answers, changed lines and alerts wait, so
// they never come between a question and its answer; they follow at once
// when it is done.
bool holding = false;
std::vector<std::string> heldLines;
std::vector<uint8_t> changed;  // by node - 1: a line to print
std::vector<int> changedNodes;

// A text as the terminal shows it: code page 437 bytes, each as its glyph
// in UTF-8, or printable ASCII and '?' without UTF-8 (Cp437ToTerminal's
// rule, so no byte from the file reaches the terminal as a control).
std::string ForTerminal(const char* bytes, size_t n) {
  std::string out;
  out.reserve(n + 8);
  wchar_t wide[256];
  for (size_t at = 0; at < n;) {
    size_t chunk = n - at < 255 ? n - at : 255;
    Cp437ToTerminal(bytes + at, chunk, wide, termUtf8);
    for (size_t i = 0; i < chunk; ++i) {
      uint32_t c = uint32_t(wide[i]);
      if (c < 0x80) {
        out += char(c);
      } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
      } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
      }
    }
    at += chunk;
  }
  return out;
}

void Emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Every line of the program goes through here: said at once, or kept
// while a command waits for its answers.
void Say(const std::string& line) {
  if (holding)
    heldLines.push_back(line);
  else
    Emit(line);
}
void SayText(const char* text) { Say(ForTerminal(text, std::strlen(text))); }

std::string NodeLine(int n) {
  const NodeRow& row = boardRows[n - 1];
  if (!row.known) return "Node " + std::to_string(n) + ": ...";
  char line[POLL_LINE_MAX + 1];
  int length = BuildNodeLine(n, row.record, line);
  return ForTerminal(line, size_t(length));
}

void OnRowChanged(int n) {
  if (changed.empty() || changed[size_t(n - 1)]) return;
  changed[size_t(n - 1)] = 1;
  changedNodes.push_back(n);
}

// The lines held back, then the nodes whose line changed since the last
// time, in node order.
void SayChanges() {
  if (holding) return;
  for (const std::string& line : heldLines) Emit(line);
  heldLines.clear();
  std::sort(changedNodes.begin(), changedNodes.end());
  for (int n : changedNodes) {
    changed[size_t(n - 1)] = 0;
    Emit(NodeLine(n));
  }
  changedNodes.clear();
}

// A message as its lines (the full screen breaks a box's lines at the
// same characters); said at once, or as Say says it.
void SayMessage(const char* text, bool atOnce) {
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p != '\r' && *p != '\n' && *p != '\0') continue;
    std::string line = ForTerminal(start, size_t(p - start));
    if (atOnce)
      Emit(line);
    else
      Say(line);
    if (*p == '\0') break;
    start = p + 1;
  }
}

void ScheduleTick() { nextTickNs = MonotonicNs() + int64_t(termIntervalMs) * 1000000; }

void RingIfPaged() {
  if (!TakeTermBell()) return;
  std::fputc('\a', stdout);
  std::fflush(stdout);
}

int ReadsPerTick() {
  const int count = int(nodeFileHeader.nodeCount);
  return count < LINE_READS_PER_TICK ? count : LINE_READS_PER_TICK;
}

// As the full screen's ticks and the alerts' slices: each keeps its
// period from when it was due.
void TickIfDue() {
  const int64_t now = MonotonicNs();
  if (now >= nextSliceNs) {
    TermAlertSlice();
    nextSliceNs += int64_t(EventReaderSliceMs()) * 1000000;
    if (nextSliceNs < now) nextSliceNs = now + int64_t(EventReaderSliceMs()) * 1000000;
  }
  if (now >= nextTickNs) {
    BoardTick(1, ReadsPerTick());
    nextTickNs += int64_t(termIntervalMs) * 1000000;
    if (nextTickNs < now) ScheduleTick();
  }
  RingIfPaged();
  SayChanges();
}

// Waits for a typed line, running the ticks meanwhile; false when the
// program is to end (a signal, the quit of a box, the input closed). A
// terminal that went away ends it as its hang-up does.
bool ReadLine(std::string* line) {
  for (;;) {
    if (TermEnding() || inputEnded) return false;
    size_t end = typed.find('\n');
    if (end != std::string::npos) {
      line->assign(typed, 0, end);
      typed.erase(0, end + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    TickIfDue();
    if (TermEnding()) return false;
    int64_t left = std::min(nextTickNs, nextSliceNs) - MonotonicNs();
    if (left < 0) left = 0;
    timespec timeout{time_t(left / 1000000000), long(left % 1000000000)};
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {TermSignalFd(), POLLIN, 0}};
    int ready = ppoll(fds, fds[1].fd >= 0 ? 2 : 1, &timeout, nullptr);
    if (ready <= 0) continue;
    if (fds[1].revents & POLLIN) DrainTermSignals();
    if (fds[0].revents & POLLIN) {
      char buf[512];
      ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got > 0) {
        typed.append(buf, size_t(got));
        if (typed.size() > 4096) typed.erase(0, typed.size() - 4096);  // a line no command takes
      } else if (got == 0) {
        inputEnded = true;  // Ctrl+D: as q
      } else if (errno != EINTR && errno != EAGAIN) {
        termStopSignal = SIGHUP;
      }
    } else if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !termStopSignal) {
      termStopSignal = SIGHUP;
    }
  }
}

// A typed text as code page 437: false (with the character named) when
// one has no place in it.
bool TypedToCp437(const std::string& text, std::string* out, std::string* refused) {
  out->clear();
  std::mbstate_t state{};
  for (size_t i = 0; i < text.size();) {
    wchar_t c;
    size_t used = std::mbrtowc(&c, text.data() + i, text.size() - i, &state);
    if (used == size_t(-1) || used == size_t(-2) || used == 0) {
      *refused = "a byte that is no character here";
      return false;
    }
    unsigned char b = TerminalToCp437(c);
    if (b == 0) {
      *refused = "\"" + text.substr(i, used) + "\"";
      return false;
    }
    *out += char(b);
    i += used;
  }
  return true;
}

// ---- Commands ---------------------------------------------------------------

const char* const HELP_LINES[] = {
    "Commands (each ends with Enter):",
    "  e N   edit node N, field by field: Enter keeps a value, - clears it, . cancels",
    "  p     print every node's line again",
    "  l     the last callers (kestrix2-watch's history)",
    "  ?     these commands",
    "  q     quit",
    "A node's line is printed again whenever it changes.",
};

void SayHelp() {
  for (const char* line : HELP_LINES) SayText(line);
}

void SayAll() {
  for (int n = 1; n <= int(nodeFileHeader.nodeCount); ++n) Say(NodeLine(n));
}

void SayLastCallers() {
  std::vector<CallerSession> rows;
  std::string why;
  if (ReadLastCallersFrom(HistoryPlaceForViews(), LastCallersQuery{LAST_CALLERS_LISTED, 0, 0}, &rows, &why) != 0) {
    SayMessage(why.c_str(), false);
    return;
  }
  if (rows.empty()) {
    SayText(HISTORY_NO_CALLER);
    return;
  }
  SayText("Last callers, newest first:");
  double now = HistoryNow();
  for (const CallerSession& s : rows) {
    std::string line = "Node " + std::to_string(s.node) + ": " + HistoryTextForTerminal(s.caller, termUtf8) + ", " + HistoryTextForTerminal(s.city, termUtf8) +
                       ", " + FormatLocalTime(s.start, false).substr(0, 16) + (s.seenFrom ? "*" : "") + " to " +
                       (s.end > 0 ? FormatLocalTime(s.end, false).substr(0, 16) : std::string("on now")) + ", " +
                       FormatDuration(SessionSeconds(s, now));
    Say(line);
  }
}

// What a question got: an answer, Enter alone, or the edit given up (".",
// or the program ending).
enum Answer { ANSWERED, KEPT, CANCELLED };

Answer Ask(const std::string& question, std::string* answer) {
  std::fwrite(question.data(), 1, question.size(), stdout);
  std::fflush(stdout);
  if (!ReadLine(answer)) return CANCELLED;
  if (answer->empty()) return KEPT;
  if (*answer == ".") return CANCELLED;
  return ANSWERED;
}

// A lock wait says once that it waits, and keeps the ticks going; typed
// lines wait for the next question.
bool lockWaitSaid = false;
const char* lockWaitWhat = "";
bool OnLockWait(int msLeft) {
  if (!lockWaitSaid) {
    lockWaitSaid = true;
    char text[96];
    std::snprintf(text, sizeof text, "Node is locked: waiting %d s%s", (msLeft + 999) / 1000, lockWaitWhat);
    Emit(text);
  }
  TickIfDue();
  return !TermEnding();
}

// One text field: the current value shown, Enter keeping it, "-" clearing
// it; a text too long or with a character the code page cannot hold is
// asked for again.
Answer AskField(int index, const NodeRecord& record, char* text) {
  const NodeEditField& field = NodeEditFields[index];
  static const char* const NAMES[EDIT_FIELD_COUNT] = {"Name", "City", "Operation", "Message"};
  size_t length = EditFieldText(record, field, text);
  for (;;) {
    std::string answer;
    Answer a = Ask(std::string(NAMES[index]) + " [" + ForTerminal(text, length) + "]: ", &answer);
    if (a != ANSWERED) return a;
    if (answer == "-") {
      text[0] = '\0';
      return ANSWERED;
    }
    std::string bytes, refused;
    if (!TypedToCp437(answer, &bytes, &refused)) {
      Emit(refused + " cannot be stored in the usernet file; type it again.");
      continue;
    }
    if (int(bytes.size()) > field.limit) {
      Emit(std::string(NAMES[index]) + " takes at most " + std::to_string(field.limit) + " characters; type it again.");
      continue;
    }
    std::memcpy(text, bytes.data(), bytes.size());
    text[bytes.size()] = '\0';
    return ANSWERED;
  }
}

Answer AskFlag(int* chosen) {
  for (;;) {
    uint8_t flag = *chosen >= 0 ? NodeEditFlags[*chosen] : 0;
    std::string shown = *chosen >= 0 ? std::string(1, flag == ' ' ? '_' : char(flag)) + " " + StatusFlagText(flag)
                                     : std::string("none");
    std::string answer;
    Answer a = Ask("Status [" + shown + "] (its letter, _ for NoCaller (clear), ? lists them): ", &answer);
    if (a != ANSWERED) return a;
    if (answer == "?") {
      for (int i = 0; i < NODE_EDIT_FLAG_COUNT; ++i) {
        uint8_t f = NodeEditFlags[i];
        Emit(std::string("  ") + (f == ' ' ? '_' : char(f)) + " " + StatusFlagText(f));
      }
      continue;
    }
    int pick = -1;
    if (answer.size() == 1) {
      char c = answer[0];
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      if (c == '_') c = ' ';
      pick = NodeEditFlagIndex(uint8_t(c));
    }
    if (pick < 0) {
      Emit("No status has the letter " + answer + "; ? lists them.");
      continue;
    }
    *chosen = pick;
    return ANSWERED;
  }
}

Answer AskYesNo(const std::string& question, bool* value) {
  for (;;) {
    std::string answer;
    Answer a = Ask(question, &answer);
    if (a != ANSWERED) return a;
    if (answer == "y" || answer == "Y" || answer == "yes") {
      *value = true;
      return ANSWERED;
    }
    if (answer == "n" || answer == "N" || answer == "no") {
      *value = false;
      return ANSWERED;
    }
    Emit("Answer y or n.");
  }
}

// e N: the record read as the form reads it, each field asked for, the
// line it makes shown, and on Enter the full screen's locked, merged
// write. Nothing is written on "." or when the program ends meanwhile.
void EditNode(int n) {
  holding = true;
  lockWaitSaid = false;
  lockWaitWhat = " to read it";
  SetLockWaitTick(OnLockWait);
  NodeRecord atOpen;
  NodeReadResult read = ReadNodeRecordUnlessLocked(uint16_t(n), &atOpen);
  SetLockWaitTick(nullptr);
  if (read == NodeReadResult::StillLocked) {
    char text[160];
    std::snprintf(text, sizeof text, "Node %d stayed locked by the board for the whole ten-second wait. "
                  "Nothing was read; try again in a moment.", n);
    Emit(text);
  }
  if (read != NodeReadResult::Read) {
    holding = false;
    SayChanges();
    return;
  }
  int chosen = NodeEditFlagIndex(atOpen.statusFlag);
  if (chosen < 0) ReportError("Unknown Flag Encountered\rERROR Line 956");
  char line[POLL_LINE_MAX + 1];
  BuildNodeLine(n, atOpen, line);
  Emit("Editing " + ForTerminal(line, std::strlen(line)));
  Emit("Enter keeps a value, - clears it, . cancels.");
  char texts[EDIT_FIELD_COUNT][EDIT_TEXT_MAX + 1];
  bool mail = atOpen.mailWaiting != 0;
  Answer a = KEPT;
  for (int i = 0; i < EDIT_FIELD_COUNT && a != CANCELLED; ++i) a = AskField(i, atOpen, texts[i]);
  if (a != CANCELLED) a = AskFlag(&chosen);
  if (a != CANCELLED) a = AskYesNo(std::string("Mail waiting [") + (mail ? "y" : "n") + "] (y or n): ", &mail);
  bool write = false;
  if (a != CANCELLED) {
    const char* const entered[EDIT_FIELD_COUNT] = {texts[0], texts[1], texts[2], texts[3]};
    NodeRecord shown = TermEditedRecord(atOpen, entered, mail, chosen);
    BuildNodeLine(n, shown, line);
    Emit(ForTerminal(line, std::strlen(line)));
    std::string answer;
    a = Ask("Write it? [y] (y or n): ", &answer);
    write = a == KEPT || (a == ANSWERED && (answer == "y" || answer == "Y" || answer == "yes"));
  }
  if (write) {
    lockWaitSaid = false;
    lockWaitWhat = "";
    SetLockWaitTick(OnLockWait);
    const char* const entered[EDIT_FIELD_COUNT] = {texts[0], texts[1], texts[2], texts[3]};
    NodeWriteResult result = WriteNodeRecord(uint16_t(n), atOpen, TermEditedRecord(atOpen, entered, mail, chosen));
    SetLockWaitTick(nullptr);
    if (result == NodeWriteResult::Written) Emit("Node " + std::to_string(n) + " written.");
    if (result != NodeWriteResult::Abandoned) BoardReadNode(n);
  } else if (!TermEnding() && !inputEnded) {
    Emit("Nothing was written.");
  }
  holding = false;
  SayChanges();
}

// One typed command; false when it quits.
bool RunCommand(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return true;
  std::string cmd = line.substr(start);
  while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\t')) cmd.pop_back();
  char c = cmd[0];
  std::string rest = cmd.substr(1);
  rest.erase(0, rest.find_first_not_of(" \t") == std::string::npos ? rest.size() : rest.find_first_not_of(" \t"));
  if ((c == 'q' || c == 'Q') && (rest.empty() || cmd == "quit")) return false;
  if (cmd == "?" || cmd == "h" || cmd == "help") {
    SayHelp();
  } else if (cmd == "p" || cmd == "P") {
    SayAll();
  } else if (cmd == "l" || cmd == "L") {
    SayLastCallers();
  } else if (c == 'e' || c == 'E') {
    const int count = int(nodeFileHeader.nodeCount);
    long long n;
    if (!ReadBoundedNumber(rest.c_str(), 1, count, &n))
      SayText(("e N edits node N, from 1 to " + std::to_string(count) + ".").c_str());
    else
      EditNode(int(n));
  } else {
    SayText(("Unknown command " + ForTerminal(cmd.data(), cmd.size()) + "; ? lists the commands.").c_str());
  }
  return true;
}

}  // namespace

void LinesSay(const char* text) { SayMessage(text, false); }

// The core's messages answer what was just done (an edit's lock refused,
// its flag unknown) or stop the program: never held back.
void LinesReport(const char* text) { SayMessage(text, true); }

int RunLines() {
  const int count = int(nodeFileHeader.nodeCount);
  changed.assign(size_t(count > 0 ? count : 1), 0);
  boardRowChanged = OnRowChanged;
  // Every node is read before the list is printed: the list is printed
  // once, and a line that still says "..." would be printed twice.
  holding = true;
  TermAlertSlice();
  nextSliceNs = MonotonicNs() + int64_t(EventReaderSliceMs()) * 1000000;
  BoardTick(1, ReadsPerTick());
  RingIfPaged();
  for (int n = 1; n <= count && !TermEnding(); ++n)
    if (!boardRows[n - 1].known) BoardReadNode(n);
  std::fill(changed.begin(), changed.end(), 0);
  changedNodes.clear();
  char title[SETTINGS_PATH_LEN + 96];
  std::snprintf(title, sizeof title, "%s  %s  %d node%s; ? lists the commands", termTitle, termUsernetPath, count,
                count == 1 ? "" : "s");
  Emit(ForTerminal(title, std::strlen(title)));
  for (int n = 1; n <= count; ++n) Emit(NodeLine(n));
  holding = false;
  SayChanges();
  ScheduleTick();
  std::string line;
  while (ReadLine(&line))
    if (!RunCommand(line)) return 0;
  return termStopSignal ? 128 + int(termStopSignal) : 0;
}
