// The watcher's writes to the history: queued through a round, written as
// one transaction at its end, kept in memory while the database cannot take
// them.
#include <algorithm>
#include <string>

#include "core/errors.h"
#include "history/history_pg.h"
#include "history/history_store.h"
#include "watch/watch.h"

namespace {

std::string dbPath;
std::vector<HistoryOp> pending;
bool sessionsOpen = false;
double lastWrite = 0;
double lastTry = 0;  // the last commit tried
double lastPrune = 0;
bool pruneFailing = false;  // the last deletion of old history failed, and that was said
uint64_t writeFailures = 0;
double waitingSince = 0;  // when the oldest change still in memory failed to be written
StoreResult trouble = STORE_WRITTEN;  // the trouble said last, STORE_WRITTEN when none
int busyTimeoutMs = 500;

// While a caller is on and nothing else is written, the watcher still notes
// once a minute that it is watching: a watcher killed with callers on is
// then known to have seen them up to a minute before it died, and a restart
// closes their sessions there.
constexpr double ALIVE_NOTE_SECONDS = 60;
// Commits are grouped: at most one a second, whatever the interval. Each
// commit costs the database a few pages whatever it holds, so a busy board
// writes about what it stores; a watcher killed loses at most the last
// second's changes, and the history is never torn (a commit is whole or
// not there).
constexpr double COMMIT_EVERY_SECONDS = 1.0;
// A database held by another writer for a moment is no news; one held this
// long is.
constexpr double BUSY_NEWS_SECONDS = 10;
constexpr double PRUNE_EVERY_SECONDS = 3600;
// Changes kept in memory at most while the history cannot take them (about
// a hundred bytes each); beyond it the oldest half goes, and that is said.
constexpr size_t PENDING_LIMIT = 1000000;
// The last write, at the end, may wait this long for a busy database.
constexpr int CLOSING_BUSY_TIMEOUT_MS = 5000;

void Say(const std::string& text) { WriteMessageLine("kestrix2-watch", text.c_str()); }

void Trouble(StoreResult result, double now, const std::string& why) {
  if (result == trouble) return;
  switch (result) {
    case STORE_BUSY:
      if (now - waitingSince < BUSY_NEWS_SECONDS) return;
      Say(dbPath + " is held by another process: watching goes on, and the changes are written when it is free");
      break;
    case STORE_AWAY:
      Say(dbPath + ": the database cannot be reached (" + why +
          "): watching goes on, the changes are kept in memory and written when it is back");
      break;
    case STORE_FULL:
      Say(dbPath + ": the disk is full (" + why +
          "): watching goes on, and the changes are written once there is room");
      break;
    default:
      Say(dbPath + ": cannot write (" + why + "): watching goes on, and the write is tried again each round");
      break;
  }
  trouble = result;
}

}  // namespace

bool StoreOpen(const char* path, int intervalMs) {
  dbPath = HistoryShownName(path);  // the name in messages: a URI's password masked
  // Half an interval: a database held by another writer delays the round by
  // no more than that, and the round's changes wait for the next one.
  busyTimeoutMs = std::max(50, std::min(intervalMs / 2, 5000));
  std::vector<LeftOpenSession> leftOpen;
  double lastSeen = 0;
  std::string why;
  if (OpenHistoryStore(path, busyTimeoutMs, &leftOpen, &lastSeen, &why) != 0) {
    Say("cannot open the history " + why);
    return false;
  }
  pending.clear();
  sessionsOpen = false;
  lastWrite = lastTry = lastPrune = waitingSince = 0;
  pruneFailing = false;
  for (const LeftOpenSession& s : leftOpen) {
    double end = lastSeen > s.statusSince ? lastSeen : s.statusSince;
    pending.push_back(
        HistoryCloseOp(s.session, end, s.status, s.statusKnown ? end - s.statusSince : 0, SESSION_WATCH_DIED));
  }
  trouble = STORE_WRITTEN;
  return true;
}

void StoreQueue(HistoryOp op) { pending.push_back(std::move(op)); }

void StoreSetSessionsOpen(bool open) { sessionsOpen = open; }

uint64_t StoreWriteFailures() { return writeFailures; }

void StoreFlush(double now) {
  if (lastWrite == 0 || now < lastWrite) lastWrite = now;  // the first round, or the clock was set back
  bool aliveNote = sessionsOpen && now - lastWrite >= ALIVE_NOTE_SECONDS;
  if (pending.empty() && !aliveNote) return;
  if (now < lastTry) lastTry = 0;
  if (lastTry != 0 && now - lastTry < COMMIT_EVERY_SECONDS) return;
  lastTry = now;
  std::string why;
  StoreResult result = WriteHistoryOps(pending, now, &why);
  if (result == STORE_WRITTEN) {
    if (trouble != STORE_WRITTEN) Say(dbPath + ": writing again; the changes that waited are written");
    trouble = STORE_WRITTEN;
    pending.clear();
    lastWrite = now;
    waitingSince = 0;
    return;
  }
  ++writeFailures;
  if (waitingSince == 0) waitingSince = now;
  Trouble(result, now, why);
  if (pending.size() > PENDING_LIMIT) {
    size_t drop = pending.size() / 2;
    pending.erase(pending.begin(), pending.begin() + long(drop));
    Say(dbPath + ": " + std::to_string(drop) + " changes that could not be written were dropped");
  }
}

void StorePrune(double now, int keepDays) {
  if (keepDays <= 0 || (lastPrune != 0 && now - lastPrune < PRUNE_EVERY_SECONDS && now >= lastPrune)) return;
  lastPrune = now;
  int deleted = 0;
  std::string why;
  if (PruneHistory(now - double(keepDays) * 86400.0, &deleted, &why) == STORE_WRITTEN) {
    pruneFailing = false;
    return;
  }
  // Said once while it keeps failing: the history only grows meanwhile, and
  // the sysop may have to make room or mend the database.
  if (!pruneFailing)
    Say(dbPath + ": cannot delete what is older than " + std::to_string(keepDays) + (keepDays == 1 ? " day (" : " days (") + why +
        "): watching goes on, and the deletion is tried again in an hour");
  pruneFailing = true;
}

void StoreClose(double now) {
  SetHistoryBusyTimeout(CLOSING_BUSY_TIMEOUT_MS);
  std::string why;
  if (!pending.empty() && WriteHistoryOps(pending, now, &why) != STORE_WRITTEN)
    Say(dbPath + ": " + std::to_string(pending.size()) + " changes could not be written (" + why + ")");
  pending.clear();
  CloseHistoryStore();
}
