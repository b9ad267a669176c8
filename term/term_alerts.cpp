// The terminal's alerts, on the same rule, configuration and command as
// the window's: a page rings the terminal's bell (once a tick, however
// many nodes page in it); every alert that is on says for a few seconds
// what happened in the bottom line and starts the alert command; the
// events other than a page (whose row already stands in the alert colours)
// light their row as long. A command's failure stays in the bottom line
// until the next key, as the operator's own messages do.
#include <cstdio>

#include "core/alert_command.h"
#include "core/alert_config.h"
#include "core/deadline.h"
#include "core/errors.h"
#include "core/node_events.h"
#include "term/term.h"

namespace {

bool bellPending = false;

}  // namespace

int LoadTermAlerts(char* report, size_t reportSize) {
  // The command's output would write over the screen.
  SetAlertCommandOutputDiscarded(true);
  return LoadSysopAlertConfig("kestrix2-term", report, reportSize);
}

void StartTermAlerts() {
  if (!NodeWatchReset(nodeFileHeader.nodeCount)) {
    ReportError("Out of memory for the node alerts.");
    FatalStop();
  }
  SetAlertFailureSink(SetStatusMessage);
}

void TermAlertOnRead(unsigned n, const NodeRecord& record, NodeRow* row) {
  const NodeEvent event = AlertToRaise(NodeWatchStep(n, record));
  if (event == NODE_EVENT_NONE) return;
  if (event == NODE_EVENT_PAGE)
    bellPending = true;
  else
    row->noticeUntilNs = MonotonicNs() + ALERT_NOTICE_NS;
  char summary[ALERT_SUMMARY_MAX + 1];
  FormatAlertSummary(event, n, summary);
  SetAlertLine(summary);
  if (alertConfig.command[0]) RunAlertCommand(alertConfig.command, event, n, record);
}

bool TakeTermBell() {
  const bool ring = bellPending;
  bellPending = false;
  return ring;
}
