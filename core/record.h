// Reading one node's record for editing and writing it back under an
// exclusive byte-range lock on exactly its bytes.
#pragma once

#include "core/usernet.h"

// Abandoned: the program was asked to end during the lock wait; nothing was
// written and nothing was reported. FileReplaced: the path names another
// file than the open one (reported, nothing written); the caller goes on
// as after a completed write.
enum class NodeWriteResult { Written, LockRefused, ShortWrite, Abandoned, FileReplaced };

// The box for FileReplaced.
extern const char* const MSG_USERNET_REPLACED;
// The title a front end shows once a poll has found the file replaced.
extern const char* const USERNET_REPLACED_TITLE;

// Reads node n's record into *record and returns true. A failed or short
// read ends the program (FatalStop). False, with nothing read and nothing
// reported, when the program was asked to end during the lock wait.
bool ReadNodeRecord(uint16_t n, NodeRecord* record);

// The same read for a front end that can go on without the record: a lock
// the host still holds at the end of the wait (StillLocked) or a wait the
// operator gave up through the wait's tick (GivenUp) comes back with
// nothing read and nothing reported, instead of the read error and the
// critical stop. A record the file does not hold whole still ends the
// program as ReadNodeRecord does.
enum class NodeReadResult { Read, Abandoned, GivenUp, StillLocked };
NodeReadResult ReadNodeRecordUnlessLocked(uint16_t n, NodeRecord* record);
// Writes an edit of node n under the record lock: `atOpen` is the record
// the edit read when it began, `edited` that record with the operator's
// entries stored into it. Under the lock the record is read as it stands
// and written with the operator's changes applied (MergeNodeEdit), so what
// the board wrote meanwhile stays; a record nobody touched meanwhile gets
// exactly `edited`. A record that can no longer be read whole under the
// lock (the file was cut short, a read error) is not written: that is
// reported as a failed write (ShortWrite).
NodeWriteResult WriteNodeRecord(uint16_t n, const NodeRecord& atOpen, const NodeRecord& edited);

// Asked before every retry of a lock wait: true once the program has been
// asked to end (a termination signal noted by the shell), so that the wait
// gives up at once instead of holding the closing back for ten seconds.
// Null: never.
extern bool (*recordWaitAbandoned)();

// How long WriteNodeRecord waits for a conflicting lock, and how often it
// asks again meanwhile. Tests may shorten the wait.
extern int recordLockWaitMs;
constexpr int RECORD_LOCK_RETRY_MS = 5;

// Seam: called about every retry interval while a record lock wait goes
// on, with the milliseconds left. A front end shows a countdown from it;
// returning false gives the wait up at once (the request then counts as
// refused), as a front end does when the operator's terminal is closing.
// Null (the default) waits quietly.
using LockWaitTick = bool (*)(int msLeft);
void SetLockWaitTick(LockWaitTick tick);
