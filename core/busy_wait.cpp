// The busy seams and the depth of the waits that show.
#include "core/busy_wait.h"

namespace {

BusySink busySink = nullptr;
WaitPump waitPump = nullptr;
// Waits shown at this moment: a call held up inside a lock wait that
// already shows must not take the busy pointer away when it returns.
int busyDepth = 0;

}  // namespace

void SetBusySink(BusySink sink) { busySink = sink; }

void BusyWait::Begin() {
  if (shown_) return;
  shown_ = true;
  if (busyDepth++ == 0 && busySink) busySink(true);
}

void SetWaitPump(WaitPump pump) { waitPump = pump; }

void BusyWait::Pump() {
  if (shown_ && waitPump) waitPump();
}

void BusyWait::End() {
  if (!shown_) return;
  shown_ = false;
  if (--busyDepth == 0 && busySink) busySink(false);
}
