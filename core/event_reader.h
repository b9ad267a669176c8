// The monitors' own reader for the alerts: every node's record, read in
// turn with the display's torn-free read (a shared lock on its bytes for
// one read), apart from whatever the display refreshes. A display that
// shows one node per tick, or only the rows on screen, would learn of a
// short page only by chance; this reader sees every node twice a second
// on boards up to a thousand nodes. No timers here: the front end calls
// a slice at the period the plan gives.
#pragma once

#include "core/usernet.h"

// What one reader may cost: at most this many reads a second in all (the
// watcher's default budget too), and a pass over every node no quicker
// than EVENT_PASS_MS. Half a second, so that a page lasting a second is
// read even when a slice comes late by as much as half a second on a
// loaded machine.
constexpr int EVENT_READS_PER_SECOND = 2000;
constexpr int EVENT_PASS_MS = 500;
// A slice reads at most this many records, so that on a file server,
// where each read is a round trip, one slice stays well below the time a
// wait is shown after.
constexpr int EVENT_SLICE_READS = 200;

struct EventReadPlan {
  int sliceMs;        // a slice every sliceMs
  int readsPerSlice;  // of this many records
  int passMs;         // so that every node is read once in passMs
};
// The plan for a board of nodeCount nodes: a pass of EVENT_PASS_MS, or
// nodeCount / EVENT_READS_PER_SECOND seconds on a board too large for it.
EventReadPlan PlanEventReads(unsigned nodeCount);

// Forgets every node (NodeWatchReset) and plans the reads of the open
// file's nodes. False when the memory cannot be had.
bool EventReaderStart();
// The period the front end calls EventReaderSlice at.
int EventReaderSliceMs();
// Reads the next slice's records, each through the node events rule, then
// calls `sink` for every node whose read gave events, with the record an
// alert of them speaks of (see NodeWatchStep). A record the host holds
// locked, or one past the end of a short file, is read at the next pass.
// On a file server the reads are one hand-over to the helper thread, and
// the sink runs once it is back.
using NodeEventSink = void (*)(unsigned n, unsigned events, const NodeRecord& told);
void EventReaderSlice(NodeEventSink sink);
