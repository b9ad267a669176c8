// Who's online from the watcher's rounds: each changed node's object is
// made once, when it changes, and serves both the JSON file and the broker.
// The file is rewritten whole through a new file renamed over it, so a web
// server serving it never sends half a document.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "codepage/codepage.h"
#include "core/errors.h"
#include "core/history.h"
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
bool documentDirty = false;
bool documentFailing = false;
// This round's news for the broker.
std::vector<MqttNode> roundNodes;
std::vector<std::string> roundEvents;
unsigned offeredCount = 0;
std::string lastSummary;  // without its time, to tell whether it changed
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

// The document: when, how many nodes the board has, whether the watcher is
// still watching, and the objects of the nodes read so far, one a line.
std::string Document(double now, bool watching) {
  std::string doc = "{\"generated\":\"" + FormatLocalTime(now, true) + "\",\"node_count\":" +
                    std::to_string(watchedNodes.size()) + ",\"watching\":" + (watching ? "true" : "false") +
                    ",\"nodes\":[";
  bool first = true;
  for (const std::string& object : nodeObjects) {
    if (object.empty()) continue;
    doc += first ? "\n" : ",\n";
    doc += object;
    first = false;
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

// The broker's summary: how many nodes and callers, and which nodes are in
// each status, in the order of their first node. No caller's data.
std::string Summary(double now, std::string* body) {
  std::map<uint8_t, std::vector<unsigned>> byFlag;
  std::vector<uint8_t> order;
  unsigned on = 0;
  for (unsigned n = 1; n <= watchedNodes.size(); ++n) {
    const WatchedNode& w = watchedNodes[n - 1];
    if (!w.known) continue;
    auto& nodes = byFlag[w.record.statusFlag];
    if (nodes.empty()) order.push_back(w.record.statusFlag);
    nodes.push_back(n);
    on += CallerOn(w.record);
  }
  Json statuses = Json::array();
  for (uint8_t flag : order)
    statuses.push_back(Json{{"flag", FlagText(flag)}, {"status", StatusFlagText(flag)}, {"nodes", byFlag[flag]}});
  Json rest{{"node_count", watchedNodes.size()}, {"callers_on", on}, {"statuses", statuses}};
  *body = Dump(rest);
  Json summary{{"generated", FormatLocalTime(now, true)}};
  summary.update(rest);
  return Dump(summary);
}

// The round hook: the changed nodes' objects and their events.
void OnRound(const NodeChange* changes, size_t count, double roundTime) {
  if (!online.jsonPath && !mqttOn) return;
  if (nodeObjects.size() != watchedNodes.size()) nodeObjects.resize(watchedNodes.size());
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
  if (e.reason) j["reason"] = e.reason;
  std::string name = FieldUtf8(caller.name, REC_NAME_LEN);
  if ((fields & FIELD_CALLER) && !name.empty()) j["caller"] = name;
  return Dump(j);
}

bool OnlineCheck(const OnlineOptions& options) {
  online = options;
  nodeObjects.clear();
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

void OnlineRoundEnd(double now) {
  bool resized = nodeObjects.size() != watchedNodes.size();
  if (resized) {
    nodeObjects.resize(watchedNodes.size());
    documentDirty = true;
  }
  if (online.jsonPath && documentDirty) WriteDocument(now, true);
  documentDirty = documentDirty && online.jsonPath;
  if (!mqttOn || (roundNodes.empty() && roundEvents.empty() && !resized && offeredCount == watchedNodes.size()))
    return;
  std::string body, summary = Summary(now, &body);
  if (body == lastSummary) summary.clear();
  else lastSummary = body;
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
