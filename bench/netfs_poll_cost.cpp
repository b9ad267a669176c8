// The cost of one poll step through a file-server mount, as a ratio to the
// same step on the server's own disk, and what making its calls on the
// helper thread (as the monitor does on a mount) adds to it. Run by the netfs suite inside its
// user-mode kernel after the checks (KX_NETFS_BOARD_DIR: the server's disk,
// KX_NETFS_MONITOR_DIR: the same directory through the mount). Prints the
// figures; it judges nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/deadline.h"
#include "core/errors.h"
#include "core/mayblock.h"
#include "core/poller.h"
#include "settings/settings.h"

namespace {

constexpr int NODES = 20;
constexpr int STEPS = 400;
constexpr int RUNS = 7;

void Quiet(const char*) {}

// Nanoseconds of one poll step, averaged over STEPS steps, on the file as
// `path` names it; `direct`: the calls made on this thread even on a mount.
double StepNs(const std::string& path, bool direct = false) {
  std::memset(&settings, 0, sizeof settings);
  std::memcpy(settings.usernetPath, path.c_str(), std::min(path.size(), size_t(SETTINGS_PATH_LEN - 1)));
  if (OpenUsernetFile(path.c_str()) != 0) return -1;
  if (direct) usernetCallsMayBlock = false;
  ReadNodeFileHeader();
  nextNode = NODES + 1;
  char line[POLL_LINE_MAX + 1];
  int index;
  for (int i = 0; i < NODES; ++i) PollNextNode(&index, line);  // warm
  int64_t start = MonotonicNs();
  for (int i = 0; i < STEPS; ++i) PollNextNode(&index, line);
  double ns = double(MonotonicNs() - start) / STEPS;
  CloseUsernetFile();
  return ns;
}

// Medians of RUNS runs each, the kinds taken in turn so that a change of
// load on the machine falls on all alike.
void Measure(const std::string& local, const std::string& remote, double* localNs, double* remoteNs,
             double* directNs) {
  std::vector<double> l, r, d;
  for (int i = 0; i < RUNS; ++i) {
    l.push_back(StepNs(local));
    r.push_back(StepNs(remote));
    d.push_back(StepNs(remote, true));
  }
  std::sort(l.begin(), l.end());
  std::sort(r.begin(), r.end());
  std::sort(d.begin(), d.end());
  *localNs = l[RUNS / 2];
  *remoteNs = r[RUNS / 2];
  *directNs = d[RUNS / 2];
}

}  // namespace

int main() {
  const char* board = std::getenv("KX_NETFS_BOARD_DIR");
  const char* monitor = std::getenv("KX_NETFS_MONITOR_DIR");
  const char* kind = std::getenv("KX_NETFS_KIND");
  if (!board || !monitor) {
    std::fprintf(stderr, "netfs_poll_cost: KX_NETFS_BOARD_DIR and KX_NETFS_MONITOR_DIR must name the share\n");
    return 2;
  }
  SetReportSink(Quiet);
  std::string name = "/cost.dat";
  std::vector<uint8_t> image(6 + 2 * ((NODES + 7) / 8) + 189 * NODES, 0);
  image[0] = 152;  // version 152, little-endian
  image[2] = NODES;
  int fd = open((board + name).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0 || write(fd, image.data(), image.size()) != ssize_t(image.size())) return 1;
  close(fd);
  double local, remote, direct;
  Measure(board + name, monitor + name, &local, &remote, &direct);
  unlink((board + name).c_str());
  if (local <= 0 || remote <= 0 || direct <= 0) return 1;
  std::printf("netfs poll step (%s): %.1f us on the server's disk, %.1f us through the mount: %.1fx; "
              "%.1f us with its calls made directly (the helper thread adds %.0f%%)\n",
              kind ? kind : "?", local / 1000, remote / 1000, remote / local, direct / 1000,
              (remote - direct) * 100 / direct);
  return 0;
}
