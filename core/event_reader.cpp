// The monitors' reader for the alerts.
#include "core/event_reader.h"

#include <algorithm>
#include <vector>

#include "core/mayblock.h"
#include "core/node_events.h"
#include "core/poller.h"

namespace {

EventReadPlan plan{EVENT_PASS_MS, 0, EVENT_PASS_MS};
unsigned nodes = 0;
unsigned cursor = 0;  // the node the next slice begins with, from 0

struct Found {
  unsigned n;
  unsigned events;
  NodeRecord told;
};
std::vector<Found> found;  // one slice's events: at most readsPerSlice

void ReadSlice() {
  for (int i = 0; i < plan.readsPerSlice; ++i) {
    const unsigned n = cursor + 1;
    cursor = n % nodes;
    NodeRecord record;
    if (ReadRecordForView(int(n), &record) != ViewRead::Read) continue;
    Found f;
    f.n = n;
    f.events = NodeWatchStep(n, record, &f.told);
    if (f.events) found.push_back(f);
  }
}

}  // namespace

// A pass of whole slices, each of about EVENT_SLICE_READS records at most
// ten a second: a node's reads are then never more than a pass apart.
EventReadPlan PlanEventReads(unsigned nodeCount) {
  constexpr int SLICE_MS_MIN = 100;
  const long long n = nodeCount;
  const long long passMs = std::max<long long>(EVENT_PASS_MS, (n * 1000 + EVENT_READS_PER_SECOND - 1) / EVENT_READS_PER_SECOND);
  const long long slices = std::clamp<long long>((n + EVENT_SLICE_READS - 1) / EVENT_SLICE_READS, 1, passMs / SLICE_MS_MIN);
  EventReadPlan p;
  p.sliceMs = int(passMs / slices);
  p.readsPerSlice = int((n + slices - 1) / slices);
  p.passMs = int(slices * p.sliceMs);
  return p;
}

bool EventReaderStart() {
  nodes = nodeFileHeader.nodeCount;
  plan = PlanEventReads(nodes);
  cursor = 0;
  found.clear();
  found.reserve(size_t(plan.readsPerSlice));
  return NodeWatchReset(nodes);
}

int EventReaderSliceMs() { return plan.sliceMs; }

void EventReaderSlice(NodeEventSink sink) {
  if (nodes == 0) return;
  found.clear();
  if (usernetCallsMayBlock)
    RunMayBlock([](void*) { ReadSlice(); }, nullptr);
  else
    ReadSlice();
  for (const Found& f : found) sink(f.n, f.events, f.told);
}
