// The watcher's side of the history, whichever store keeps it: the op
// model and the calls of history_store.h, handed to the store that the
// history's name picks (a PostgreSQL URI, or a SQLite file).
#include <utility>

#include "history/history_backend.h"
#include "history/history_pg.h"
#include "history/history_store.h"

namespace {

// Null unless a backend's open has returned 0, so the calls below take null to mean that no
// history is open.
const HistoryBackend* store = nullptr;  // the open store, or null
// Goes to the backend at open and again with each write and prune, so a name set later reaches the
// next write.
std::string boardName;
int64_t nextSession = 1;

}  // namespace

HistoryOp HistoryOpenOp(int64_t session, unsigned node, double time, uint8_t flag, bool seenFrom,
                        std::string caller, std::string city) {
  // The braces zero the fields this kind does not use, so `event` is null here.
  HistoryOp op{};
  op.kind = HistoryOp::OPEN;
  op.session = session;
  op.node = node;
  op.time = time;
  op.flag = flag;
  op.seenFrom = seenFrom;
  op.caller = std::move(caller);
  op.city = std::move(city);
  return op;
}

// With time 160, spentFlag 1, spent 60 and flag 2, the SQLite store adds 60 seconds to the
// session's row for flag 1, then sets status 2 since 160.
HistoryOp HistoryStatusOp(int64_t session, double time, uint8_t spentFlag, double spent, uint8_t flag) {
  HistoryOp op{};
  op.kind = HistoryOp::STATUS;
  op.session = session;
  op.time = time;
  op.spentFlag = spentFlag;
  op.spent = spent;
  op.flag = flag;
  return op;
}

HistoryOp HistoryCloseOp(int64_t session, double time, uint8_t spentFlag, double spent, SessionEnd end) {
  HistoryOp op{};
  op.kind = HistoryOp::CLOSE;
  op.session = session;
  op.time = time;
  op.spentFlag = spentFlag;
  op.spent = spent;
  op.end = end;
  return op;
}

HistoryOp HistoryEventOp(double time, unsigned node, const char* kind, std::string detail) {
  HistoryOp op{};
  op.kind = HistoryOp::EVENT;
  op.node = node;
  op.time = time;
  op.event = kind;
  op.detail = std::move(detail);
  return op;
}

int OpenHistoryStore(const char* path, int busyTimeoutMs, std::vector<LeftOpenSession>* leftOpen,
                     double* lastSeen, std::string* why) {
  // The new history may need the other backend, whose open would not close this one; a failed open
  // therefore leaves no history open.
  CloseHistoryStore();
  leftOpen->clear();
  *lastSeen = 0;
  const HistoryBackend* chosen = HistoryIsPostgres(path) ? &PG_HISTORY_BACKEND : &SQLITE_HISTORY_BACKEND;
  int64_t next = 1;
  if (chosen->open(path, boardName, busyTimeoutMs, leftOpen, lastSeen, &next, why) != 0) return 1;
  store = chosen;
  nextSession = next;
  return 0;
}

void CloseHistoryStore() {
  if (store) store->close();
  store = nullptr;
}

void SetHistoryBoard(const std::string& board) { boardName = board; }

// Without an open store the value is dropped, not remembered: OpenHistoryStore takes its own
// timeout.
void SetHistoryBusyTimeout(int ms) {
  if (store) store->setBusyTimeout(ms);
}

// Counts in memory, so a session has its id while its OPEN op still waits to be written. If the
// largest id in a SQLite history is 41, the calls give 42, then 43.
int64_t NextSessionId() { return nextSession++; }

StoreResult WriteHistoryOps(const std::vector<HistoryOp>& ops, double seen, std::string* why) {
  if (store == nullptr) {
    *why = "the history is not open";
    return STORE_FAILED;
  }
  return store->write(ops, boardName, seen, why);
}

StoreResult PruneHistory(double before, int* deleted, std::string* why) {
  *deleted = 0;
  // SqlitePrune does not check for an open database itself, so this test must come first.
  if (store == nullptr) {
    *why = "the history is not open";
    return STORE_FAILED;
  }
  return store->prune(before, boardName, deleted, why);
}
