// Reading one node's record for editing and writing it back under an
// exclusive byte-range lock on exactly its bytes.
#pragma once

#include "core/usernet.h"

enum class NodeWriteResult { Written, LockRefused, ShortWrite };

// Reads node n's record into *record. A failed or short read ends the
// program (FatalStop); it returns only with the whole record.
void ReadNodeRecord(int n, NodeRecord* record);
// Writes the whole record at node n's place under the record lock.
NodeWriteResult WriteNodeRecord(int n, const NodeRecord& record);

// How long WriteNodeRecord waits for a conflicting lock, and how often it
// asks again meanwhile. Tests may shorten the wait.
extern int recordLockWaitMs;
constexpr int RECORD_LOCK_RETRY_MS = 5;
