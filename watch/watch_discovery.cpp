// Home Assistant's MQTT discovery: a device per board with a sensor of the
// callers on and a binary sensor that is on while a node pages the sysop,
// both read from the board's retained summary and available while the
// watcher's status topic says "online" (its will says "offline" when it
// dies). Nothing of a caller goes into them.
#include <nlohmann/json.hpp>

#include "watch/watch_online.h"

namespace {

using Json = nlohmann::ordered_json;

// Home Assistant's object ids take letters, digits, '_' and '-' only.
std::string ObjectId(const std::string& board) {
  std::string id = "kestrix2_";
  for (char c : board) id += c == '.' ? '_' : c;
  return id;
}

}  // namespace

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
