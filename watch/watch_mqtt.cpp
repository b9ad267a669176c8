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
  std::string lastError;  // the library's last error line (TLS says why there)
};

Mailbox* mailbox = nullptr;
Link* theLink = nullptr;  // the thread's, freed once it has ended
std::thread worker;

void Line(FILE* to, const std::string& text) { WriteMessageLineTo(to, "kestrix2-watch", text.c_str()); }

void OnConnect(mosquitto*, void* obj, int rc) { static_cast<Link*>(obj)->connack = rc; }

// QoS 1: called when the broker has acknowledged the message. Its reason
// code (MQTT 5) tells whether the broker took it: a broker whose access
// rules deny the watcher's topics, or that keeps them for itself ($SYS/),
// acknowledges and drops it, and without the code the sysop would see
// "publishing to" and nothing arrive.
void OnPublish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
  Link* link = static_cast<Link*>(obj);
  if (reason >= 0x80 && !link->saidRefusedPublish) link->refusedPublish = reason;
  if (mid == link->offlineMid) link->offlineAcked = true;
  else if (link->inFlight > 0) --link->inFlight;
}

void OnLog(mosquitto*, void* obj, int level, const char* text) {
  if (level & MOSQ_LOG_ERR) static_cast<Link*>(obj)->lastError = text;
}

// Why a call failed, in words; errno is the call's own, read at once.
std::string Why(Link& link, int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(err);
  if (rc == MOSQ_ERR_TLS && !link.lastError.empty()) return "TLS: " + link.lastError;
  if (rc == MOSQ_ERR_EAI) return "the host name cannot be resolved";
  if (rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_CONN_LOST) return "the connection was lost";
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

void DropClient(Link& link) {
  if (link.mosq) mosquitto_destroy(link.mosq);
  link.mosq = nullptr;
  link.inFlight = 0;
}

void Publish(Link& link, const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr) {
  if (mosquitto_publish(link.mosq, mid, topic.c_str(), int(payload.size()), payload.data(), 1, retain) ==
          MOSQ_ERR_SUCCESS &&
      !mid)
    ++link.inFlight;
}

std::string NodeTopic(const Link& link, unsigned n) { return link.target.prefix + "/node/" + std::to_string(n); }

bool StopAsked() {
  std::lock_guard<std::mutex> hold(mailbox->lock);
  return mailbox->stop;
}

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

struct Outgoing {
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
      out->push_back(Outgoing{NodeTopic(link, link.publishedCount), "", true});
      --link.publishedCount;
    } else if (!m.events.empty() && (eventTurn || m.changed.empty())) {
      out->push_back(Outgoing{link.target.prefix + "/event", std::move(m.events.front()), false});
      m.events.pop_front();
    } else if (!m.changed.empty()) {
      unsigned n = m.changed.front();
      m.changed.pop_front();
      m.waiting[n - 1] = 0;
      if (m.latest[n - 1].empty()) continue;
      out->push_back(Outgoing{NodeTopic(link, n), m.latest[n - 1], true});
      link.publishedCount = std::max(link.publishedCount, n);
    } else if (m.summaryWaiting) {
      out->push_back(Outgoing{link.target.prefix + "/nodes", m.summary, true});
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

// Hands the library what it has room for.
void PublishNews(Link& link) {
  std::vector<Outgoing> out;
  bool caughtUp = false;
  size_t dropped = 0;
  TakeWork(link, IN_FLIGHT_MAX - link.inFlight, &out, &caughtUp, &dropped);
  for (const Outgoing& o : out) Publish(link, o.topic, o.payload, o.retain);
  if (dropped > 0)
    Line(stderr, "the MQTT broker at " + link.url + " fell behind: " + std::to_string(dropped) +
                     " events were dropped, the oldest first");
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

enum State { DOWN, CONNECTING, UP };
std::vector<RetainedMessage> onConnect;
// For the exporter, on another thread.
std::atomic<bool> connected{false};

void Run(Link* linkPtr) {
  Link& link = *linkPtr;
  State state = DOWN;
  bool everUp = false;
  // One message an outage: its start, and then only a refusal by the
  // broker itself (a password, an access rule), which the sysop must fix.
  bool saidOutage = false;
  std::string saidRefusal;
  double backoff = BACKOFF_FIRST;
  Clock::time_point nextTry = Clock::now(), tryStart{};

  auto trouble = [&](const std::string& why, bool refusal) {
    if (state == UP) {
      Line(stderr, "lost the MQTT broker at " + link.url + " (" + why +
                       "): the watching goes on, and the watcher reconnects");
      saidOutage = true;
    } else if (!saidOutage || (refusal && why != saidRefusal)) {
      Line(stderr, "cannot reach the MQTT broker at " + link.url + " (" + why +
                       "): the watching goes on, and the watcher keeps trying");
      saidOutage = true;
      if (refusal) saidRefusal = why;
    }
    state = DOWN;
    DropClient(link);
    nextTry = Clock::now() + std::chrono::milliseconds(int(backoff * 1000));
    backoff = std::min(backoff * 2, BACKOFF_MAX);
  };

  while (!StopAsked()) {
    connected.store(state == UP, std::memory_order_relaxed);
    if (state == DOWN) {
      if (Clock::now() < nextTry) {
        Sleep(nextTry);
        continue;
      }
      link.connack = -1;
      link.lastError.clear();
      int rc = link.mosq ? MOSQ_ERR_SUCCESS : NewClient(link);
      errno = 0;
      if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_async(link.mosq, link.target.host.c_str(), link.target.port, KEEPALIVE_SECONDS);
      int err = errno;
      if (rc != MOSQ_ERR_SUCCESS) {
        trouble(Why(link, rc, err), false);
        continue;
      }
      state = CONNECTING;
      tryStart = Clock::now();
    }

    // The library's own loop call, without a wait of its own, after a wait
    // for its socket or for news; a short wait while connecting, since the
    // handshake's steps are the library's business.
    int sock = mosquitto_socket(link.mosq);
    pollfd fds[2] = {{mailbox->wake, POLLIN, 0}, {sock, short(POLLIN | (mosquitto_want_write(link.mosq) ? POLLOUT : 0)), 0}};
    poll(fds, sock >= 0 ? 2 : 1, state == UP ? 1000 : 50);
    uint64_t count;
    if (fds[0].revents & POLLIN) (void)!read(mailbox->wake, &count, sizeof count);
    if (StopAsked()) break;  // the news that ended the wait
    errno = 0;
    int rc = mosquitto_loop(link.mosq, 0, 1);
    int err = errno;
    // Said before a connection the broker then drops is: that is why.
    if (link.refusedPublish) {
      Line(stderr, "the MQTT broker at " + link.url + " refuses what the watcher publishes under " +
                       link.target.prefix + "/ (" + mosquitto_reason_string(link.refusedPublish) +
                       "): nothing arrives for its subscribers; let the watcher's user publish there, or choose "
                       "another prefix");
      link.refusedPublish = 0;
      link.saidRefusedPublish = true;
    }

    if (state == CONNECTING && link.connack >= 0) {
      if (link.connack != 0) {
        trouble(std::string("the broker refused: ") + mosquitto_reason_string(link.connack), true);
        continue;
      }
      state = UP;
      backoff = BACKOFF_FIRST;
      Line(stdout, everUp ? "the MQTT broker at " + link.url + " is back: the board's state is published again"
                          : "publishing to " + link.url);
      everUp = true;
      saidOutage = false;
      saidRefusal.clear();
      Publish(link, link.statusTopic, "online", true);
      for (const RetainedMessage& m : onConnect) Publish(link, m.topic, m.payload, true);
      WaitAll();
    }
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(link.mosq) < 0) {
      trouble(Why(link, rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, err), false);
      continue;
    }
    if (state == CONNECTING && Clock::now() - tryStart > std::chrono::seconds(CONNECT_BOUND_SECONDS)) {
      trouble("no answer", false);
      continue;
    }
    if (state == UP) PublishNews(link);
  }

  // A stop: the status says so (the will is only for a death), and the
  // broker is given a moment to take it.
  if (state == UP) {
    auto bound = Clock::now() + std::chrono::seconds(2);
    Publish(link, link.statusTopic, "offline", true, &link.offlineMid);
    while (!link.offlineAcked && Clock::now() < bound && mosquitto_loop(link.mosq, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
    mosquitto_disconnect(link.mosq);
    mosquitto_loop(link.mosq, 0, 1);
  }
  connected.store(false, std::memory_order_relaxed);
  DropClient(link);
  std::lock_guard<std::mutex> hold(mailbox->lock);
  mailbox->finished = true;
  mailbox->done.notify_all();
}

}  // namespace

void MqttSetOnConnect(std::vector<RetainedMessage> messages) { onConnect = std::move(messages); }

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
