// The views' handle on the history: the store behind it chosen once, at
// the open, and every read sent to that store's own functions.
#include "history/history_source.h"

#include <sqlite3.h>

struct HistorySource {
  std::string place;
  sqlite3* lite;
};

HistoryOpenResult OpenHistorySource(const std::string& where, HistorySource** source, std::string* why, bool once) {
  *source = nullptr;
  sqlite3* db = nullptr;
  HistoryOpenResult opened = OpenHistoryReader(where.c_str(), &db, why, once);
  if (opened == HISTORY_OPENED) *source = new HistorySource{where, db};
  return opened;
}

void CloseHistorySource(HistorySource* source) {
  if (!source) return;
  CloseHistoryReader(source->lite);
  delete source;
}

const std::string& HistorySourcePlace(const HistorySource* source) { return source->place; }

int64_t HistorySourceVersion(HistorySource* source) { return HistoryDataVersion(source->lite); }

int ReadSourceLastCallers(HistorySource* source, const LastCallersQuery& query, std::vector<CallerSession>* out,
                          std::string* why) {
  return ReadLastCallers(source->lite, query, out, why);
}

int ReadSourceStats(HistorySource* source, const StatsQuery& query, HistoryStats* out, std::string* why) {
  return ReadHistoryStats(source->lite, query, out, why);
}
