// kestrix2.conf, read with inih. inih reports only the first bad line and
// never the line of a key, so the file is handed to it one line at a time
// through a reader of our own that counts the lines and sees which of them
// inih took: every line that is neither taken, blank, a comment nor a
// section header is a bad line, and each is reported with its number.
#include "alerts/alert_config.h"
#include "core/user_dirs.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>

AlertConfig alertConfig;

namespace {

constexpr char SECTION[] = "alerts";

struct ParseState {
  const std::string* text;  // the whole file
  size_t at;                // where the next line begins
  const char* path;
  void (*problem)(const char* text);
  int problems;
  int lineNo;         // of the line last handed to inih
  bool lineTaken;     // the handler was called for it
  bool lineNeutral;   // blank, comment or section header: nothing to take
  bool inAlerts;      // the current section is [alerts]
};

[[gnu::format(printf, 3, 4)]] void Report(ParseState* s, int line, const char* format, ...) {
  char what[PATH_MAX + 200];
  va_list args;
  va_start(args, format);
  vsnprintf(what, sizeof what, format, args);
  va_end(args);
  char text[2 * PATH_MAX + 300];
  if (line > 0)
    snprintf(text, sizeof text, "%s:%d: %s", s->path, line, what);
  else
    snprintf(text, sizeof text, "%s: %s", s->path, what);
  ++s->problems;
  if (s->problem) s->problem(text);
}

// The line before the one about to be read was neither a setting inih took
// nor something that needs none: inih found no key and value in it.
void CheckLastLine(ParseState* s) {
  if (s->lineNo > 0 && !s->lineTaken && !s->lineNeutral)
    Report(s, s->lineNo, "not a setting (KEY = VALUE), a [section] or a comment");
}

// Blank, a comment, or a section header (which is also noted here, since
// inih tells the handler nothing of a section with no keys).
void ClassifyLine(ParseState* s, const char* line) {
  s->lineTaken = false;
  s->lineNeutral = false;
  if (*line == '\0' || *line == ';' || *line == '#') {
    s->lineNeutral = true;
    return;
  }
  if (*line != '[') return;
  const char* end = std::strchr(line, ']');
  if (!end) return;  // inih finds no section either: a bad line
  s->lineNeutral = true;
  const size_t n = size_t(end - line - 1);
  s->inAlerts = n == sizeof SECTION - 1 && strncasecmp(line + 1, SECTION, n) == 0;
  if (!s->inAlerts) Report(s, s->lineNo, "unknown section [%.*s]: only [alerts] is read", int(n), line + 1);
}

// A `;` or `#` after a blank starts a comment after a value too, as one
// does at the start of a line: "page = off   # no pages". One with no
// blank before it is part of the value (a command's path may hold one).
void CutComment(char* line) {
  for (char* p = line + 1; *p; ++p)
    if ((*p == ';' || *p == '#') && (p[-1] == ' ' || p[-1] == '\t')) {
      *p = '\0';
      return;
    }
}

// Hands inih one whole line, its leading blanks taken off (so that inih's
// continuation lines never join an indented key to the one before). A line
// too long for inih is reported and passed on empty.
char* ReadLine(char* str, int num, void* stream) {
  auto* s = static_cast<ParseState*>(stream);
  CheckLastLine(s);
  const std::string& text = *s->text;
  if (s->at >= text.size()) {
    s->lineNo = 0;  // nothing more to check
    return nullptr;
  }
  size_t end = text.find('\n', s->at);
  if (end == std::string::npos) end = text.size();
  const char* start = text.data() + s->at;
  size_t len = end - s->at;
  s->at = end + 1;
  ++s->lineNo;
  while (len > 0 && (start[len - 1] == '\r' || start[len - 1] == '\n')) --len;
  if (s->lineNo == 1 && len >= 3 && std::memcmp(start, "\xEF\xBB\xBF", 3) == 0) start += 3, len -= 3;  // a BOM
  while (len > 0 && (*start == ' ' || *start == '\t')) ++start, --len;
  // A zero byte ends the line as inih would read it.
  len = strnlen(start, len);
  if (len + 1 >= size_t(num)) {
    Report(s, s->lineNo, "line longer than %d characters", num - 2);
    *str = '\0';
    s->lineTaken = true;
    s->lineNeutral = true;
  } else {
    std::memcpy(str, start, len);
    str[len] = '\0';
    CutComment(str);
    ClassifyLine(s, str);
  }
  return str;
}

bool OnOff(const char* value, bool* out) {
  static const char* const on[] = {"on", "yes", "true", "1"};
  static const char* const off[] = {"off", "no", "false", "0"};
  for (const char* w : on)
    if (strcasecmp(value, w) == 0) return *out = true, true;
  for (const char* w : off)
    if (strcasecmp(value, w) == 0) return *out = false, true;
  return false;
}

// "~/" at the start is the home directory, as a sysop writes it in a
// shell; everything else is kept as written.
bool SetPath(char (&to)[PATH_MAX], const char* value) {
  char path[PATH_MAX];
  const std::string home = UserHomeDir();
  int n;
  if (value[0] == '~' && value[1] == '/' && !home.empty())
    n = snprintf(path, sizeof path, "%s%s", home.c_str(), value + 1);
  else
    n = snprintf(path, sizeof path, "%s", value);
  if (n < 0 || size_t(n) >= sizeof path) return false;
  std::memcpy(to, path, size_t(n) + 1);
  return true;
}

int OnSetting(void* user, const char* section, const char* name, const char* value) {
  auto* s = static_cast<ParseState*>(user);
  s->lineTaken = true;
  if (*section == '\0' && strcasecmp(name, "history") == 0) {
    // The one key of the whole file, before any section: a path (the
    // URI's "//" is no "~/") or a PostgreSQL URI, used as written.
    if (!SetPath(alertConfig.history, value)) Report(s, s->lineNo, "the history's place is too long");
    return 1;
  }
  if (!s->inAlerts) {
    // A key under an unknown section was reported with its header.
    if (*section == '\0') Report(s, s->lineNo, "\"%s\" is outside the [alerts] section", name);
    return 1;
  }
  bool* flag = strcasecmp(name, "page") == 0      ? &alertConfig.page
               : strcasecmp(name, "logon") == 0   ? &alertConfig.logon
               : strcasecmp(name, "offline") == 0 ? &alertConfig.offline
                                                  : nullptr;
  if (flag) {
    if (!OnOff(value, flag)) Report(s, s->lineNo, "%s takes on or off, not \"%s\"", name, value);
  } else if (strcasecmp(name, "command") == 0) {
    if (!SetPath(alertConfig.command, value)) Report(s, s->lineNo, "the command's path is too long");
  } else {
    Report(s, s->lineNo, "unknown key \"%s\" (page, logon, offline and command are known)", name);
  }
  return 1;
}

}  // namespace

void AlertConfigDefaults() {
  alertConfig.page = true;
  alertConfig.logon = false;
  alertConfig.offline = false;
  alertConfig.command[0] = '\0';
  alertConfig.history[0] = '\0';
}

bool AlertConfigPath(char* out, size_t outSize) {
  const std::string dir = UserXdgDir("XDG_CONFIG_HOME", ".config");
  if (dir.empty()) return false;
  int n = snprintf(out, outSize, "%s/kestrix2/kestrix2.conf", dir.c_str());
  return n > 0 && size_t(n) < outSize;
}

// The file is opened without waiting (a FIFO or a device named as the
// file would otherwise hold the monitor before its first screen), taken
// only when it is a regular file, and read whole up to ALERT_CONFIG_MAX:
// a link to /dev/zero or a file of a hundred megabytes costs neither the
// memory nor the time.
int LoadAlertConfig(const char* path, void (*problem)(const char* text)) {
  AlertConfigDefaults();
  ParseState s{};
  s.path = path;
  s.problem = problem;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A file that is not there is no fault; nor is one that cannot be seen
    // for a directory on the way (a run as another user with this HOME).
    const int err = errno;
    struct stat st;
    if (err != ENOENT && err != ENOTDIR && stat(path, &st) == 0)
      Report(&s, 0, "cannot read: %s", std::strerror(err));
    return s.problems;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    Report(&s, 0, "cannot read: %s", std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    Report(&s, 0, "not a regular file: not read");
  } else if (st.st_size > ALERT_CONFIG_MAX) {
    Report(&s, 0, "larger than %d bytes: not read", ALERT_CONFIG_MAX);
  } else {
    std::string text(size_t(st.st_size) + 1, '\0');
    size_t got = 0;
    int err = 0;
    // One byte more than the size said, to see a file that grew meanwhile.
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      got += size_t(n);
    }
    if (err) {
      Report(&s, 0, "read error: %s", std::strerror(err));
    } else if (got > size_t(st.st_size)) {
      Report(&s, 0, "changed while it was read: not read");
    } else {
      text.resize(got);
      s.text = &text;
      ini_parse_stream(ReadLine, &s, OnSetting, &s);
    }
  }
  close(fd);
  return s.problems;
}

namespace {

struct Gathered {
  const char* program;
  char* report;
  size_t size;
  int count;
};
Gathered* gathering = nullptr;

// The first few problems, on standard error and in the report, then only
// their count: a file of a million bad lines says eight of them.
void Gather(const char* text) {
  Gathered* g = gathering;
  if (g->count++ >= ALERT_REPORT_LINES) return;
  std::fprintf(stderr, "%s: %s\n", g->program, text);
  const size_t len = std::strlen(g->report);
  std::snprintf(g->report + len, g->size - len, "%s%s", len ? "\r" : "", text);
}

}  // namespace

int LoadSysopAlertConfig(const char* program, char* report, size_t reportSize) {
  if (reportSize == 0) return 0;
  report[0] = '\0';
  char path[PATH_MAX];
  if (!AlertConfigPath(path, sizeof path)) {
    AlertConfigDefaults();
    return 0;
  }
  Gathered g{program, report, reportSize, 0};
  gathering = &g;
  LoadAlertConfig(path, Gather);
  gathering = nullptr;
  if (g.count > ALERT_REPORT_LINES) {
    const size_t len = std::strlen(report);
    std::snprintf(report + len, reportSize - len, "\r(and %d more)", g.count - ALERT_REPORT_LINES);
    std::fprintf(stderr, "%s: %s: (and %d more)\n", program, path, g.count - ALERT_REPORT_LINES);
  }
  return g.count;
}

bool AlertIsOn(NodeEvent event) {
  switch (event) {
    case NODE_EVENT_PAGE: return alertConfig.page;
    case NODE_EVENT_LOGON: return alertConfig.logon;
    case NODE_EVENT_OFFLINE: return alertConfig.offline;
    default: return false;
  }
}

NodeEvent AlertToRaise(unsigned events) {
  for (NodeEvent e : {NODE_EVENT_PAGE, NODE_EVENT_OFFLINE, NODE_EVENT_LOGON})
    if ((events & e) && AlertIsOn(e)) return e;
  return NODE_EVENT_NONE;
}
