// Who's online from the real kestrix2-watch: its JSON file beside a busy
// board, and a real mosquitto broker with the state a new subscriber gets,
// a broker that dies, freezes or was never there, a watcher killed, TLS
// with a password, and messages sent to the watcher's topics.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "../core/usernet_fixture.h"
#include "history/history.h"
#include "core/record_lock.h"
#include "mqtt_broker.h"
#include "watch_process.h"

using namespace kxwatch;
using kxtest::MakeRecord;
using kxtest::ReadAll;
using kxtest::UsernetImage;
using kxtest::WriteAll;

namespace {

const std::string WATCH = KX_WATCH_EXE;
const std::string HOST = KX_HOST_EXE;
constexpr auto BOUND = std::chrono::seconds(30);
using nlohmann::json;

// A scratch directory with a board: a usernet file the test writes itself
// (`records`), or the simulator's (`nodes`, `seed`).
struct Board : Scratch {
  std::string usernet = path + "/usernet.dat";
  std::string state = path + "/state";
  std::string db = path + "/state/kestrix2/history.db";
  std::string www = path + "/www";
  std::string file = www + "/who-online.json";
  uint16_t nodes = 0;

  explicit Board(const std::vector<NodeRecord>& records) : nodes(uint16_t(records.size())) {
    mkdir(www.c_str(), 0755);
    WriteAll(usernet, UsernetImage(152, nodes, records));
  }
  Board(int simulatedNodes, int seed) : nodes(uint16_t(simulatedNodes)) {
    mkdir(www.c_str(), 0755);
    EXPECT_EQ(RunToEnd({HOST, "--create", "--nodes", std::to_string(simulatedNodes), "--seed", std::to_string(seed),
                        "--once", "--quiet", usernet},
                       path, "create"),
              0);
  }
  // The board rewrites one record under its lock, as a host does.
  void Put(int n, const NodeRecord& rec) {
    int fd = open(usernet.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(rec, bytes);
    uint32_t at = RecordOffsetFor(nodes, unsigned(n));
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_start = off_t(at);
    fl.l_len = NODE_RECORD_SIZE;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLKW, &fl), 0);
    ASSERT_EQ(pwrite(fd, bytes, NODE_RECORD_SIZE, at), NODE_RECORD_SIZE);
    close(fd);
  }
  std::vector<std::string> Watcher(std::vector<std::string> more) const {
    std::vector<std::string> argv = {WATCH, "--file", usernet};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
};

bool Said(const std::string& file, const std::string& what) { return Slurp(file).find(what) != std::string::npos; }

// Validates each file (or each line of them, with `lines`) against one of
// the schema's definitions with the real validator; "" when all are valid,
// else what it said.
std::string Invalid(const Scratch& s, const std::string& def, const std::vector<std::string>& files,
                    bool lines = false) {
  std::vector<std::string> argv = {KX_PYTHON_EXE, KX_VALIDATOR, KX_SCHEMA, def};
  if (lines) argv.push_back("--lines");
  argv.insert(argv.end(), files.begin(), files.end());
  static int run = 0;
  std::string tag = "validate" + std::to_string(run++);
  int code = RunToEnd(argv, s.path, tag);
  std::string said = Slurp(s / (tag + ".out")) + Slurp(s / (tag + ".err"));
  return code == 0 ? "" : "exit " + std::to_string(code) + ": " + said;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

const NodeRecord IDLE = MakeRecord(' ', "", "", "WAITING FOR CALLER");

std::vector<NodeRecord> FiveNodes() {
  return {MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME"), IDLE,
          MakeRecord('T', "MARY SMITH", "SALEM", "DOWNLOADING UTILS.ZIP"), MakeRecord('0'),
          MakeRecord('P', "PAT WEBB", "DAYTON", "PAGING THE SYSOP")};
}

// ---- Bad input -------------------------------------------------------------

TEST(WhoOnline, BadInput) {
  Board b(FiveNodes());
  std::string open = b / "open-auth";
  WriteText(open, "kestrix\nsecret\n");
  chmod(open.c_str(), 0644);
  std::string groupAuth = b / "group-auth";
  WriteText(groupAuth, "kestrix\nsecret\n");
  chmod(groupAuth.c_str(), 0640);
  std::string noUser = b / "no-user";
  WriteText(noUser, "\nsecret\n");
  chmod(noUser.c_str(), 0600);
  std::string rootOnly = b / "root-only";
  mkdir(rootOnly.c_str(), 0755);
  chmod(b.path.c_str(), 0777);  // room for nobody's output files
  const std::string tryHelp = "Try 'kestrix2-watch --help' for more information.\n";
  const std::string w = "kestrix2-watch: ";
  struct Case {
    std::vector<std::string> args;
    int uid;
    int code;
    std::string err;
  } cases[] = {
      {{"--mqtt", "mqtt//localhost/k"}, -1, 2,
       w + "--mqtt: 'mqtt//localhost/k' is not an mqtt://host[:port]/PREFIX or mqtts://... URL\n" + tryHelp},
      {{"--mqtt", "amqp://localhost/k"}, -1, 2, w + "--mqtt: unknown scheme 'amqp' (mqtt:// or mqtts://)\n" + tryHelp},
      {{"--mqtt", "mqtt://localhost:70000/k"}, -1, 2,
       w + "--mqtt: 'mqtt://localhost:70000/k' has a port out of range (1 to 65535)\n" + tryHelp},
      {{"--json-fields", "name", "--json", b.file}, -1, 2,
       w + "--json-fields: 'name' is not a field (node, status, flag, caller_on, caller, city, operation, message, "
           "mail_waiting, since)\n" + tryHelp},
      {{"--mqtt", "mqtt://localhost/k", "--mqtt-auth", open}, -1, 1,
       w + "the MQTT password file " + open +
           " can be read or changed by other users (mode 0644): refused; make it yours alone with chmod 600 " + open +
           "\n"},
      {{"--mqtt", "mqtt://localhost/k", "--mqtt-auth", groupAuth}, -1, 1,
       w + "the MQTT password file " + groupAuth +
           " can be read or changed by other users (mode 0640): refused; make it yours alone with chmod 600 " +
           groupAuth + "\n"},
      {{"--mqtt", "mqtt://localhost/k", "--mqtt-auth", noUser}, -1, 1,
       w + "the MQTT password file " + noUser + " has no user on its first line\n"},
      {{"--mqtt", "mqtt://localhost/k", "--mqtt-auth", b / "missing"}, -1, 1,
       w + "cannot read the MQTT password file " + b / "missing" + ": No such file or directory\n"},
      {{"--mqtt", "mqtts://localhost/k", "--mqtt-ca", b / "missing.pem"}, -1, 1,
       w + "cannot read the CA certificates " + b / "missing.pem" + ": No such file or directory\n"},
      {{"--json", b / "nowhere/who.json"}, -1, 1,
       w + "cannot write " + b / "nowhere/who.json" + ": No such file or directory\n"},
      {{"--json", b.www}, -1, 1, w + "--json: " + b.www + " is a directory: name the file to write\n"},
      {{"--json", rootOnly + "/who.json"}, 65534, 1, w + "cannot write " + rootOnly + "/who.json: Permission denied\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::string tag = "case" + std::to_string(i++);
    EXPECT_EQ(RunToEnd(b.Watcher(c.args), b.path, tag, b.state, c.uid), c.code);
    EXPECT_EQ(Slurp(b / (tag + ".err")), c.err);
  }
  struct stat st;
  EXPECT_NE(stat(b.db.c_str(), &st), 0) << "bad input made a history";
  EXPECT_NE(stat((rootOnly + "/who.json").c_str(), &st), 0);
}

// ---- The JSON file -----------------------------------------------------------

// A reader (a web server) reads the file over and over while the
// simulator changes the board: every read is a whole document, each of
// them valid by the schema, and the directory holds no leftovers.
TEST(WhoOnline, TheFileIsNeverReadHalfWritten) {
  Board b(20, 7);
  Program host;
  host.Start({HOST, "--rate", "200", "--seed", "7", b.usernet}, b.path, "host");
  Program w;
  w.Start(b.Watcher({"--interval", "100", "--json", b.file, "--json-interval", "100"}), b.path, "watch", b.state);

  std::set<std::string> seen;
  std::vector<std::string> kept;
  size_t reads = 0, halves = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.size() < 41 && std::chrono::steady_clock::now() < end) {
    std::ifstream in(b.file, std::ios::binary);
    if (!in) continue;  // not written yet
    std::stringstream text;
    text << in.rdbuf();
    ++reads;
    std::string doc = text.str();
    if (!json::accept(doc) || doc.back() != '\n') {
      ++halves;
      continue;
    }
    if (seen.insert(doc).second) {
      kept.push_back(b / ("doc" + std::to_string(kept.size()) + ".json"));
      WriteText(kept.back(), doc);
    }
  }
  EXPECT_EQ(halves, 0u) << "of " << reads << " reads";
  ASSERT_GE(seen.size(), 41u) << "the board changed 40 times in a minute, the file did not";
  EXPECT_EQ(Invalid(b, "document", kept), "");
  json last = json::parse(Slurp(kept.back()));
  EXPECT_EQ(last["node_count"], 20);
  EXPECT_EQ(last["watching"], true);

  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(Slurp(w.err), "");
  // The stop is said in the file, and nothing but the file is left.
  json stopped = json::parse(Slurp(b.file));
  EXPECT_EQ(stopped["watching"], false);
  // Every node is in it once: with its caller, or in a run of idle nodes.
  std::vector<int> listed(21, 0);
  for (const json& n : stopped["nodes"]) ++listed.at(n["node"].get<int>());
  for (const json& run : stopped["idle"])
    for (int n = run["from"]; n <= run["to"].get<int>(); ++n) ++listed.at(n);
  EXPECT_EQ(std::count(listed.begin() + 1, listed.end(), 1), 20) << stopped.dump();
  EXPECT_EQ(stopped["callers_on"], stopped["nodes"].size());
  struct stat st;
  ASSERT_EQ(stat(b.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "a web server must read it";
  EXPECT_EQ(RunToEnd({"/bin/ls", "-A", b.www}, b.path, "ls"), 0);
  EXPECT_EQ(Slurp(b / "ls.out"), "who-online.json\n");
  host.Signal(SIGTERM);
  host.Wait();
}

// A busy board (a change every 5 ms, a round every 100 ms) still gets its
// file written at most once an interval of --json-interval (default one
// second): the test counts the renames the kernel reports over the time it
// watched, and a loaded machine can only make them fewer.
TEST(WhoOnline, TheFileIsWrittenAtMostOnceAnInterval) {
  Board b(20, 11);
  Program host;
  host.Start({HOST, "--rate", "200", "--seed", "11", b.usernet}, b.path, "host");
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, b.www.c_str(), IN_MOVED_TO), 0);
  Program w;
  w.Start(b.Watcher({"--interval", "100", "--json", b.file}), b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return json::accept(Slurp(b.file)); }, BOUND)) << Slurp(w.err);
  auto drain = [&] {
    int renames = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        renames += (reinterpret_cast<inotify_event*>(p)->mask & IN_MOVED_TO) != 0;
    return renames;
  };
  drain();
  auto start = std::chrono::steady_clock::now();
  int renames = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        renames += drain();
        return renames >= 4;
      },
      BOUND));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(renames, int(seconds) + 2) << renames << " writes in " << seconds << " s";
  close(in);
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  host.Signal(SIGTERM);
  host.Wait();
}

// The board's code page becomes UTF-8; a public page's field list leaves
// the caller's name and city out of the file altogether.
TEST(WhoOnline, TextsFromTheCodePageAndAPublicFile) {
  Board b({MakeRecord('D', "REN\x82 D\x99RR", "K\x99LN", "IN DOOR: L\x84" "RM"), IDLE, IDLE, MakeRecord('0'), IDLE});
  Program w;
  w.Start(b.Watcher({"--json", b.file}), b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return json::accept(Slurp(b.file)); }, BOUND)) << Slurp(w.err);
  json doc = json::parse(Slurp(b.file));
  ASSERT_EQ(doc["nodes"].size(), 1u);
  // The idle nodes in runs of neighbours in one status.
  EXPECT_EQ(doc["idle"], json::parse(R"J([{"from":2,"to":3,"status":"NoCaller (clear)","flag":" "},
                                          {"from":4,"to":4,"status":"Node Offline","flag":"0"},
                                          {"from":5,"to":5,"status":"NoCaller (clear)","flag":" "}])J"));
  EXPECT_EQ(doc["schema"], 2);
  EXPECT_EQ(doc["callers_on"], 1);
  EXPECT_EQ(doc["nodes"][0]["caller"], "REN\xC3\xA9 D\xC3\x96RR");
  EXPECT_EQ(doc["nodes"][0]["city"], "K\xC3\x96LN");
  EXPECT_EQ(doc["nodes"][0]["operation"], "IN DOOR: L\xC3\xA4RM");
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());

  std::string pub = b.www + "/public.json";
  Program p;
  // A board named outright: the default, from the test's random folder
  // name, may hold the letters looked for below.
  p.Start(b.Watcher({"--json", pub, "--json-fields", "node,status,caller_on,since", "--db", b / "h2.db", "--board",
                     "public"}),
          b.path, "public", b.state);
  ASSERT_TRUE(WaitFor([&] { return json::accept(Slurp(pub)); }, BOUND)) << Slurp(p.err);
  std::string text = Slurp(pub);
  EXPECT_EQ(text.find("REN"), std::string::npos) << text;
  EXPECT_EQ(text.find("LN"), std::string::npos) << text;
  json node = json::parse(text)["nodes"][0];
  EXPECT_EQ(node, json({{"node", 1}, {"status", "In DOOR"}, {"caller_on", true}, {"since", node["since"]}}));
  EXPECT_EQ(json::parse(text)["idle"][1], json({{"from", 4}, {"to", 4}, {"status", "Node Offline"}}));
  EXPECT_EQ(Invalid(b, "document", {b.file, pub}), "");
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Wait());
  EXPECT_EQ(p.ExitCode(), 0);
}

// ---- The broker ----------------------------------------------------------------

// What a new subscriber gets without waiting for any change: the status,
// one retained object per node as the file has it and as the board says,
// the summary; then a change within one interval, with its event.
TEST(WhoOnlineMqtt, ANewSubscriberGetsTheBoardAndChangesArriveWithinAnInterval) {
  Board b(FiveNodes());
  Broker broker(b.path);
  ASSERT_TRUE(broker.Start());
  const int interval = 1000;
  Program w;
  w.Start(b.Watcher({"--interval", std::to_string(interval), "--json", b.file, "--mqtt",
                     "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/bbs/night-owl"}),
          b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return Said(w.out, "publishing to mqtt://127.0.0.1:"); }, BOUND)) << Slurp(w.err);
  ASSERT_TRUE(WaitFor([&] { return json::accept(Slurp(b.file)); }, BOUND));
  EXPECT_TRUE(Said(w.out, "publishing to mqtt://127.0.0.1:" + std::to_string(broker.port) + "/bbs/night-owl\n"));

  Subscriber sub(broker.port, "bbs/night-owl/#");
  ASSERT_TRUE(sub.WaitLast("bbs/night-owl/nodes", [](const std::string&) { return true; }));
  ASSERT_TRUE(sub.WaitLast("bbs/night-owl/node/5", [](const std::string&) { return true; }));
  auto last = sub.Last();
  EXPECT_EQ(last["bbs/night-owl/status"], "online");
  // The same objects as the file's, line for line, for the nodes with a
  // caller on (the file lists the others in runs).
  std::string file = Slurp(b.file);
  for (int n : {1, 3, 5}) {
    std::string object = last["bbs/night-owl/node/" + std::to_string(n)];
    EXPECT_NE(file.find("\n" + object + (n < 5 ? ",\n" : "\n]")), std::string::npos) << object;
  }
  struct Expect {
    const char* status;
    const char* caller;
    const char* city;
    bool on;
  } board[] = {{"In DOOR", "JOHN DOE", "SPRINGFIELD", true},
               {"NoCaller (clear)", "", "", false},
               {"File Transfer", "MARY SMITH", "SALEM", true},
               {"Node Offline", "", "", false},
               {"Paging SysOp", "PAT WEBB", "DAYTON", true}};
  for (int n = 1; n <= 5; ++n) {
    json node = json::parse(last["bbs/night-owl/node/" + std::to_string(n)]);
    const Expect& e = board[n - 1];
    EXPECT_EQ(node["node"], n);
    EXPECT_EQ(node["status"], e.status);
    EXPECT_EQ(node["caller"], e.caller);
    EXPECT_EQ(node["city"], e.city);
    EXPECT_EQ(node["caller_on"], e.on);
  }
  json summary = json::parse(last["bbs/night-owl/nodes"]);
  EXPECT_EQ(summary["node_count"], 5);
  EXPECT_EQ(summary["callers_on"], 3);
  EXPECT_EQ(summary["counts"], json({{"D", 1}, {" ", 1}, {"T", 1}, {"0", 1}, {"P", 1}}));
  for (const auto& m : sub.All())
    if (m.topic != "bbs/night-owl/event") {
      EXPECT_TRUE(m.retained) << m.topic;
    }

  // A caller logs on to node 2.
  b.Put(2, MakeRecord('O', "KEVIN O'BRIEN", "NEWPORT", "LOGGING ON"));
  auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(sub.WaitLast("bbs/night-owl/node/2",
                           [](const std::string& p) { return p.find("KEVIN O'BRIEN") != std::string::npos; }));
  Subscriber::Message arrived;
  for (const auto& m : sub.All())
    if (m.topic == "bbs/night-owl/node/2" && m.payload.find("KEVIN") != std::string::npos) arrived = m;
  // Within the round that read it: an interval, and the broker's hop.
  EXPECT_LT(arrived.at - written, std::chrono::milliseconds(interval + 900));
  ASSERT_TRUE(sub.WaitLast("bbs/night-owl/event", [](const std::string& p) { return p.find("logon") != std::string::npos; }));
  json logon = json::parse(sub.Last()["bbs/night-owl/event"]);
  EXPECT_EQ(logon["node"], 2);
  EXPECT_EQ(logon["caller"], "KEVIN O'BRIEN");
  EXPECT_TRUE(sub.WaitLast("bbs/night-owl/nodes", [](const std::string& p) { return json::parse(p)["callers_on"] == 4; }));

  // Everything sent is valid by the schema.
  std::string nodes, summaries, events;
  for (const auto& m : sub.All()) {
    if (m.topic == "bbs/night-owl/nodes") summaries += m.payload + "\n";
    else if (m.topic == "bbs/night-owl/event") events += m.payload + "\n";
    else if (m.topic.rfind("bbs/night-owl/node/", 0) == 0) nodes += m.payload + "\n";
  }
  WriteText(b / "nodes.txt", nodes);
  WriteText(b / "summaries.txt", summaries);
  WriteText(b / "events.txt", events);
  EXPECT_EQ(Invalid(b, "node", {b / "nodes.txt"}, true), "");
  EXPECT_EQ(Invalid(b, "summary", {b / "summaries.txt"}, true), "");
  EXPECT_EQ(Invalid(b, "event", {b / "events.txt"}, true), "");

  // A stop says so on the status topic.
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_TRUE(sub.WaitLast("bbs/night-owl/status", [](const std::string& p) { return p == "offline"; }));
  EXPECT_EQ(Slurp(w.err), "");
}

// Killed with -9, the watcher cannot say it stops: the broker says it
// for it with the will, retained, so a subscriber that comes later reads
// it too rather than the "online" from before.
TEST(WhoOnlineMqtt, AKilledWatchersWillSaysOffline) {
  Board b(FiveNodes());
  Broker broker(b.path);
  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker.port, "k/status");
  Program w;
  w.Start(b.Watcher({"--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/k"}), b.path, "watch", b.state);
  ASSERT_TRUE(sub.WaitLast("k/status", [](const std::string& p) { return p == "online"; })) << Slurp(w.err);
  w.Signal(SIGKILL);
  ASSERT_TRUE(w.Wait());
  EXPECT_TRUE(sub.WaitLast("k/status", [](const std::string& p) { return p == "offline"; }));
  Subscriber late(broker.port, "k/status");
  EXPECT_TRUE(late.WaitLast("k/status", [](const std::string& p) { return p == "offline"; }));
}

// Stopped by SIGINT, the watcher says "offline" and ends with exit 0 and
// nothing on standard error; in the sanitizers' build with the leak check
// on, which reports the broker's link left behind at the exit.
TEST(WhoOnlineMqtt, AStoppedWatcherLeavesNothingBehind) {
  Board b(FiveNodes());
  Broker broker(b.path);
  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker.port, "k/status");
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanBefore = asan ? asan : "";
  setenv("ASAN_OPTIONS", (asanBefore + (asanBefore.empty() ? "" : ":") + "detect_leaks=1").c_str(), 1);
  Program w;
  w.Start(b.Watcher({"--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/k"}), b.path, "watch", b.state);
  if (asan)
    setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(sub.WaitLast("k/status", [](const std::string& p) { return p == "online"; })) << Slurp(w.err);
  w.Signal(SIGINT);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(Slurp(w.err), "");
  EXPECT_TRUE(sub.WaitLast("k/status", [](const std::string& p) { return p == "offline"; }));
}

// A broker that takes the connection but not what is published (its access
// rules give the watcher's user another prefix; a prefix under $SYS/,
// which the broker keeps for itself): said once, and the watching goes on.
TEST(WhoOnlineMqtt, ABrokerThatRefusesThePublishingIsSaidOnce) {
  Board b(FiveNodes());
  const std::string passwords = b / "passwords";
  ASSERT_EQ(RunToEnd({KX_MOSQUITTO_PASSWD_EXE, "-c", "-b", passwords, "kestrix", "pass"}, b.path, "passwd"), 0);
  WriteText(b / "acl", "user kestrix\ntopic write other/#\n");
  WriteText(b / "auth", "kestrix\npass\n");
  chmod((b / "auth").c_str(), 0600);
  Broker broker(b.path, "allow_anonymous true\npassword_file " + passwords + "\nacl_file " + b / "acl" + "\n");
  ASSERT_TRUE(broker.Start());
  const std::string at = "mqtt://127.0.0.1:" + std::to_string(broker.port);
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"--mqtt", at + "/bbs", "--mqtt-auth", b / "auth"}, "bbs"},
      {{"--mqtt", at + "/$SYS/bbs"}, "$SYS/bbs"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--db", b / ("h" + std::to_string(i) + ".db"), "--interval", "100"});
    const std::string log = b / "mosquitto.log";
    const size_t logStart = Slurp(log).size();
    Program w;
    w.Start(b.Watcher(args), b.path, "refused" + std::to_string(i++), b.state);
    ASSERT_TRUE(WaitFor([&] { return Said(w.err, "refuses"); }, BOUND)) << Slurp(w.err) << Slurp(w.out);
    // Node 3's caller has the same name: the session waited for is node 2's.
    b.Put(2, MakeRecord('D', "MARY SMITH", "SALEM"));
    const std::string db = b / ("h" + std::to_string(i - 1) + ".db");
    ASSERT_TRUE(WaitFor(
        [&] { return QueryOne(db, "SELECT count(*) FROM sessions WHERE node = 2 AND caller = 'MARY SMITH'") == "1"; },
        BOUND));
    b.Put(2, IDLE);
    // This broker drops the client at each refused publish: the watcher
    // comes back later and later, and says the outage once, not at every
    // connection.
    ASSERT_TRUE(WaitFor([&] { return Count(Slurp(log).substr(logStart), "New client connected") >= 3; }, BOUND))
        << Slurp(log).substr(logStart);
    EXPECT_LE(Count(Slurp(w.err), "lost the MQTT broker"), 1u) << Slurp(w.err);
    EXPECT_EQ(Count(Slurp(w.out), "is back"), 0u) << Slurp(w.out);
    const std::string said = "kestrix2-watch: the MQTT broker at " + at + "/" + c.prefix +
                             " refuses what the watcher publishes under " + c.prefix +
                             "/ (Not authorized): nothing arrives for its subscribers; let the watcher's user "
                             "publish there, or choose another prefix\n";
    EXPECT_EQ(Count(Slurp(w.err), said), 1u) << Slurp(w.err);
    EXPECT_EQ(Count(Slurp(w.err), "refuses"), 1u) << Slurp(w.err);
    w.Signal(SIGTERM);
    ASSERT_TRUE(w.Wait());
    EXPECT_EQ(w.ExitCode(), 0);
  }
}

// No broker at the start: said once, and the file and the history go on
// meanwhile; once a broker listens there, it gets the board.
TEST(WhoOnlineMqtt, ABrokerNotThereAtTheStartIsWaitedFor) {
  Board b(FiveNodes());
  Broker broker(b.path);  // its port, not yet listened on
  Program w;
  w.Start(b.Watcher({"--interval", "200", "--json", b.file, "--mqtt",
                     "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/k"}),
          b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return Said(w.err, "cannot reach the MQTT broker"); }, BOUND)) << Slurp(w.out);
  EXPECT_EQ(Slurp(w.err), "kestrix2-watch: cannot reach the MQTT broker at mqtt://127.0.0.1:" +
                              std::to_string(broker.port) +
                              "/k (Connection refused): the watching goes on, and the watcher keeps trying\n");
  ASSERT_TRUE(WaitFor([&] { return json::accept(Slurp(b.file)); }, BOUND));
  ASSERT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT count(*) FROM sessions") == "3"; }, BOUND));
  b.Put(2, MakeRecord('O', "KEVIN O'BRIEN", "NEWPORT", "LOGGING ON"));
  ASSERT_TRUE(WaitFor([&] { return Said(b.file, "KEVIN O'BRIEN"); }, BOUND));
  ASSERT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT count(*) FROM sessions") == "4"; }, BOUND));

  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitFor([&] { return Said(w.out, "publishing to"); }, BOUND)) << Slurp(w.err);
  Subscriber sub(broker.port, "k/#");
  EXPECT_TRUE(sub.WaitLast("k/node/2", [](const std::string& p) { return p.find("KEVIN") != std::string::npos; }));
  EXPECT_TRUE(sub.WaitLast("k/status", [](const std::string& p) { return p == "online"; }));
  EXPECT_EQ(Count(Slurp(w.err), "\n"), 1u) << Slurp(w.err);
}

// The broker killed and started again on its port, having lost every
// retained message: the watcher says it once, goes on watching, and puts
// the whole state back, with what changed meanwhile.
TEST(WhoOnlineMqtt, ARestartedBrokerGetsTheStateBack) {
  Board b(FiveNodes());
  Broker broker(b.path);
  ASSERT_TRUE(broker.Start());
  Program w;
  w.Start(b.Watcher({"--interval", "200", "--json", b.file, "--mqtt",
                     "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/k"}),
          b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return Said(w.out, "publishing to"); }, BOUND)) << Slurp(w.err);

  broker.Kill();
  ASSERT_TRUE(WaitFor([&] { return Said(w.err, "lost the MQTT broker"); }, BOUND));
  b.Put(1, MakeRecord(' ', "", "", "WAITING FOR CALLER"));
  b.Put(2, MakeRecord('O', "KEVIN O'BRIEN", "NEWPORT", "LOGGING ON"));
  ASSERT_TRUE(WaitFor([&] { return Said(b.file, "KEVIN O'BRIEN"); }, BOUND));
  ASSERT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT count(*) FROM sessions WHERE caller = 'KEVIN O''BRIEN'") == "1"; }, BOUND));

  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker.port, "k/#");
  ASSERT_TRUE(sub.WaitLast("k/node/2", [](const std::string& p) { return p.find("KEVIN") != std::string::npos; }))
      << Slurp(w.err);
  ASSERT_TRUE(sub.WaitLast("k/nodes", [](const std::string&) { return true; }));
  auto last = sub.Last();
  EXPECT_EQ(last["k/status"], "online");
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(last.count("k/node/" + std::to_string(n)), 1u) << n;
  EXPECT_EQ(json::parse(last["k/node/1"])["caller_on"], false);
  EXPECT_TRUE(Said(w.out, "is back: the board's state is published again"));
  EXPECT_EQ(Count(Slurp(w.err), "\n"), 1u) << Slurp(w.err);
}

// A broker that takes connections but answers nothing (stopped with
// SIGSTOP before the watcher came): the rounds, the file and the history
// go on as if there were no broker; once it runs again it gets the board.
TEST(WhoOnlineMqtt, AFrozenBrokerStallsNoRound) {
  Board b(20, 13);
  Broker broker(b.path);
  ASSERT_TRUE(broker.Start());
  broker.process.Signal(SIGSTOP);
  Program host;
  host.Start({HOST, "--rate", "100", "--seed", "13", b.usernet}, b.path, "host");
  Program w;
  w.Start(b.Watcher({"--interval", "100", "--json", b.file, "--mqtt",
                     "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/k"}),
          b.path, "watch", b.state);
  std::set<std::string> docs;
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string d = Slurp(b.file);
        if (json::accept(d)) docs.insert(d);
        return docs.size() >= 15;
      },
      BOUND))
      << docs.size() << " documents; " << Slurp(w.err);
  std::string sessions = QueryOne(b.db, "SELECT count(*) FROM sessions");
  EXPECT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT count(*) FROM sessions") != sessions; }, BOUND));
  EXPECT_FALSE(Said(w.out, "publishing to"));

  broker.process.Signal(SIGCONT);
  ASSERT_TRUE(WaitFor([&] { return Said(w.out, "publishing to"); }, std::chrono::seconds(60))) << Slurp(w.err);
  Subscriber sub(broker.port, "k/#");
  EXPECT_TRUE(sub.WaitLast("k/node/20", [](const std::string&) { return true; }));
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  host.Signal(SIGTERM);
  host.Wait();
}

// A broker that takes no packet as large as a node's object (its
// max_packet_size, told in its answer): the library refuses those at the
// publish; that is said once, and the rest (the status, the summary)
// is published on the connection, which stays up.
TEST(WhoOnlineMqtt, MessagesTooLargeForTheBrokerAreSaidOnceAndTheRestGoesOn) {
  Board b(FiveNodes());
  Broker broker(b.path, "allow_anonymous true\nmax_packet_size 160\n");
  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker.port, "k/#");
  Program w;
  w.Start(b.Watcher({"--interval", "100", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/k"}),
          b.path, "watch", b.state);
  ASSERT_TRUE(sub.WaitLast("k/nodes", [](const std::string& p) { return p.find("\"callers_on\":3") != p.npos; }))
      << Slurp(w.err);
  b.Put(2, MakeRecord('O', "KEVIN O'BRIEN", "NEWPORT", "LOGGING ON"));
  ASSERT_TRUE(sub.WaitLast("k/nodes", [](const std::string& p) { return p.find("\"callers_on\":4") != p.npos; }))
      << Slurp(w.err);
  const std::string said = "kestrix2-watch: the MQTT broker at mqtt://127.0.0.1:" + std::to_string(broker.port) +
                           "/k cannot take the message for k/node/";
  EXPECT_EQ(Count(Slurp(w.err), said), 1u) << Slurp(w.err);
  EXPECT_EQ(Count(Slurp(w.err), "\n"), 1u) << Slurp(w.err);
  for (const auto& m : sub.All()) EXPECT_EQ(m.topic.rfind("k/node/", 0), std::string::npos) << m.topic;
  EXPECT_EQ(sub.Last()["k/status"], "online");
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
}

// What the broker's side of its connections on `port` holds unread, from
// the kernel's table (a stopped broker reads nothing).
long UnreadAtBroker(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  long unread = 0;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    size_t colon = local.find(':'), queueColon = queues.find(':');
    if (colon == std::string::npos || queueColon == std::string::npos || state != "01") continue;
    if (std::stol(local.substr(colon + 1), nullptr, 16) == port)
      unread += std::stol(queues.substr(queueColon + 1), nullptr, 16);
  }
  return unread;
}

// An event handed to the broker that dies before acknowledging it (stopped,
// then killed) is not lost with the connection: the next broker gets it.
// Nothing changes on the board afterwards, so an event the new broker
// receives is that one, and its log says so.
TEST(WhoOnlineMqtt, AnEventTheBrokerNeverAcknowledgedGoesToTheNextConnection) {
  Board b(FiveNodes());
  Broker broker(b.path);
  ASSERT_TRUE(broker.Start());
  Program w;
  w.Start(b.Watcher({"--interval", "100", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/k"}),
          b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return Said(w.out, "publishing to"); }, BOUND)) << Slurp(w.err);
  ASSERT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT count(*) FROM sessions") == "3"; }, BOUND));
  ASSERT_TRUE(WaitFor([&] { return UnreadAtBroker(broker.port) == 0; }, BOUND));

  broker.process.Signal(SIGSTOP);
  b.Put(2, MakeRecord('O', "KEVIN O'BRIEN", "NEWPORT", "LOGGING ON"));
  ASSERT_TRUE(WaitFor([&] { return QueryOne(b.db, "SELECT count(*) FROM sessions") == "4"; }, BOUND));
  // The round's messages (the node, the logon, the summary) lie unread at
  // the stopped broker: their count of bytes no longer grows.
  long unread = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        long now = UnreadAtBroker(broker.port);
        bool still = now > 0 && now == unread;
        unread = now;
        if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return still;
      },
      BOUND));
  broker.Kill();
  ASSERT_TRUE(WaitFor([&] { return Said(w.err, "lost the MQTT broker"); }, BOUND));
  // The log is appended to: what the new broker says comes after this.
  const std::string log = b / "mosquitto.log";
  size_t before = Slurp(log).size();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitFor([&] { return Said(w.out, "is back"); }, BOUND)) << Slurp(w.err);
  auto fresh = [&] {
    std::string text = Slurp(log);
    return text.size() > before ? text.substr(before) : std::string();
  };
  EXPECT_TRUE(WaitFor([&] { return fresh().find("'k/event'") != std::string::npos; }, BOUND)) << fresh();
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
}

// The watcher's resident memory in kB, from the kernel; 0 when it is gone.
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A broker stopped with SIGSTOP while the board changes every node every
// round, callers coming and going: the library would keep every message
// (about 4 MB more a second here); the watcher keeps the latest state, so
// its memory stays flat. Once the broker runs again, the retained state is
// the board's, and the events lost meanwhile are counted once.
TEST(WhoOnlineMqtt, AStoppedBrokerCostsNoMemoryAndGetsTheLatestBoard) {
  constexpr uint16_t NODES = 2000;
  auto boardAt = [](int round) {
    std::vector<NodeRecord> records;
    for (int n = 1; n <= NODES; ++n) {
      std::string op = "ROUND " + std::to_string(round);
      // A tenth of the callers change every other round: a logoff and a logon each.
      std::string name = "CALLER " + std::to_string(n) + (n % 10 == 0 ? "/" + std::to_string(round / 2) : "");
      records.push_back(MakeRecord('D', name.c_str(), "SPRINGFIELD", op.c_str()));
    }
    return UsernetImage(152, NODES, records);
  };
  Board b(std::vector<NodeRecord>(NODES, IDLE));
  WriteAll(b.usernet, boardAt(0));
  Broker broker(b.path);
  ASSERT_TRUE(broker.Start());
  // The sanitizers' build holds freed memory back for a while; the bound is
  // about what is kept, not about that.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  Program w;
  w.Start(b.Watcher({"--interval", "100", "--max-reads-per-second", "100000", "--mqtt",
                     "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/k"}),
          b.path, "watch", b.state);
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  ASSERT_TRUE(WaitFor([&] { return Said(w.out, "publishing to"); }, BOUND)) << Slurp(w.err);

  int fd = open(b.usernet.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int round = 0;
  // The board's next state in place, at most every 100 ms (a round's
  // interval); returns the peak memory seen over `seconds`.
  auto play = [&](double seconds) {
    long peak = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
      std::vector<uint8_t> image = boardAt(++round);
      EXPECT_EQ(pwrite(fd, image.data(), image.size(), 0), ssize_t(image.size()));
      peak = std::max(peak, ResidentKb(w.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return peak;
  };
  long warm = play(4);  // the state, the history and the broker at full speed
  broker.process.Signal(SIGSTOP);
  long frozen = play(15);
  broker.process.Signal(SIGCONT);
  close(fd);
  EXPECT_GT(warm, 0);
  EXPECT_LT(frozen - warm, 12 * 1024) << "kB: " << warm << " before the stop, " << frozen << " while stopped";

  // A new subscriber gets every node as the board last was.
  std::vector<uint8_t> last = boardAt(round);
  Subscriber sub(broker.port, "k/node/#");
  std::string lastOp = "ROUND " + std::to_string(round);
  auto same = [&] {
    auto got = sub.Last();
    for (int n = 1; n <= NODES; ++n) {
      auto it = got.find("k/node/" + std::to_string(n));
      if (it == got.end() || !json::accept(it->second)) return false;
      json node = json::parse(it->second);
      std::string name = "CALLER " + std::to_string(n) + (n % 10 == 0 ? "/" + std::to_string(round / 2) : "");
      if (node["operation"] != lastOp || node["caller"] != name) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(same, std::chrono::seconds(60))) << Slurp(w.err);
  // Said when the events caught up again, with how many were lost.
  EXPECT_TRUE(WaitFor([&] { return Said(w.err, " events were dropped, the oldest first"); }, BOUND)) << Slurp(w.err);
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
}

// TLS with a CA of the test's own and a broker that wants a password: the
// right password publishes; a wrong one, or a CA the watcher was not told
// to trust, is said once while the watching goes on.
TEST(WhoOnlineMqtt, TlsWithAPassword) {
  Board b(FiveNodes());
  auto sh = [&](const std::string& cmd) { return RunToEnd({"/bin/sh", "-c", cmd}, b.path, "sh"); };
  const std::string ssl = KX_OPENSSL_EXE;
  ASSERT_EQ(sh(ssl + " req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=kx-test-ca"), 0)
      << Slurp(b / "sh.err");
  ASSERT_EQ(sh(ssl + " req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost"), 0);
  WriteText(b / "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  ASSERT_EQ(sh(ssl + " x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
                     "-extfile san.ext"),
            0)
      << Slurp(b / "sh.err");
  ASSERT_EQ(sh(std::string(KX_MOSQUITTO_PASSWD_EXE) + " -c -b passwords kestrix 's3cret pass'"), 0)
      << Slurp(b / "sh.err");
  chmod((b / "passwords").c_str(), 0600);
  std::string extra = "allow_anonymous false\npassword_file " + b / "passwords" + "\ncafile " + b / "ca.pem" +
                      "\ncertfile " + b / "server.pem" + "\nkeyfile " + b / "server.key" + "\n";
  Broker broker(b.path, extra);
  ASSERT_TRUE(broker.Start()) << Slurp(b / "mosquitto.log");
  WriteText(b / "auth", "kestrix\ns3cret pass\n");
  chmod((b / "auth").c_str(), 0600);
  WriteText(b / "wrong", "kestrix\nguess\n");
  chmod((b / "wrong").c_str(), 0600);
  std::string url = "mqtts://localhost:" + std::to_string(broker.port) + "/tls";

  Program good;
  good.Start(b.Watcher({"--mqtt", url, "--mqtt-ca", b / "ca.pem", "--mqtt-auth", b / "auth"}), b.path, "good",
             b.state);
  ASSERT_TRUE(WaitFor([&] { return Said(good.out, "publishing to " + url); }, BOUND))
      << Slurp(good.err) << Slurp(b / "mosquitto.log");
  Subscriber sub(broker.port, "tls/#", b / "ca.pem", "kestrix", "s3cret pass");
  EXPECT_TRUE(sub.WaitLast("tls/node/1", [](const std::string& p) { return p.find("JOHN DOE") != std::string::npos; }));
  EXPECT_TRUE(sub.WaitLast("tls/status", [](const std::string& p) { return p == "online"; }));
  EXPECT_EQ(Slurp(good.err), "");
  EXPECT_EQ(Slurp(b / "mosquitto.log").find("s3cret"), std::string::npos);

  Program wrong;
  wrong.Start(b.Watcher({"--mqtt", url, "--mqtt-ca", b / "ca.pem", "--mqtt-auth", b / "wrong", "--db", b / "h2.db",
                         "--json", b.file}),
              b.path, "wrong", b.state);
  ASSERT_TRUE(WaitFor([&] { return Said(wrong.err, "refused"); }, BOUND)) << Slurp(wrong.err);
  EXPECT_EQ(Slurp(wrong.err), "kestrix2-watch: cannot reach the MQTT broker at " + url +
                                  " (the broker refused: Not authorized): the watching goes on, "
                                  "and the watcher keeps trying\n");
  EXPECT_TRUE(WaitFor([&] { return json::accept(Slurp(b.file)); }, BOUND));

  // Without --mqtt-ca the system's certificates are trusted, and the
  // test's CA is not among them.
  Program untrusted;
  untrusted.Start(b.Watcher({"--mqtt", url, "--mqtt-auth", b / "auth", "--db", b / "h3.db"}), b.path, "untrusted",
                  b.state);
  ASSERT_TRUE(WaitFor([&] { return Said(untrusted.err, "cannot reach"); }, BOUND));
  EXPECT_TRUE(Said(untrusted.err, "(TLS: ")) << Slurp(untrusted.err);
  EXPECT_TRUE(Said(untrusted.err, "certificate verify failed")) << Slurp(untrusted.err);
  EXPECT_FALSE(Said(untrusted.out, "publishing"));
  for (Program* p : {&good, &wrong, &untrusted}) {
    EXPECT_TRUE(p->Running());
    p->Signal(SIGTERM);
    EXPECT_TRUE(p->Wait());
    EXPECT_EQ(p->ExitCode(), 0);
  }
  EXPECT_EQ(Count(Slurp(wrong.err), "\n"), 1u) << Slurp(wrong.err);
  EXPECT_EQ(Count(Slurp(untrusted.err), "\n"), 1u) << Slurp(untrusted.err);
}

// Anyone may publish under the watcher's prefix: the watcher subscribes
// to nothing, so none of it reaches the board's file, and the rounds go on.
TEST(WhoOnlineMqtt, MessagesToItsTopicsChangeNothing) {
  Board b(FiveNodes());
  Broker broker(b.path);
  ASSERT_TRUE(broker.Start());
  Program w;
  w.Start(b.Watcher({"--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/k", "--interval", "200"}),
          b.path, "watch", b.state);
  ASSERT_TRUE(WaitFor([&] { return Said(w.out, "publishing to"); }, BOUND)) << Slurp(w.err);
  std::vector<uint8_t> before = ReadAll(b.usernet);

  mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  ASSERT_EQ(mosquitto_connect(mosq, "127.0.0.1", broker.port, 30), MOSQ_ERR_SUCCESS);
  mosquitto_loop_start(mosq);
  const std::string evil = R"({"node":1,"status":"Node Offline","flag":"0","caller":"INTRUDER","message":"HACKED"})";
  struct {
    const char* topic;
    std::string payload;
    bool retain;
  } sends[] = {
      {"k/node/1", evil, false},       {"k/node/1/set", evil, false}, {"k/nodes", "{}", false},
      {"k/status", "offline", false},  {"k/event", "{\"event\":\"page\"}", false}, {"k/set", "node 1 0", false},
      {"k/command", "quit", false},    {"k", std::string(100000, 'x'), false},     {"k/node/3", "", false},
  };
  int mid = 0;
  for (auto& s : sends)
    ASSERT_EQ(mosquitto_publish(mosq, &mid, s.topic, int(s.payload.size()), s.payload.data(), 1, s.retain),
              MOSQ_ERR_SUCCESS);

  // The rounds go on: a change the board makes afterwards is published.
  Subscriber sub(broker.port, "k/node/2");
  b.Put(2, MakeRecord('O', "KEVIN O'BRIEN", "NEWPORT", "LOGGING ON"));
  std::vector<uint8_t> expected = ReadAll(b.usernet);
  ASSERT_TRUE(sub.WaitLast("k/node/2", [](const std::string& p) { return p.find("KEVIN") != std::string::npos; }));
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);

  EXPECT_EQ(ReadAll(b.usernet), expected);
  // Only node 2's record differs from what it was: the test's own write.
  uint32_t at = RecordOffsetFor(b.nodes, 2);
  for (size_t i = 0; i < before.size(); ++i)
    if (i < at || i >= at + NODE_RECORD_SIZE) {
      ASSERT_EQ(before[i], expected[i]) << "byte " << i;
    }
  EXPECT_TRUE(w.Running());
  // The broker's own log: the watcher never asked for a subscription.
  std::string log = Slurp(b / "mosquitto.log");
  EXPECT_NE(log.find("New client connected from 127.0.0.1"), std::string::npos);
  EXPECT_NE(log.find("kestrix2-watch-"), std::string::npos);
  EXPECT_EQ(log.find("SUBSCRIBE from kestrix2-watch"), std::string::npos) << log;
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  EXPECT_EQ(Slurp(w.err), "");
}

}  // namespace
