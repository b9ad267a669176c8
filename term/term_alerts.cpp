// The terminal's showing of the alerts, on the same rule, configuration,
// command and step (alerts/alert_step.h) as the window's: a page rings the
// terminal's bell (once a tick, however many nodes page in it); every
// alert that is on says for a few seconds what happened in the bottom line
// before its command starts; the events other than a page (whose row
// already stands in the alert colours) light their row as long. A
// command's failure stays in the bottom line until the next key, as the
// operator's own messages do, beside the alert it came with rather than
// over it. The events come from the alerts' own reader over every node,
// not from the rows the screen shows.
#include "alerts/alert_command.h"
#include "alerts/alert_config.h"
#include "alerts/alert_step.h"
#include "core/deadline.h"
#include "core/node_events.h"
#include "history/history.h"
#include "term/term.h"

namespace {

bool bellPending = false;

void ShowTermAlert(NodeEvent event, unsigned n, const NodeRecord&) {
  if (event == NODE_EVENT_PAGE)
    bellPending = true;
  else if (boardRows && n >= 1 && n <= nodeFileHeader.nodeCount)
    boardRows[n - 1].noticeUntilNs = MonotonicNs() + ALERT_NOTICE_NS;
  char summary[ALERT_SUMMARY_MAX + 1];
  FormatAlertSummary(event, n, summary);
  SetAlertLine(summary);
}

}  // namespace

int LoadTermAlerts(char* report, size_t reportSize) {
  // The command's output would write over the screen.
  SetAlertCommandOutputDiscarded(true);
  const int problems = LoadSysopAlertConfig("kestrix2-term", report, reportSize);
  SetHistoryForViews(alertConfig.history);
  return problems;
}

void StartTermAlerts() { StartAlertSteps(ShowTermAlert, SetAlertFailure); }

void TermAlertSlice() {
  if (!TermEnding()) AlertStep();
}

bool TakeTermBell() {
  const bool ring = bellPending;
  bellPending = false;
  return ring;
}
