// How a wait that blocks the program's one thread shows itself, through
// two seams a front end binds. Below the usernet code and the calls a file
// server can hold up (core/mayblock), which wait through it, and below the
// failure helpers, which close the usernet file: nothing here calls either.
#pragma once

// Seam: how a wait that blocks the one thread shows itself (the shell shows
// the busy pointer). BusyWait marks one such wait, from the moment it knows
// it has to wait until it ends; a wait inside another that shows changes
// nothing. Null: nothing is shown.
using BusySink = void (*)(bool busy);
void SetBusySink(BusySink sink);
// Seam: what a wait that can keep the windows painting calls now and then
// while it shows (the shell paints, and drops input); null: nothing.
using WaitPump = void (*)();
void SetWaitPump(WaitPump pump);
class BusyWait {
 public:
  BusyWait() = default;
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;
  ~BusyWait() { End(); }
  void Begin();  // once the wait is known to block; later calls do nothing
  void Pump();   // while it shows: the windows paint
  void End();

 private:
  bool shown_ = false;
};
