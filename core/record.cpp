// One node's record read for editing and written back under an exclusive
// lock on exactly its 189 bytes.
#include "core/record.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/deadline.h"
#include "core/errors.h"
#include "core/mayblock.h"
#include "core/nodeedit.h"
#include "core/record_lock.h"

int recordLockWaitMs = 10000;
bool (*recordWaitAbandoned)() = nullptr;

const char* const MSG_USERNET_REPLACED =
    "The usernet file was replaced on disk (renamed over,\r"
    "moved or deleted) after Kestrix/2 opened it.\r"
    "Your edit was NOT written.\r"
    "Restart Kestrix/2 to work on the file now at that path.";
const char* const USERNET_REPLACED_TITLE = "Kestrix/2 v1.12 - usernet file replaced: restart to follow it";

namespace {

LockWaitTick lockWaitTick = nullptr;

// Linux offers no lock request with a time-out, so the request is repeated
// without blocking until it is granted or recordLockWaitMs have passed; the
// wait thus ends within that time plus one retry interval. Anything but a
// conflict ends the request at once, and so does a request to end the
// program (a signal also cuts the sleep short) or the wait's tick giving
// up: then *ended says which, and the result is RECORD_LOCK_BUSY.
enum class WaitEnd { Ran, Abandoned, GivenUp };
RecordLockResult LockRecordRange(short type, uint32_t offset, WaitEnd* ended) {
  *ended = WaitEnd::Ran;
  const int64_t start = MonotonicNs();
  BusyWait busy;  // the thread blocks for up to ten seconds: say so
  for (;;) {
    RecordLockResult lock = RequestRecordLock(usernetHandle, type, offset);
    if (lock != RECORD_LOCK_BUSY) return lock;
    busy.Begin();
    if (recordWaitAbandoned && recordWaitAbandoned()) {
      *ended = WaitEnd::Abandoned;
      return RECORD_LOCK_BUSY;
    }
    if (WaitedAtLeast(start, recordLockWaitMs)) return RECORD_LOCK_BUSY;
    if (lockWaitTick) {
      int64_t leftNs = int64_t(recordLockWaitMs) * 1000000 - (MonotonicNs() - start);
      if (!lockWaitTick(int(leftNs / 1000000) + 1)) {
        *ended = WaitEnd::GivenUp;
        return RECORD_LOCK_BUSY;
      }
    }
    usleep(RECORD_LOCK_RETRY_MS * 1000);
  }
}

}  // namespace

void SetLockWaitTick(LockWaitTick tick) { lockWaitTick = tick; }

// Locks are advisory on Linux, so nothing would refuse this read while the
// host rewrites the record, and the edit would start from (and at OK write
// back) a half-updated record. A shared lock on the record's bytes around
// the read waits out the host's write lock as the write does. The access
// test only warns.
NodeReadResult ReadNodeRecordUnlessLocked(uint16_t n, NodeRecord* record) {
  if (!UsernetAccessWithTries(UsernetAccess::Read))
    ReportError("Unable to gain read access\rto usernet file\rERROR Line 875");

  uint32_t offset = NodeRecordOffset(n);
  WaitEnd ended;
  RecordLockResult lock = LockRecordRange(F_RDLCK, offset, &ended);
  if (ended == WaitEnd::Abandoned) return NodeReadResult::Abandoned;
  if (ended == WaitEnd::GivenUp) return NodeReadResult::GivenUp;
  if (lock == RECORD_LOCK_BUSY) return NodeReadResult::StillLocked;
  uint8_t bytes[NODE_RECORD_SIZE];
  ssize_t got = MayBlock([&] { return pread(usernetHandle, bytes, NODE_RECORD_SIZE, off_t(offset)); });
  if (lock == RECORD_LOCK_GRANTED) ReleaseRecordLock(usernetHandle, offset);
  if (got != NODE_RECORD_SIZE) {
    ReportError("Read error.\rERROR Line 885");
    FatalStop();
  }
  DecodeNodeRecord(bytes, record);
  return NodeReadResult::Read;
}

// A lock still held after the wait counts as a refused read: the read
// error and the critical stop, as for a record the file does not hold.
bool ReadNodeRecord(uint16_t n, NodeRecord* record) {
  switch (ReadNodeRecordUnlessLocked(n, record)) {
    case NodeReadResult::Read:
      return true;
    case NodeReadResult::Abandoned:
      return false;
    default:
      ReportError("Read error.\rERROR Line 885");
      FatalStop();
  }
}

// The lock covers the read-back and the write and is released before any
// box is shown, so no record stays locked while a message waits for the
// operator. The read-back under the lock is what keeps the board's changes
// made while the edit was open: nothing can come between it and the write
// from a board that locks. A read-back that does not deliver the whole
// record means the record is no longer in the file (it was cut short) or
// cannot be read; writing then would put back a record the board removed,
// merged with bytes nobody wrote, so nothing is written and the write is
// reported as failed. A short write is not continued: the record is
// reported as not updated. Whether the handle still holds the board's file
// is asked under the lock, just before the write: an edit written into a
// replaced file would be lost without a word.
NodeWriteResult WriteNodeRecord(uint16_t n, const NodeRecord& atOpen, const NodeRecord& edited) {
  if (!UsernetAccessWithTries(UsernetAccess::Write))
    ReportError("Unable to gain write access\rto usernet file\rERROR Line 1132");

  uint32_t offset = NodeRecordOffset(n);
  WaitEnd ended;
  RecordLockResult lock = LockRecordRange(F_WRLCK, offset, &ended);
  if (ended == WaitEnd::Abandoned) return NodeWriteResult::Abandoned;
  if (lock != RECORD_LOCK_GRANTED) {
    ReportError("Unable to set file lock.\rThis node is being updated.");
    return NodeWriteResult::LockRefused;
  }

  if (UsernetFileReplaced()) {
    ReleaseRecordLock(usernetHandle, offset);
    ReportError(MSG_USERNET_REPLACED);
    return NodeWriteResult::FileReplaced;
  }

  uint8_t bytes[NODE_RECORD_SIZE];
  if (MayBlock([&] { return pread(usernetHandle, bytes, NODE_RECORD_SIZE, off_t(offset)); }) != NODE_RECORD_SIZE) {
    ReleaseRecordLock(usernetHandle, offset);
    ReportError("Error updating file!\rERROR Line 1151");
    return NodeWriteResult::ShortWrite;
  }
  NodeRecord atWrite, merged;
  DecodeNodeRecord(bytes, &atWrite);
  MergeNodeEdit(atOpen, edited, atWrite, &merged);
  EncodeNodeRecord(merged, bytes);
  ssize_t put = MayBlock([&] { return pwrite(usernetHandle, bytes, NODE_RECORD_SIZE, off_t(offset)); });
  ReleaseRecordLock(usernetHandle, offset);
  if (put != NODE_RECORD_SIZE) {
    ReportError("Error updating file!\rERROR Line 1151");
    return NodeWriteResult::ShortWrite;
  }
  return NodeWriteResult::Written;
}
