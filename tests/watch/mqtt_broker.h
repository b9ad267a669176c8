// A real MQTT broker for the tests (Debian's mosquitto on a free loopback
// port, with a configuration file of the test's own) and a subscriber made
// with the client library. Every wait is for a state, with a bound.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "watch_process.h"

namespace kxwatch {

// A port nobody listens on now, from the kernel's ephemeral range.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

struct Broker {
  std::string dir;
  std::string conf;
  int port;
  Program process;
  int starts = 0;

  // `extra` is added to the listener's configuration (TLS, a password
  // file). Without persistence: a restarted broker has forgotten every
  // retained message, as one whose disk was lost has.
  Broker(const std::string& directory, const std::string& extra = "", int fixedPort = -1)
      : dir(directory), conf(directory + "/mosquitto.conf"), port(fixedPort > 0 ? fixedPort : FreePort()) {
    std::ofstream out(conf);
    out << "listener " << port << " 127.0.0.1\n"
        << "persistence false\n"
        // A subscriber that takes a whole large board at once is not cut
        // off at the broker's default queue of 1000 messages.
        << "max_queued_messages 0\n"
        << "log_dest file " << dir << "/mosquitto.log\n"
        << "log_type all\n"
        // As root it would become the mosquitto user, who cannot read the
        // test's private directory.
        << (geteuid() == 0 ? "user root\n" : "")
        << (extra.empty() ? "allow_anonymous true\n" : extra);
  }
  bool Start() {
    process.Start({KX_MOSQUITTO_EXE, "-c", conf}, dir, "mosquitto" + std::to_string(starts++));
    return WaitFor([&] { return Accepts(port); }, std::chrono::seconds(20));
  }
  void Kill() {
    process.Signal(SIGKILL);
    process.Wait();
  }
  void Stop() {
    process.Signal(SIGTERM);
    process.Wait();
  }
};

// A subscriber of the test's own: it keeps every message in order, and the
// last one of each topic.
struct Subscriber {
  struct Message {
    std::string topic, payload;
    bool retained;
    std::chrono::steady_clock::time_point at;
  };
  mosquitto* mosq = nullptr;
  std::mutex lock;
  std::vector<Message> all;
  std::map<std::string, std::string> last;
  bool connected = false;

  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
    auto* self = static_cast<Subscriber*>(obj);
    std::lock_guard<std::mutex> hold(self->lock);
    std::string payload(static_cast<const char*>(m->payload), size_t(m->payloadlen));
    self->all.push_back(Message{m->topic, payload, m->retain, std::chrono::steady_clock::now()});
    self->last[m->topic] = payload;
  }
  static void OnConnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Subscriber*>(obj);
    std::lock_guard<std::mutex> hold(self->lock);
    self->connected = rc == 0;
  }

  // Subscribes to `topic` (wildcards allowed) once connected.
  Subscriber(int port, const std::string& topic, const std::string& ca = "", const std::string& user = "",
             const std::string& password = "") {
    mosquitto_lib_init();
    mosq = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq, OnMessage);
    mosquitto_connect_callback_set(mosq, OnConnect);
    if (!ca.empty()) mosquitto_tls_set(mosq, ca.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (!user.empty()) mosquitto_username_pw_set(mosq, user.c_str(), password.c_str());
    EXPECT_EQ(mosquitto_connect(mosq, ca.empty() ? "127.0.0.1" : "localhost", port, 30), MOSQ_ERR_SUCCESS);
    mosquitto_subscribe(mosq, nullptr, topic.c_str(), 1);
    mosquitto_loop_start(mosq);
    EXPECT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> hold(lock);
          return connected;
        },
        std::chrono::seconds(20)));
  }
  ~Subscriber() {
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
  }
  std::map<std::string, std::string> Last() {
    std::lock_guard<std::mutex> hold(lock);
    return last;
  }
  std::vector<Message> All() {
    std::lock_guard<std::mutex> hold(lock);
    return all;
  }
  bool WaitLast(const std::string& topic, const std::function<bool(const std::string&)>& good,
                std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return WaitFor(
        [&] {
          std::lock_guard<std::mutex> hold(lock);
          auto it = last.find(topic);
          return it != last.end() && good(it->second);
        },
        bound);
  }
};

}  // namespace kxwatch
