// What the poller and the record update share about one record: the lock on
// exactly its bytes and the access test made in a short series of tries.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

#include "core/mayblock.h"
#include "core/usernet.h"

// Each poll step, record read and record write makes this many access tests
// back to back before it counts the test as failed.
constexpr int USERNET_ACCESS_TRIES = 10;

inline bool UsernetAccessWithTries(UsernetAccess mode) {
  for (int i = 0; i < USERNET_ACCESS_TRIES; ++i)
    if (TestUsernetAccess(mode)) return true;
  return false;
}

enum RecordLockResult { RECORD_LOCK_GRANTED, RECORD_LOCK_BUSY, RECORD_LOCK_FAILED };

// One request, never waiting, for an open-file-description lock of `type`
// (F_RDLCK, F_WRLCK or F_UNLCK) on the record's bytes at `offset` of `fd`.
// OFD locks, because a classic POSIX lock vanishes when any descriptor of
// the file in this process closes, and OFD locks still conflict with the
// POSIX locks a host takes. The monitor and the host simulator both ask
// here, so they classify a refusal alike: EAGAIN or EACCES (the system may
// answer either) means another process holds the bytes, and so does EINTR,
// since a request that never waits is only worth asking again; anything
// else (ENOLCK from a file system without lock support, a bad descriptor)
// means no lock can be had at all. errno stays as fcntl left it.
inline RecordLockResult RequestRecordLock(int fd, short type, uint32_t offset) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = NODE_RECORD_SIZE;
  if (MayBlock([&] { return fcntl(fd, F_OFD_SETLK, &fl); }) == 0) return RECORD_LOCK_GRANTED;
  return (errno == EAGAIN || errno == EACCES || errno == EINTR) ? RECORD_LOCK_BUSY : RECORD_LOCK_FAILED;
}

// A failed release is not reported: the lock goes with the handle anyway.
inline void ReleaseRecordLock(int fd, uint32_t offset) { RequestRecordLock(fd, F_UNLCK, offset); }
