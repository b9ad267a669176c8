// What the poller and the record update share about one record: the lock on
// exactly its bytes and the access test made in a short series of tries.
#pragma once

#include <cstdint>
#include <fcntl.h>

#include "core/usernet.h"

// Each poll step, record read and record write makes this many access tests
// back to back before it counts the test as failed.
constexpr int USERNET_ACCESS_TRIES = 10;

inline bool UsernetAccessWithTries(UsernetAccess mode) {
  for (int i = 0; i < USERNET_ACCESS_TRIES; ++i)
    if (TestUsernetAccess(mode)) return true;
  return false;
}

// One request, never waiting, for an open-file-description lock of `type`
// (F_RDLCK, F_WRLCK or F_UNLCK) on the record's bytes at `offset`. OFD
// locks, because a classic POSIX lock vanishes when any descriptor of the
// file in this process closes, and OFD locks still conflict with the POSIX
// locks a host takes. Returns fcntl's result, errno as it left it.
inline int RequestRecordLock(short type, uint32_t offset) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = NODE_RECORD_SIZE;
  return fcntl(usernetHandle, F_OFD_SETLK, &fl);
}

// A failed release is not reported: the lock goes with the handle anyway.
inline void ReleaseRecordLock(uint32_t offset) { RequestRecordLock(F_UNLCK, offset); }
