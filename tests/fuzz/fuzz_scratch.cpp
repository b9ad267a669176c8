// The scratch directory of a fuzz run, removed when the run ends.
#include <cstdio>
#include <cstdlib>
#include <string>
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
