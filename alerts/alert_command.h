// The sysop's own command for an alert (a phone push, a mail): started
// without a shell, never waited for, at most one running per node.
//
// It is run as: COMMAND EVENT NODE STATUS CALLER CITY, for example
//   COMMAND page 2 "Paging SysOp" "JOHN DOE" SPRINGFIELD
// with the texts in UTF-8 and the same values in the environment as
// KESTRIX2_EVENT, KESTRIX2_NODE, KESTRIX2_STATUS, KESTRIX2_CALLER and
// KESTRIX2_CITY; standard input is /dev/null.
#pragma once

#include <sys/types.h>

#include "core/node_events.h"
#include "core/usernet.h"

enum AlertRun {
  ALERT_RUN_STARTED,
  ALERT_RUN_BUSY,    // the command for this node still runs: not started again
  ALERT_RUN_FAILED,  // it could not be started (reported)
};

// Starts `command` for `event` on node n, whose record was just read. A
// name without a slash is looked for on PATH. Returns at once.
AlertRun RunAlertCommand(const char* command, NodeEvent event, unsigned n, const NodeRecord& record);

// Collects the commands that have ended, without waiting for any: called
// on every tick. One that ended with a status other than 0 or by a signal
// is reported.
void ReapAlertCommands();

// Where a failure goes: the first one after the sink is set only (the
// alert start sets it once a run), one line of text, so a command that
// always fails is not reported at every alert. Until a sink is set,
// failures go to standard error.
void SetAlertFailureSink(void (*sink)(const char* text));

// Standard output and error of the commands: the program's own (false, the
// default), or /dev/null (true: a terminal front end whose screen they
// would write over).
void SetAlertCommandOutputDiscarded(bool discarded);

// Whether node n's command is still running (not yet collected).
bool AlertCommandRunning(unsigned n);
