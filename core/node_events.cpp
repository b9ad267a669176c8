// The node events rule and the per-node memory it runs on.
#include "core/node_events.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/decimal.h"

namespace {

// Node n at [n - 1]. An unseen node is all zero bytes, so the memory comes
// from calloc, whose large blocks are untouched zero pages: a board of
// 65535 nodes costs its 3.5 MB only as its nodes are read, not at every
// start.
static_assert(std::is_trivially_copyable_v<NodeGlance>);
struct FreeBlock {
  // The block comes from calloc, so it must go back through free; the default deleter would call
  // delete[] on it.
  void operator()(NodeGlance* p) const { std::free(p); }
};
std::unique_ptr<NodeGlance[], FreeBlock> watched;
// Stays 0 when there is no memory, so the range check in NodeWatchStep also guards against a null
// array.
size_t watchedCount = 0;

size_t NameLength(const NodeGlance& g) { return FieldTextLength(g.name, REC_NAME_LEN); }

// Compares only the text before the first zero byte, so leftover bytes behind a shorter name never
// look like a new caller.
bool SameName(const NodeGlance& a, const NodeGlance& b) {
  size_t n = NameLength(a);
  return n == NameLength(b) && std::memcmp(a.name, b.name, n) == 0;
}

// Writes no terminating zero and checks no bound; the caller ends the text and provides the room.
void Append(char* out, int* len, const char* text) {
  size_t n = std::strlen(text);
  std::memcpy(out + *len, text, n);
  *len += int(n);
}

}  // namespace

namespace {

// The flags with a meaning of their own, by byte: every other byte means
// only "the caller named is doing something".
struct FlagMeanings {
  uint8_t of[256];
};
constexpr uint8_t ENDS_CALLER = 1;  // no caller is on under this flag, whatever the name

consteval FlagMeanings MakeFlagMeanings() {
  FlagMeanings t{};
  t.of[FLAG_NO_CALLER] = ENDS_CALLER;
  t.of[FLAG_NODE_OFFLINE] = ENDS_CALLER | (RECORD_OFFLINE << 1);
  t.of[FLAG_PAGING_SYSOP] = RECORD_PAGING << 1;
  return t;
}
constexpr FlagMeanings FLAG_MEANINGS = MakeFlagMeanings();

}  // namespace

unsigned MeaningOf(uint8_t flag, size_t nameLength) {
  const unsigned m = FLAG_MEANINGS.of[flag];
  return (m >> 1) | (nameLength > 0 && !(m & ENDS_CALLER) ? RECORD_CALLER_ON : 0u);
}

unsigned MeaningOf(const NodeRecord& record) {
  return MeaningOf(record.statusFlag, FieldTextLength(record.name, REC_NAME_LEN));
}

bool CallerOn(const NodeRecord& record) { return MeaningOf(record) & RECORD_CALLER_ON; }

NodeGlance GlanceAt(const NodeRecord& record) {
  NodeGlance g;
  g.statusFlag = record.statusFlag;
  g.seen = true;
  std::memcpy(g.name, record.name, REC_NAME_LEN);
  std::memcpy(g.city, record.city, REC_CITY_LEN);
  return g;
}

bool CallerAppears(const NodeGlance& before, const NodeGlance& now) {
  return NameLength(now) > 0 && !SameName(before, now);
}

bool CallerAppears(const NodeRecord& before, const NodeRecord& now) {
  return CallerAppears(GlanceAt(before), GlanceAt(now));
}

unsigned NodeEventsBetween(const NodeGlance* before, const NodeGlance& now) {
  const bool known = before && before->seen;
  const unsigned was = known ? MeaningOf(before->statusFlag, NameLength(*before)) : 0;
  const unsigned is = MeaningOf(now.statusFlag, NameLength(now));
  unsigned events = NODE_EVENT_NONE;
  if ((is & RECORD_PAGING) && !(was & RECORD_PAGING)) events |= NODE_EVENT_PAGE;
  if (!known) return events;
  if ((is & RECORD_CALLER_ON) && (!(was & RECORD_CALLER_ON) || !SameName(*before, now))) events |= NODE_EVENT_LOGON;
  if ((was & RECORD_CALLER_ON) && (is & RECORD_OFFLINE)) events |= NODE_EVENT_OFFLINE;
  return events;
}

unsigned NodeEventsBetween(const NodeRecord* before, const NodeRecord& now) {
  NodeGlance b{};
  if (before) b = GlanceAt(*before);
  return NodeEventsBetween(before ? &b : nullptr, GlanceAt(now));
}

bool NodeWatchReset(unsigned nodeCount) {
  // At least one element is requested, because calloc may return null for a size of zero and that
  // would read as failure.
  watched.reset(static_cast<NodeGlance*>(std::calloc(nodeCount > 0 ? nodeCount : 1, sizeof(NodeGlance))));
  watchedCount = watched ? nodeCount : 0;
  return watched != nullptr;
}

unsigned NodeWatchStep(unsigned n, const NodeRecord& now, NodeRecord* told) {
  if (n < 1 || n > watchedCount) return NODE_EVENT_NONE;
  NodeGlance& slot = watched[n - 1];
  const NodeGlance glance = GlanceAt(now);
  const unsigned events = NodeEventsBetween(&slot, glance);
  if (told) {
    *told = now;
    if (events & NODE_EVENT_OFFLINE) {
      std::memcpy(told->name, slot.name, REC_NAME_LEN);
      std::memcpy(told->city, slot.city, REC_CITY_LEN);
    }
  }
  slot = glance;
  return events;
}

// Expects a single bit: a combined value such as 3 (page and logon) gives "", so callers test each
// bit separately.
const char* NodeEventName(NodeEvent event) {
  switch (event) {
    case NODE_EVENT_PAGE: return "page";
    case NODE_EVENT_LOGON: return "logon";
    case NODE_EVENT_OFFLINE: return "offline";
    default: return "";
  }
}

// The longest tail has 20 characters, so node 65535 paging takes 5 + 5 + 20 = 30, plus the zero.
int FormatAlertSummary(NodeEvent event, unsigned n, char* out) {
  const char* tail = event == NODE_EVENT_PAGE      ? " is paging the sysop"
                     : event == NODE_EVENT_LOGON   ? " has a new caller"
                     : event == NODE_EVENT_OFFLINE ? " has gone offline"
                                                   : "";
  int len = 0;
  Append(out, &len, "Node ");
  len += FormatDecimal(n, out + len);
  Append(out, &len, tail);
  out[len] = '\0';
  return len;
}
