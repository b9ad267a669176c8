// What who's online adds to a watcher's round: a round of a 200-node board
// in which 100 records changed (reads, sessions, the history's transaction)
// alone, with the JSON file, with the broker, and with both; and a round in
// which nothing changed, with both, which must write nothing. The broker is
// a real mosquitto on a free loopback port when one is installed; the
// round only hands its news to the broker's thread, so the figure is the
// same with a broker that is slow or away. The ratios to the round alone
// are printed at the end.
#include <benchmark/benchmark.h>

#include "bench/bench_board.h"
#include "bench/ratio_reporter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "core/poller.h"
#include "core/usernet.h"
#include "settings/settings.h"
#include "watch/watch.h"
#include "watch/watch_online.h"

namespace {

constexpr uint16_t NODES = 200;
constexpr int CHANGED = 100;
std::string dir, usernet, jsonPath;
std::vector<uint8_t> images[2];  // the record area with the 100 nodes one way and the other
int flip = 0;
int brokerPort = -1;
pid_t broker = -1;
double clock0 = 1.7e9;

NodeRecord Caller(int n, int variant) {
  NodeRecord r{};
  r.statusFlag = uint8_t(variant ? 'D' : 'T');
  std::snprintf(r.name, REC_NAME_LEN, "CALLER %d", n + (variant && n % 4 == 0 ? 1000 : 0));
  std::snprintf(r.city, REC_CITY_LEN, "SPRINGFIELD");
  std::snprintf(r.operation, REC_OPERATION_LEN, variant ? "PLAYING A DOOR GAME" : "DOWNLOADING FILE %d.ZIP", n);
  return r;
}

void MakeBoard() {
  char tmpl[] = "/tmp/kxbench-online.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  usernet = dir + "/usernet.dat";
  jsonPath = dir + "/who-online.json";
  for (int v = 0; v < 2; ++v) {
    images[v] = BenchBoardImage(NODES, [v](unsigned n) { return Caller(int(n), int(n) <= CHANGED ? v : 0); });
  }
  WriteBenchBoard(usernet, images[0]);
  std::memset(settings.usernetPath, 0, sizeof settings.usernetPath);
  std::memcpy(settings.usernetPath, usernet.c_str(), usernet.size());
  if (OpenUsernetFileReadOnly(usernet.c_str()) != 0) std::abort();
  ReadNodeFileHeader();
  if (!StoreOpen((dir + "/history.db").c_str(), 1000)) std::abort();
  WatchInit(usernet.c_str(), 1000, 1000000);
}

// The board's 100 changes, as the host's writes: outside the timing.
void ChangeBoard() {
  flip ^= 1;
  int fd = open(usernet.c_str(), O_WRONLY);
  if (fd < 0 || pwrite(fd, images[flip].data(), images[flip].size(), 0) != ssize_t(images[flip].size())) std::abort();
  close(fd);
}

void StartBroker() {
  const char* exe = access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : nullptr;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  brokerPort = ntohs(a.sin_port);
  close(fd);
  if (!exe) {
    std::fprintf(stderr, "no mosquitto here: the broker's thread publishes to a port nobody listens on\n");
    return;
  }
  std::string conf = dir + "/mosquitto.conf";
  FILE* f = std::fopen(conf.c_str(), "w");
  std::fprintf(f, "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n%s", brokerPort,
               geteuid() == 0 ? "user root\n" : "");
  std::fclose(f);
  broker = fork();
  if (broker == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(exe, exe, "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until it listens, with a bound.
  for (int i = 0; i < 500; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = htons(uint16_t(brokerPort));
    bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

enum Outputs { ALONE = 0, JSON = 1, MQTT = 2, BOTH = 3 };

void UseOutputs(int outputs) {
  static std::string url;
  url = "mqtt://127.0.0.1:" + std::to_string(brokerPort) + "/bench";
  OnlineOptions o{};
  o.fields = FIELD_ALL;
  if (outputs & JSON) o.jsonPath = jsonPath.c_str();
  if (outputs & MQTT) {
    char why[200];
    o.mqttUrl = url.c_str();
    if (!ParseMqttUrl(url.c_str(), &o.mqtt, why, sizeof why)) std::abort();
  }
  if (!OnlineCheck(o) || !OnlineStart()) std::abort();
}

void Round() {
  double now = clock0 += 1;
  WatchRound(now);
  StoreFlush(now);
  OnlineRoundEnd(now);
}

void BM_RoundWith100Changes(benchmark::State& state) {
  int outputs = int(state.range(0));
  UseOutputs(outputs);
  Round();
  for (auto _ : state) {
    state.PauseTiming();
    ChangeBoard();
    state.ResumeTiming();
    Round();
  }
  state.SetLabel(outputs == ALONE ? "round alone" : outputs == JSON ? "+ JSON file" : outputs == MQTT ? "+ MQTT" : "+ JSON and MQTT");
  OnlineStop();
}
BENCHMARK(BM_RoundWith100Changes)->Arg(ALONE)->Arg(JSON)->Arg(MQTT)->Arg(BOTH)->Unit(benchmark::kMicrosecond);

// Nothing changed: the file keeps its inode (nothing was written) and the
// broker is handed nothing.
void BM_RoundUnchanged(benchmark::State& state) {
  UseOutputs(BOTH);
  Round();
  struct stat before, after;
  stat(jsonPath.c_str(), &before);
  for (auto _ : state) Round();
  stat(jsonPath.c_str(), &after);
  state.counters["json_writes"] = before.st_ino == after.st_ino ? 0 : 1;
  state.SetLabel("+ JSON and MQTT");
  OnlineStop();
}
BENCHMARK(BM_RoundUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  MakeBoard();
  StartBroker();
  std::vector<char*> args = WithRepetitions(argc, argv);
  int n = int(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto* alone = reporter.find("BM_RoundWith100Changes/0");
  const char* names[] = {"", "the JSON file", "MQTT", "both"};
  if (alone)
    for (int o = JSON; o <= BOTH; ++o)
      if (const auto* with = reporter.find("BM_RoundWith100Changes/" + std::to_string(o)))
        std::printf("round with 100 changes, with %s: %.2f x the round alone\n", names[o],
                    with->GetAdjustedRealTime() / alone->GetAdjustedRealTime());
  if (broker > 0) {
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);
  }
  StoreClose(clock0 + 1);
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
