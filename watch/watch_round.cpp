// The round of reads: every record (or the budget's share of them) with the
// monitors' torn-free read, the session rule on what changed, and the
// board's file followed when it is replaced.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "history/history_store.h"
#include "core/mayblock.h"
#include "core/node_events.h"
#include "core/poller.h"
#include "core/record_lock.h"
#include "core/sessions.h"
#include "watch/watch.h"

std::vector<WatchedNode> watchedNodes;
WatchFigures watchFigures;

namespace {

std::string followPath;
int readsPerRound = 1;
// The round robin: where the next round's share begins, and the nodes a
// round found locked, read first by the next one.
unsigned cursor = 0;
std::vector<unsigned> retry;
std::vector<RoundHook> hooks;

// Troubles are said once, when they begin, not once a round.
bool accessFailing = false;
bool waitingForFile = false;  // the path names a file that is no usernet file (yet)
const char* waitingReported = nullptr;

// The round's changes for the hooks; `before` copies live beside them.
std::vector<unsigned> changedNodes;
std::vector<NodeRecord> changedBefore;
std::vector<bool> changedFirst;
std::vector<NodeChange> changes;

bool SameRecord(const NodeRecord& a, const NodeRecord& b) {
  return a.statusFlag == b.statusFlag && a.mailWaiting == b.mailWaiting && a.unused[0] == b.unused[0] &&
         a.unused[1] == b.unused[1] && std::memcmp(a.name, b.name, REC_NAME_LEN) == 0 &&
         std::memcmp(a.city, b.city, REC_CITY_LEN) == 0 &&
         std::memcmp(a.operation, b.operation, REC_OPERATION_LEN) == 0 &&
         std::memcmp(a.message, b.message, REC_MESSAGE_LEN) == 0 && a.lastUpdate == b.lastUpdate;
}

// A negative stretch (the clock was set back) counts as none.
double Stretch(double from, double to) { return to > from ? to - from : 0; }

// A node as last read enters (+1) or leaves (-1) the counts by status.
void Recount(const NodeRecord& rec, int by) {
  watchFigures.byFlag[rec.statusFlag] += unsigned(by);
  unsigned meaning = MeaningOf(rec);
  if (meaning & RECORD_CALLER_ON) watchFigures.callersOn += unsigned(by);
  if (meaning & RECORD_PAGING) watchFigures.paging += unsigned(by);
}

void CloseSession(WatchedNode& w, double now, SessionEnd end) {
  watchFigures.callerSeconds += Stretch(w.sessionStart, now);
  StoreQueue(HistoryCloseOp(w.session, now, w.record.statusFlag, Stretch(w.statusSince, now), end));
  w.sessionOpen = false;
}

// One record read whole: the session rule on the step from the record seen
// last, then the record becomes the one seen last.
void Take(unsigned n, const NodeRecord& rec, double now) {
  WatchedNode& w = watchedNodes[n - 1];
  if (w.known && SameRecord(w.record, rec)) return;
  NodeRecord before{};
  if (w.known) before = w.record;
  bool first = !w.known;

  SessionChange step = NextSessionChange(before, w.sessionOpen, rec);
  if (step.closes != SESSION_ON) {
    CloseSession(w, now, step.closes);
  } else if (step.statusChanged) {
    StoreQueue(HistoryStatusOp(w.session, now, before.statusFlag, Stretch(w.statusSince, now), rec.statusFlag));
  }
  if (step.opens) {
    ++watchFigures.calls;
    w.session = NextSessionId();
    w.sessionOpen = true;
    w.sessionStart = now;
    StoreQueue(HistoryOpenOp(w.session, n, now, rec.statusFlag, first, FieldUtf8(rec.name, REC_NAME_LEN),
                             FieldUtf8(rec.city, REC_CITY_LEN)));
  }
  if (first || rec.statusFlag != before.statusFlag || step.opens) w.statusSince = now;
  if (w.known) Recount(w.record, -1);
  Recount(rec, +1);
  w.record = rec;
  w.known = true;
  changedNodes.push_back(n);
  changedBefore.push_back(before);
  changedFirst.push_back(first);
}

void ReadNode(unsigned n, double now, bool roundRobin) {
  NodeRecord rec;
  ++watchFigures.reads;
  if (ReadRecordForView(int(n), &rec) != ViewRead::Read) {
    ++watchFigures.busyReads;
    // Locked by the board, or cut short: read again next round.
    if (roundRobin && retry.size() < size_t(readsPerRound / 2 + 1)) retry.push_back(n);
    return;
  }
  Take(n, rec, now);
}

void ReportOnce(const char* text) {
  if (waitingReported == text) return;
  waitingReported = text;
  ReportError(text);
}

// Every open session closed as its node goes (a file that lost its
// records, or is no usernet file any more), and those nodes read afresh
// when they come back.
void CloseNodesFrom(unsigned first, double now) {
  for (unsigned n = first; n <= watchedNodes.size(); ++n) {
    WatchedNode& w = watchedNodes[n - 1];
    if (w.sessionOpen) CloseSession(w, now, SESSION_NODE_GONE);
    if (w.known) Recount(w.record, -1);
    w.known = false;
  }
}

// The board (or a restore) wrote a new file and renamed it over the old
// one. Unlike the window program, which keeps showing the file it opened
// until it is started again, the watcher follows the path: the new file is
// opened, and its nodes are taken as they stand (a session goes on where
// the same caller is on the same node). Until the path names a usernet
// file the watcher waits, reading nothing.
void FollowReplacedFile(double now) {
  // On the file server of the file before, as the new one most likely is.
  int fd = MayBlock([&] { return open(followPath.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    waitingForFile = true;
    ReportOnce(MSG_USERNET_NO_HANDLE_NO_DIALOG);
    CloseNodesFrom(1, now);
    return;
  }
  NodeFileHeader header;
  if (const char* bad = MayBlock([&] { return ReadNodeFileHeaderOnce(fd, &header); })) {
    close(fd);
    waitingForFile = true;
    ReportOnce(bad);
    CloseNodesFrom(1, now);
    return;
  }
  unsigned before = nodeFileHeader.nodeCount;
  AdoptUsernetHandle(fd);
  nodeFileHeader = header;
  waitingForFile = false;
  waitingReported = nullptr;

  char detail[160];
  std::snprintf(detail, sizeof detail, "%u nodes (before: %u)", unsigned(header.nodeCount), before);
  StoreQueue(HistoryEventOp(now, 0, "file-replaced", detail));
  CloseNodesFrom(unsigned(header.nodeCount) + 1, now);
  watchedNodes.resize(header.nodeCount, WatchedNode{});
  cursor = 0;
  retry.clear();
}

// A file rewritten in place keeps its device and inode, so the replaced
// file's test misses it: its header is read again each round (one read of
// six bytes), and one that changed is taken as a new file, as a renamed
// one is. A file shorter than its records (cut short, or still being
// written) has lost the nodes past its end; they are read again once it
// has them. True when the round may read the records.
bool FileStillWhole(double now) {
  NodeFileHeader header;
  const char* bad = MayBlock([&] { return ReadNodeFileHeaderOnce(usernetHandle, &header); });
  if (bad || header.version != nodeFileHeader.version || header.nodeCount != nodeFileHeader.nodeCount) {
    FollowReplacedFile(now);
    return !waitingForFile;
  }
  int64_t size = UsernetSizeAtAccessTest();
  int64_t area = recordAreaOffset(header.nodeCount);
  unsigned whole = size < area ? 0u : unsigned((size - area) / NODE_RECORD_SIZE);
  if (whole < watchedNodes.size()) CloseNodesFrom(whole + 1, now);
  return true;
}

}  // namespace

void AddRoundHook(RoundHook hook) {
  if (std::find(hooks.begin(), hooks.end(), hook) == hooks.end()) hooks.push_back(hook);
}

void RemoveRoundHook(RoundHook hook) { hooks.erase(std::remove(hooks.begin(), hooks.end(), hook), hooks.end()); }

void WatchInit(const char* usernetPath, int intervalMs, int maxReadsPerSecond) {
  followPath = usernetPath;
  long long share = (long long)maxReadsPerSecond * intervalMs / 1000;
  readsPerRound = int(std::clamp<long long>(share, 1, 1 << 30));
  watchedNodes.assign(nodeFileHeader.nodeCount, WatchedNode{});
  watchFigures = WatchFigures{};
  cursor = 0;
  retry.clear();
  accessFailing = waitingForFile = false;
  waitingReported = nullptr;
}

// The access test by path gates the round as it gates a poll step; its
// stat also tells whether the path now names another file. A board with
// more nodes than a round's share is read in turns: first the records the
// last round found locked, then on from where the last round stopped.
void WatchRound(double now) {
  changedNodes.clear();
  changedBefore.clear();
  changedFirst.clear();
  if (!UsernetAccessWithTries(UsernetAccess::Read)) {
    if (ReportReadAccessFailure(&accessFailing)) StoreQueue(HistoryEventOp(now, 0, "file-missing", followPath));
    return;
  }
  if (accessFailing) {
    accessFailing = false;
    StoreQueue(HistoryEventOp(now, 0, "file-back", followPath));
  }
  if (waitingForFile || UsernetReplacedAtAccessTest()) FollowReplacedFile(now);
  else if (!FileStillWhole(now)) return;
  if (waitingForFile) return;

  unsigned count = unsigned(watchedNodes.size());
  if (count == 0) return;
  if (unsigned(readsPerRound) >= count) {
    for (unsigned n = 1; n <= count; ++n) ReadNode(n, now, false);
  } else {
    int budget = readsPerRound;
    std::vector<unsigned> again;
    again.swap(retry);
    for (unsigned n : again)
      if (budget > 0 && n <= count) {
        --budget;
        ReadNode(n, now, true);
      }
    for (; budget > 0; --budget) {
      unsigned n = cursor + 1;
      cursor = (cursor + 1) % count;
      ReadNode(n, now, true);
    }
  }

  bool anyOpen = false;
  for (const WatchedNode& w : watchedNodes) anyOpen |= w.sessionOpen;
  StoreSetSessionsOpen(anyOpen);

  if (changedNodes.empty() || hooks.empty()) return;
  changes.clear();
  for (size_t i = 0; i < changedNodes.size(); ++i) {
    unsigned n = changedNodes[i];
    changes.push_back(NodeChange{n, &changedBefore[i], &watchedNodes[n - 1].record, changedFirst[i]});
  }
  for (RoundHook hook : hooks) hook(changes.data(), changes.size(), now);
}

void WatchStop(double now) {
  for (WatchedNode& w : watchedNodes)
    if (w.sessionOpen) CloseSession(w, now, SESSION_WATCH_STOPPED);
  StoreSetSessionsOpen(false);
}
