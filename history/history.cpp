// The history's places and its read for the views.
#include "history/history.h"
#include "core/user_dirs.h"

#include <pwd.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// A reader that waits this long for a writer's checkpoint is still quick to
// answer, and never shows "database is locked" for a moment's overlap.
constexpr int READER_BUSY_TIMEOUT_MS = 500;

// A path as an SQLite URI's path: what could end it or be read as an
// escape is percent-encoded.
std::string UriPath(const char* path) {
  std::string out;
  for (const char* p = path; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// What an immutable reader saw of the file when it opened: a change (a
// watcher's checkpoint, a history restored over it) makes it stale.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  long sec = 0, nsec = 0;
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && sec == o.sec && nsec == o.nsec;
  }
};
std::vector<std::pair<sqlite3*, FileStamp>> stamps;  // the open immutable readers'

bool StampOf(const char* path, FileStamp* stamp) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, long(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
  return true;
}

bool IsImmutable(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  return name != nullptr && sqlite3_uri_boolean(name, "immutable", 0) != 0;
}

// A reader shares the watcher's -wal and -shm while a watcher records into
// the history, or while a log a dead watcher left holds changes the file
// does not have yet; otherwise it reads the file as it stands.
bool WantsSharedReader(const char* path) {
  if (HistoryWatcherThere(path)) return true;
  struct stat st;
  return stat((std::string(path) + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

std::string HistoryDefaultPath() {
  const std::string dir = UserXdgDir("XDG_STATE_HOME", ".local/state");
  return dir.empty() ? "" : dir + "/kestrix2/history.db";
}

std::string HistoryPathForViews() {
  std::string own = HistoryDefaultPath();
  if (Exists(own)) return own;
  struct passwd* pw = getpwuid(getuid());
  if (pw && pw->pw_name && std::strchr(pw->pw_name, '/') == nullptr) {
    std::string service = std::string("/var/lib/kestrix2/") + pw->pw_name + "/history.db";
    if (Exists(service)) return service;
  }
  return own;
}

namespace {
std::string namedForViews;
}

void SetHistoryForViews(const std::string& where) { namedForViews = where; }

std::string HistoryPlaceForViews() { return namedForViews.empty() ? HistoryPathForViews() : namedForViews; }

double HistoryNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The path is opened without waiting and must be a regular file before
// SQLite opens it: SQLite's own open waits forever on a FIFO, and a view
// opens the history from inside the monitor's loop.
HistoryOpenResult OpenHistoryReader(const char* path, sqlite3** db, std::string* why) {
  *db = nullptr;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return HISTORY_MISSING;
    *why = std::string(path) + ": " + std::strerror(errno);
    return HISTORY_UNREADABLE;
  }
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) {
    *why = std::string(path) + ": not a regular file";
    return HISTORY_UNREADABLE;
  }
  // With no watcher recording into it and no log left by one that died,
  // the file alone is all of the history. A write-ahead-log database read
  // the usual way then needs its -wal and -shm files made, which a reader
  // without write access to the folder cannot do and which a reader leaves
  // behind; so it is read as it stands (SQLite's immutable mode: no locks,
  // no files made), and HistoryReaderStale tells the view when a watcher
  // starts or the file changes. Beside a running watcher (or its log) the
  // reader shares the watcher's files, as one that the usual way cannot
  // open still reads the file as it stands.
  const bool shared = WantsSharedReader(path);
  sqlite3* conn = nullptr;
  for (bool asItStands : {!shared, true}) {
    sqlite3_close(conn);
    conn = nullptr;
    int rc = asItStands ? sqlite3_open_v2(("file:" + UriPath(path) + "?immutable=1").c_str(), &conn,
                                          SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
                        : sqlite3_open_v2(path, &conn, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
      *why = std::string(path) + ": " + (conn ? sqlite3_errmsg(conn) : "out of memory");
      sqlite3_close(conn);
      return HISTORY_UNREADABLE;
    }
    if (asItStands || HistoryQueryNumber(conn, "PRAGMA user_version", -1) >= 0) break;
  }
  sqlite3_busy_timeout(conn, READER_BUSY_TIMEOUT_MS);
  // The figures read a month of sessions and their indexes at each look:
  // mapped, the pages are read in place instead of copied in by a system
  // call each. A reader only reads, so a mapping can do it no harm.
  sqlite3_exec(conn, "PRAGMA mmap_size = 268435456", nullptr, nullptr, nullptr);
  const int version = int(HistoryQueryNumber(conn, "PRAGMA user_version", -1));
  HistoryOpenResult result = HISTORY_OPENED;
  if (version < 0) {
    *why = std::string(path) + ": " + sqlite3_errmsg(conn);
    result = HISTORY_UNREADABLE;
  } else if (version == 0) {
    *why = std::string(path) + ": not a Kestrix/2 history";
    result = HISTORY_UNREADABLE;
  } else if (version < HISTORY_SCHEMA_VERSION) {
    result = HISTORY_OLD;
  } else if (version > HISTORY_SCHEMA_VERSION) {
    result = HISTORY_NEWER;
  }
  if (result != HISTORY_OPENED) {
    sqlite3_close(conn);
    return result;
  }
  // What staleness is judged by: the file, for a reader that reads it as
  // it stands; the -shm it maps, for one that shares a watcher's files (a
  // -shm deleted and made anew by another watcher is not the one it maps).
  FileStamp stamp;
  if (IsImmutable(conn) ? !StampOf(path, &stamp) : !StampOf((std::string(path) + "-shm").c_str(), &stamp))
    stamp = FileStamp{};
  if (!IsImmutable(conn)) stamp.size = stamp.sec = stamp.nsec = 0;
  stamps.push_back({conn, stamp});
  *db = conn;
  return HISTORY_OPENED;
}

void CloseHistoryReader(sqlite3* db) {
  for (size_t i = 0; i < stamps.size(); ++i)
    if (stamps[i].first == db) {
      stamps.erase(stamps.begin() + long(i));
      break;
    }
  sqlite3_close(db);
}

bool HistoryReaderStale(sqlite3* db) {
  const char* path = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (path == nullptr || *path == '\0') return false;
  const bool immutable = IsImmutable(db);
  if (WantsSharedReader(path) == immutable) return true;
  FileStamp now;
  for (const auto& [conn, stamp] : stamps) {
    if (conn != db) continue;
    if (immutable) return !StampOf(path, &now) || !(now == stamp);
    // (A reader that could map no -shm, in a folder it may not write to
    // beside a dead watcher's log, holds its index in memory.)
    if (!StampOf((std::string(path) + "-shm").c_str(), &now)) return stamp.ino != 0;
    return now.dev != stamp.dev || now.ino != stamp.ino;
  }
  return false;
}

bool HistoryWatcherThere(const char* path) {
  // Open without following a link and without waiting, never made.
  const int fd = open((std::string(path) + "-wal").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock mark {};
  mark.l_type = F_WRLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = HISTORY_WATCHER_MARK_BYTE;
  mark.l_len = 1;
  const bool there = fcntl(fd, F_OFD_GETLK, &mark) == 0 && mark.l_type != F_UNLCK;
  close(fd);
  return there;
}

static std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, column))) : "";
}

int ReadLastCallers(sqlite3* db, const LastCallersQuery& query, std::vector<CallerSession>* out,
                    std::string* why) {
  out->clear();
  // Only the filters asked for: a term like (?1 = 0 OR node = ?1) keeps the
  // planner off the index on (node, start_time), and a rare node is then
  // found by reading the whole history.
  std::string sql = "SELECT node, caller, city, start_time, end_time, end_reason, seen_from, board FROM sessions";
  const char* join = " WHERE";
  if (query.node) sql += " WHERE node = ?1", join = " AND";
  if (query.since > 0) sql += std::string(join) + " (end_time IS NULL OR end_time >= ?2)", join = " AND";
  if (!query.board.empty()) sql += std::string(join) + " board = ?4";
  sql += " ORDER BY start_time DESC, id DESC LIMIT ?3";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    *why = sqlite3_errmsg(db);
    return 1;
  }
  if (query.node) sqlite3_bind_int64(stmt, 1, query.node);
  if (query.since > 0) sqlite3_bind_double(stmt, 2, query.since);
  sqlite3_bind_int64(stmt, 3, query.limit > 0 ? query.limit : -1);
  if (!query.board.empty()) sqlite3_bind_text(stmt, 4, query.board.data(), int(query.board.size()), SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    CallerSession s;
    s.node = unsigned(sqlite3_column_int64(stmt, 0));
    s.caller = ColumnText(stmt, 1);
    s.city = ColumnText(stmt, 2);
    s.start = sqlite3_column_double(stmt, 3);
    s.end = sqlite3_column_type(stmt, 4) == SQLITE_NULL ? 0 : sqlite3_column_double(stmt, 4);
    s.ended = ColumnText(stmt, 5);
    s.seenFrom = sqlite3_column_int(stmt, 6) != 0;
    s.board = ColumnText(stmt, 7);
    out->push_back(std::move(s));
  }
  if (rc != SQLITE_DONE) *why = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE ? 0 : 1;
}

double HistoryQueryNumber(sqlite3* db, const char* sql, double otherwise) {
  sqlite3_stmt* stmt = nullptr;
  double value = otherwise;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
      sqlite3_column_type(stmt, 0) != SQLITE_NULL)
    value = sqlite3_column_double(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

int64_t HistoryDataVersion(sqlite3* db) { return int64_t(HistoryQueryNumber(db, "PRAGMA data_version", -1)); }

std::string HistoryOpenMessage(HistoryOpenResult result, const std::string& path, const std::string& why) {
  switch (result) {
    case HISTORY_OPENED:
      return "";
    case HISTORY_MISSING:
      return "no history at " + path + " yet: start kestrix2-watch beside the board to record who calls";
    case HISTORY_OLD:
      return path + " was written by an older kestrix2-watch: start kestrix2-watch once to bring it up to date";
    case HISTORY_NEWER:
      return path + " was written by a newer kestrix2-watch than this program knows";
    default:
      return why;
  }
}

int64_t SessionSeconds(const CallerSession& session, double now) {
  double end = session.end > 0 ? session.end : now;
  return end > session.start ? int64_t(std::floor(end - session.start + 0.5)) : 0;
}

std::string FormatLocalTime(double time, bool iso) {
  time_t t = time_t(std::floor(time));
  struct tm local;
  localtime_r(&t, &local);
  char out[40];
  std::strftime(out, sizeof out, iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local);
  std::string text = out;
  if (iso) {
    long offset = local.tm_gmtoff;
    char zone[40];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 3600,
                  std::labs(offset) % 3600 / 60);
    text += zone;
  }
  return text;
}

std::string FormatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char out[32];
  std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
                (long long)(seconds % 60));
  return out;
}

// Decoded by hand rather than through the locale: the text is the
// history's UTF-8 whatever the terminal's character set is.
std::string HistoryTextForTerminal(const std::string& text, bool utf8) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    bool whole = more >= 0 && i + size_t(more) < text.size();
    uint32_t cp = more > 0 ? c & (0x3F >> more) : c;
    for (int k = 1; whole && k <= more; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + size_t(k)]);
      whole = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!whole) {
      out += '?';
      ++i;
      continue;
    }
    bool printable = cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0);
    if (printable && (cp < 0x80 || utf8))
      out.append(text, i, size_t(more) + 1);
    else
      out += '?';
    i += size_t(more) + 1;
  }
  return out;
}
