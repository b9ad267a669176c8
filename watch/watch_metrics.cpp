// The Prometheus exporter: /metrics served by prometheus-cpp's pull
// exposer on threads of its own. The watcher's thread only moves its
// figures into the library's atomic metrics at the end of a round, so a
// scrape never waits for a round nor a round for a scrape.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "core/cli.h"
#include "core/errors.h"
#include "core/node_events.h"
#include "watch/watch.h"
#include "watch/watch_online.h"

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

std::unique_ptr<prometheus::Exposer> exposer;
std::shared_ptr<prometheus::Registry> registry;
std::string boardName;
bool perNode = false;
bool withBroker = false;

Family<Gauge>* nodesFamily;
Gauge* byFlag[256];  // made when a flag is first counted, then kept (at 0 when none)
Gauge* nodeCount;
Gauge* callersOn;
Gauge* paging;
Counter* calls;
Counter* callerSeconds;
Counter* reads;
Counter* busyReads;
Counter* rounds;
Counter* roundSeconds;
Gauge* lastRound;
Counter* writeFailures;
Gauge* brokerUp;

// Per node, at [n - 1]: whether a caller is on and whether it pages.
Family<Gauge>* nodeCallerFamily;
Family<Gauge>* nodePagingFamily;
std::vector<Gauge*> nodeCaller, nodePaging;

// What was last handed to each counter: a counter only goes up by steps.
WatchFigures handed{};
uint64_t handedFailures = 0;

Gauge* NewGauge(const char* name, const char* help) {
  return &prometheus::BuildGauge().Name(name).Help(help).Register(*registry).Add({{"board", boardName}});
}

Counter* NewCounter(const char* name, const char* help) {
  return &prometheus::BuildCounter().Name(name).Help(help).Register(*registry).Add({{"board", boardName}});
}

// The status as the label carries it: the status text without its padding.
std::string StatusLabel(uint8_t flag) {
  std::string text = StatusFlagText(flag);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) text = "flag " + std::to_string(flag);
  return text;
}

void Step(Counter* counter, double now, double before) {
  if (now > before) counter->Increment(now - before);
}

// The nodes that changed this round, and those the board no longer has.
void OnRound(const NodeChange* changes, size_t count, double) {
  size_t nodes = watchedNodes.size();
  for (size_t i = 0; i < count; ++i) {
    unsigned n = changes[i].node;
    if (n < 1 || n > nodes) continue;
    if (nodeCaller.size() < n) {
      nodeCaller.resize(n, nullptr);
      nodePaging.resize(n, nullptr);
    }
    if (!nodeCaller[n - 1]) {
      prometheus::Labels labels{{"board", boardName}, {"node", std::to_string(n)}};
      nodeCaller[n - 1] = &nodeCallerFamily->Add(labels);
      nodePaging[n - 1] = &nodePagingFamily->Add(labels);
    }
    unsigned meaning = MeaningOf(*changes[i].after);
    nodeCaller[n - 1]->Set(meaning & RECORD_CALLER_ON ? 1 : 0);
    nodePaging[n - 1]->Set(meaning & RECORD_PAGING ? 1 : 0);
  }
}

// A board whose file came back with fewer nodes: their series go.
void DropGoneNodes() {
  while (nodeCaller.size() > watchedNodes.size()) {
    if (nodeCaller.back()) {
      nodeCallerFamily->Remove(nodeCaller.back());
      nodePagingFamily->Remove(nodePaging.back());
    }
    nodeCaller.pop_back();
    nodePaging.pop_back();
  }
}

}  // namespace

bool ParseMetricsAddress(const char* text, std::string* listen, char* why, size_t whyLen) {
  std::string t = text;
  std::string host = "127.0.0.1", port = t;
  size_t colon = t.rfind(':');
  if (colon != std::string::npos) {
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    // An IPv6 address has colons of its own: it comes in brackets.
    if (host.empty() || (!bracketed && host.find(':') != std::string::npos) ||
        host.find_first_of(" ,/") != std::string::npos) {
      std::snprintf(why, whyLen, "--metrics: '%.60s' is not [ADDRESS:]PORT (an IPv6 address in brackets)", text);
      return false;
    }
  }
  long long n;
  if (!ReadBoundedNumber(port.c_str(), 1, 65535, &n)) {
    std::snprintf(why, whyLen, "--metrics: '%.60s' has no port from 1 to 65535", text);
    return false;
  }
  *listen = host + ":" + std::to_string(n);
  return true;
}

bool MetricsStart(const std::string& listen, const std::string& board, bool perNodeSeries, bool mqtt) {
  boardName = board;
  perNode = perNodeSeries;
  withBroker = mqtt;
  try {
    // One worker: a scrape is small work, and a board's sysop has one or
    // two servers scraping.
    exposer = std::make_unique<prometheus::Exposer>(listen, 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrix2-watch: --metrics: cannot listen on %s (%s)\n", listen.c_str(), e.what());
    return false;
  }
  registry = std::make_shared<prometheus::Registry>();
  nodesFamily = &prometheus::BuildGauge()
                     .Name("kestrix2_nodes")
                     .Help("Nodes read, by status")
                     .Register(*registry);
  std::memset(byFlag, 0, sizeof byFlag);
  nodeCount = NewGauge("kestrix2_board_nodes", "Nodes the board's usernet file has");
  callersOn = NewGauge("kestrix2_callers_on", "Nodes with a caller on");
  paging = NewGauge("kestrix2_nodes_paging", "Nodes paging the sysop");
  calls = NewCounter("kestrix2_calls_total", "Callers' sessions begun since the watcher started");
  callerSeconds = NewCounter("kestrix2_caller_seconds_total",
                             "Seconds of the callers' sessions that ended since the watcher started");
  reads = NewCounter("kestrix2_watch_record_reads_total", "Node records read");
  busyReads = NewCounter("kestrix2_watch_record_retries_total",
                         "Reads that found a record locked or cut short and tried it again later");
  rounds = NewCounter("kestrix2_watch_rounds_total", "Rounds of reads");
  roundSeconds = NewCounter("kestrix2_watch_round_seconds_total", "Time the rounds took");
  lastRound = NewGauge("kestrix2_watch_last_round_seconds", "Time the last round took");
  writeFailures = NewCounter("kestrix2_history_write_failures_total", "Writes of the history that failed");
  brokerUp = withBroker ? NewGauge("kestrix2_mqtt_connected", "Whether the MQTT broker is connected") : nullptr;
  if (perNode) {
    nodeCallerFamily = &prometheus::BuildGauge()
                            .Name("kestrix2_node_caller_on")
                            .Help("Whether a caller is on the node")
                            .Register(*registry);
    nodePagingFamily = &prometheus::BuildGauge()
                            .Name("kestrix2_node_paging")
                            .Help("Whether the node pages the sysop")
                            .Register(*registry);
    AddRoundHook(OnRound);
  }
  nodeCaller.clear();
  nodePaging.clear();
  handed = WatchFigures{};
  handedFailures = 0;
  exposer->RegisterCollectable(registry);
  return true;
}

void MetricsRoundEnd(double seconds) {
  if (!exposer) return;
  const WatchFigures& f = watchFigures;
  for (int flag = 0; flag < 256; ++flag) {
    if (!byFlag[flag] && !f.byFlag[flag]) continue;
    if (!byFlag[flag]) byFlag[flag] = &nodesFamily->Add({{"board", boardName}, {"status", StatusLabel(uint8_t(flag))}});
    byFlag[flag]->Set(f.byFlag[flag]);
  }
  nodeCount->Set(double(watchedNodes.size()));
  callersOn->Set(f.callersOn);
  paging->Set(f.paging);
  Step(calls, double(f.calls), double(handed.calls));
  Step(callerSeconds, f.callerSeconds, handed.callerSeconds);
  Step(reads, double(f.reads), double(handed.reads));
  Step(busyReads, double(f.busyReads), double(handed.busyReads));
  handed = f;
  uint64_t failures = StoreWriteFailures();
  Step(writeFailures, double(failures), double(handedFailures));
  handedFailures = failures;
  rounds->Increment();
  roundSeconds->Increment(seconds);
  lastRound->Set(seconds);
  if (brokerUp) brokerUp->Set(MqttConnected() ? 1 : 0);
  if (perNode) DropGoneNodes();
}

void MetricsStop() {
  if (perNode) RemoveRoundHook(OnRound);
  exposer.reset();
  registry.reset();
}
