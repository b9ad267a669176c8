// The history as the views read it, whichever store holds it: one opaque
// handle over the store, so --last, --stats and the monitors' views never
// see what sits behind: an SQLite file, or a PostgreSQL database that
// several boards' watchers share. The handle keeps the store's connection
// and the place to name in messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_stats.h"

struct HistorySource;

// `where` as a message may show it: a URI's password, in its user part or
// among its parameters, masked. A file's path as it is.
std::string HistoryPlaceText(const std::string& where);

// Opens the history at `where` (a file's path or a postgresql:// URI) for reading, never
// changing it and making no file beside it. *source is set only on
// HISTORY_OPENED; why as OpenHistoryReader gives it.
HistoryOpenResult OpenHistorySource(const std::string& where, HistorySource** source, std::string* why);
void CloseHistorySource(HistorySource* source);
// A number that moves whenever the history may have changed since the last
// look; -1 when it cannot be told (the view then reads again), as when a
// watcher started or stopped since the last look and the handle opened
// the store again (HistoryReaderStale).
int64_t HistorySourceVersion(HistorySource* source);
// The store went away under the handle (a server's connection lost): the
// handle must be closed and opened again.
bool HistorySourceLost(const HistorySource* source);
// As ReadLastCallers and ReadHistoryStats: 0, or 1 with why.
int ReadSourceLastCallers(HistorySource* source, const LastCallersQuery& query, std::vector<CallerSession>* out,
                          std::string* why);
int ReadSourceStats(HistorySource* source, const StatsQuery& query, HistoryStats* out, std::string* why);

// Open, read and close, for a view that reads once (--last, --stats). 0,
// or 1 with why (HistoryOpenMessage's text, or the place and the error).
int ReadLastCallersFrom(const std::string& where, const LastCallersQuery& query, std::vector<CallerSession>* out,
                        std::string* why);
int ReadStatsFrom(const std::string& where, const StatsQuery& query, HistoryStats* out, std::string* why);
