// The history in PostgreSQL: one database shared by the watchers of many
// boards (each writes its own board's rows) and read by the views. The
// tables are those of the SQLite history, in a schema of their own
// (HISTORY_PG_SCHEMA), with the board in every key; the versions are the
// SQLite history's, step for step.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "history/history.h"

#define HISTORY_PG_SCHEMA "kestrix2"

// Whether the history named is a PostgreSQL connection URI rather than a
// SQLite file.
bool HistoryIsPostgres(const std::string& where);
// The name to show in a message: a URI's password (in its user part or as
// a password= parameter) masked. Any other name as it is.
std::string HistoryShownName(const std::string& where);
// Whether a URI carries a password itself (rather than leaving it to
// PGPASSFILE, ~/.pgpass or PGPASSWORD).
bool HistoryUriHasPassword(const std::string& where);

// Connects to the URI (libpq's URI, the PG* environment and the password
// file), with bounds on connecting and on a silent network that the URI
// may override. The connection, or null with why (password masked).
// `connectSeconds`: the bound on connecting, unless the URI sets one.
PGconn* HistoryPgConnect(const std::string& uri, std::string* why, const char* connectSeconds = "5");

// The schema's steps: SQL without parameters, run in order, one version
// each.
extern const char* const HISTORY_PG_STEPS[HISTORY_SCHEMA_VERSION];
// The schema's version in this database: 0 when there is none yet, -1
// when it cannot be read.
int HistoryPgSchemaVersion(PGconn* conn);
// Brings the schema to this build's version. Nothing is written when it is
// there already (so a role with no right to change the schema can write);
// otherwise under an advisory lock, in one transaction, so that of several
// watchers starting at once one migrates and the others find it done.
// 0, or 1 with why.
int HistoryPgMigrate(PGconn* conn, std::string* why);

// ---- The views' reads -----------------------------------------------------

// Connects for a view and checks the schema: HISTORY_MISSING while no
// watcher has made it, HISTORY_OLD or HISTORY_NEWER by its version. The
// session is read-only whatever the role may do. *conn only on
// HISTORY_OPENED; why with the password masked.
HistoryOpenResult HistoryPgOpenReader(const std::string& uri, PGconn** conn, std::string* why);
// Moves whenever a watcher committed: each commit stores its watcher's
// `seen`. -1 when it cannot be read.
int64_t HistoryPgVersion(PGconn* conn);
// As ReadLastCallers and ReadHistoryStats. 0, or 1 with why.
int HistoryPgReadLastCallers(PGconn* conn, const LastCallersQuery& query, std::vector<CallerSession>* out,
                             std::string* why);
struct StatsQuery;
struct HistoryStats;
int HistoryPgReadStats(PGconn* conn, const StatsQuery& query, HistoryStats* out, std::string* why);
