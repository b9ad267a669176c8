// What the poller and the record update share about one record: the lock on
// exactly its bytes and the access test made in a short series of tries.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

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
// here, so they classify a refusal alike. Only a file system that gives no
// locks at all (ENOLCK from an NFS mount without its lock manager, a lock
// call it does not know) fails the request for good: the callers then read
// unlocked rather than never showing a node. Every other refusal is worth
// asking again later: EAGAIN or EACCES (the system may answer either) means
// another process holds the bytes, EINTR a request cut short, and the rest
// a file server that cannot answer this once, while the board may be
// writing the record. A restarted SMB server has forgotten the open file:
// the client answers EBADF to lock requests on it until a read or write has
// made it open the file again. So after such an answer one byte of the
// record is read (and not used), which lets the client do that, and the
// request is made once more. errno stays as fcntl left it.
inline bool NoLocksAtAll(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

inline RecordLockResult RequestRecordLock(int fd, short type, uint32_t offset) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = NODE_RECORD_SIZE;
  auto request = [&] { return MayBlock([&] { return fcntl(fd, F_OFD_SETLK, &fl); }) == 0; };
  if (request()) return RECORD_LOCK_GRANTED;
  if (errno == EAGAIN || errno == EACCES || errno == EINTR) return RECORD_LOCK_BUSY;
  if (NoLocksAtAll(errno)) return RECORD_LOCK_FAILED;
  uint8_t byte;
  (void)MayBlock([&] { return pread(fd, &byte, 1, off_t(offset)); });
  if (request()) return RECORD_LOCK_GRANTED;
  return NoLocksAtAll(errno) ? RECORD_LOCK_FAILED : RECORD_LOCK_BUSY;
}

// A failed release is not reported: the lock goes with the handle anyway.
inline void ReleaseRecordLock(int fd, uint32_t offset) { RequestRecordLock(fd, F_UNLCK, offset); }
