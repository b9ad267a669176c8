// --last: the last callers from the history, as a table for people or as
// CSV or JSON for scripts (one column set: node, caller, city, from, to,
// seconds, ended, seen_from, board).
#include <langinfo.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "history/history.h"
#include "history/history_source.h"
#include "watch/watch.h"

// A table on a terminal shows '?' for what the terminal must not be given
// or cannot show, as the terminal monitor does.
std::string ForTerminal(const std::string& text, bool utf8) { return HistoryTextForTerminal(text, utf8); }

// Characters of a UTF-8 text (the glyphs of the code page are one cell wide).
size_t Cells(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Pad(const std::string& text, size_t width) {
  size_t cells = Cells(text);
  return cells >= width ? text : text + std::string(width - cells, ' ');
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

namespace {

// A Board column leads when the rows come from more than one board (two
// watchers' histories merged, or a board renamed): with one board it would
// repeat one name on every line. A session recorded before boards had
// names shows "-".
void PrintTable(const std::vector<CallerSession>& rows, double now) {
  bool utf8 = std::string(nl_langinfo(CODESET)) == "UTF-8";
  bool boards = false;
  size_t wBoard = 5, wNode = 4, wCaller = 6, wCity = 4;
  auto boardCell = [utf8](const CallerSession& s) { return s.board.empty() ? std::string("-") : ForTerminal(s.board, utf8); };
  for (const CallerSession& s : rows) {
    boards |= s.board != rows.front().board;
    wBoard = std::max(wBoard, Cells(boardCell(s)));
    wNode = std::max(wNode, std::to_string(s.node).size());
    wCaller = std::max(wCaller, Cells(ForTerminal(s.caller, utf8)));
    wCity = std::max(wCity, Cells(ForTerminal(s.city, utf8)));
  }
  std::string head = (boards ? Pad("Board", wBoard) + "  " : "") + std::string(wNode - 4, ' ') + "Node  " +
                     Pad("Caller", wCaller) + "  " + Pad("City", wCity) + "  " + Pad("From", 20) + " " + Pad("To", 19) +
                     "  Duration";
  std::printf("%s\n", head.c_str());
  bool anySeenFrom = false;
  for (const CallerSession& s : rows) {
    std::string node = std::to_string(s.node);
    std::string from = FormatLocalTime(s.start, false) + (s.seenFrom ? "*" : " ");
    anySeenFrom |= s.seenFrom;
    std::string to = s.end > 0 ? FormatLocalTime(s.end, false) : "on now";
    std::string line = (boards ? Pad(boardCell(s), wBoard) + "  " : "") + std::string(wNode - node.size(), ' ') +
                       node + "  " + Pad(ForTerminal(s.caller, utf8), wCaller) + "  " +
                       Pad(ForTerminal(s.city, utf8), wCity) + "  " + from + " " + Pad(to, 19) + "  " +
                       FormatDuration(SessionSeconds(s, now));
    std::printf("%s\n", line.c_str());
  }
  if (anySeenFrom) std::printf("* seen from: the caller was on when the watcher started\n");
}

void PrintCsv(const std::vector<CallerSession>& rows, double now) {
  std::printf("node,caller,city,from,to,seconds,ended,seen_from,board\n");
  for (const CallerSession& s : rows) {
    std::string line = std::to_string(s.node) + "," + CsvField(s.caller) + "," + CsvField(s.city) + "," +
                       FormatLocalTime(s.start, true) + "," + (s.end > 0 ? FormatLocalTime(s.end, true) : "") +
                       "," + std::to_string(SessionSeconds(s, now)) + "," + CsvField(s.ended) + "," +
                       (s.seenFrom ? "1" : "0") + "," + CsvField(s.board);
    std::printf("%s\n", line.c_str());
  }
}

void PrintJson(const std::vector<CallerSession>& rows, double now) {
  nlohmann::json out = nlohmann::json::array();
  for (const CallerSession& s : rows) {
    nlohmann::json row;
    row["node"] = s.node;
    row["caller"] = s.caller;
    row["city"] = s.city;
    row["from"] = FormatLocalTime(s.start, true);
    row["to"] = s.end > 0 ? nlohmann::json(FormatLocalTime(s.end, true)) : nlohmann::json(nullptr);
    row["seconds"] = SessionSeconds(s, now);
    row["ended"] = s.end > 0 ? nlohmann::json(s.ended) : nlohmann::json(nullptr);
    row["seen_from"] = s.seenFrom;
    row["board"] = s.board;
    out.push_back(std::move(row));
  }
  // A history edited by hand may hold bytes that are no UTF-8; they show as
  // U+FFFD rather than stop the output.
  std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace

int PrintLastCallers(const WatchOptions& opts, const std::string& where) {
  std::vector<CallerSession> rows;
  std::string why;
  int rc = ReadLastCallersFrom(
      where, LastCallersQuery{opts.lastCount, opts.node, opts.since, opts.board ? opts.board : ""}, &rows, &why);
  if (rc != 0) {
    WriteMessageLine("kestrix2-watch", why.c_str());
    return 1;
  }
  double now = HistoryNow();
  switch (opts.format) {
    case WATCH_CSV:
      PrintCsv(rows, now);
      break;
    case WATCH_JSON:
      PrintJson(rows, now);
      break;
    default:
      PrintTable(rows, now);
      break;
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
