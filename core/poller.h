// The node list poller: the header read at start-up and one record per step.
#pragma once

#include "core/usernet.h"

// 1-based number of the node that the next poll step reads.
extern int32_t nextNode;

// Longest line: "Node ", five digits, a 16-character status text, the four
// texts at full width and the five separators.
constexpr int POLL_LINE_MAX = 217;

// Reads and checks the header; returns only with a valid one (every failure
// ends in FatalStop).
void ReadNodeFileHeader();
// How long ReadNodeFileHeader waits for the read access test to pass before
// it reports "Usernet file not readable.\rERROR Line 620" and stops.
// Tests may shorten it.
extern int headerAccessWaitMs;
// One read and check of the header of the file open as `fd`, for a caller
// that goes on after a failure (the watcher following a replaced file):
// null with *header filled, or the text ReadNodeFileHeader would report.
const char* ReadNodeFileHeaderOnce(int fd, NodeFileHeader* header);

// One poll step. Returns 1 when the read access test failed (reported, no
// line, nothing changed); otherwise 0, with *lineIndex the list line to set
// and lineText (at least POLL_LINE_MAX + 1 bytes) its zero-ended text, or
// *lineIndex == -1 when this step produced no line.
int PollNextNode(int* lineIndex, char* lineText);
// The record behind the line the last step produced (valid while
// *lineIndex was not -1), for what else a front end derives from it.
extern NodeRecord polledRecord;

// The torn-free read of one record for showing it: a shared lock on its
// bytes held for one read, never waiting. The terminal monitor reads every
// row on screen this way.
enum class ViewRead { Read, Busy, Short };
ViewRead ReadRecordForView(int n, NodeRecord* record);

// "Read permission failure.\r1ERROR Line 665", what a failed read access
// test says in a poll step, a terminal tick and a watcher round: only
// while *said is false. *said is set before the message goes out, so the
// ticks that run while its box waits raise no second one. True when it was
// said now. The terminal and the watcher clear *said when a test passes
// again (once while the file stays unreadable); the poll step clears it
// when the box is answered (one box at a time).
bool ReportReadAccessFailure(bool* said);

// Set by each poll step whose access test passed: whether the path now
// names another file than the one the list is read from.
extern bool usernetReplaced;

// Builds node n's line from a record into `out` (POLL_LINE_MAX + 1 bytes);
// returns its length. The one place that defines the line format.
int BuildNodeLine(int n, const NodeRecord& record, char* out);
