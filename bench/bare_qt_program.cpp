// The bare Qt program the benchmarks measure the monitor against: an
// empty main window, the same lines in a uniform-row tree view, and that
// view with a still timer. It links Qt alone, so its memory and start-up
// are what Qt costs, with nothing of the program's libraries mapped in.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_child.h"

int main(int argc, char** argv) {
  using namespace kxbench;
  if (argc < 2 || std::strncmp(argv[1], "--child=", 8) != 0) return 2;
  const char* fd = std::getenv("KX_BENCH_REPORT_FD");
  reportFd = fd ? std::atoi(fd) : 1;
  const std::string mode = argv[1] + 8;
  if (mode == "empty") return ChildEmptyWindow();
  if (mode == "bare" && argc >= 4) return ChildBareView(std::atoi(argv[2]), std::strcmp(argv[3], "held") == 0);
  if (mode == "barestill" && argc >= 3) return ChildBareStill(std::atoi(argv[2]));
  return 2;
}
