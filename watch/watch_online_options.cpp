// The who's-online options: the fields a node's JSON keeps and the broker's
// URL. Checked with the rest of the command line, before any file is opened.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cli.h"
#include "watch/watch_online_options.h"

// Turns the text of --json-fields and --mqtt into the values the watcher works with, and a broker
// target back into text. Both parsers build their result in locals and store it through the
// pointer only on success, so after a failure the caller's value is unchanged and why holds the
// message. A name's position in this table is its bit number in the field mask, so reordering the
// names changes what a mask means. MqttTargetText undoes what ParseMqttUrl did to the host and
// port.
const char* const ONLINE_FIELD_NAMES[ONLINE_FIELD_COUNT] = {
    "status", "flag", "caller_on", "caller", "city", "operation", "message", "mail_waiting", "since",
};

// The node number is part of every object, so naming it is allowed and
// changes nothing; leaving it out is not.
bool ParseJsonFields(const char* list, unsigned* fields, char* why, size_t whyLen) {
  // One leading '-' turns the whole list around: "-caller,city" names bits 3 and 4, and the result
  // is FIELD_ALL without them. A '-' before a later name is taken as part of that name and makes
  // it unknown.
  bool leaveOut = *list == '-';
  const char* p = leaveOut ? list + 1 : list;
  unsigned named = 0;
  bool any = false;
  while (true) {
    const char* end = std::strchr(p, ',');
    size_t len = end ? size_t(end - p) : std::strlen(p);
    // Catches an empty list, a lone "-", two commas in a row and a comma at the end, where p
    // already stands on the closing zero.
    if (len == 0) {
      std::snprintf(why, whyLen, "--json-fields: an empty field name in '%.60s'", list);
      return false;
    }
    std::string name(p, len);
    bool known = false;
    for (int i = 0; i < ONLINE_FIELD_COUNT; ++i)
      if (name == ONLINE_FIELD_NAMES[i]) {
        // Naming a field twice sets the same bit again and does no harm.
        named |= 1u << i;
        known = true;
      }
    // "node" has no bit, so the list "node" alone gives the mask 0.
    if (name == "node") {
      if (leaveOut) {
        std::snprintf(why, whyLen, "--json-fields: the node number cannot be left out");
        return false;
      }
      known = true;
    }
    if (!known) {
      std::snprintf(why, whyLen,
                    "--json-fields: '%.30s' is not a field (node, status, flag, caller_on, caller, city, operation, "
                    "message, mail_waiting, since)",
                    name.c_str());
      return false;
    }
    any = true;
    if (!end) break;
    p = end + 1;
  }
  if (!any) {
    std::snprintf(why, whyLen, "--json-fields needs a list of fields");
    return false;
  }
  *fields = leaveOut ? FIELD_ALL & ~named : named;
  return true;
}

namespace {

// The URL as a message may show it: whatever stands before an '@' in its
// host part is a user and a password, and a message (which the journal
// keeps) shows neither.
std::string Shown(const char* url) {
  std::string text = url;
  size_t scheme = text.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // Without a scheme there is no telling where the host part ends.
  size_t at = text.rfind('@', scheme == std::string::npos ? std::string::npos : text.find('/', start));
  if (at != std::string::npos && at >= start) text.replace(start, at - start, "***");
  return text;
}

bool Fail(char* why, size_t whyLen, const char* url, const char* what) {
  std::snprintf(why, whyLen, "--mqtt: '%.80s' %s", Shown(url).c_str(), what);
  return false;
}

}  // namespace

// The URL's parts are taken as they stand (no percent-decoding): a topic
// prefix is text, and what the sysop typed is what subscribers see.
bool ParseMqttUrl(const char* url, MqttTarget* target, char* why, size_t whyLen) {
  MqttTarget t{};
  const char* rest;
  if (std::strncmp(url, "mqtt://", 7) == 0) {
    t.tls = false;
    rest = url + 7;
  } else if (std::strncmp(url, "mqtts://", 8) == 0) {
    t.tls = true;
    rest = url + 8;
  } else if (const char* colon = std::strstr(url, "://")) {
    std::snprintf(why, whyLen, "--mqtt: unknown scheme '%.*s' (mqtt:// or mqtts://)", int(colon - url > 20 ? 20 : colon - url),
                  url);
    return false;
  } else {
    return Fail(why, whyLen, url, "is not an mqtt://host[:port]/PREFIX or mqtts://... URL");
  }
  size_t authority = std::strcspn(rest, "/");
  std::string hostPort(rest, authority);
  if (hostPort.find('@') != std::string::npos)
    return Fail(why, whyLen, url, "holds credentials: put the user and password in a file given with --mqtt-auth");
  std::string portText;
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string::npos) return Fail(why, whyLen, url, "has an IPv6 address without its ']'");
    t.host = hostPort.substr(1, close - 1);
    std::string after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(why, whyLen, url, "has something other than :PORT after the address");
      portText = after.substr(1);
      if (portText.empty()) return Fail(why, whyLen, url, "has a ':' but no port");
    }
  } else {
    size_t colon = hostPort.find(':');
    t.host = hostPort.substr(0, colon);
    if (colon != std::string::npos) {
      portText = hostPort.substr(colon + 1);
      if (portText.empty()) return Fail(why, whyLen, url, "has a ':' but no port");
    }
  }
  if (t.host.empty()) return Fail(why, whyLen, url, "names no host");
  for (char c : t.host)
    if (!(std::isalnum((unsigned char)c) || c == '-' || c == '.' || c == '_' || c == ':'))
      return Fail(why, whyLen, url, "has a host name that is no name or address");
  t.port = t.tls ? 8883 : 1883;
  if (!portText.empty()) {
    if (portText.find_first_not_of("0123456789") != std::string::npos)
      return Fail(why, whyLen, url, "has a port that is no number");
    long long port;
    if (portText.size() > 5 || !ReadBoundedNumber(portText.c_str(), 1, 65535, &port))
      return Fail(why, whyLen, url, "has a port out of range (1 to 65535)");
    t.port = int(port);
  }
  std::string prefix = rest[authority] == '/' ? std::string(rest + authority + 1) : std::string();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.find_first_of("+#") != std::string::npos)
    return Fail(why, whyLen, url, "has a wildcard (+ or #) in its topic prefix");
  if (prefix.find('?') != std::string::npos) return Fail(why, whyLen, url, "has a query: the URL takes none");
  if (prefix.find("//") != std::string::npos || (!prefix.empty() && prefix[0] == '/')) return Fail(why, whyLen, url, "has an empty level in its topic prefix");
  // A topic is at most 65535 bytes, and the longest one the watcher
  // publishes is the prefix and "/node/65535".
  if (prefix.size() > MQTT_PREFIX_MAX) {
    char what[80];
    std::snprintf(what, sizeof what, "has a topic prefix longer than %zu bytes", MQTT_PREFIX_MAX);
    return Fail(why, whyLen, url, what);
  }
  t.prefix = prefix.empty() ? MQTT_DEFAULT_PREFIX : prefix;
  *target = t;
  return true;
}

std::string MqttTargetText(const MqttTarget& target) {
  // A colon in the host marks an IPv6 address, which needs its brackets back before ":port" can
  // follow.
  std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  return std::string(target.tls ? "mqtts://" : "mqtt://") + host + ":" + std::to_string(target.port) + "/" +
         target.prefix;
}
