// What happened on a node between two reads of its record: the events the
// alerts of both front ends (and later programs) are raised from. No window
// and no terminal code here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/usernet.h"

// One bit each, so that one read can carry more than one (a caller who
// appears already paging gives logon and page).
enum NodeEvent : unsigned {
  NODE_EVENT_NONE = 0,
  NODE_EVENT_PAGE = 1u << 0,     // the flag became Paging SysOp
  NODE_EVENT_LOGON = 1u << 1,    // a caller appeared
  NODE_EVENT_OFFLINE = 1u << 2,  // a node with a caller went offline or to an unknown flag
};

constexpr uint8_t FLAG_PAGING_SYSOP = 'P';
constexpr uint8_t FLAG_NODE_OFFLINE = '0';

// The part of a record the events are decided from: far smaller than the
// record, so a monitor can remember it for every node of a large board.
struct NodeGlance {
  uint8_t statusFlag;
  bool seen;  // false: the node has not been read yet
  char name[REC_NAME_LEN];
};
NodeGlance GlanceAt(const NodeRecord& record);

// A caller appears on a node: its name becomes non-empty, or changes to
// another name. The one definition, for the alerts and the caller history.
bool CallerAppears(const NodeGlance& before, const NodeGlance& now);
bool CallerAppears(const NodeRecord& before, const NodeRecord& now);

// A flag that means the node is not serving anyone: Node Offline, or a
// code with no name of its own (flag 0 included).
bool FlagIsOffline(uint8_t flag);

// The events from `before` to `now`; `before` null (or not seen) when the
// node is read for the first time. Each event fires on the change only, so
// a node that stays paging gives one page however often it is read, and a
// node that leaves paging and pages again gives a second. A first read
// gives only a page (a node already paging when the monitor starts is
// reported once); callers already on and nodes already down are the state
// the monitor found, not news.
unsigned NodeEventsBetween(const NodeGlance* before, const NodeGlance& now);
unsigned NodeEventsBetween(const NodeRecord* before, const NodeRecord& now);

// ---- What a monitor remembers of each node ---------------------------------

// Forgets every node and makes room for nodeCount of them (all unseen).
// False when the memory cannot be had.
bool NodeWatchReset(unsigned nodeCount);
// The events of node n (from 1) since its last step, remembering `now` for
// the next one. Nodes outside the board give none.
unsigned NodeWatchStep(unsigned n, const NodeRecord& now);

// ---- Texts ------------------------------------------------------------------

// The event's word as the alert command receives it: "page", "logon",
// "offline"; "" for anything else.
const char* NodeEventName(NodeEvent event);
// The one-line headline of an event on node n ("Node 2 is paging the
// sysop"), zero-ended, at most ALERT_SUMMARY_MAX characters. Returns the
// length.
constexpr int ALERT_SUMMARY_MAX = 40;
int FormatAlertSummary(NodeEvent event, unsigned n, char* out);
