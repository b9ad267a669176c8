// The board behind the terminal's node list. The window refreshes one node
// per tick, as it was designed for slow shared disks; a terminal shows a
// screenful at once, so every row on screen is read at each tick (each
// with the poller's torn-free locked read) and the rest in turn, and a
// screenful is never older than one interval. The alerts have a reader of
// their own (term_alerts.cpp), so nothing here depends on which rows are
// on screen for an alert to come.
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "core/poller.h"
#include "core/record_lock.h"
#include "term/term.h"

NodeRow* boardRows = nullptr;
ColumnLayout boardColumns;
bool boardAccessLost = false;
void (*boardRowChanged)(int n) = nullptr;

namespace {

// The next node the round robin over the rows off screen reads.
int roundRobinNode = 1;

// A record the host holds locked (or one past the end of a file that
// shrank) keeps its row as it was; the next tick tries it again. Once a
// stop signal has come nothing more is read: the one the file server held
// up is enough to wait for.
void ReadNode(int n) {
  if (TermEnding()) return;
  NodeRow& row = boardRows[n - 1];
  NodeRecord record;
  if (ReadRecordForView(n, &record) != ViewRead::Read) return;
  if (boardRowChanged &&
      (!row.known || record.statusFlag != row.record.statusFlag ||
       std::memcmp(record.name, row.record.name, sizeof record.name) != 0 ||
       std::memcmp(record.city, row.record.city, sizeof record.city) != 0 ||
       std::memcmp(record.operation, row.record.operation, sizeof record.operation) != 0 ||
       std::memcmp(record.message, row.record.message, sizeof record.message) != 0))
    boardRowChanged(n);
  row.record = record;
  row.known = true;
  WidenColumns(&boardColumns, record);
}

}  // namespace

void BoardInit() {
  unsigned count = nodeFileHeader.nodeCount;
  std::free(boardRows);
  boardRows = static_cast<NodeRow*>(std::calloc(count ? count : 1, sizeof(NodeRow)));
  if (boardRows == nullptr) {
    ReportError("Out of memory for the node list.");
    FatalStop();
  }
  InitColumns(&boardColumns, count);
  roundRobinNode = 1;
}

void BoardReadNode(int n) {
  if (n >= 1 && n <= int(nodeFileHeader.nodeCount)) ReadNode(n);
}

// The access test is made once per tick in its series of tries, as the
// poller makes it once per step, with the same message when it fails; the
// stat it made tells, as in the window, whether the file was replaced.
// The message comes once when the file stops being readable, not at every
// tick it stays so: a box at every tick would stand between the sysop and
// every key, the quit keys included. It is marked before the box shows, so
// the ticks that run while it waits for its key raise no second one.
void BoardTick(int firstNode, int visible) {
  int count = nodeFileHeader.nodeCount;
  if (count == 0 || TermEnding()) return;
  if (!UsernetAccessWithTries(UsernetAccess::Read)) {
    ReportReadAccessFailure(&boardAccessLost);
    return;
  }
  boardAccessLost = false;
  termFileReplaced = UsernetReplacedAtAccessTest();
  if (firstNode < 1) firstNode = 1;
  int lastNode = firstNode + visible - 1;
  if (lastNode > count) lastNode = count;
  for (int n = firstNode; n <= lastNode; ++n) ReadNode(n);

  // As many rows off screen as on it, so a large board's column widths
  // follow within a few ticks of a pass over the screen.
  int offScreen = count - (lastNode - firstNode + 1);
  int budget = visible > 0 ? visible : 1;
  for (int i = 0; i < budget && offScreen > 0; ++i) {
    if (roundRobinNode > count) roundRobinNode = 1;
    if (roundRobinNode >= firstNode && roundRobinNode <= lastNode) roundRobinNode = lastNode + 1;
    if (roundRobinNode > count) roundRobinNode = 1;
    if (roundRobinNode >= firstNode && roundRobinNode <= lastNode) break;
    ReadNode(roundRobinNode);
    ++roundRobinNode;
  }
}
