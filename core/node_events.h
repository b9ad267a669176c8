// What happened on a node between two reads of its record: the events the
// alerts of both front ends (and later programs) are raised from. No window
// and no terminal code here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/node_record.h"

// ---- What a record means for a caller ---------------------------------------
//
// The one reading of a record that every rule about callers takes: the
// alerts, the callers' sessions and history, the who's-online documents.
// Only three flags say anything about the caller: NoCaller (the caller is
// gone, whatever name stays), Node Offline (the node serves no one) and
// Paging SysOp. Every other flag, the unnamed ones, flag 0 and the bytes
// above 127 included, is something the caller is doing that this program
// has no name for: the caller whose name stands there is still on, and
// the node is not offline. A host that writes a status of its own is
// never taken for a node gone down.
enum RecordMeaning : unsigned {
  RECORD_CALLER_ON = 1u << 0,  // a name stands and the flag is neither NoCaller nor Node Offline
  RECORD_OFFLINE = 1u << 1,    // the flag is Node Offline
  RECORD_PAGING = 1u << 2,     // the flag is Paging SysOp
};

// The meaning of a flag with a name of `nameLength` characters.
unsigned MeaningOf(uint8_t flag, size_t nameLength);
unsigned MeaningOf(const NodeRecord& record);
// A caller is on the node (RECORD_CALLER_ON).
bool CallerOn(const NodeRecord& record);

// ---- Events -------------------------------------------------------------------

// One bit each, so that one read can carry more than one (a caller who
// appears already paging gives logon and page).
enum NodeEvent : unsigned {
  NODE_EVENT_NONE = 0,
  NODE_EVENT_PAGE = 1u << 0,     // the node became paging
  NODE_EVENT_LOGON = 1u << 1,    // a caller is on who was not: the first, or another name
  NODE_EVENT_OFFLINE = 1u << 2,  // a node with a caller on went offline
};

// The part of a record the events are decided from: far smaller than the
// record, so a monitor can remember it for every node of a large board.
// The city is kept so that an offline alert can name the caller who was
// on, as a host that takes a node down often clears the texts with it.
struct NodeGlance {
  uint8_t statusFlag;
  bool seen;  // false: the node has not been read yet
  char name[REC_NAME_LEN];
  char city[REC_CITY_LEN];
};
NodeGlance GlanceAt(const NodeRecord& record);

// The name becomes non-empty, or changes to another name: for the session
// rule, which tells a new caller from the same one.
bool CallerAppears(const NodeGlance& before, const NodeGlance& now);
bool CallerAppears(const NodeRecord& before, const NodeRecord& now);

// The events from `before` to `now`; `before` null (or not seen) when the
// node is read for the first time. Each event fires on the change only, so
// a node that stays paging gives one page however often it is read, and a
// node that leaves paging and pages again gives a second. A first read
// gives only a page (a node already paging when the monitor starts is
// reported once); callers already on and nodes already down are the state
// the monitor found, not news. A caller who logged off before the node
// went down gives no offline: no caller was on when it went.
unsigned NodeEventsBetween(const NodeGlance* before, const NodeGlance& now);
unsigned NodeEventsBetween(const NodeRecord* before, const NodeRecord& now);

// ---- What a monitor remembers of each node ---------------------------------

// Forgets every node and makes room for nodeCount of them (all unseen).
// False when the memory cannot be had.
bool NodeWatchReset(unsigned nodeCount);
// The events of node n (from 1) since its last step, remembering `now` for
// the next one. Nodes outside the board give none. `told`, when given,
// gets the record an alert of these events speaks of: `now`, but with the
// name and city of the caller who was on when the node went offline.
unsigned NodeWatchStep(unsigned n, const NodeRecord& now, NodeRecord* told = nullptr);

// ---- Texts ------------------------------------------------------------------

// The event's word as the alert command receives it: "page", "logon",
// "offline"; "" for anything else.
const char* NodeEventName(NodeEvent event);
// The one-line headline of an event on node n ("Node 2 is paging the
// sysop"), zero-ended, at most ALERT_SUMMARY_MAX characters. Returns the
// length.
constexpr int ALERT_SUMMARY_MAX = 40;
int FormatAlertSummary(NodeEvent event, unsigned n, char* out);
