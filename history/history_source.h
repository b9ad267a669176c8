// The history as the views read it, whichever store holds it: one opaque
// handle over the store, so --last, --stats and the monitors' views never
// see what sits behind. Today an SQLite file; the handle keeps the store's
// connection and the place to name in messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_stats.h"

struct HistorySource;

// Opens the history at `where` (a file's path) for reading, never
// changing it and making no file beside it. *source is set only on
// HISTORY_OPENED; why as OpenHistoryReader gives it.
HistoryOpenResult OpenHistorySource(const std::string& where, HistorySource** source, std::string* why);
void CloseHistorySource(HistorySource* source);
// The place as messages name it.
const std::string& HistorySourcePlace(const HistorySource* source);
// A number that moves whenever the history may have changed since the last
// look; -1 when it cannot be told (the view then reads again), as when a
// watcher started or stopped since the last look and the handle opened
// the store again (HistoryReaderStale).
int64_t HistorySourceVersion(HistorySource* source);
// As ReadLastCallers and ReadHistoryStats: 0, or 1 with why.
int ReadSourceLastCallers(HistorySource* source, const LastCallersQuery& query, std::vector<CallerSession>* out,
                          std::string* why);
int ReadSourceStats(HistorySource* source, const StatsQuery& query, HistoryStats* out, std::string* why);
