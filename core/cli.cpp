#include "core/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

int ReportBadUsage(FILE* err, const char* program, const char* format, ...) {
  std::fprintf(err, "%s: ", program);
  va_list args;
  va_start(args, format);
  std::vfprintf(err, format, args);
  va_end(args);
  std::fprintf(err, "\nTry '%s --help' for more information.\n", program);
  return EXIT_BAD_USAGE;
}

// In order from 0, so the lowest free number, which open() takes, is the
// one being filled. Without /dev/null (a bare chroot) nothing can be done.
void OpenStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) (void)open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}
