// The scratch directory of a fuzz run, removed when the run ends.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "fuzz_check.h"

namespace {

std::string scratch;

void RemoveScratch() {
  if (scratch.empty()) return;
  std::string cmd = "rm -rf '" + scratch + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", scratch.c_str());
}

}  // namespace

const char* FuzzScratchDir() {
  if (scratch.empty()) {
    // libFuzzer may end a timed run without running exit handlers, so the
    // runner can name a base of its own to clear afterwards.
    const char* base = std::getenv("KX_FUZZ_SCRATCH");
    if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/kxfuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    scratch = tmpl;
    std::atexit(RemoveScratch);
  }
  return scratch.c_str();
}

void WriteFuzzFile(const char* path, const uint8_t* data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(size == 0 || write(fd, data, size) == ssize_t(size));
  close(fd);
}
