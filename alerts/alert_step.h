// The alerts' start and step, the same in both front ends: the alerts'
// own reader over every node (core/event_reader.h), each node's events to
// the one alert the sysop wants raised of them, the front end's showing of
// it, then the sysop's command; and the commands that have ended
// collected. A front end keeps only its showing (a notification or the
// bell, a line, a lit row) and the timer that calls the step.
#pragma once

#include "core/node_events.h"
#include "core/usernet.h"

// What a front end shows of an alert. Called before the command starts,
// so that a command that cannot start is told beside the alert it came
// with rather than before it.
using AlertShow = void (*)(NodeEvent event, unsigned n, const NodeRecord& told);

// Once the header is known: plans the reader over the open file's nodes,
// sends a command's failures to `failureSink` and the alerts to `show`.
// Memory that cannot be had for the reader is reported and ends the run.
void StartAlertSteps(AlertShow show, void (*failureSink)(const char* text));

// One step, at the period EventReaderSliceMs() gives: collects the ended
// commands, reads the next slice, and for every node whose read gave an
// event the sysop is alerted of (AlertToRaise), shows it and starts the
// command, if there is one.
void AlertStep();

// Alerts off: every step still reads its slice through the events rule, so
// that turning them on again does not bring up what happened meanwhile,
// but nothing is shown and no command starts. On at start.
void SetAlertsOn(bool on);
bool AlertsOn();
