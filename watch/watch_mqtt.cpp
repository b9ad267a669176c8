// The broker: a thread of its own owns the connection, so a broker that is
// gone, slow or frozen (a full socket, a name that takes a minute to
// resolve, a TLS handshake that never ends) holds up that thread alone and
// never the rounds. The rounds hand it their news under a mutex held for a
// few moves; it keeps the board's latest state and publishes it again
// whenever the broker comes back, which a broker restarted without
// persistence needs. It publishes and never subscribes: nothing the broker
// sends can reach the board's file.
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/errors.h"
#include "watch/watch_online.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int KEEPALIVE_SECONDS = 30;
constexpr double BACKOFF_FIRST = 1.0, BACKOFF_MAX = 10.0;  // seconds between tries
constexpr int CONNECT_BOUND_SECONDS = 15;                  // a try that gets no answer is given up
constexpr size_t EVENTS_KEPT = 1000;                       // events waiting for a broker that is away

// What the rounds hand over, under `lock`. On the heap and never freed: a
// thread still stuck in a name lookup at the stop is left to the end of the
// process, and must not outlive what it uses.
struct Mailbox {
  std::mutex lock;
  std::condition_variable done;
  std::vector<MqttNode> nodes;
  unsigned nodeCount = 0;
  std::string summary;
  std::deque<std::string> events;
  bool stop = false;
  bool finished = false;
  int wake = -1;  // an eventfd the thread's wait also waits on
};

// The thread's own, once started.
struct Link {
  MqttTarget target;
  std::string url;  // as the messages show it
  mosquitto* mosq = nullptr;
  std::string statusTopic;
  std::vector<std::string> retained;  // node n's object at [n - 1]
  std::set<unsigned> unsent;          // nodes changed since last published
  unsigned publishedCount = 0;        // nodes with a retained object on the broker from this run
  std::string summary;
  bool summaryUnsent = false;
  std::deque<std::string> events;
  int connack = -1;  // the broker's answer to this try; -1 while none
  int offlineMid = -1;
  bool offlineAcked = false;
  std::string lastError;  // the library's last error line (TLS says why there)
};

Mailbox* mailbox = nullptr;
std::thread worker;

void Line(FILE* to, const std::string& text) { WriteMessageLineTo(to, "kestrix2-watch", text.c_str()); }

void OnConnect(mosquitto*, void* obj, int rc) { static_cast<Link*>(obj)->connack = rc; }

void OnPublish(mosquitto*, void* obj, int mid) {
  Link* link = static_cast<Link*>(obj);
  if (mid == link->offlineMid) link->offlineAcked = true;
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

void Publish(Link& link, const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr) {
  mosquitto_publish(link.mosq, mid, topic.c_str(), int(payload.size()), payload.data(), 1, retain);
}

std::string NodeTopic(const Link& link, unsigned n) { return link.target.prefix + "/node/" + std::to_string(n); }

// The mailbox's news into the thread's own state. True when asked to stop.
bool TakeMail(Link& link) {
  std::lock_guard<std::mutex> hold(mailbox->lock);
  if (mailbox->nodeCount != link.retained.size()) link.retained.resize(mailbox->nodeCount);
  for (MqttNode& n : mailbox->nodes)
    if (n.node >= 1 && n.node <= link.retained.size()) {
      link.retained[n.node - 1] = std::move(n.json);
      link.unsent.insert(n.node);
    }
  mailbox->nodes.clear();
  if (!mailbox->summary.empty()) {
    link.summary = std::move(mailbox->summary);
    link.summaryUnsent = true;
    mailbox->summary.clear();
  }
  for (std::string& e : mailbox->events) link.events.push_back(std::move(e));
  mailbox->events.clear();
  while (link.events.size() > EVENTS_KEPT) link.events.pop_front();
  return mailbox->stop;
}

// What changed since the last publish; with `all`, the whole state again
// (a new connection: the broker may have lost it).
void PublishNews(Link& link, bool all) {
  if (all) {
    Publish(link, link.statusTopic, "online", true);
    for (unsigned n = 1; n <= link.retained.size(); ++n) link.unsent.insert(n);
    link.summaryUnsent = !link.summary.empty();
  }
  for (unsigned n : link.unsent)
    if (n <= link.retained.size() && !link.retained[n - 1].empty())
      Publish(link, NodeTopic(link, n), link.retained[n - 1], true);
  link.unsent.clear();
  // Nodes the board no longer has: an empty retained message removes them.
  for (unsigned n = unsigned(link.retained.size()) + 1; n <= link.publishedCount; ++n)
    Publish(link, NodeTopic(link, n), "", true);
  link.publishedCount = unsigned(link.retained.size());
  if (link.summaryUnsent) Publish(link, link.target.prefix + "/nodes", link.summary, true);
  link.summaryUnsent = false;
  for (const std::string& e : link.events) Publish(link, link.target.prefix + "/event", e, false);
  link.events.clear();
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

void Run(Link* linkPtr) {
  Link& link = *linkPtr;
  State state = DOWN;
  bool everUp = false, tried = false;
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
    nextTry = Clock::now() + std::chrono::milliseconds(int(backoff * 1000));
    backoff = std::min(backoff * 2, BACKOFF_MAX);
  };

  while (!TakeMail(link)) {
    if (state == DOWN) {
      if (Clock::now() < nextTry) {
        Sleep(nextTry);
        continue;
      }
      link.connack = -1;
      link.lastError.clear();
      errno = 0;
      int rc = tried ? mosquitto_reconnect_async(link.mosq)
                     : mosquitto_connect_async(link.mosq, link.target.host.c_str(), link.target.port, KEEPALIVE_SECONDS);
      int err = errno;
      tried = true;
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
    if (TakeMail(link)) break;  // the news that ended the wait
    errno = 0;
    int rc = mosquitto_loop(link.mosq, 0, 1);
    int err = errno;

    if (state == CONNECTING && link.connack >= 0) {
      if (link.connack != 0) {
        trouble(std::string("the broker refused: ") + mosquitto_connack_string(link.connack), true);
        continue;
      }
      state = UP;
      backoff = BACKOFF_FIRST;
      Line(stdout, everUp ? "the MQTT broker at " + link.url + " is back: the board's state is published again"
                          : "publishing to " + link.url);
      everUp = true;
      saidOutage = false;
      saidRefusal.clear();
      PublishNews(link, true);
    }
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(link.mosq) < 0) {
      trouble(Why(link, rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, err), false);
      continue;
    }
    if (state == CONNECTING && Clock::now() - tryStart > std::chrono::seconds(CONNECT_BOUND_SECONDS)) {
      trouble("no answer", false);
      continue;
    }
    if (state == UP) PublishNews(link, false);
  }

  // A stop: the status says so (the will is only for a death), and the
  // broker is given a moment to take it.
  if (state == UP) {
    Publish(link, link.statusTopic, "offline", true, &link.offlineMid);
    auto bound = Clock::now() + std::chrono::seconds(2);
    while (!link.offlineAcked && Clock::now() < bound && mosquitto_loop(link.mosq, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
    mosquitto_disconnect(link.mosq);
    mosquitto_loop(link.mosq, 0, 1);
  }
  mosquitto_destroy(link.mosq);
  std::lock_guard<std::mutex> hold(mailbox->lock);
  mailbox->finished = true;
  mailbox->done.notify_all();
}

}  // namespace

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
  Link* link = new Link;
  link->target = target;
  link->url = MqttTargetText(target);
  link->statusTopic = target.prefix + "/status";
  char id[24];
  std::snprintf(id, sizeof id, "kestrix2-watch-%08x",
                unsigned(getpid()) * 2654435761u ^ unsigned(Clock::now().time_since_epoch().count()));
  link->mosq = mosquitto_new(id, true, link);
  if (!link->mosq) {
    *why = std::string("cannot set up the MQTT client: ") + std::strerror(errno);
    return false;
  }
  mosquitto_int_option(link->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(link->mosq, MOSQ_OPT_SEND_MAXIMUM, 200);
  mosquitto_connect_callback_set(link->mosq, OnConnect);
  mosquitto_publish_callback_set(link->mosq, OnPublish);
  mosquitto_log_callback_set(link->mosq, OnLog);
  int rc = mosquitto_will_set(link->mosq, link->statusTopic.c_str(), 7, "offline", 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !user.empty())
    rc = mosquitto_username_pw_set(link->mosq, user.c_str(), password.empty() ? nullptr : password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && target.tls) {
    rc = caFile ? mosquitto_tls_set(link->mosq, caFile, nullptr, nullptr, nullptr, nullptr)
                : mosquitto_int_option(link->mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *why = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc);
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
    if (mailbox->nodes.empty()) mailbox->nodes = std::move(nodes);
    else for (MqttNode& n : nodes) mailbox->nodes.push_back(std::move(n));
    mailbox->nodeCount = nodeCount;
    if (!summary.empty()) mailbox->summary = std::move(summary);
    for (std::string& e : events) mailbox->events.push_back(std::move(e));
    while (mailbox->events.size() > EVENTS_KEPT) mailbox->events.pop_front();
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
  if (finished) worker.join();
  else worker.detach();
}
