// Who's online from the watcher's rounds: each changed node's object is
// made once, when it changes, and serves both the JSON file and the broker.
// The file is rewritten whole through a new file renamed over it, so a web
// server serving it never sends half a document; the counts it and the
// broker's summary give follow each change, so neither looks at the whole
// board to tell them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "codepage/codepage.h"
#include "core/errors.h"
#include "history/history.h"
#include "core/node_events.h"
#include "core/sessions.h"
#include "watch/watch.h"
#include "watch/watch_online.h"

namespace {

using Json = nlohmann::ordered_json;

OnlineOptions online{};
bool mqttOn = false;
mode_t fileMode = 0644;  // a new file's mode under the process's umask

// Node n's object at [n - 1]; empty until the node has been read.
std::vector<std::string> nodeObjects;
// What the file and the summary count of node n, at [n - 1]: its flag, with
// NODE_CALLER_ON added while a caller is on; NODE_UNREAD until it is read.
constexpr uint16_t NODE_CALLER_ON = 0x100, NODE_UNREAD = 0xFFFF;
std::vector<uint16_t> nodeKinds;
unsigned flagCounts[256];  // read nodes by flag
unsigned callersOn = 0;
bool documentDirty = false;
bool documentFailing = false;
int64_t documentWrittenMs = 0;  // monotonic; 0: never
// This round's news for the broker.
std::vector<MqttNode> roundNodes;
std::vector<std::string> roundEvents;
unsigned offeredCount = 0;
std::string lastSummary;
std::string mqttUser, mqttPassword;  // from --mqtt-auth, until the client has them

void Say(const char* format, ...) {
  char text[600];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  WriteMessageLine("kestrix2-watch", text);
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string FlagText(uint8_t flag) {
  char byte = char(flag), text[4];
  return std::string(text, Cp437ToUtf8(&byte, 1, text, sizeof text));
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t MonotonicMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void Count(uint16_t kind, int by) {
  if (kind == NODE_UNREAD) return;
  flagCounts[kind & 0xFF] += unsigned(by);
  if (kind & NODE_CALLER_ON) callersOn += unsigned(by);
}

// Node n's kind as the counts and the file see it now.
void SetKind(unsigned n, uint16_t kind) {
  Count(nodeKinds[n - 1], -1);
  nodeKinds[n - 1] = kind;
  Count(kind, +1);
}

// Follows a board whose file was replaced by one with another node count:
// the nodes it no longer has leave the counts; new ones are unread.
bool FollowNodeCount() {
  size_t count = watchedNodes.size();
  if (nodeKinds.size() == count) return false;
  for (size_t i = count; i < nodeKinds.size(); ++i) Count(nodeKinds[i], -1);
  nodeKinds.resize(count, NODE_UNREAD);
  nodeObjects.resize(count);
  return true;
}

// The end of an idle run, as the file lists it: its status and flag, as
// --json-fields keeps them. Made once per flag.
const std::string& RunTail(uint8_t flag) {
  static std::string tails[256];
  static bool made[256];
  if (!made[flag]) {
    Json j = Json::object();
    if (online.fields & FIELD_STATUS) j["status"] = StatusFlagText(flag);
    if (online.fields & FIELD_FLAG) j["flag"] = FlagText(flag);
    std::string text = Dump(j);
    tails[flag] = text.size() > 2 ? "," + text.substr(1) : "}";
    made[flag] = true;
  }
  return tails[flag];
}

// ,"board":NAME for the documents that tell boards apart.
std::string BoardMember() { return online.board.empty() ? "" : ",\"board\":" + Dump(Json(online.board)); }

// The document: when, how many nodes the board has and how many callers
// are on, whether the watcher is still watching, each node with a caller
// on as a whole object, one a line, and the nodes without one as runs of
// neighbours in the same status. A large board is mostly idle: the file
// grows with its callers, not with its nodes.
std::string Document(double now, bool watching) {
  std::string doc = "{\"schema\":" + std::to_string(ONLINE_SCHEMA_VERSION) + BoardMember() + ",\"generated\":\"" +
                    FormatLocalTime(now, true) + "\",\"node_count\":" + std::to_string(watchedNodes.size()) +
                    ",\"watching\":" + (watching ? "true" : "false") + ",\"callers_on\":" +
                    std::to_string(callersOn) + ",\"nodes\":[";
  const char* sep = "\n";
  for (size_t i = 0; i < nodeKinds.size(); ++i)
    if (nodeKinds[i] != NODE_UNREAD && (nodeKinds[i] & NODE_CALLER_ON) && !nodeObjects[i].empty()) {
      doc += sep;
      doc += nodeObjects[i];
      sep = ",\n";
    }
  doc += "\n],\"idle\":[";
  sep = "\n";
  for (size_t i = 0; i < nodeKinds.size();) {
    uint16_t kind = nodeKinds[i];
    if (kind == NODE_UNREAD || (kind & NODE_CALLER_ON)) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < nodeKinds.size() && nodeKinds[end] == kind) ++end;
    doc += sep;
    doc += "{\"from\":" + std::to_string(i + 1) + ",\"to\":" + std::to_string(end) + RunTail(uint8_t(kind));
    sep = ",\n";
    i = end;
  }
  doc += "\n]}\n";
  return doc;
}

void WriteDocument(double now, bool watching) {
  if (watchStopCode) return;
  // The path may have come to name a file the watcher reads (a directory
  // link moved, a file linked in): that file is kept, and the watcher stops
  // as it would have refused to start.
  std::string why;
  if (!OutputNamesNoInput("--json", online.jsonPath, &why)) {
    Say("%s: the watcher stops", why.c_str());
    watchStopCode = WATCH_EXIT_OUTPUT_IS_INPUT;
    return;
  }
  why = ReplaceFile(online.jsonPath, Document(now, watching));
  if (why.empty()) {
    if (documentFailing) Say("%s: written again", online.jsonPath);
    documentFailing = false;
    documentDirty = false;
  } else if (!documentFailing) {
    documentFailing = true;
    Say("cannot write %s (%s): watching goes on, and the file is written once it can be", online.jsonPath,
        why.c_str());
  }
}

// The broker's summary: how many nodes and callers, and how many nodes are
// in each status, by flag character. No caller's data, and small at any
// board size: it changes only when a count does.
std::string Summary() {
  Json counts = Json::object();
  for (int flag = 0; flag < 256; ++flag)
    if (flagCounts[flag]) counts[FlagText(uint8_t(flag))] = flagCounts[flag];
  Json summary = Json::object();
  summary["schema"] = ONLINE_SCHEMA_VERSION;
  if (!online.board.empty()) summary["board"] = online.board;
  summary["node_count"] = watchedNodes.size();
  summary["callers_on"] = callersOn;
  summary["counts"] = std::move(counts);
  return Dump(summary);
}

// The round hook: the changed nodes' objects and their events.
void OnRound(const NodeChange* changes, size_t count, double roundTime) {
  if (!online.jsonPath && !mqttOn) return;
  FollowNodeCount();
  for (size_t i = 0; i < count; ++i) {
    const NodeChange& c = changes[i];
    if (c.node < 1 || c.node > watchedNodes.size()) continue;
    std::string object = NodeJson(c.node, *c.after, watchedNodes[c.node - 1].statusSince, online.fields);
    if (mqttOn) {
      roundNodes.push_back(MqttNode{c.node, object});
      for (const OnlineEvent& e : OnlineEventsBetween(c.firstSight ? nullptr : c.before, *c.after))
        roundEvents.push_back(EventJson(e, c.node, e.callerBefore ? *c.before : *c.after, roundTime, online.fields));
    }
    nodeObjects[c.node - 1] = std::move(object);
    SetKind(c.node, uint16_t(c.after->statusFlag | (CallerOn(*c.after) ? NODE_CALLER_ON : 0)));
  }
  documentDirty = true;
}

}  // namespace

// The whole text into a new file beside `path`, then renamed over it. The
// reason when it failed, "" when done; a failed try leaves no new file.
std::string ReplaceFile(const std::string& path, const std::string& text) {
  std::string temp = DirectoryOf(path) + "/." + BaseOf(path) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  const char* p = text.data();
  size_t left = text.size();
  int err = 0;
  if (fchmod(fd, fileMode) != 0) err = errno;
  while (err == 0 && left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return std::strerror(err);
  }
  return "";
}


// A directory that cannot take the file is said at once, not found out
// later from the sysop's web page.
bool CheckOutputFile(const char* option, const char* path) {
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    Say("%s: %s is a directory: name the file to write", option, path);
    return false;
  }
  std::string probe = DirectoryOf(path) + "/." + BaseOf(path) + ".XXXXXX";
  int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    Say("cannot write %s: %s", path, std::strerror(errno));
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

std::string NodeJson(unsigned n, const NodeRecord& r, double since, unsigned fields) {
  Json j{{"node", n}};
  if (fields & FIELD_STATUS) j["status"] = StatusFlagText(r.statusFlag);
  if (fields & FIELD_FLAG) j["flag"] = FlagText(r.statusFlag);
  if (fields & FIELD_CALLER_ON) j["caller_on"] = CallerOn(r);
  if (fields & FIELD_CALLER) j["caller"] = FieldUtf8(r.name, REC_NAME_LEN);
  if (fields & FIELD_CITY) j["city"] = FieldUtf8(r.city, REC_CITY_LEN);
  if (fields & FIELD_OPERATION) j["operation"] = FieldUtf8(r.operation, REC_OPERATION_LEN);
  if (fields & FIELD_MESSAGE) j["message"] = FieldUtf8(r.message, REC_MESSAGE_LEN);
  if (fields & FIELD_MAIL) j["mail_waiting"] = r.mailWaiting != 0;
  if (fields & FIELD_SINCE) j["since"] = FormatLocalTime(since, true);
  return Dump(j);
}

std::vector<OnlineEvent> OnlineEventsBetween(const NodeRecord* before, const NodeRecord& after) {
  std::vector<OnlineEvent> events;
  if (before) {
    SessionChange step = NextSessionChange(*before, CallerOn(*before), after);
    if (step.closes != SESSION_ON) events.push_back(OnlineEvent{"logoff", SESSION_END_WORDS[step.closes], true});
  }
  unsigned bits = NodeEventsBetween(before, after);
  if (bits & NODE_EVENT_OFFLINE) events.push_back(OnlineEvent{"offline", nullptr, true});
  if (bits & NODE_EVENT_LOGON) events.push_back(OnlineEvent{"logon", nullptr, false});
  if (bits & NODE_EVENT_PAGE) events.push_back(OnlineEvent{"page", nullptr, false});
  return events;
}

std::string EventJson(const OnlineEvent& e, unsigned n, const NodeRecord& caller, double time, unsigned fields) {
  Json j{{"event", e.event}, {"node", n}, {"time", FormatLocalTime(time, true)}};
  if (!online.board.empty()) j["board"] = online.board;
  if (e.reason) j["reason"] = e.reason;
  std::string name = FieldUtf8(caller.name, REC_NAME_LEN);
  if ((fields & FIELD_CALLER) && !name.empty()) j["caller"] = name;
  return Dump(j);
}

bool OnlineCheck(const OnlineOptions& options) {
  online = options;
  nodeObjects.clear();
  nodeKinds.clear();
  std::fill(std::begin(flagCounts), std::end(flagCounts), 0u);
  callersOn = 0;
  documentWrittenMs = 0;
  documentDirty = documentFailing = false;
  lastSummary.clear();
  offeredCount = 0;
  mode_t mask = umask(0);
  umask(mask);
  fileMode = 0666 & ~mask;
  if (online.jsonPath && !CheckOutputFile("--json", online.jsonPath)) return false;
  if (online.mqttUrl) {
    std::string why;
    if (online.mqttAuth && !ReadMqttAuth(online.mqttAuth, &mqttUser, &mqttPassword, &why)) {
      Say("%s", why.c_str());
      return false;
    }
    if (online.mqttCa && access(online.mqttCa, R_OK) != 0) {
      Say("cannot read the CA certificates %s: %s", online.mqttCa, std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool OnlineStart() {
  if (online.mqttUrl) {
    std::string why;
    // Only when asked, or to take back what this watcher published there
    // before: a broker whose access rules keep the watcher to its own
    // prefix drops the connection at a publish elsewhere.
    MqttSetDiscovery(online.discoveryRecord, online.mqtt, online.discovery, online.board);
    bool started = MqttStart(online.mqtt, mqttUser, mqttPassword, online.mqttCa, &why);
    std::fill(mqttPassword.begin(), mqttPassword.end(), '\0');
    if (!started) {
      Say("%s", why.c_str());
      return false;
    }
    mqttOn = true;
  }
  static bool hooked = false;
  if ((online.jsonPath || mqttOn) && !hooked) AddRoundHook(OnRound);
  hooked = hooked || online.jsonPath || mqttOn;
  return true;
}

// The file at most once an interval of --json-interval, a round's few
// milliseconds of lateness aside, so a busy board costs one write an
// interval and a quiet one none.
void OnlineRoundEnd(double now) {
  bool resized = FollowNodeCount();
  documentDirty = documentDirty || resized;
  int64_t mono = MonotonicMs();
  if (online.jsonPath && documentDirty &&
      (documentWrittenMs == 0 || mono - documentWrittenMs + 20 >= online.jsonIntervalMs)) {
    WriteDocument(now, true);
    documentWrittenMs = mono;
  }
  documentDirty = documentDirty && online.jsonPath;
  if (!mqttOn || (roundNodes.empty() && roundEvents.empty() && !resized && offeredCount == watchedNodes.size()))
    return;
  std::string summary = Summary();
  if (summary == lastSummary) summary.clear();
  else lastSummary = summary;
  offeredCount = unsigned(watchedNodes.size());
  MqttOffer(std::move(roundNodes), offeredCount, std::move(summary), std::move(roundEvents));
  roundNodes.clear();
  roundEvents.clear();
}

void OnlineStop() {
  if (online.jsonPath) WriteDocument(HistoryNow(), false);
  if (mqttOn) MqttStop(3000);
  mqttOn = false;
}
