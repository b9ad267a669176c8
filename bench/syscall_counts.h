// The usernet code's system calls, counted: a benchmark that includes this
// (in one source file) is linked with --wrap=stat,--wrap=fstat,--wrap=fcntl,
// --wrap=pread, so every such call of the program's own code passes here.
// Calls made inside shared libraries (SQLite's) are not counted.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct CallCounts {
  long stat = 0, fstat = 0, fcntl = 0, pread = 0;
};
inline CallCounts calls;

extern "C" int __real_stat(const char*, struct stat*);
extern "C" int __wrap_stat(const char* p, struct stat* st) {
  ++calls.stat;
  return __real_stat(p, st);
}
extern "C" int __real_fstat(int, struct stat*);
extern "C" int __wrap_fstat(int fd, struct stat* st) {
  ++calls.fstat;
  return __real_fstat(fd, st);
}
extern "C" int __real_fcntl(int, int, void*);
extern "C" int __wrap_fcntl(int fd, int cmd, void* arg) {
  ++calls.fcntl;
  return __real_fcntl(fd, cmd, arg);
}
extern "C" ssize_t __real_pread(int, void*, size_t, off_t);
extern "C" ssize_t __wrap_pread(int fd, void* buf, size_t n, off_t at) {
  ++calls.pread;
  return __real_pread(fd, buf, n, at);
}
