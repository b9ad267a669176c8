#include "core/cli.h"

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
