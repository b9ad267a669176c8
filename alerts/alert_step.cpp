/*
 * Passes node events from the reader through the alert settings to the front end's callback, then
 * to the command; StartAlertSteps has to come before AlertStep.
 */
#include "alerts/alert_step.h"

#include "alerts/alert_command.h"
#include "alerts/alert_config.h"
#include "core/errors.h"
#include "core/event_reader.h"

namespace {

AlertShow alertShow = nullptr;
bool alertsOn = true;

void OnNodeEvents(unsigned n, unsigned events, const NodeRecord& told) {
  if (!alertsOn) return;
  const NodeEvent event = AlertToRaise(events);
  if (event == NODE_EVENT_NONE) return;
  if (alertShow) alertShow(event, n, told);
  // The result is ignored: while node n's earlier command still runs, this alert is shown but its
  // command is skipped, not queued.
  if (alertConfig.command[0]) RunAlertCommand(alertConfig.command, event, n, told);
}

}  // namespace

void StartAlertSteps(AlertShow show, void (*failureSink)(const char* text)) {
  if (!EventReaderStart()) {
    ReportError("Out of memory for the node alerts.");
    FatalStop();
  }
  alertShow = show;
  SetAlertFailureSink(failureSink);
}

void AlertStep() {
  // Collects ended children even on steps where no alert starts another command.
  ReapAlertCommands();
  EventReaderSlice(OnNodeEvents);
}

void SetAlertsOn(bool on) { alertsOn = on; }

bool AlertsOn() { return alertsOn; }
