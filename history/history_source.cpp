// The views' handle on the history: the store behind it chosen once, at
// the open (a postgresql:// URI or a file), and every read sent to that
// store's own functions.
#include "history/history_source.h"

#include <sqlite3.h>

#include "history/history_pg.h"

struct HistorySource {
  std::string place;  // the password masked: what its messages name
  std::string where;  // as given
  sqlite3* lite;      // one of the two
  PGconn* pg;
};

std::string HistoryPlaceText(const std::string& where) { return HistoryShownName(where); }

HistoryOpenResult OpenHistorySource(const std::string& where, HistorySource** source, std::string* why) {
  *source = nullptr;
  if (HistoryIsPostgres(where)) {
    PGconn* conn = nullptr;
    HistoryOpenResult opened = HistoryPgOpenReader(where, &conn, why);
    if (opened == HISTORY_OPENED) *source = new HistorySource{HistoryPlaceText(where), where, nullptr, conn};
    return opened;
  }
  sqlite3* db = nullptr;
  HistoryOpenResult opened = OpenHistoryReader(where.c_str(), &db, why);
  if (opened == HISTORY_OPENED) *source = new HistorySource{HistoryPlaceText(where), where, db, nullptr};
  return opened;
}

void CloseHistorySource(HistorySource* source) {
  if (!source) return;
  if (source->pg) PQfinish(source->pg);
  if (source->lite) CloseHistoryReader(source->lite);
  delete source;
}

// A reader opened when no watcher wrote reads the file as it stands and
// sees no watcher's commits; one that shared a watcher's files keeps them
// there after it, unless it lets go. So a watcher that started or stopped
// means the connection is opened again (kept as it was when that fails),
// and the view reads again.
int64_t HistorySourceVersion(HistorySource* source) {
  if (source->pg) return HistoryPgVersion(source->pg);
  if (HistoryReaderStale(source->lite)) {
    sqlite3* again = nullptr;
    std::string why;
    if (OpenHistoryReader(source->where.c_str(), &again, &why) == HISTORY_OPENED) {
      CloseHistoryReader(source->lite);
      source->lite = again;
    }
    return -1;
  }
  return HistoryDataVersion(source->lite);
}

bool HistorySourceLost(const HistorySource* source) { return source->pg && PQstatus(source->pg) != CONNECTION_OK; }

int ReadSourceLastCallers(HistorySource* source, const LastCallersQuery& query, std::vector<CallerSession>* out,
                          std::string* why) {
  return source->pg ? HistoryPgReadLastCallers(source->pg, query, out, why)
                    : ReadLastCallers(source->lite, query, out, why);
}

int ReadSourceStats(HistorySource* source, const StatsQuery& query, HistoryStats* out, std::string* why) {
  return source->pg ? HistoryPgReadStats(source->pg, query, out, why) : ReadHistoryStats(source->lite, query, out, why);
}

int ReadLastCallersFrom(const std::string& where, const LastCallersQuery& query, std::vector<CallerSession>* out,
                        std::string* why) {
  out->clear();
  HistorySource* source = nullptr;
  std::string detail;
  HistoryOpenResult opened = OpenHistorySource(where, &source, &detail);
  if (opened != HISTORY_OPENED) {
    *why = HistoryOpenMessage(opened, HistoryPlaceText(where), detail);
    return 1;
  }
  int rc = ReadSourceLastCallers(source, query, out, why);
  if (rc != 0) *why = source->place + ": " + *why;
  CloseHistorySource(source);
  return rc;
}

int ReadStatsFrom(const std::string& where, const StatsQuery& query, HistoryStats* out, std::string* why) {
  HistorySource* source = nullptr;
  std::string detail;
  HistoryOpenResult opened = OpenHistorySource(where, &source, &detail);
  if (opened != HISTORY_OPENED) {
    *why = HistoryOpenMessage(opened, HistoryPlaceText(where), detail);
    return 1;
  }
  int rc = ReadSourceStats(source, query, out, why);
  if (rc != 0) *why = source->place + ": " + *why;
  CloseHistorySource(source);
  return rc;
}
