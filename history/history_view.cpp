// The live view both front ends draw from.
#include "history/history_view.h"

#include "history/history_pg.h"

// Each refresh opens a source if none is held, compares its version with the one last read, and
// reads rows or figures when they are due. All state between refreshes lives in the HistoryView. A
// failed step leaves its reason in the message, and a lost source is closed so that a later
// refresh opens it again.
const char* const HISTORY_NO_CALLER = "No caller recorded yet.";

HistoryView MakeHistoryView(HistoryViewKind kind, std::string missingHint) {
  return HistoryView{kind, std::move(missingHint), nullptr, "", -1, 0, 0, "", {}, false, {}};
}

namespace {

// The read the view's kind needs; 0, or 1 with why.
int Read(HistoryView* v, double now, std::string* why) {
  if (v->kind == HISTORY_VIEW_LAST) {
    int rc = ReadSourceLastCallers(v->source, LastCallersQuery{HISTORY_VIEW_ROWS, 0, 0}, &v->rows, why);
    if (rc != 0) v->rows.clear();
    return rc;
  }
  StatsQuery query{0, 0, 0, 0, now};
  StatsDefaultPeriod(now, &query.since, &query.until);
  int rc = ReadSourceStats(v->source, query, &v->stats, why);
  v->haveStats = rc == 0;
  v->readAt = now;
  return rc;
}

}  // namespace

bool RefreshHistoryView(HistoryView* v, double now) {
  const std::string before = v->message;
  if (v->source == nullptr && now < v->retryAt) return false;
  if (v->source == nullptr) {
    // Looked for afresh each time: the watcher started as the service
    // after the view opened writes to the service's place, not ours.
    const std::string where = HistoryPlaceForViews();
    v->place = HistoryPlaceText(where);
    std::string why;
    HistoryOpenResult opened = OpenHistorySource(where, &v->source, &why);
    if (opened != HISTORY_OPENED) {
      v->message = HistoryOpenMessage(opened, v->place, why);
      // Only an unreadable PostgreSQL history delays the next try: failing at 100 sets 110, so a
      // refresh at 109 returns at once.
      if (opened == HISTORY_UNREADABLE && HistoryIsPostgres(where)) v->retryAt = now + HISTORY_VIEW_RETRY_SECONDS;
      if (opened == HISTORY_MISSING) v->message += v->missingHint;
      const bool had = !v->rows.empty() || v->haveStats;
      v->rows.clear();
      v->haveStats = false;
      // The same failure met again, with nothing left to drop, returns false and causes no redraw.
      return had || v->message != before;
    }
    v->version = -1;
  }
  // Taken before the read, so a write landing during it leaves the stored version behind and the
  // next refresh reads again.
  const int64_t version = HistorySourceVersion(v->source);
  const bool due = version != v->version || version < 0 ||
                   (v->kind == HISTORY_VIEW_STATS && now - v->readAt >= HISTORY_VIEW_REREAD_SECONDS);
  if (!due) return false;
  std::string why;
  if (Read(v, now, &why) != 0) {
    v->message = v->place + ": " + why;
    if (HistorySourceLost(v->source)) {
      CloseHistorySource(v->source);
      v->source = nullptr;
      v->retryAt = now + HISTORY_VIEW_RETRY_SECONDS;
    }
  } else {
    v->version = version;
    v->message.clear();
  }
  return true;
}

// Keeps the kind and missingHint; clearing retryAt lets the next refresh try at once.
void CloseHistoryView(HistoryView* v) {
  CloseHistorySource(v->source);
  v->source = nullptr;
  v->version = -1;
  v->readAt = 0;
  v->retryAt = 0;
  v->message.clear();
  v->rows.clear();
  v->haveStats = false;
}
