// The broker: a thread of its own owns the connection, so a broker that is
// gone, slow or frozen (a full socket, a name that takes a minute to
// resolve, a TLS handshake that never ends) holds up that thread alone and
// never the rounds. The rounds hand it their news under a mutex held for a
// few moves; it keeps the board's latest state and publishes it again
// whenever the broker comes back, which a broker restarted without
// persistence needs. It publishes and never subscribes: nothing the broker
// sends can reach the board's file.
//
// The client library keeps every message it is handed until the broker has
// taken it, so it is handed only as many as are on their way: the rest wait
// here as the latest state of each node, where a newer state replaces an
// older one that was never sent. Whatever the broker does, the memory is
// the board's state, one waiting mark per node, a bounded list of events
// and a bounded number of messages on their way.
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/errors.h"
#include "watch/watch_online.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int KEEPALIVE_SECONDS = 30;
constexpr double BACKOFF_FIRST = 1.0, BACKOFF_MAX = 10.0;  // seconds between tries
constexpr int CONNECT_BOUND_SECONDS = 15;                  // a try that gets no answer is given up
constexpr size_t EVENTS_KEPT = 1000;                       // events waiting for a broker that is away or behind
// Messages handed to the library and not yet acknowledged by the broker.
// Enough to keep a loopback or LAN link busy; a broker that falls behind
// holds no more than these in the library.
constexpr int IN_FLIGHT_MAX = 100;

// What the rounds hand over, under `lock`. On the heap and never freed: a
// thread still stuck in a name lookup at the stop is left to the end of the
// process, and must not outlive what it uses.
struct Mailbox {
  std::mutex lock;
  std::condition_variable done;
  // The board's latest state: node n's object at [n - 1]; `waiting` marks
  // the nodes whose latest object the broker has not been handed, each
  // listed once in `changed`, oldest change first.
  std::vector<std::string> latest;
  std::vector<uint8_t> waiting;
  std::deque<unsigned> changed;
  unsigned nodeCount = 0;
  std::string summary;
  bool summaryWaiting = false;
  std::deque<std::string> events;
  size_t eventsDropped = 0;  // since the last time the events caught up
  bool stop = false;
  bool finished = false;
  int wake = -1;  // an eventfd the thread's wait also waits on
};

enum State { DOWN, CONNECTING, UP };

// An event handed to the library and not yet acknowledged: a connection
// lost before the broker took it gives it to the next connection.
struct EventOnItsWay {
  int mid;
  std::string payload;
};

// The thread's own, once started.
struct Link {
  MqttTarget target;
  std::string url;  // as the messages show it
  std::string user, password, ca;
  mosquitto* mosq = nullptr;  // a new client for each connection
  std::string statusTopic;
  int inFlight = 0;            // handed to this client, not yet acknowledged
  unsigned publishedCount = 0;  // nodes with a retained object on the broker from this run
  int connack = -1;  // the broker's answer to this try; -1 while none
  int offlineMid = -1;
  bool offlineAcked = false;
  int refusedPublish = 0;    // a reason code the broker refused a publish with, not yet said
  bool saidRefusedPublish = false;  // once a run
  // A broker that drops the client for a publish it refuses drops it again
  // at every connection: those connections are neither an outage to say
  // each time nor a reason to try again at once.
  bool refusedOnThisConnection = false;
  bool droppedForRefusal = false;
  std::string saidUnsendable;       // the library's last reason for leaving a message out, said once
  std::string lastError;  // the library's last error line (TLS says why there)
  std::deque<EventOnItsWay> eventsOnTheirWay;
  // The retained messages of each connection, until the broker has
  // answered for all of them.
  std::vector<int> retainedMids;
  bool retainedRefused = false;

  // The connection's course.
  State state = DOWN;
  bool everUp = false;
  // One message an outage: its start, and then only a refusal by the
  // broker itself (a password, an access rule), which the sysop must fix.
  bool saidOutage = false;
  std::string saidRefusal;
  double backoff = BACKOFF_FIRST;
  Clock::time_point nextTry = Clock::now(), tryStart{};
  // Connecting, the library left the socket's room to write unused (a TLS
  // handshake waits for the broker): the next wait is for the broker.
  bool writeStalled = false;
};

Mailbox* mailbox = nullptr;
Link* theLink = nullptr;  // the thread's, freed once it has ended
std::thread worker;
std::vector<RetainedMessage> onConnect;
void (*onConnectOutcome)(RetainedOutcome) = nullptr;
// For the exporter, on another thread.
std::atomic<bool> connected{false};

void Line(FILE* to, const std::string& text) { WriteMessageLineTo(to, "kestrix2-watch", text.c_str()); }

void OnConnect(mosquitto*, void* obj, int rc) { static_cast<Link*>(obj)->connack = rc; }

// A retained message emptied is sent until one connection's outcome is
// known, and then no more: it takes the message away once, and a broker
// that dropped the connection for it is not asked again.
void TellRetainedOutcome(RetainedOutcome outcome) {
  onConnect.erase(std::remove_if(onConnect.begin(), onConnect.end(),
                                 [](const RetainedMessage& m) { return m.payload.empty(); }),
                  onConnect.end());
  if (onConnectOutcome) onConnectOutcome(outcome);
}

// QoS 1: called when the broker has acknowledged the message. Its reason
// code (MQTT 5) tells whether the broker took it: a broker whose access
// rules deny the watcher's topics, or that keeps them for itself ($SYS/),
// acknowledges and drops it, and without the code the sysop would see
// "publishing to" and nothing arrive.
void OnPublish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
  Link* link = static_cast<Link*>(obj);
  if (reason >= 0x80) link->refusedOnThisConnection = true;
  if (reason >= 0x80 && !link->saidRefusedPublish) link->refusedPublish = reason;
  if (mid == link->offlineMid) {
    link->offlineAcked = true;
    return;
  }
  if (link->inFlight > 0) --link->inFlight;
  auto& events = link->eventsOnTheirWay;
  auto e = std::find_if(events.begin(), events.end(), [mid](const EventOnItsWay& w) { return w.mid == mid; });
  if (e != events.end()) events.erase(e);
  auto r = std::find(link->retainedMids.begin(), link->retainedMids.end(), mid);
  if (r != link->retainedMids.end()) {
    link->retainedMids.erase(r);
    link->retainedRefused |= reason >= 0x80;
    if (link->retainedMids.empty()) TellRetainedOutcome(link->retainedRefused ? RETAINED_REFUSED : RETAINED_TAKEN);
  }
}

void OnLog(mosquitto*, void* obj, int level, const char* text) {
  if (level & MOSQ_LOG_ERR) static_cast<Link*>(obj)->lastError = text;
}

// Why a call failed, in words; errno is the call's own, read at once.
std::string Why(Link& link, int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(err);
  if (rc == MOSQ_ERR_TLS && !link.lastError.empty()) return "TLS: " + link.lastError;
  if (rc == MOSQ_ERR_EAI) return "the host name cannot be resolved";
  if (rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN) return "the connection was lost";
  return mosquitto_strerror(rc);
}

// A client for one connection. Dropping a connection drops its client and
// with it every message still in the library, so what the library holds
// never outlives the connection it was meant for; the next connection
// publishes the whole state again anyway. MOSQ_ERR_SUCCESS, or why not.
int NewClient(Link& link) {
  char id[24];
  std::snprintf(id, sizeof id, "kestrix2-watch-%08x",
                unsigned(getpid()) * 2654435761u ^ unsigned(Clock::now().time_since_epoch().count()));
  link.mosq = mosquitto_new(id, true, &link);
  if (!link.mosq) return MOSQ_ERR_NOMEM;
  link.inFlight = 0;
  link.offlineMid = -1;
  mosquitto_int_option(link.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(link.mosq, MOSQ_OPT_SEND_MAXIMUM, IN_FLIGHT_MAX + 1);
  mosquitto_connect_callback_set(link.mosq, OnConnect);
  mosquitto_publish_v5_callback_set(link.mosq, OnPublish);
  mosquitto_log_callback_set(link.mosq, OnLog);
  int rc = mosquitto_will_set(link.mosq, link.statusTopic.c_str(), 7, "offline", 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !link.user.empty())
    rc = mosquitto_username_pw_set(link.mosq, link.user.c_str(), link.password.empty() ? nullptr : link.password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && link.target.tls) {
    rc = !link.ca.empty() ? mosquitto_tls_set(link.mosq, link.ca.c_str(), nullptr, nullptr, nullptr, nullptr)
                          : mosquitto_int_option(link.mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  }
  return rc;
}

bool StopAsked() {
  std::lock_guard<std::mutex> hold(mailbox->lock);
  return mailbox->stop;
}

// Events back at the head of the queue, older than any waiting there; the
// bound holds, the oldest going first.
void GiveBackEvents(std::vector<std::string>& events) {
  std::lock_guard<std::mutex> hold(mailbox->lock);
  Mailbox& m = *mailbox;
  for (auto e = events.rbegin(); e != events.rend(); ++e) m.events.push_front(std::move(*e));
  while (m.events.size() > EVENTS_KEPT) {
    m.events.pop_front();
    ++m.eventsDropped;
  }
}

// The client goes with everything it holds: the events it had not got
// acknowledged wait for the next connection, and, when the connection was
// `lost`, a try at the retained messages that the broker never answered
// is told as lost (a broker may drop a client for a topic it forbids).
void DropClient(Link& link, bool lost) {
  if (link.mosq) mosquitto_destroy(link.mosq);
  link.mosq = nullptr;
  link.inFlight = 0;
  if (!link.eventsOnTheirWay.empty()) {
    std::vector<std::string> back;
    for (EventOnItsWay& e : link.eventsOnTheirWay) back.push_back(std::move(e.payload));
    link.eventsOnTheirWay.clear();
    GiveBackEvents(back);
  }
  if (lost && !link.retainedMids.empty()) TellRetainedOutcome(RETAINED_LOST);
  link.retainedMids.clear();
}

// Hands one message to the library at QoS 1. MOSQ_ERR_SUCCESS when the
// library took it; then it is on its way, with its id in `mid`.
int Publish(Link& link, const std::string& topic, const std::string& payload, bool retain, int* mid) {
  errno = 0;
  int rc = mosquitto_publish(link.mosq, mid, topic.c_str(), int(payload.size()), payload.data(), 1, retain);
  if (rc == MOSQ_ERR_SUCCESS) ++link.inFlight;
  return rc;
}

// Whether a publish failed for the message itself (too large for the
// broker, a topic it cannot take), which no later try mends: such a
// message is left out, and said once. Any other failure is the connection's.
bool Unsendable(int rc) {
  return rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_MALFORMED_UTF8 ||
         rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_QOS_NOT_SUPPORTED || rc == MOSQ_ERR_RETAIN_NOT_SUPPORTED;
}

void SayUnsendable(Link& link, const std::string& topic, size_t bytes, int rc) {
  std::string why = mosquitto_strerror(rc);
  if (why == link.saidUnsendable) return;
  link.saidUnsendable = why;
  if (!why.empty() && why.back() == '.') why.pop_back();
  Line(stderr, "the MQTT broker at " + link.url + " cannot take the message for " + topic + " (" +
                   std::to_string(bytes) + " bytes: " + why +
                   "): such messages are left out, and the rest is published");
}

std::string NodeTopic(const Link& link, unsigned n) { return link.target.prefix + "/node/" + std::to_string(n); }

// A new connection: the broker may have lost everything, so every node the
// board has waits to be published again (those already waiting keep their
// place), and the summary too.
void WaitAll() {
  std::lock_guard<std::mutex> hold(mailbox->lock);
  for (unsigned n = 1; n <= mailbox->nodeCount; ++n)
    if (!mailbox->waiting[n - 1] && !mailbox->latest[n - 1].empty()) {
      mailbox->waiting[n - 1] = 1;
      mailbox->changed.push_back(n);
    }
  mailbox->summaryWaiting = !mailbox->summary.empty();
}

enum Kind { CLEARED_NODE, EVENT, NODE, SUMMARY };

struct Outgoing {
  Kind kind;
  unsigned node;  // CLEARED_NODE, NODE
  std::string topic, payload;
  bool retain;
};

// At most `room` messages from what waits: first the clearing of nodes the
// board no longer has, then nodes and events by turns so that a board that
// changes faster than the broker takes starves neither, and the summary.
// `caughtUp` tells that nothing is left waiting; `dropped` the events lost
// since the last time that was so.
void TakeWork(Link& link, int room, std::vector<Outgoing>* out, bool* caughtUp, size_t* dropped) {
  std::lock_guard<std::mutex> hold(mailbox->lock);
  Mailbox& m = *mailbox;
  bool eventTurn = false;
  while (room > 0) {
    if (link.publishedCount > m.nodeCount) {
      out->push_back(Outgoing{CLEARED_NODE, link.publishedCount, NodeTopic(link, link.publishedCount), "", true});
      --link.publishedCount;
    } else if (!m.events.empty() && (eventTurn || m.changed.empty())) {
      out->push_back(Outgoing{EVENT, 0, link.target.prefix + "/event", std::move(m.events.front()), false});
      m.events.pop_front();
    } else if (!m.changed.empty()) {
      unsigned n = m.changed.front();
      m.changed.pop_front();
      m.waiting[n - 1] = 0;
      if (m.latest[n - 1].empty()) continue;
      out->push_back(Outgoing{NODE, n, NodeTopic(link, n), m.latest[n - 1], true});
      link.publishedCount = std::max(link.publishedCount, n);
    } else if (m.summaryWaiting) {
      out->push_back(Outgoing{SUMMARY, 0, link.target.prefix + "/nodes", m.summary, true});
      m.summaryWaiting = false;
    } else {
      break;
    }
    eventTurn = !eventTurn;
    --room;
  }
  *caughtUp = m.changed.empty() && m.events.empty() && !m.summaryWaiting && link.publishedCount <= m.nodeCount;
  *dropped = 0;
  if (*caughtUp) std::swap(*dropped, m.eventsDropped);
}

// What the library did not take goes back to wait as it was: a node's
// latest state (unless a newer one already waits), the summary, a clearing,
// the events at the head of the queue.
void GiveBack(Link& link, std::vector<Outgoing>& back) {
  std::vector<std::string> events;
  {
    std::lock_guard<std::mutex> hold(mailbox->lock);
    Mailbox& m = *mailbox;
    for (auto o = back.rbegin(); o != back.rend(); ++o) {
      if (o->kind == CLEARED_NODE) {
        link.publishedCount = std::max(link.publishedCount, o->node);
      } else if (o->kind == NODE && o->node <= m.nodeCount && !m.waiting[o->node - 1]) {
        m.waiting[o->node - 1] = 1;
        m.changed.push_front(o->node);
      } else if (o->kind == SUMMARY) {
        m.summaryWaiting = !m.summary.empty();
      }
    }
  }
  for (Outgoing& o : back)
    if (o.kind == EVENT) events.push_back(std::move(o.payload));
  if (!events.empty()) GiveBackEvents(events);
}

// Hands the library what it has room for, each message's result checked:
// a message the library took is on its way; one it can never take is left
// out; at any other failure it and the rest go back to wait, and the
// failure is the result (the connection's trouble).
int PublishNews(Link& link, int* err) {
  std::vector<Outgoing> out;
  bool caughtUp = false;
  size_t dropped = 0;
  TakeWork(link, IN_FLIGHT_MAX - link.inFlight, &out, &caughtUp, &dropped);
  int rc = MOSQ_ERR_SUCCESS;
  size_t i = 0;
  for (; i < out.size(); ++i) {
    Outgoing& o = out[i];
    int mid = 0;
    rc = Publish(link, o.topic, o.payload, o.retain, &mid);
    *err = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
      if (o.kind == EVENT) link.eventsOnTheirWay.push_back(EventOnItsWay{mid, std::move(o.payload)});
    } else if (Unsendable(rc)) {
      SayUnsendable(link, o.topic, o.payload.size(), rc);
      rc = MOSQ_ERR_SUCCESS;
    } else {
      break;
    }
  }
  if (i < out.size()) {
    std::vector<Outgoing> back(std::make_move_iterator(out.begin() + long(i)), std::make_move_iterator(out.end()));
    GiveBack(link, back);
    return rc;
  }
  if (dropped > 0)
    Line(stderr, "the MQTT broker at " + link.url + " fell behind: " + std::to_string(dropped) +
                     " events were dropped, the oldest first");
  return MOSQ_ERR_SUCCESS;
}

// Waits until `until` or until the rounds post news or the stop.
void Sleep(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return;
  pollfd p{mailbox->wake, POLLIN, 0};
  poll(&p, 1, int(std::min<long long>(left, 1000)));
  uint64_t count;
  if (p.revents & POLLIN) (void)!read(mailbox->wake, &count, sizeof count);
}

// A refusal by the broker of what was published, said before a connection
// the broker then drops is: that is why.
void SayRefusedPublish(Link& link) {
  if (!link.refusedPublish) return;
  Line(stderr, "the MQTT broker at " + link.url + " refuses what the watcher publishes under " +
                   link.target.prefix + "/ (" + mosquitto_reason_string(link.refusedPublish) +
                   "): nothing arrives for its subscribers; let the watcher's user publish there, or choose "
                   "another prefix");
  link.refusedPublish = 0;
  link.saidRefusedPublish = true;
}

// The connection is given up: said once an outage, the client dropped,
// and the next try put off by the back-off. What the broker sent before it
// went is read first: a broker that drops a client for a publish it
// refuses answers that publish just before, and a write that meets the
// closed connection would otherwise leave the answer unread, so the
// refusal (the reason, and the retained messages' outcome) is never known.
void Trouble(Link& link, const std::string& why, bool refusal) {
  if (link.mosq && mosquitto_socket(link.mosq) >= 0) (void)mosquitto_loop_read(link.mosq, 1);
  SayRefusedPublish(link);
  if (link.state == UP) {
    if (!(link.refusedOnThisConnection && link.droppedForRefusal))
      Line(stderr, "lost the MQTT broker at " + link.url + " (" + why +
                       "): the watching goes on, and the watcher reconnects");
    link.saidOutage = true;
    link.droppedForRefusal = link.refusedOnThisConnection;
  } else if (!link.saidOutage || (refusal && why != link.saidRefusal)) {
    Line(stderr, "cannot reach the MQTT broker at " + link.url + " (" + why +
                     "): the watching goes on, and the watcher keeps trying");
    link.saidOutage = true;
    if (refusal) link.saidRefusal = why;
  }
  link.state = DOWN;
  DropClient(link, true);
  link.nextTry = Clock::now() + std::chrono::milliseconds(int(link.backoff * 1000));
  link.backoff = std::min(link.backoff * 2, BACKOFF_MAX);
}

// A try at a connection, once the back-off allows: true when it is under
// way (CONNECTING). The name lookup and the TCP connect's start happen
// here, on this thread alone.
bool TryConnect(Link& link) {
  if (Clock::now() < link.nextTry) {
    Sleep(link.nextTry);
    return false;
  }
  link.connack = -1;
  link.lastError.clear();
  link.writeStalled = false;
  int rc = link.mosq ? MOSQ_ERR_SUCCESS : NewClient(link);
  errno = 0;
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_connect_async(link.mosq, link.target.host.c_str(), link.target.port, KEEPALIVE_SECONDS);
  int err = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    Trouble(link, Why(link, rc, err), false);
    return false;
  }
  link.state = CONNECTING;
  link.tryStart = Clock::now();
  return true;
}

// One step of the connection, the library's loop driven from here: a wait
// of at most `waitMs` for the socket (for writing only while the library
// has something to write) or for the rounds' news, then the library reads
// what came, writes what it can and keeps the connection alive. The first
// failing call's result, with its errno in `err`.
int Step(Link& link, int waitMs, int* err) {
  *err = 0;
  int sock = mosquitto_socket(link.mosq);
  if (sock < 0) return MOSQ_ERR_NO_CONN;
  bool wantWrite = mosquitto_want_write(link.mosq) && !link.writeStalled;
  pollfd fds[2] = {{mailbox->wake, POLLIN, 0}, {sock, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0}};
  if (poll(fds, 2, waitMs) < 0 && errno != EINTR) {
    *err = errno;
    return MOSQ_ERR_ERRNO;
  }
  uint64_t count;
  if (fds[0].revents & POLLIN) (void)!read(mailbox->wake, &count, sizeof count);
  link.writeStalled = false;
  short ready = fds[1].revents;
  int rc = MOSQ_ERR_SUCCESS;
  errno = 0;
  // While connecting, a writable socket may be the library's cue to go on
  // with a TLS handshake, which its read call does.
  if (ready & (POLLIN | POLLERR | POLLHUP) || (link.state == CONNECTING && (ready & POLLOUT)))
    rc = mosquitto_loop_read(link.mosq, 1);
  if (rc == MOSQ_ERR_SUCCESS && (ready & POLLOUT) && mosquitto_socket(link.mosq) >= 0) {
    rc = mosquitto_loop_write(link.mosq, 1);
    link.writeStalled = rc == MOSQ_ERR_SUCCESS && link.state == CONNECTING && mosquitto_want_write(link.mosq);
  }
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(link.mosq) >= 0) rc = mosquitto_loop_misc(link.mosq);
  *err = errno;
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(link.mosq) < 0) rc = MOSQ_ERR_CONN_LOST;
  return rc;
}

// The broker's answer to a try: refused, or the connection is up and gets
// the status, the retained messages of every connection and then the
// whole state. False when the connection was given up.
bool Answered(Link& link) {
  if (link.connack != 0) {
    Trouble(link, std::string("the broker refused: ") + mosquitto_reason_string(link.connack), true);
    return false;
  }
  link.state = UP;
  link.refusedOnThisConnection = false;
  // After a connection dropped for a refused publish the back-off goes on
  // growing, and being back is not news: the broker will most likely drop
  // this one the same way.
  if (!link.droppedForRefusal) {
    link.backoff = BACKOFF_FIRST;
    Line(stdout, link.everUp ? "the MQTT broker at " + link.url + " is back: the board's state is published again"
                             : "publishing to " + link.url);
  }
  link.everUp = true;
  link.saidOutage = false;
  link.saidRefusal.clear();
  int mid = 0;
  int rc = Publish(link, link.statusTopic, "online", true, &mid);
  int err = errno;
  link.retainedMids.clear();
  link.retainedRefused = false;
  for (size_t i = 0; rc == MOSQ_ERR_SUCCESS && i < onConnect.size(); ++i) {
    rc = Publish(link, onConnect[i].topic, onConnect[i].payload, true, &mid);
    err = errno;
    if (rc == MOSQ_ERR_SUCCESS) link.retainedMids.push_back(mid);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    Trouble(link, Why(link, rc, err), false);
    return false;
  }
  WaitAll();
  return true;
}

// A stop: the status says so (the will is only for a death), and the
// broker is given a moment to take it before the disconnect.
void SayGoodbye(Link& link) {
  if (link.state != UP) return;
  auto bound = Clock::now() + std::chrono::seconds(2);
  int err = 0;
  errno = 0;
  if (mosquitto_publish(link.mosq, &link.offlineMid, link.statusTopic.c_str(), 7, "offline", 1, true) !=
      MOSQ_ERR_SUCCESS)
    return;
  while (!link.offlineAcked && Clock::now() < bound && Step(link, 50, &err) == MOSQ_ERR_SUCCESS) {
  }
  if (mosquitto_socket(link.mosq) >= 0 && mosquitto_disconnect(link.mosq) == MOSQ_ERR_SUCCESS &&
      mosquitto_want_write(link.mosq))
    mosquitto_loop_write(link.mosq, 1);
}

void Run(Link* linkPtr) {
  Link& link = *linkPtr;
  while (!StopAsked()) {
    connected.store(link.state == UP, std::memory_order_relaxed);
    if (link.state == DOWN && !TryConnect(link)) continue;
    int err = 0;
    // A short wait while connecting: the try's bound is kept here.
    int rc = Step(link, link.state == UP ? 1000 : 50, &err);
    if (StopAsked()) break;
    SayRefusedPublish(link);
    if (link.state == CONNECTING && link.connack >= 0 && !Answered(link)) continue;
    if (rc != MOSQ_ERR_SUCCESS) {
      Trouble(link, Why(link, rc, err), false);
    } else if (link.state == CONNECTING && Clock::now() - link.tryStart > std::chrono::seconds(CONNECT_BOUND_SECONDS)) {
      Trouble(link, "no answer", false);
    } else if (link.state == UP && (rc = PublishNews(link, &err)) != MOSQ_ERR_SUCCESS) {
      Trouble(link, Why(link, rc, err), false);
    }
  }
  SayGoodbye(link);
  connected.store(false, std::memory_order_relaxed);
  DropClient(link, false);
  std::lock_guard<std::mutex> hold(mailbox->lock);
  mailbox->finished = true;
  mailbox->done.notify_all();
}

}  // namespace

void MqttSetOnConnect(std::vector<RetainedMessage> messages, void (*outcome)(RetainedOutcome)) {
  onConnect = std::move(messages);
  onConnectOutcome = outcome;
}

bool MqttConnected() { return connected.load(std::memory_order_relaxed); }

bool ReadMqttAuth(const char* path, std::string* user, std::string* password, std::string* why) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string("cannot read the MQTT password file ") + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = std::string("the MQTT password file ") + path + " is not a regular file";
    return false;
  }
  // Like a .pgpass: a password that others can read is no secret, and one
  // that others can change is not the sysop's.
  if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *why = std::string("the MQTT password file ") + path + " can be read or changed by other users (mode " + mode +
           "): refused; make it yours alone with chmod 600 " + path;
    return false;
  }
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) {
    *why = std::string("cannot read the MQTT password file ") + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text(buf, size_t(n));
  std::memset(buf, 0, sizeof buf);
  auto takeLine = [&text](size_t* at) {
    size_t end = text.find('\n', *at);
    std::string line = text.substr(*at, end == std::string::npos ? std::string::npos : end - *at);
    *at = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  size_t at = 0;
  *user = takeLine(&at);
  *password = takeLine(&at);
  std::fill(text.begin(), text.end(), '\0');
  if (user->empty()) {
    *why = std::string("the MQTT password file ") + path + " has no user on its first line";
    return false;
  }
  return true;
}

bool MqttStart(const MqttTarget& target, const std::string& user, const std::string& password, const char* caFile,
               std::string* why) {
  mosquitto_lib_init();
  theLink = new Link;
  Link* link = theLink;
  link->target = target;
  link->url = MqttTargetText(target);
  link->statusTopic = target.prefix + "/status";
  link->user = user;
  link->password = password;
  link->ca = caFile ? caFile : "";
  // The first client is made here, so that what cannot be set up is said
  // at the start.
  int rc = NewClient(*link);
  if (rc != MOSQ_ERR_SUCCESS) {
    *why = std::string("cannot set up the MQTT client: ") +
           (rc == MOSQ_ERR_NOMEM ? std::strerror(ENOMEM) : mosquitto_strerror(rc));
    return false;
  }
  mailbox = new Mailbox;
  mailbox->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mailbox->wake < 0) {
    *why = std::string("cannot set up the MQTT client: ") + std::strerror(errno);
    return false;
  }
  worker = std::thread(Run, link);
  return true;
}

void MqttOffer(std::vector<MqttNode> nodes, unsigned nodeCount, std::string summary, std::vector<std::string> events) {
  if (!mailbox) return;
  {
    std::lock_guard<std::mutex> hold(mailbox->lock);
    Mailbox& m = *mailbox;
    if (nodeCount != m.nodeCount) {
      if (nodeCount < m.nodeCount)
        m.changed.erase(std::remove_if(m.changed.begin(), m.changed.end(), [&](unsigned n) { return n > nodeCount; }),
                        m.changed.end());
      m.latest.resize(nodeCount);
      m.waiting.resize(nodeCount, 0);
      m.nodeCount = nodeCount;
    }
    for (MqttNode& n : nodes) {
      if (n.node < 1 || n.node > nodeCount) continue;
      m.latest[n.node - 1] = std::move(n.json);
      if (!m.waiting[n.node - 1]) {
        m.waiting[n.node - 1] = 1;
        m.changed.push_back(n.node);
      }
    }
    if (!summary.empty()) {
      m.summary = std::move(summary);
      m.summaryWaiting = true;
    }
    for (std::string& e : events) m.events.push_back(std::move(e));
    while (m.events.size() > EVENTS_KEPT) {
      m.events.pop_front();
      ++m.eventsDropped;
    }
  }
  uint64_t one = 1;
  (void)!write(mailbox->wake, &one, sizeof one);
}

void MqttStop(int boundMs) {
  if (!mailbox) return;
  std::unique_lock<std::mutex> hold(mailbox->lock);
  mailbox->stop = true;
  uint64_t one = 1;
  (void)!write(mailbox->wake, &one, sizeof one);
  bool finished = mailbox->done.wait_for(hold, std::chrono::milliseconds(boundMs), [] { return mailbox->finished; });
  hold.unlock();
  if (!finished) {
    worker.detach();  // it may still use the link: left to the end of the process
    return;
  }
  worker.join();
  delete theLink;
  theLink = nullptr;
  mosquitto_lib_cleanup();
}
