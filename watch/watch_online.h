// Who's online: the watcher's outputs beside the history. The board's
// current state as one JSON file for a web page, and the same state on an
// MQTT broker for dashboards, with the node events as they happen. Both
// only ever send: nothing that comes back can reach the board's file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/usernet.h"
#include "watch/watch_online_options.h"

// The version of the documents' shapes (the file's "schema", the summary's
// "schema"); docs/who-online.md tells what changed with each.
constexpr int ONLINE_SCHEMA_VERSION = 2;

// ---- The documents (watch_online.cpp) ------------------------------------------

// Node n's object, one line of JSON, texts from the board's code page in
// UTF-8. `since` is Unix time.
std::string NodeJson(unsigned n, const NodeRecord& record, double since, unsigned fields);

// What a step of a node's record means to someone watching the board: a
// caller's logoff (with how the session ended), the offline, the logon
// and the page, in that order. From the alerts' event rule and the
// history's session rule, so all three tell the same story.
struct OnlineEvent {
  const char* event;   // "logoff", "offline", "logon", "page"
  const char* reason;  // for a logoff: the history's end word ("logoff", "no-caller", …); else null
  bool callerBefore;   // the caller named is the one of the record before (a logoff)
};
// `before` is null on the node's first sight.
std::vector<OnlineEvent> OnlineEventsBetween(const NodeRecord* before, const NodeRecord& after);
std::string EventJson(const OnlineEvent& event, unsigned n, const NodeRecord& caller, double time,
                      unsigned fields);

// ---- Start, rounds and stop ------------------------------------------------------

// The whole text into a new file beside `path` (mode 0666 less the umask),
// then renamed over it: a reader never sees half of it. "" when done, else
// the reason; a failed try leaves no new file.
std::string ReplaceFile(const std::string& path, const std::string& text);
// Whether the directory of `path` can take a new file (and `path` is no
// directory); false after saying why under `option`.
bool CheckOutputFile(const char* option, const char* path);

// Checks what the options name before anything is opened: the JSON file's
// directory can take a new file, the password file is the user's own and
// readable, the CA file readable. False after saying why on standard error
// (the watcher exits 1).
bool OnlineCheck(const OnlineOptions& options);
// Starts the outputs: the broker's thread (after the stop signals are
// blocked, so that it never takes one) and the round hook. False after
// saying why.
bool OnlineStart();
// At the end of each round: the JSON file rewritten when the board changed
// (or an earlier write failed), the broker given what changed. Never waits
// for the broker.
void OnlineRoundEnd(double now);
// The broker told that the watcher stops (status "offline"), within a
// bound; nothing is waited for beyond it.
void OnlineStop();

// ---- The broker's side (watch_mqtt.cpp) -------------------------------------------

// The credentials of --mqtt-auth: the user on the first line, the password
// on the second. False with `why` for a file that cannot be read, that
// others can read or write, or that has no user.
bool ReadMqttAuth(const char* path, std::string* user, std::string* password, std::string* why);

// Starts the thread that owns the connection. The watcher's thread only
// hands it work through MqttOffer; a broker that is down, slow or frozen
// stalls that thread alone.
bool MqttStart(const MqttTarget& target, const std::string& user, const std::string& password, const char* caFile,
               std::string* why);
// One round's news: the changed nodes' retained objects, the board's node
// count (retained nodes above it are cleared), the summary (empty: it did
// not change) and the events. Returns at once.
struct MqttNode {
  unsigned node;
  std::string json;
};
void MqttOffer(std::vector<MqttNode> nodes, unsigned nodeCount, std::string summary, std::vector<std::string> events);
// Publishes "offline" on the status topic and disconnects, waiting for the
// broker at most `boundMs`.
void MqttStop(int boundMs);
// Messages published retained on every connection, after the status.
struct RetainedMessage {
  std::string topic;
  std::string payload;  // empty: the retained message is removed
};
// How the broker took a connection's retained messages: each acknowledged
// as taken, one of them refused, or the connection lost before the broker
// answered for all of them.
enum RetainedOutcome { RETAINED_TAKEN, RETAINED_REFUSED, RETAINED_LOST };
// Set before MqttStart. `outcome`, when given, is called on the broker's
// thread with each connection's outcome. An emptied message (a retained
// message taken away) goes only until the first outcome.
void MqttSetOnConnect(std::vector<RetainedMessage> messages, void (*outcome)(RetainedOutcome) = nullptr);
// Home Assistant's discovery configs of the board (watch_discovery.cpp):
// a device named after the board, its callers on and whether a node pages,
// under `discoveryPrefix`; with `publish` false the same topics emptied,
// so a device no longer wanted leaves Home Assistant.
std::vector<RetainedMessage> DiscoveryMessages(const std::string& discoveryPrefix, bool publish,
                                               const std::string& board, const std::string& prefix);
// The record, beside the history (in $XDG_STATE_HOME/kestrix2 for a
// history that is no file), of the configs a broker took from this
// watcher for `board`; empty when there is no place for it.
std::string DiscoveryRecordPath(const std::string& historyPath, const std::string& board);
// Sets the retained messages of every connection (before MqttStart): with
// `discoveryPrefix` the configs, and the recorded configs for this broker
// that this run no longer publishes emptied; the record follows what the
// broker took.
void MqttSetDiscovery(const std::string& recordPath, const MqttTarget& target, const char* discoveryPrefix,
                      const std::string& board);
// Whether the broker's connection is up now (false before MqttStart).
bool MqttConnected();
