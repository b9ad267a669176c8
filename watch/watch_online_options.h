// What the who's-online outputs are asked for on the command line: the
// fields a node's JSON keeps, the broker's URL, the files beside them.
// Below both the watcher's options and the outputs that use them, so
// neither header has to include the other.
#pragma once

#include <cstddef>
#include <string>

// ---- What a node's JSON carries ----------------------------------------------

// One bit per field of a node's object; the node number is always there.
enum OnlineField : unsigned {
  FIELD_STATUS = 1u << 0,     // "status": the status text
  FIELD_FLAG = 1u << 1,       // "flag": the flag character
  FIELD_CALLER_ON = 1u << 2,  // "caller_on": a caller is on the node
  FIELD_CALLER = 1u << 3,     // "caller"
  FIELD_CITY = 1u << 4,       // "city"
  FIELD_OPERATION = 1u << 5,  // "operation"
  FIELD_MESSAGE = 1u << 6,    // "message"
  FIELD_MAIL = 1u << 7,       // "mail_waiting"
  FIELD_SINCE = 1u << 8,      // "since": when the node took its status
  FIELD_ALL = (1u << 9) - 1,
};
// The fields' names as the JSON and --json-fields spell them, in the order
// a node's object lists them, bit i at [i].
constexpr int ONLINE_FIELD_COUNT = 9;
extern const char* const ONLINE_FIELD_NAMES[ONLINE_FIELD_COUNT];

// --json-fields: "a,b,c" keeps those fields (and the node number); a list
// that begins with "-" keeps all but those. False with `why` for a name
// that is no field or an empty list.
bool ParseJsonFields(const char* list, unsigned* fields, char* why, size_t whyLen);

// ---- The broker ----------------------------------------------------------------

// mqtt://host[:port][/PREFIX] or mqtts://…; the prefix defaults to
// "kestrix2", the port to 1883 (8883 with TLS).
struct MqttTarget {
  bool tls;
  std::string host;  // a name or an address; an IPv6 address without its brackets
  int port;
  std::string prefix;  // no leading or trailing '/'
};
constexpr const char* MQTT_DEFAULT_PREFIX = "kestrix2";
constexpr size_t MQTT_PREFIX_MAX = 65535 - sizeof "/node/65535" + 1;
// False with `why` (one line) for a URL that is not one of those forms: an
// unknown scheme, no host, a port that is no number from 1 to 65535, a
// prefix with a wildcard (+, #) or a query, credentials in the URL.
bool ParseMqttUrl(const char* url, MqttTarget* target, char* why, size_t whyLen);
// The URL as the messages show it: scheme, host, port and prefix.
std::string MqttTargetText(const MqttTarget& target);

constexpr int ONLINE_DEFAULT_JSON_INTERVAL_MS = 1000;
// --mqtt-discovery without a prefix: Home Assistant's own.
constexpr const char* DISCOVERY_DEFAULT_PREFIX = "homeassistant";

struct OnlineOptions {
  const char* jsonPath;  // --json PATH, or null
  int jsonIntervalMs;    // --json-interval: the least time between two writes of the file
  unsigned fields;       // --json-fields (FIELD_ALL unless given)
  const char* mqttUrl;   // --mqtt URL, or null
  MqttTarget mqtt;       // parsed from mqttUrl
  const char* mqttAuth;  // --mqtt-auth FILE, or null
  const char* mqttCa;    // --mqtt-ca FILE, or null
  std::string board;     // the board's name, in the documents
  const char* discovery;  // --mqtt-discovery's prefix, or null
  std::string discoveryRecord;  // DiscoveryRecordPath's, or empty
};
