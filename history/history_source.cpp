// The views' handle on the history: the store behind it chosen once, at
// the open, and every read sent to that store's own functions.
#include "history/history_source.h"

#include <sqlite3.h>

struct HistorySource {
  std::string place;
  sqlite3* lite;
};

HistoryOpenResult OpenHistorySource(const std::string& where, HistorySource** source, std::string* why) {
  *source = nullptr;
  sqlite3* db = nullptr;
  HistoryOpenResult opened = OpenHistoryReader(where.c_str(), &db, why);
  if (opened == HISTORY_OPENED) *source = new HistorySource{where, db};
  return opened;
}

void CloseHistorySource(HistorySource* source) {
  if (!source) return;
  CloseHistoryReader(source->lite);
  delete source;
}

const std::string& HistorySourcePlace(const HistorySource* source) { return source->place; }

// A reader opened when no watcher wrote reads the file as it stands and
// sees no watcher's commits; one that shared a watcher's files keeps them
// there after it, unless it lets go. So a watcher that started or stopped
// means the connection is opened again (kept as it was when that fails),
// and the view reads again.
int64_t HistorySourceVersion(HistorySource* source) {
  if (HistoryReaderStale(source->lite)) {
    sqlite3* again = nullptr;
    std::string why;
    if (OpenHistoryReader(source->place.c_str(), &again, &why) == HISTORY_OPENED) {
      CloseHistoryReader(source->lite);
      source->lite = again;
    }
    return -1;
  }
  return HistoryDataVersion(source->lite);
}

int ReadSourceLastCallers(HistorySource* source, const LastCallersQuery& query, std::vector<CallerSession>* out,
                          std::string* why) {
  return ReadLastCallers(source->lite, query, out, why);
}

int ReadSourceStats(HistorySource* source, const StatsQuery& query, HistoryStats* out, std::string* why) {
  return ReadHistoryStats(source->lite, query, out, why);
}
