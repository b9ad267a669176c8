// Home Assistant's MQTT discovery: a device per board with a sensor of the
// callers on and a binary sensor that is on while a node pages the sysop,
// both read from the board's retained summary and available while the
// watcher's status topic says "online" (its will says "offline" when it
// dies). Nothing of a caller goes into them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/user_dirs.h"
#include "history/history_pg.h"
#include "watch/watch_online.h"

namespace {

using Json = nlohmann::ordered_json;

// Home Assistant's object ids take letters, digits, '_' and '-' only.
std::string ObjectId(const std::string& board) {
  std::string id = "kestrix2_";
  for (char c : board) id += c == '.' ? '_' : c;
  return id;
}

// The record of the configs a broker took from this watcher, for the run
// that no longer publishes them: it empties those topics and no others, so
// a broker whose access rules keep the watcher to its prefix never sees a
// publish elsewhere from a watcher that was not given --mqtt-discovery on
// it before. Its lines: a heading, the broker's URL, the topics.
constexpr const char* RECORD_HEADING = "kestrix2-watch mqtt-discovery 1";
struct {
  std::string path;
  std::string url;
  std::vector<std::string> publishing;  // this run's configs' topics
  bool clearing = false;                // this run empties recorded topics
} record;

void SayRecord(const std::string& what) {
  WriteMessageLineTo(stderr, "kestrix2-watch", (what + ": without it the device is not taken away from Home "
                                                       "Assistant when --mqtt-discovery is dropped").c_str());
}

// The topics recorded for `url`, only those shaped like this board's
// configs; none when the record is missing, for another broker, or not one.
std::vector<std::string> ReadRecord(const std::string& path, const std::string& url, const std::string& board) {
  std::ifstream in(path);
  std::string heading, recordedUrl, topic;
  std::vector<std::string> topics;
  if (!std::getline(in, heading) || heading != RECORD_HEADING || !std::getline(in, recordedUrl) || recordedUrl != url)
    return topics;
  const std::string tail = "/" + ObjectId(board) + "/config";
  while (std::getline(in, topic))
    if (topic.size() > tail.size() && topic.compare(topic.size() - tail.size(), tail.size(), tail) == 0 &&
        topic.find_first_of("#+") == std::string::npos)
      topics.push_back(topic);
  return topics;
}

// The record replaced whole (a new file renamed over it), or removed when
// nothing is left to remember.
void WriteRecord(const std::vector<std::string>& topics) {
  if (topics.empty()) {
    if (unlink(record.path.c_str()) != 0 && errno != ENOENT)
      SayRecord("cannot remove " + record.path + " (" + std::strerror(errno) + ")");
    return;
  }
  std::string text = std::string(RECORD_HEADING) + "\n" + record.url + "\n";
  for (const std::string& t : topics) text += t + "\n";
  std::string temp = record.path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  int err = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(temp.c_str(), record.path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    if (fd >= 0) unlink(temp.c_str());
    SayRecord("cannot write " + record.path + " (" + std::strerror(err) + ")");
  }
}

// On the broker's thread, at each connection's outcome: the configs taken
// are remembered; refused, nothing is; a clearing is tried on one
// connection only, whatever came of it (a broker may drop a client for
// it), while a publishing lost with its connection leaves the record as it
// was for the next connection.
void OnOutcome(RetainedOutcome outcome) {
  if (outcome == RETAINED_TAKEN) WriteRecord(record.publishing);
  else if (outcome == RETAINED_REFUSED || record.clearing) WriteRecord({});
  record.clearing = false;
}

}  // namespace

std::string DiscoveryRecordPath(const std::string& historyPath, const std::string& board) {
  std::string dir;
  if (!HistoryIsPostgres(historyPath)) {
    size_t slash = historyPath.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "" : historyPath.substr(0, slash);
  } else {
    dir = UserXdgDir("XDG_STATE_HOME", ".local/state");
    if (dir.empty()) return "";
    dir += "/kestrix2";
    mkdir(dir.c_str(), 0700);
  }
  return dir + "/mqtt-discovery." + board;
}

void MqttSetDiscovery(const std::string& recordPath, const MqttTarget& target, const char* discoveryPrefix,
                      const std::string& board) {
  record.path = recordPath;
  record.url = MqttTargetText(target);
  std::vector<RetainedMessage> messages;
  if (discoveryPrefix) messages = DiscoveryMessages(discoveryPrefix, true, board, target.prefix);
  record.publishing.clear();
  for (const RetainedMessage& m : messages) record.publishing.push_back(m.topic);
  std::vector<RetainedMessage> clears;
  if (!recordPath.empty())
    for (const std::string& t : ReadRecord(recordPath, record.url, board))
      if (std::find(record.publishing.begin(), record.publishing.end(), t) == record.publishing.end())
        clears.push_back(RetainedMessage{t, ""});
  record.clearing = !clears.empty();
  messages.insert(messages.begin(), clears.begin(), clears.end());
  if (!messages.empty()) MqttSetOnConnect(std::move(messages), recordPath.empty() ? nullptr : OnOutcome);
}

std::vector<RetainedMessage> DiscoveryMessages(const std::string& discoveryPrefix, bool publish,
                                               const std::string& board, const std::string& prefix) {
  std::string device = ObjectId(board);
  Json common = {{"state_topic", prefix + "/nodes"},
                 {"availability_topic", prefix + "/status"},
                 {"payload_available", "online"},
                 {"payload_not_available", "offline"},
                 {"device",
                  {{"identifiers", Json::array({device})},
                   {"name", board},
                   {"manufacturer", "Kestrix/2"},
                   {"model", "kestrix2-watch"}}}};
  Json callers = common;
  callers["name"] = "Callers on";
  callers["unique_id"] = device + "_callers_on";
  callers["value_template"] = "{{ value_json.callers_on }}";
  callers["unit_of_measurement"] = "callers";
  callers["state_class"] = "measurement";
  callers["icon"] = "mdi:account-multiple";
  Json paging = common;
  paging["name"] = "Paging the sysop";
  paging["unique_id"] = device + "_paging";
  // The summary counts the nodes by flag; 'P' is the paging flag.
  paging["value_template"] = "{{ 'ON' if value_json.counts.get('P', 0) > 0 else 'OFF' }}";
  paging["payload_on"] = "ON";
  paging["payload_off"] = "OFF";
  paging["icon"] = "mdi:bell-ring";
  std::string base = discoveryPrefix + "/";
  std::string tail = "/" + device + "/config";
  return {{base + "sensor" + tail + "", publish ? callers.dump() : ""},
          {base + "binary_sensor" + tail, publish ? paging.dump() : ""}};
}
