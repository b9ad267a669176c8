// The history's schema, its migrations and the watcher's writes in SQLite:
// the store for one board on one machine.
#include "history/history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "history/history.h"
#include "history/history_backend.h"
#include "core/usernet.h"

// The schema, one step per version: a new history runs them all, an older
// one the steps it lacks, so both end in the same tables. A step is never
// changed once released; a change of schema is a new step. The comments
// stay in the stored schema, where `.schema` in the sqlite3 shell shows
// them. Times are Unix time in seconds, with fractions.
const char* const HISTORY_SQLITE_STEPS[HISTORY_SCHEMA_VERSION] = {
    // 1: the sessions alone.
    "CREATE TABLE sessions (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  node INTEGER NOT NULL,\n"
    "  caller TEXT NOT NULL,               -- UTF-8\n"
    "  city TEXT NOT NULL,                 -- UTF-8\n"
    "  start_time REAL NOT NULL,           -- logon (or first seen)\n"
    "  end_time REAL,                      -- NULL while the caller is on\n"
    "  end_reason TEXT NOT NULL DEFAULT '' -- logoff, no-caller, offline, new-caller, watch-stopped, watch-died, node-gone\n"
    ");\n"
    "CREATE INDEX sessions_by_start ON sessions (start_time);\n",

    // 2: the time in each status, events, the watcher's own row, and a view
    // that reads well in the sqlite3 shell.
    "ALTER TABLE sessions ADD COLUMN seen_from INTEGER NOT NULL DEFAULT 0; -- 1: the caller was on when the watcher came\n"
    "ALTER TABLE sessions ADD COLUMN status INTEGER;    -- the status flag now, while on\n"
    "ALTER TABLE sessions ADD COLUMN status_since REAL; -- since when, while on\n"
    "CREATE INDEX sessions_by_node ON sessions (node, start_time);\n"
    "CREATE TABLE session_status (\n"
    "  session INTEGER NOT NULL,  -- sessions.id\n"
    "  flag INTEGER NOT NULL,     -- the status flag byte\n"
    "  status TEXT NOT NULL,      -- its text, as the monitors show it\n"
    "  seconds REAL NOT NULL,     -- time spent in it\n"
    "  PRIMARY KEY (session, flag)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE events (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  time REAL NOT NULL,\n"
    "  node INTEGER,              -- NULL: the board as a whole\n"
    "  kind TEXT NOT NULL,        -- watch-start, watch-stop, file-replaced, file-missing, file-back\n"
    "  detail TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE INDEX events_by_time ON events (time);\n"
    "CREATE TABLE watcher (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  seen REAL NOT NULL,        -- the last time the watcher recorded it was watching\n"
    "  pid INTEGER\n"
    ");\n"
    "CREATE VIEW callers AS SELECT\n"
    "  id, node, caller, city,\n"
    "  datetime(start_time, 'unixepoch', 'localtime') AS logon,\n"
    "  CASE WHEN end_time IS NULL THEN 'on now' ELSE datetime(end_time, 'unixepoch', 'localtime') END AS logoff,\n"
    "  CAST(round(coalesce(end_time, CAST(strftime('%s', 'now') AS REAL)) - start_time) AS INTEGER) AS seconds,\n"
    "  end_reason, seen_from\n"
    "FROM sessions;\n",

    // 3: what the figures of a period read by: the sessions still on at a
    // time (ended after it, or not yet), and a caller's earlier calls.
    "CREATE INDEX sessions_by_end ON sessions (end_time, start_time);\n"
    "CREATE INDEX sessions_by_caller ON sessions (caller, start_time);\n",

    // 4: the board's name, so that the histories of several boards can be
    // merged and still told apart.
    "ALTER TABLE sessions ADD COLUMN board TEXT NOT NULL DEFAULT ''; -- kestrix2-watch --board; '' before names\n",

    // 5: a caller's earlier calls on one board as one look in the index,
    // with the calls on every board as quick as before (the first entry of
    // the caller's first board answers): the index replaced, not added to,
    // so a session costs the same writes.
    "DROP INDEX sessions_by_caller;\n"
    "CREATE INDEX sessions_by_caller_board ON sessions (caller, board, start_time);\n",
};

namespace {

sqlite3* db = nullptr;
std::string boardName;  // written with each new session
int lockFd = -1;  // holds the writer's flock for as long as the history is open
int markFd = -1;  // holds the watcher's mark on the -wal (HISTORY_WATCHER_MARK_BYTE)
std::string openPath;

enum { ST_OPEN, ST_SPENT, ST_STATUS, ST_CLOSE, ST_EVENT, ST_SEEN, ST_COUNT };
const char* const STATEMENTS[ST_COUNT] = {
    "INSERT INTO sessions (id, node, caller, city, start_time, seen_from, status, status_since, board)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?5, ?8)",
    "INSERT INTO session_status (session, flag, status, seconds) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT (session, flag) DO UPDATE SET seconds = seconds + excluded.seconds",
    "UPDATE sessions SET status = ?2, status_since = ?3 WHERE id = ?1",
    "UPDATE sessions SET end_time = max(?2, start_time), end_reason = ?3, status = NULL, status_since = NULL"
    " WHERE id = ?1",
    "INSERT INTO events (time, node, kind, detail) VALUES (?1, ?2, ?3, ?4)",
    "INSERT INTO watcher (id, seen, pid) VALUES (1, ?1, ?2)"
    " ON CONFLICT (id) DO UPDATE SET seen = excluded.seen, pid = excluded.pid",
};
sqlite3_stmt* statements[ST_COUNT];

// The last time the history shows the watcher was watching: the row it
// writes when nothing else is written, and every time its changes carry.
// Each term is read from an index's end (the open sessions' from the
// by-end index's NULLs), so this is quick on any history.
const char* const LAST_SEEN_SQL =
    "SELECT max(coalesce((SELECT seen FROM watcher WHERE id = 1), 0),"
    " coalesce((SELECT max(start_time) FROM sessions), 0),"
    " coalesce((SELECT max(end_time) FROM sessions), 0),"
    " coalesce((SELECT max(status_since) FROM sessions WHERE end_time IS NULL), 0),"
    " coalesce((SELECT max(time) FROM events), 0))";

std::string Message(const char* what) { return std::string(what) + ": " + sqlite3_errmsg(db); }

StoreResult Classify(int rc) {
  int primary = rc & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return STORE_BUSY;
  if (primary == SQLITE_FULL) return STORE_FULL;
  // The shared-memory index and the journal can meet a full disk as an
  // I/O error; the system's errno tells.
  if (primary == SQLITE_IOERR && (sqlite3_system_errno(db) == ENOSPC || sqlite3_system_errno(db) == EDQUOT))
    return STORE_FULL;
  return STORE_FAILED;
}

int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void Rollback() {
  if (!sqlite3_get_autocommit(db)) Exec("ROLLBACK");
}

int UserVersion() { return int(HistoryQueryNumber(db, "PRAGMA user_version", -1)); }

// Empty, or holding a schema this build knows; otherwise why not.
bool SchemaWritable(std::string* why) {
  int version = UserVersion();
  if (version < 0) {
    *why = Message("cannot read it");
    return false;
  }
  if (version == 0 && HistoryQueryNumber(db, "SELECT count(*) FROM sqlite_schema", 0) != 0) {
    *why = "it holds tables but is not a Kestrix/2 history";
    return false;
  }
  if (version > HISTORY_SCHEMA_VERSION) {
    *why = "it was written by a newer kestrix2-watch (schema version " + std::to_string(version) + ")";
    return false;
  }
  return true;
}

// Brings the schema to this build's version in one transaction, so a
// watcher killed in the middle leaves the history as it was. A history
// already at this version is not written at all: a watcher restarted on a
// full disk then starts, and waits for room as it does when running.
int Migrate(std::string* why) {
  if (Exec("BEGIN IMMEDIATE") != SQLITE_OK) {
    *why = Message("cannot begin the schema update");
    return 1;
  }
  if (!SchemaWritable(why)) {
    Rollback();
    return 1;
  }
  int version = UserVersion();
  if (version == HISTORY_SCHEMA_VERSION) {
    Rollback();
    return 0;
  }
  for (int step = version; step < HISTORY_SCHEMA_VERSION; ++step) {
    if (Exec(HISTORY_SQLITE_STEPS[step]) != SQLITE_OK) {
      *why = Message(("cannot bring the schema to version " + std::to_string(step + 1)).c_str());
      Rollback();
      return 1;
    }
  }
  std::string setVersion = "PRAGMA user_version = " + std::to_string(HISTORY_SCHEMA_VERSION);
  if (Exec(setVersion.c_str()) != SQLITE_OK || Exec("COMMIT") != SQLITE_OK) {
    *why = Message("cannot store the schema update");
    Rollback();
    return 1;
  }
  return 0;
}

// The directories a new history needs, made for this user alone: the
// history holds callers' names.
int MakeParents(const std::string& path, std::string* why) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = "cannot make the directory " + dir + ": " + std::strerror(errno);
      return 1;
    }
  }
  return 0;
}

// The history holds callers' names: it is made for this user alone (0600),
// and an empty file given as the history is made so too before anything
// goes into it. In a folder any user may write to, another user can have
// put a link (or a file of their own) at the history's name, or at the
// names of the -wal, -shm and -journal files SQLite makes beside it (a
// planted journal would even be rolled back into the history): there the
// history and those files must be this user's own files, not links. They
// are made here first, as this user's, and SQLite is told to follow no
// link. A folder any user may write to
// that is not sticky lets them rename our files away: refused. `shared`
// says it was such a folder. The descriptor, or -1 with why.
int OpenHistoryFile(const std::string& path, bool* shared, std::string* why) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat folder;
  *shared = stat(dir.c_str(), &folder) == 0 && (folder.st_mode & S_IWOTH) != 0;
  if (*shared && (folder.st_mode & S_ISVTX) == 0) {
    *why = path + ": any user may write to the folder " + dir +
           " and rename what is in it: keep the history in a folder of your own";
    return -1;
  }
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (*shared ? O_NOFOLLOW : 0);
  const char* const besides[] = {"", "-wal", "-shm", "-journal"};
  int fd = -1;
  for (const char* suffix : besides) {
    std::string name = path + suffix;
    struct stat st;
    bool link = *shared && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    int f = link ? -1 : open(name.c_str(), flags, 0600);
    if (f < 0 || fstat(f, &st) != 0 || (*shared && st.st_uid != geteuid())) {
      int err = errno;
      if (f >= 0) close(f);
      if (fd >= 0) close(fd);
      // A link put there between the look and the open fails the open.
      link = link || (*shared && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
      if (f >= 0 || link)
        *why = name + " is " + (link ? "a symbolic link" : "another user's file") + " in " + dir +
               ", a folder any user may write to: keep the history in a folder of your own";
      else
        *why = name + ": " + std::strerror(err);
      return -1;
    }
    if (st.st_size == 0 && (st.st_mode & 07777) != 0600) fchmod(f, 0600);
    if (suffix[0] == '\0') {
      fd = f;
      if (!*shared) break;
    } else {
      close(f);
    }
  }
  return fd;
}

// The write-ahead log grows by every commit until a checkpoint copies its
// pages into the database; SQLite's own checkpoint waits for a log of
// 1000 pages (4 MB with its usual pages), more than a small disk has, so a
// log that had filled the disk once filled it again as soon as room was
// given back. Here the log is checkpointed once it holds CHECKPOINT_BYTES,
// without waiting for the readers (the views, a backup); a log that readers
// have kept growing to RESTART_BYTES is checkpointed whole, waiting for
// them as a write does, and cut back. SQLite cuts a log that starts over
// to WAL_KEEP_BYTES, so a quiet history holds no large log either. A
// checkpoint writes each page the log holds once, however many commits
// rewrote it: the longer log of small pages lets the few pages a board
// keeps touching (its open sessions, the ends of the indexes) reach the
// file once per checkpoint instead of once per few commits.
constexpr int CHECKPOINT_BYTES = 128 * 1024;
constexpr int RESTART_BYTES = 1024 * 1024;
constexpr int WAL_KEEP_BYTES = 256 * 1024;
int checkpointPages = 64, restartPages = 1024;  // the two in the history's own pages
int walPages = 0;  // the log's pages after the last commit

int OnWalCommit(void*, sqlite3*, const char*, int pages) {
  walPages = pages;
  return SQLITE_OK;
}

// The log's pages left after the checkpoint: 0 when it was copied whole.
int Checkpoint(int mode) {
  int logPages = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(db, nullptr, mode, &logPages, &copied) != SQLITE_OK) return logPages;
  walPages = logPages > copied ? logPages : 0;
  return logPages - copied;
}

void CheckpointAfterCommit() {
  if (walPages < checkpointPages) return;
  if (Checkpoint(SQLITE_CHECKPOINT_PASSIVE) > 0 && walPages >= restartPages)
    Checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
}

void BindText(sqlite3_stmt* stmt, int column, const std::string& text) {
  sqlite3_bind_text(stmt, column, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

int Run(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int Spent(int64_t session, uint8_t flag, double seconds) {
  if (!(seconds > 0)) return SQLITE_OK;
  sqlite3_stmt* s = statements[ST_SPENT];
  sqlite3_bind_int64(s, 1, session);
  sqlite3_bind_int(s, 2, flag);
  sqlite3_bind_text(s, 3, StatusFlagText(flag), -1, SQLITE_STATIC);
  sqlite3_bind_double(s, 4, seconds);
  return Run(s);
}

int Apply(const HistoryOp& op) {
  sqlite3_stmt* s;
  int rc;
  switch (op.kind) {
    case HistoryOp::OPEN:
      s = statements[ST_OPEN];
      sqlite3_bind_int64(s, 1, op.session);
      sqlite3_bind_int64(s, 2, op.node);
      BindText(s, 3, op.caller);
      BindText(s, 4, op.city);
      sqlite3_bind_double(s, 5, op.time);
      sqlite3_bind_int(s, 6, op.seenFrom ? 1 : 0);
      sqlite3_bind_int(s, 7, op.flag);
      BindText(s, 8, boardName);
      return Run(s);
    case HistoryOp::STATUS:
      if ((rc = Spent(op.session, op.spentFlag, op.spent)) != SQLITE_OK) return rc;
      s = statements[ST_STATUS];
      sqlite3_bind_int64(s, 1, op.session);
      sqlite3_bind_int(s, 2, op.flag);
      sqlite3_bind_double(s, 3, op.time);
      return Run(s);
    case HistoryOp::CLOSE:
      if ((rc = Spent(op.session, op.spentFlag, op.spent)) != SQLITE_OK) return rc;
      s = statements[ST_CLOSE];
      sqlite3_bind_int64(s, 1, op.session);
      sqlite3_bind_double(s, 2, op.time);
      sqlite3_bind_text(s, 3, SESSION_END_WORDS[op.end], -1, SQLITE_STATIC);
      return Run(s);
    case HistoryOp::EVENT:
      s = statements[ST_EVENT];
      sqlite3_bind_double(s, 1, op.time);
      if (op.node) sqlite3_bind_int64(s, 2, op.node);
      sqlite3_bind_text(s, 3, op.event, -1, SQLITE_STATIC);
      BindText(s, 4, op.detail);
      return Run(s);
  }
  return SQLITE_MISUSE;
}

// The start-up may wait longer for the database than a round does: nothing
// is being watched yet.
constexpr int OPEN_BUSY_TIMEOUT_MS = 10000;

void SqliteClose();

int SqliteOpen(const char* path, const std::string& board, int busyTimeoutMs, std::vector<LeftOpenSession>* leftOpen,
               double* lastSeen, int64_t* nextSessionId, std::string* why) {
  SqliteClose();
  boardName = board;
  leftOpen->clear();
  *lastSeen = 0;
  std::string where(path);
  if (MakeParents(where, why) != 0) return 1;
  // The lock is a flock on the database file itself: SQLite's own locks are
  // fcntl locks, which a flock neither meets nor disturbs. The descriptor
  // stays open until the connection is closed, since closing a descriptor
  // of the file would drop the fcntl locks SQLite holds on it.
  bool shared = false;
  lockFd = OpenHistoryFile(where, &shared, why);
  if (lockFd < 0) return 1;
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    *why = where + ": another kestrix2-watch is recording into it";
    SqliteClose();
    return 1;
  }
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | (shared ? SQLITE_OPEN_NOFOLLOW : 0), nullptr) !=
      SQLITE_OK) {
    *why = where + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    SqliteClose();
    return 1;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, OPEN_BUSY_TIMEOUT_MS);
  // What is not a history of ours is refused before anything in it changes
  // (the switch to write-ahead logging below is a change); the migration
  // asks again inside its transaction.
  if (!SchemaWritable(why)) {
    *why = where + ": " + *why;
    SqliteClose();
    return 1;
  }
  // WAL: readers (the views, a backup) never block the watcher and are never
  // blocked by it. NORMAL synchronisation in WAL mode loses no committed
  // round when the process is killed; a power cut may lose the last rounds,
  // never the database.
  // The smallest pages for a new history: a commit writes each page it
  // touches whole, and a round touches a few rows in a few places (the
  // sessions that changed, their time in each status, an index entry or
  // two), so the bytes written follow the bytes stored. A session's row
  // and its index entries are about 250 bytes, so a page still holds a few
  // of them, and the views' reads (by index, 20 rows) touch a page or two
  // more than with larger pages. Set before the first table; an existing
  // history keeps its pages.
  Exec("PRAGMA page_size = 512");
  std::string mode;
  {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  if (mode != "wal") {
    *why = where + ": cannot use write-ahead logging: " + sqlite3_errmsg(db);
    SqliteClose();
    return 1;
  }
  sqlite3_wal_hook(db, OnWalCommit, nullptr);
  // The mark that tells the views a watcher is recording: they share its
  // files while it is there, and read the file as it stands otherwise.
  markFd = open((where + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (markFd >= 0) {
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = HISTORY_WATCHER_MARK_BYTE;
    mark.l_len = 1;
    if (fcntl(markFd, F_OFD_SETLK, &mark) != 0) {
      close(markFd);
      markFd = -1;
    }
  }
  openPath = where;
  walPages = 0;
  std::string keep = "PRAGMA journal_size_limit = " + std::to_string(WAL_KEEP_BYTES);
  if (Exec("PRAGMA synchronous = NORMAL") != SQLITE_OK || Exec(keep.c_str()) != SQLITE_OK || Migrate(why) != 0) {
    if (why->empty()) *why = Message("cannot set up the history");
    *why = where + ": " + *why;
    SqliteClose();
    return 1;
  }
  const int pageBytes = int(HistoryQueryNumber(db, "PRAGMA page_size", 4096));
  checkpointPages = CHECKPOINT_BYTES / pageBytes;
  restartPages = RESTART_BYTES / pageBytes;
  for (int i = 0; i < ST_COUNT; ++i) {
    if (sqlite3_prepare_v3(db, STATEMENTS[i], -1, SQLITE_PREPARE_PERSISTENT, &statements[i], nullptr) != SQLITE_OK) {
      *why = where + ": " + Message("cannot prepare the history's statements");
      SqliteClose();
      return 1;
    }
  }
  *nextSessionId = int64_t(HistoryQueryNumber(db, "SELECT max(id) FROM sessions", 0)) + 1;
  // The last sign of life of the watcher before: its own row, written when
  // a commit had nothing else to say, or the latest time a change it
  // recorded carries (a commit of changes does not write the row again:
  // its changes' times tell the same, a page less). For a history of the
  // first version the sessions alone tell.
  *lastSeen = HistoryQueryNumber(db, LAST_SEEN_SQL, 0);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, node, status, coalesce(status_since, start_time) FROM sessions"
                         " WHERE end_time IS NULL ORDER BY id",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW)
      leftOpen->push_back(LeftOpenSession{sqlite3_column_int64(stmt, 0), unsigned(sqlite3_column_int64(stmt, 1)),
                                          sqlite3_column_type(stmt, 2) != SQLITE_NULL,
                                          uint8_t(sqlite3_column_int(stmt, 2)), sqlite3_column_double(stmt, 3)});
  }
  sqlite3_finalize(stmt);
  sqlite3_busy_timeout(db, busyTimeoutMs);
  // The journal made beside it in a shared folder is not needed once the
  // history writes ahead: left empty, it goes.
  struct stat journal;
  std::string journalPath = where + "-journal";
  if (shared && lstat(journalPath.c_str(), &journal) == 0 && S_ISREG(journal.st_mode) && journal.st_size == 0 &&
      journal.st_uid == geteuid())
    unlink(journalPath.c_str());
  return 0;
}

// How long a stopping watcher waits for the views that share its files to
// leave them: they look once a second.
constexpr int LEAVE_WAIT_MS = 3000;
constexpr int LEAVE_STEP_MS = 50;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The last connection to close folds the log into the file and deletes
// the -wal and -shm, unless a reader still shares them; a view's reader is
// read-only and cannot. So the log is folded first (the views then read
// the file as it stands, the mark gone), and the close is tried again
// until the views that shared the files have left them, or the wait ends
// (the next watcher then takes them over, as after a kill).
void SqliteClose() {
  for (sqlite3_stmt*& s : statements) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  if (db && !openPath.empty()) {
    sqlite3_busy_timeout(db, LEAVE_WAIT_MS);
    Checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
  }
  if (markFd >= 0) close(markFd);
  markFd = -1;
  if (db) sqlite3_close(db);
  db = nullptr;
  for (int waited = 0; !openPath.empty() && waited < LEAVE_WAIT_MS && Exists(openPath + "-wal");
       waited += LEAVE_STEP_MS) {
    usleep(LEAVE_STEP_MS * 1000);
    sqlite3* again = nullptr;
    if (sqlite3_open_v2(openPath.c_str(), &again, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      HistoryQueryNumber(again, "PRAGMA user_version", -1);
    sqlite3_close(again);
  }
  openPath.clear();
  if (lockFd >= 0) close(lockFd);
  lockFd = -1;
}

void SqliteSetBusyTimeout(int ms) {
  if (db) sqlite3_busy_timeout(db, ms);
}

StoreResult SqliteWrite(const std::vector<HistoryOp>& ops, const std::string& board, double seen, std::string* why) {
  boardName = board;
  if (db == nullptr) {
    *why = "the history is not open";
    return STORE_FAILED;
  }
  int rc = Exec("BEGIN IMMEDIATE");
  for (size_t i = 0; rc == SQLITE_OK && i < ops.size(); ++i) rc = Apply(ops[i]);
  // The changes' own times say the watcher was there; only a commit with
  // nothing else in it (the note that it is still watching) writes its row.
  if (rc == SQLITE_OK && ops.empty()) {
    sqlite3_stmt* s = statements[ST_SEEN];
    sqlite3_bind_double(s, 1, seen);
    sqlite3_bind_int64(s, 2, getpid());
    rc = Run(s);
  }
  if (rc == SQLITE_OK) rc = Exec("COMMIT");
  if (rc == SQLITE_OK) {
    CheckpointAfterCommit();
    return STORE_WRITTEN;
  }
  *why = sqlite3_errmsg(db);
  StoreResult result = Classify(rc);
  Rollback();
  // The log's pages copied into the database and the log cut to nothing
  // give back the room the log held, so the next try may fit.
  if (result == STORE_FULL) Checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
  return result;
}

// One board's watcher writes a SQLite history: the board does not matter
// here.
StoreResult SqlitePrune(double before, const std::string&, int* deleted, std::string* why) {
  *deleted = 0;
  sqlite3_stmt* stmt = nullptr;
  bool any = false;
  if (sqlite3_prepare_v2(db,
                         "SELECT EXISTS (SELECT 1 FROM sessions WHERE end_time < ?1)"
                         " OR EXISTS (SELECT 1 FROM events WHERE time < ?1)",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_double(stmt, 1, before);
    any = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
  }
  sqlite3_finalize(stmt);
  if (!any) return STORE_WRITTEN;
  int rc = Exec("BEGIN IMMEDIATE");
  static const char* const DELETES[] = {
      "DELETE FROM session_status WHERE session IN (SELECT id FROM sessions WHERE end_time < ?1)",
      "DELETE FROM sessions WHERE end_time < ?1",
      "DELETE FROM events WHERE time < ?1",
  };
  for (const char* sql : DELETES) {
    if (rc != SQLITE_OK) break;
    stmt = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_double(stmt, 1, before);
      rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
      if (rc == SQLITE_OK && sql == DELETES[1]) *deleted = sqlite3_changes(db);
    }
    sqlite3_finalize(stmt);
  }
  if (rc == SQLITE_OK) rc = Exec("COMMIT");
  if (rc == SQLITE_OK) return STORE_WRITTEN;
  *why = sqlite3_errmsg(db);
  StoreResult result = Classify(rc);
  Rollback();
  *deleted = 0;
  return result;
}

}  // namespace

const HistoryBackend SQLITE_HISTORY_BACKEND = {SqliteOpen, SqliteClose, SqliteSetBusyTimeout, SqliteWrite, SqlitePrune};
