// The Prometheus exporter of the real kestrix2-watch: its options, a scrape
// checked by Debian's promtool, and a real Prometheus server (started by
// the test on a free loopback port with its own configuration and data
// directory) scraping two watchers of two boards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <memory>
#include <regex>
#include <set>

#include "../core/usernet_fixture.h"
#include "core/record_lock.h"
#include "mqtt_broker.h"
#include "watch/watch.h"
#include "watch_process.h"

using namespace kxwatch;
using kxtest::MakeRecord;
using kxtest::UsernetImage;
using kxtest::WriteAll;

namespace {

const std::string WATCH = KX_WATCH_EXE;
// An upper limit on the waits for another process, not a delay: it is long so that a slow machine
// does not fail a test that would still have come to its result.
constexpr auto BOUND = std::chrono::seconds(60);

// ---- The options --------------------------------------------------------------

TEST(MetricsOptions, ListenAddresses) {
  struct Case {
    const char* text;
    const char* listen;  // null: refused
  } cases[] = {
      {"9100", "127.0.0.1:9100"},   {"0.0.0.0:9100", "0.0.0.0:9100"}, {"[::1]:9100", "[::1]:9100"},
      {"localhost:1", "localhost:1"}, {"::1:9100", nullptr},           {"0", nullptr},
      {"65536", nullptr},             {"host:", nullptr},               {":9100", nullptr},
      {"web", nullptr},               {"9100x", nullptr},               {"a b:9100", nullptr},
  };
  for (const Case& c : cases) {
    std::string listen;
    // Emptied for each case, so that a refusal that writes no reason fails the search for
    // "--metrics" instead of passing on the text of the case before.
    char why[200] = "";
    bool ok = ParseMetricsAddress(c.text, &listen, why, sizeof why);
    EXPECT_EQ(ok, c.listen != nullptr) << c.text;
    // EXPECT_EQ does not stop the test, so an address that was wrongly accepted gets this far with
    // a null c.listen; testing both keeps that null from being compared with a std::string.
    if (ok && c.listen) {
      EXPECT_EQ(listen, c.listen) << c.text;
    } else {
      EXPECT_NE(std::string(why).find("--metrics"), std::string::npos) << c.text;
    }
  }
}

TEST(MetricsOptions, BoardNames) {
  struct Given {
    const char* name;
    bool ok;
  } given[] = {{"main", true},   {"Main-Board_2.old", true}, {"", false},         {".hidden", false},
               {"-x", false},    {"a b", false},             {"a/b", false},      {"caf\xc3\xa9", false},
               {"a\"b", false},  {"x{y}", false}};
  for (const Given& g : given) {
    char why[200] = "";
    EXPECT_EQ(CheckBoardName(g.name, why, sizeof why), g.ok) << g.name;
  }
  // The longest name is still accepted and one more byte is refused, which pins the limit on both
  // sides. The accepted call also passes no buffer for the reason, so CheckBoardName must not need
  // one when the name is good.
  EXPECT_TRUE(CheckBoardName(std::string(BOARD_NAME_MAX, 'a').c_str(), nullptr, 0));
  char why[200];
  EXPECT_FALSE(CheckBoardName(std::string(BOARD_NAME_MAX + 1, 'a').c_str(), why, sizeof why));

  // The name comes from the folder that holds usernet.dat. A space or a byte outside ASCII turns
  // into an underscore, so the two bytes of one accented letter give "caf__"; a leading dot is
  // dropped, a long name is cut to BOARD_NAME_MAX, and a doubled slash does not count as an empty
  // folder. Where no usable character is left, or there is no folder, the name is "board".
  struct FromPath {
    std::string path;
    std::string board;
  } paths[] = {
      {"/srv/bbs/Main Board/usernet.dat", "Main_Board"},
      {"/srv/bbs/.night/usernet.dat", "night"},
      {"/srv/caf\xc3\xa9/usernet.dat", "caf__"},
      {"/srv/\xc3\xa9/usernet.dat", "board"},
      {"/usernet.dat", "board"},
      {"/srv/" + std::string(100, 'b') + "/usernet.dat", std::string(BOARD_NAME_MAX, 'b')},
      {"/srv/ok//usernet.dat", "ok"},
  };
  for (const FromPath& p : paths) {
    std::string name = BoardNameFromPath(p.path);
    EXPECT_EQ(name, p.board) << p.path;
    // Ties the two functions together: a derived name must meet the same rules as one given with
    // --board, the fallback and the cut name included.
    EXPECT_TRUE(CheckBoardName(name.c_str(), why, sizeof why)) << name;
  }
}

TEST(MetricsOptions, CommandLines) {
  // The options are judged together as well as one by one: --metrics-per-node is refused without
  // --metrics, and --metrics is refused beside --last. Both spellings, "--metrics 9100" and
  // "--metrics=9100", must work. A bad board name is refused in the --last mode too.
  struct Case {
    std::vector<const char*> argv;
    int result;
  } cases[] = {
      {{"w", "--metrics", "9100", "--board", "main"}, WATCH_RUN},
      {{"w", "--metrics=9100", "--metrics-per-node", "off"}, WATCH_RUN},
      {{"w", "--metrics-per-node", "off"}, WATCH_BAD_OPTION},
      {{"w", "--metrics", "9100", "--metrics-per-node", "no"}, WATCH_BAD_OPTION},
      {{"w", "--metrics", "99999"}, WATCH_BAD_OPTION},
      {{"w", "--board", "a b"}, WATCH_BAD_OPTION},
      {{"w", "--last", "--metrics", "9100"}, WATCH_BAD_OPTION},
      {{"w", "--stats", "--board", "main"}, WATCH_RUN},  // the board's own figures
      {{"w", "--last", "--board", "a b"}, WATCH_BAD_OPTION},
  };
  for (const Case& c : cases) {
    WatchOptions opts;
    char why[200] = "";
    EXPECT_EQ(ParseWatchOptions(int(c.argv.size()), c.argv.data(), &opts, why, sizeof why), c.result)
        << c.argv[1] << " " << why;
  }
  const char* argv[] = {"w", "--metrics", "9100", "--metrics-per-node=off", "--board=night"};
  WatchOptions opts;
  char why[200];
  ASSERT_EQ(ParseWatchOptions(5, argv, &opts, why, sizeof why), WATCH_RUN);
  EXPECT_STREQ(opts.metrics, "9100");
  EXPECT_FALSE(opts.metricsPerNode);
  EXPECT_STREQ(opts.board, "night");
}

// ---- HTTP ------------------------------------------------------------------------

// One GET on a loopback port: the body of a 200 answer, else "" (with
// `status` the answer's first line).
std::string Get(int port, const std::string& target, std::string* status = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten seconds for a send or a receive, so a server that accepts and then says nothing cannot
  // hang the test. A receive that times out returns -1 and ends the loop below like a closed
  // connection, and what has arrived by then is judged.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the server has already closed into an error return; without
    // it SIGPIPE would end the whole test program.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      char buf[65536];
      // The answer's length is not parsed: the request is HTTP/1.0 without keep-alive, so the
      // server closes the connection after its answer and recv then returns 0.
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    }
  }
  close(fd);
  size_t eol = answer.find("\r\n");
  if (status) *status = answer.substr(0, eol);
  size_t body = answer.find("\r\n\r\n");
  // Both versions are accepted because a server may answer a 1.0 request with a 1.1 status line.
  // With no answer at all the string is empty, the comparison fails and the result is "", which
  // lets callers poll a port that nobody listens on yet. A 200 with an empty body gives "" as
  // well.
  if (answer.compare(0, 12, "HTTP/1.1 200") != 0 && answer.compare(0, 12, "HTTP/1.0 200") != 0) return "";
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

std::string UrlEncoded(const std::string& text) {
  std::string out;
  char hex[4];
  // The bytes are taken as unsigned: isalnum is undefined for negative values other than EOF, and
  // a negative char would print as eight hex digits instead of two. A brace becomes %7B and an
  // equals sign %3D, each filling hex with three characters and the final null.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += char(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Whether a socket listens on `port` at exactly `hexAddress` (as
// /proc/net/tcp writes it) and at no other IPv4 address.
bool ListensOnlyAt(int port, const std::string& hexAddress) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[16];
  // The kernel writes the port as four upper-case hex digits after a colon, so port 9100 is looked
  // for as ":238C".
  std::snprintf(want, sizeof want, ":%04X", port);
  bool at = false, elsewhere = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state != "0A" || local.size() < 13 || local.substr(8) != want) continue;
    (local.substr(0, 8) == hexAddress ? at : elsewhere) = true;
  }
  return at && !elsewhere;
}

// ---- Boards and watchers -------------------------------------------------------

struct Board : Scratch {
  // The order of these members matters: usernet is built from dir, and members are initialised in
  // the order they are declared. The folder's name is also what the watcher names the board after
  // when it gets no --board.
  std::string dir;
  std::string usernet;
  uint16_t nodes;
  Board(const std::string& name, const std::vector<NodeRecord>& records)
      : dir(path + "/" + name), usernet(dir + "/usernet.dat"), nodes(uint16_t(records.size())) {
    mkdir(dir.c_str(), 0755);
    WriteAll(usernet, UsernetImage(152, nodes, records));
  }
  // The board rewrites one record under its lock, as a host does.
  void Put(int n, const NodeRecord& rec) {
    int fd = open(usernet.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(rec, bytes);
    // Nodes are numbered from one, so Put(1, ...) rewrites the first record given to the
    // constructor.
    uint32_t at = RecordOffsetFor(nodes, unsigned(n));
    struct flock fl = {};
    // The zeroes count: l_whence 0 measures l_start from the beginning of the file, and the F_OFD
    // commands demand an l_pid of 0. The lock covers this one record, so the rest of the file
    // stays open to others while it is held.
    fl.l_type = F_WRLCK;
    fl.l_start = off_t(at);
    fl.l_len = NODE_RECORD_SIZE;
    // Waits for as long as another holder has the record locked. The lock belongs to the open file
    // description, so closing fd below releases it, and the write has to come before that.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLKW, &fl), 0);
    ASSERT_EQ(pwrite(fd, bytes, NODE_RECORD_SIZE, at), NODE_RECORD_SIZE);
    close(fd);
  }
  // A watcher of this board serving metrics on `port`.
  void Watch(Program* p, int port, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {WATCH,        "--file",    usernet, "--db", path + "/history.db",
                                      "--interval", "200",      "--metrics", std::to_string(port)};
    argv.insert(argv.end(), more.begin(), more.end());
    p->Start(argv, path, "watch" + std::to_string(port));
  }
};

const NodeRecord IDLE = MakeRecord(' ', "", "", "WAITING FOR CALLER");

// Three callers on (one of them paging the sysop), one node down, one idle.
std::vector<NodeRecord> FiveNodes() {
  // The position in the list is the node's number, which the expectations below rely on: callers
  // on nodes 1, 3 and 5, node 2 idle and node 4 down. The paging caller on node 5 still counts as
  // a caller, hence three callers on and one node paging.
  return {MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME"), IDLE,
          MakeRecord('T', "MARY SMITH", "SALEM", "DOWNLOADING UTILS.ZIP"), MakeRecord('0'),
          MakeRecord('P', "PAT WEBB", "DAYTON", "PAGING THE SYSOP")};
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// ---- One watcher ------------------------------------------------------------------

TEST(MetricsScrape, CleanAndTellsTheBoardWithoutCallers) {
  Board b("Night Owl", FiveNodes());
  int port = FreePort();
  Program w;
  b.Watch(&w, port);
  std::string text;
  // Get gives "" until the watcher listens, so the first tries simply fail. The scrape that passes
  // stays in text, and the checks after it look at that one answer rather than at scrapes from
  // different moments. Without --board the label is the folder's name with its space replaced,
  // Night_Owl.
  ASSERT_TRUE(WaitFor(
      [&] {
        text = Get(port, "/metrics");
        return Has(text, "kestrix2_callers_on{board=\"Night_Owl\"} 3");
      },
      BOUND))
      << text << Slurp(w.err);
  EXPECT_TRUE(ListensOnlyAt(port, "0100007F")) << "the exporter listens beyond 127.0.0.1 by default";

  std::string file = b / "scrape.txt";
  WriteAll(file, std::vector<uint8_t>(text.begin(), text.end()));
  Program check;
  // The shell is there for the redirection, as promtool reads the metrics from its standard input.
  // The file is named relative to b.path.
  check.Start({"/bin/sh", "-c", std::string(KX_PROMTOOL) + " check metrics < scrape.txt"}, b.path, "promtool");
  ASSERT_TRUE(check.Wait());
  EXPECT_EQ(check.ExitCode(), 0) << Slurp(check.out) << Slurp(check.err);
  // Silence is demanded beside the exit code, so a remark from promtool fails the test even if it
  // exits with 0.
  EXPECT_EQ(Slurp(check.out) + Slurp(check.err), "");

  // The three calls are those already on when the watcher first read the board: a caller found
  // there counts as a call, not just one seen to log on.
  for (const char* line :
       {"kestrix2_nodes_paging{board=\"Night_Owl\"} 1", "kestrix2_board_nodes{board=\"Night_Owl\"} 5",
        "kestrix2_calls_total{board=\"Night_Owl\"} 3", "kestrix2_nodes{board=\"Night_Owl\",status=\"Node Offline\"} 1",
        "kestrix2_node_paging{board=\"Night_Owl\",node=\"5\"} 1",
        "kestrix2_node_paging{board=\"Night_Owl\",node=\"1\"} 0",
        "kestrix2_node_caller_on{board=\"Night_Owl\",node=\"3\"} 1",
        "kestrix2_node_caller_on{board=\"Night_Owl\",node=\"2\"} 0"})
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  EXPECT_FALSE(Has(text, "kestrix2_mqtt_connected")) << "a broker's state without a broker";
  // Who is on, and from where, stays out of the metrics.
  for (const char* secret : {"JOHN", "DOE", "SPRINGFIELD", "MARY", "SALEM", "PAT", "WEBB", "DAYTON", "UTILS"})
    EXPECT_FALSE(Has(text, secret)) << secret;
  // Picks label names out of the series: {board="Night_Owl",node="5"} gives board and node.
  // Comparing the whole set means that a new label fails the test until it is added here, which
  // guards against one that carries something about a caller.
  std::regex label("[{,]([a-z_]+)=\"");
  std::set<std::string> labels;
  for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it) labels.insert((*it)[1]);
  EXPECT_EQ(labels, (std::set<std::string>{"board", "node", "quantile", "status"}));

  // The caller logs off: the session's seconds are counted as it closes.
  b.Put(1, IDLE);
  ASSERT_TRUE(WaitFor(
      [&] {
        text = Get(port, "/metrics");
        return Has(text, "kestrix2_callers_on{board=\"Night_Owl\"} 2");
      },
      BOUND));
  // Calls are a counter: the logoff lowers the callers on from 3 to 2 but leaves the calls at 3.
  EXPECT_TRUE(Has(text, "kestrix2_calls_total{board=\"Night_Owl\"} 3")) << text;
  // The line break in the searched text makes 0 the whole value; without it a total such as 0.4
  // would match no differently from 0.
  EXPECT_FALSE(Has(text, "kestrix2_caller_seconds_total{board=\"Night_Owl\"} 0\n")) << text;

  // A second watcher on the same port cannot listen: it says so and ends.
  Program second;
  // It gets a history of its own, so that the port is what the two watchers contend for.
  b.Watch(&second, port, {"--db", b / "other.db"});
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.ExitCode(), 1);
  EXPECT_TRUE(Has(Slurp(second.err), "--metrics: cannot listen on 127.0.0.1:" + std::to_string(port)))
      << Slurp(second.err);

  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
}

TEST(MetricsScrape, PerNodeSeriesCanBeLeftOut) {
  Board b("quiet", FiveNodes());
  int port = FreePort();
  Program w;
  b.Watch(&w, port, {"--metrics-per-node", "off", "--board", "q1"});
  std::string text;
  ASSERT_TRUE(WaitFor(
      [&] {
        text = Get(port, "/metrics");
        return Has(text, "kestrix2_callers_on{board=\"q1\"} 3");
      },
      BOUND))
      << Slurp(w.err);
  // The underscore after "node" keeps this from matching the board-wide kestrix2_nodes and
  // kestrix2_nodes_paging, which stay when the per-node series are left out.
  EXPECT_FALSE(Has(text, "kestrix2_node_")) << text;
  EXPECT_FALSE(Has(text, "node=\"")) << text;
}

// ---- A real Prometheus -------------------------------------------------------------

struct Prometheus {
  // Declared before process so that it is destroyed after it: the server's configuration, data and
  // output live in this folder.
  Scratch dir;
  int port = FreePort();
  Program process;
  explicit Prometheus(const std::vector<int>& targets) {
    std::ofstream conf(dir / "prometheus.yml");
    conf << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
            "  - job_name: kestrix2\n    static_configs:\n      - targets: [";
    for (size_t i = 0; i < targets.size(); ++i) conf << (i ? ", " : "") << "'127.0.0.1:" << targets[i] << "'";
    conf << "]\n";
    // Closed before the server starts, because the text may still sit in the stream's buffer and
    // the server would read a partial file.
    conf.close();
    process.Start({KX_PROMETHEUS, "--config.file=" + dir / "prometheus.yml", "--storage.tsdb.path=" + dir / "data",
                   "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                  dir.path, "prometheus");
  }
  bool Ready() {
    // While it starts up the server answers this path with an error status, which Get turns into
    // "", so a body that is not empty means a 200.
    return WaitFor([&] { return !Get(port, "/-/ready").empty(); }, BOUND);
  }
  // The instant vector of a PromQL query: each series' labels and value.
  std::vector<std::pair<nlohmann::json, double>> Query(const std::string& promql) {
    std::vector<std::pair<nlohmann::json, double>> out;
    std::string body = Get(port, "/api/v1/query?query=" + UrlEncoded(promql));
    // The third argument turns exceptions off: an empty or broken body gives a discarded value,
    // and the query then returns no series. Shows takes that as not yet and asks again.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return out;
    // A sample is a pair of a timestamp and the value, with the value written as a string, so it
    // is read as text and converted.
    for (const auto& r : j["data"]["result"]) out.emplace_back(r["metric"], std::stod(r["value"][1].get<std::string>()));
    return out;
  }
  // Waits for a query to give exactly one series of value `want`.
  bool Shows(const std::string& promql, double want) {
    return WaitFor(
        [&] {
          auto r = Query(promql);
          // No series at all is a failure here, not a zero: it means that nothing has been scraped
          // yet or that a comparison in the query filtered the series out. Exact comparison of
          // doubles is fine for the small whole numbers asked for.
          return r.size() == 1 && r[0].second == want;
        },
        BOUND);
  }
  // The server must have ended before the members are destroyed, since it writes to its data
  // folder until then. This body runs before the destructors of the members.
  ~Prometheus() {
    process.Signal(SIGTERM);
    process.Wait(std::chrono::seconds(30));
  }
};

TEST(MetricsPrometheus, TwoBoardsScrapedAndAPageShows) {
  Board alpha("alpha", FiveNodes());
  Board beta("beta", {IDLE, MakeRecord('D', "ANN LEE", "AKRON", "IN A DOOR"), IDLE, IDLE});
  int pa = FreePort(), pb = FreePort();
  Program wa, wb;
  alpha.Watch(&wa, pa);
  // With the per-node series off for beta, the query for paging nodes further down can find
  // alpha's node 5 alone, although a caller on beta pages too.
  beta.Watch(&wb, pb, {"--metrics-per-node", "off"});
  Prometheus prom({pa, pb});
  ASSERT_TRUE(prom.Ready()) << Slurp(prom.process.err);

  EXPECT_TRUE(prom.Shows("kestrix2_callers_on{board=\"alpha\"}", 3)) << Slurp(prom.process.err);
  EXPECT_TRUE(prom.Shows("kestrix2_callers_on{board=\"beta\"}", 1));
  EXPECT_TRUE(prom.Shows("sum(kestrix2_callers_on)", 4));
  EXPECT_TRUE(prom.Shows("kestrix2_nodes_paging{board=\"beta\"}", 0));

  // A caller on beta pages the sysop; the alert's expression sees it.
  beta.Put(2, MakeRecord('P', "ANN LEE", "AKRON", "PAGING THE SYSOP"));
  // In PromQL a comparison filters: the series comes back with its own value, 1, when it is above
  // 0, and is absent otherwise. The caller count stays at 1, because paging does not end the call.
  EXPECT_TRUE(prom.Shows("kestrix2_nodes_paging{board=\"beta\"} > 0", 1));
  EXPECT_TRUE(prom.Shows("kestrix2_callers_on{board=\"beta\"}", 1));
  // Asked once without waiting: alpha's figures were seen above, and the series of one scrape are
  // stored together.
  auto paging = prom.Query("kestrix2_node_paging == 1");
  ASSERT_EQ(paging.size(), 1u);
  EXPECT_EQ(paging[0].first.value("board", ""), "alpha");
  EXPECT_EQ(paging[0].first.value("node", ""), "5");
}

// ---- The board's name and Home Assistant ------------------------------------------

TEST(BoardOnBroker, NamedDocumentsAndHomeAssistantDiscovery) {
  Board b("Night Owl", FiveNodes());
  Broker broker(b.path);
  ASSERT_TRUE(broker.Start());
  std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/kx";
  std::string file = b / "who.json";
  Subscriber all(broker.port, "#");
  Program w;
  w.Start({WATCH, "--file", b.usernet, "--db", b / "history.db", "--interval", "200", "--json", file, "--mqtt", url,
           "--mqtt-discovery", "--board", "night.owl"},
          b.path, "watch");
  // The dot of night.owl becomes an underscore in the topic and in the device's identifier, while
  // the documents and the device's name keep the name as given.
  const std::string sensor = "homeassistant/sensor/kestrix2_night_owl/config";
  const std::string binary = "homeassistant/binary_sensor/kestrix2_night_owl/config";
  ASSERT_TRUE(all.WaitLast(binary, [](const std::string& p) { return !p.empty(); })) << Slurp(w.err);
  ASSERT_TRUE(all.WaitLast("kx/nodes", [](const std::string& p) { return p.find("\"callers_on\":3") != p.npos; }));

  // What Home Assistant reads: the summary its templates take, with the
  // board's name, and the document and events named the same.
  nlohmann::json summary = nlohmann::json::parse(all.Last()["kx/nodes"]);
  EXPECT_EQ(summary["board"], "night.owl");
  EXPECT_EQ(summary["counts"]["P"], 1);
  ASSERT_TRUE(WaitFor([&] { return Has(Slurp(file), "\"board\":\"night.owl\""); }, BOUND));
  b.Put(2, MakeRecord('D', "ANN LEE", "AKRON", "IN A DOOR"));
  ASSERT_TRUE(all.WaitLast("kx/event", [](const std::string& p) { return p.find("\"logon\"") != p.npos; }));
  EXPECT_EQ(nlohmann::json::parse(all.Last()["kx/event"])["board"], "night.owl");

  // A subscriber that comes later gets the configs from the broker's store.
  Subscriber ha(broker.port, "homeassistant/#");
  ASSERT_TRUE(WaitFor([&] { return ha.All().size() >= 2; }, BOUND));
  std::set<std::string> ids;
  for (const Subscriber::Message& m : ha.All()) {
    SCOPED_TRACE(m.topic);
    // A broker sets the retained flag on stored messages that it sends for a new subscription, not
    // on those it passes on live. This is why a second subscriber is needed: the first one was
    // there before the configs were published.
    EXPECT_TRUE(m.retained);
    EXPECT_TRUE(m.topic == sensor || m.topic == binary);
    nlohmann::json c = nlohmann::json::parse(m.payload, nullptr, false);
    ASSERT_FALSE(c.is_discarded()) << m.payload;
    for (const char* key : {"name", "unique_id", "state_topic", "value_template", "availability_topic",
                            "payload_available", "payload_not_available", "device"})
      EXPECT_TRUE(c.contains(key)) << key;
    EXPECT_EQ(c["state_topic"], "kx/nodes");
    EXPECT_EQ(c["availability_topic"], "kx/status");
    EXPECT_EQ(c["payload_not_available"], "offline");
    EXPECT_EQ(c["device"]["identifiers"], nlohmann::json::array({"kestrix2_night_owl"}));
    EXPECT_EQ(c["device"]["name"], "night.owl");
    ids.insert(c.value("unique_id", ""));
    if (m.topic == binary) {
      EXPECT_EQ(c["payload_on"], "ON");
      EXPECT_EQ(c["payload_off"], "OFF");
    }
    std::string text = m.payload;
    for (const char* secret : {"PAT", "DAYTON", "JOHN", "ANN"}) EXPECT_FALSE(Has(text, secret)) << secret;
  }
  EXPECT_EQ(ids.size(), 2u) << "unique ids must differ";

  // Killed, the watcher's will makes the device unavailable.
  ASSERT_TRUE(all.WaitLast("kx/status", [](const std::string& p) { return p == "online"; }));
  // SIGKILL cannot be caught, so the watcher sends no MQTT disconnect. The broker finds the
  // connection lost and publishes the will; after an orderly disconnect it would discard it.
  w.Signal(SIGKILL);
  ASSERT_TRUE(w.Wait());
  ASSERT_TRUE(all.WaitLast("kx/status", [](const std::string& p) { return p == "offline"; }));

}

// Without discovery nothing goes outside the watcher's prefix: a broker
// whose access rules keep it there would drop the connection.
TEST(BoardOnBroker, WithoutDiscoveryOnlyItsOwnTopics) {
  Board b("guarded", FiveNodes());
  {
    // The inner block closes the file, and so writes it out, before the broker reads it. The topic
    // line stands under no user, so it applies to anonymous clients, which may then use kx/ and
    // nothing else.
    std::ofstream acl(b / "acl");
    acl << "topic readwrite kx/#\n";
  }
  Broker broker(b.path, "allow_anonymous true\nacl_file " + b / "acl" + "\n");
  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker.port, "kx/#");
  Program w;
  w.Start({WATCH, "--file", b.usernet, "--db", b / "history.db", "--interval", "200", "--mqtt",
           "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/kx"},
          b.path, "watch");
  ASSERT_TRUE(sub.WaitLast("kx/status", [](const std::string& p) { return p == "online"; })) << Slurp(w.err);
  b.Put(2, MakeRecord('D', "ANN LEE", "AKRON", "IN A DOOR"));
  ASSERT_TRUE(sub.WaitLast("kx/event", [](const std::string& p) { return p.find("\"logon\"") != p.npos; }));
  w.Signal(SIGTERM);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(w.ExitCode(), 0);
  // A refused publish can show in two places, as the watcher's message about its broker or as a
  // denial in the broker's log, so both are searched.
  EXPECT_FALSE(Has(Slurp(w.err), "MQTT broker")) << Slurp(w.err);
  EXPECT_FALSE(Has(Slurp(broker.dir + "/mosquitto.log"), "Denied")) << Slurp(broker.dir + "/mosquitto.log");
}

// The broker's log from `from` on (it is appended to).
std::string LogFrom(const Broker& broker, size_t from) {
  std::string text = Slurp(broker.dir + "/mosquitto.log");
  // The offset is a size taken from an earlier reading of the log. If nothing has been added
  // since, the result is empty, and substr is not called with an offset past the end.
  return text.size() > from ? text.substr(from) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Home Assistant's device is taken away when the watcher runs again without
// --mqtt-discovery: its retained configs are emptied on the broker, once,
// and the watcher's record of them beside the history goes with them.
TEST(BoardOnBroker, DroppedDiscoveryTakesTheDeviceAway) {
  Board b("night", FiveNodes());
  Broker broker(b.path);
  ASSERT_TRUE(broker.Start());
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/kx";
  const std::string record = b / "mqtt-discovery.night";
  const std::string sensor = "homeassistant/sensor/kestrix2_night/config";
  const std::string binary = "homeassistant/binary_sensor/kestrix2_night/config";
  // The runs share the history, the broker and the board's name, so a later run finds the record
  // an earlier one left. The tag keeps their output files apart, which lets stop check the error
  // output of one run alone.
  auto run = [&](const std::string& tag, std::vector<std::string> more) {
    auto w = std::make_unique<Program>();
    std::vector<std::string> argv = {WATCH, "--file", b.usernet, "--db", b / "history.db", "--interval", "200",
                                     "--mqtt", url, "--board", "night"};
    argv.insert(argv.end(), more.begin(), more.end());
    w->Start(argv, b.path, tag);
    return w;
  };
  // A failed ASSERT returns from this lambda only, and the test itself goes on after it.
  auto stop = [](Program& w) {
    w.Signal(SIGTERM);
    ASSERT_TRUE(w.Wait());
    EXPECT_EQ(w.ExitCode(), 0);
    EXPECT_EQ(Slurp(w.err), "");
  };

  {
    auto w = run("with", {"--mqtt-discovery"});
    Subscriber ha(broker.port, "homeassistant/#");
    ASSERT_TRUE(ha.WaitLast(binary, [](const std::string& p) { return !p.empty(); })) << Slurp(w->err);
    ASSERT_TRUE(ha.WaitLast(sensor, [](const std::string& p) { return !p.empty(); }));
    // Seeing the configs arrive does not show that the record is written, so it is waited for
    // before the watcher is stopped.
    ASSERT_TRUE(WaitFor([&] { return Exists(record); }, BOUND));
    stop(*w);
  }
  // The record holds a heading, the broker's URL and then one topic a line. The URL is what lets a
  // later run tell whether the configs lie on the broker it is connected to.
  EXPECT_EQ(Slurp(record), "kestrix2-watch mqtt-discovery 1\n" + url + "\n" + sensor + "\n" + binary + "\n");

  {
    // Subscribed before the watcher starts, since an empty retained message deletes the stored
    // one: it reaches those subscribed at that moment, and a later subscriber sees nothing of it.
    Subscriber ha(broker.port, "homeassistant/#");
    ASSERT_TRUE(ha.WaitLast(binary, [](const std::string& p) { return !p.empty(); }));
    auto w = run("without", {});
    EXPECT_TRUE(ha.WaitLast(binary, [](const std::string& p) { return p.empty(); })) << Slurp(w->err);
    EXPECT_TRUE(ha.WaitLast(sensor, [](const std::string& p) { return p.empty(); }));
    EXPECT_TRUE(WaitFor([&] { return !Exists(record); }, BOUND));
    stop(*w);
  }
  // Nothing of the device is left for a subscriber that comes later: the
  // broker's retained messages, delivered at the subscription, hold the
  // watcher's own and no config.
  Subscriber late(broker.port, "#");
  ASSERT_TRUE(late.WaitLast("kx/nodes", [](const std::string&) { return true; }));
  ASSERT_TRUE(late.WaitLast("kx/status", [](const std::string&) { return true; }));
  // rfind with position 0 can match only at the start of the topic, so a result of 0 means that
  // the topic begins with the prefix.
  for (const Subscriber::Message& m : late.All()) EXPECT_NE(m.topic.rfind("homeassistant/", 0), 0u) << m.topic;

  // A third run without the option has nothing to take away, and publishes
  // nothing outside its prefix.
  size_t before = Slurp(broker.dir + "/mosquitto.log").size();
  {
    auto w = run("again", {});
    ASSERT_TRUE(late.WaitLast("kx/status", [](const std::string& p) { return p == "online"; }));
    // Waits until the broker has logged this run's summary, so that the search for "homeassistant"
    // below looks at a run that has really published.
    ASSERT_TRUE(WaitFor([&] { return Has(LogFrom(broker, before), "'kx/nodes'"); }, BOUND));
    stop(*w);
  }
  EXPECT_FALSE(Has(LogFrom(broker, before), "homeassistant")) << LogFrom(broker, before);
}

// A broker whose access rules keep the watcher to its prefix refuses the
// configs: nothing is recorded, so a run without the option publishes
// nothing outside its prefix there. A record made on another broker is for
// that broker alone.
TEST(BoardOnBroker, ARestrictedBrokerIsNotToldToTakeAwayWhatItRefused) {
  Board b("guarded", FiveNodes());
  {
    std::ofstream acl(b / "acl");
    acl << "topic readwrite kx/#\n";
  }
  // This folder already exists, because Board made it for the board named guarded. Two folders
  // keep the brokers' configuration and logs apart.
  Broker open(b.path + "/guarded");  // another broker, in its own folder
  Broker guarded(b.path, "allow_anonymous true\nacl_file " + b / "acl" + "\n");
  ASSERT_TRUE(open.Start());
  ASSERT_TRUE(guarded.Start());
  const std::string record = b / "mqtt-discovery.guarded";
  auto run = [&](const Broker& broker, const std::string& tag, std::vector<std::string> more) {
    auto w = std::make_unique<Program>();
    std::vector<std::string> argv = {WATCH,   "--file", b.usernet, "--db", b / "history.db", "--interval", "200",
                                     "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/kx"};
    argv.insert(argv.end(), more.begin(), more.end());
    w->Start(argv, b.path, tag);
    return w;
  };

  {
    auto w = run(guarded, "refused", {"--mqtt-discovery"});
    ASSERT_TRUE(WaitFor([&] { return Has(Slurp(w->err), "refuses"); }, BOUND)) << Slurp(w->err);
    w->Signal(SIGTERM);
    ASSERT_TRUE(w->Wait());
  }
  EXPECT_FALSE(Exists(record));
  {
    auto w = run(open, "elsewhere", {"--mqtt-discovery"});
    ASSERT_TRUE(WaitFor([&] { return Exists(record); }, BOUND)) << Slurp(w->err);
    w->Signal(SIGTERM);
    ASSERT_TRUE(w->Wait());
  }

  // Measured after the refused run, whose denials are in the same log and would otherwise fail the
  // check at the end.
  size_t before = Slurp(guarded.dir + "/mosquitto.log").size();
  Subscriber sub(guarded.port, "kx/#");
  auto w = run(guarded, "without", {});
  ASSERT_TRUE(sub.WaitLast("kx/status", [](const std::string& p) { return p == "online"; })) << Slurp(w->err);
  // A logon makes the watcher publish again, so the check covers its running state and not just
  // what it sends on connecting.
  b.Put(2, MakeRecord('D', "ANN LEE", "AKRON", "IN A DOOR"));
  ASSERT_TRUE(sub.WaitLast("kx/event", [](const std::string& p) { return p.find("\"logon\"") != p.npos; }));
  w->Signal(SIGTERM);
  ASSERT_TRUE(w->Wait());
  EXPECT_EQ(w->ExitCode(), 0);
  EXPECT_EQ(Slurp(w->err), "");
  std::string log = LogFrom(guarded, before);
  EXPECT_FALSE(Has(log, "Denied")) << log;
  EXPECT_FALSE(Has(log, "homeassistant")) << log;
  // The record names the URL of the open broker. The two URLs differ in their port, so the run on
  // the guarded broker must neither act on the record nor remove it.
  EXPECT_TRUE(Exists(record)) << "the other broker's record stays for it";
}

TEST(BoardOnBroker, DiscoveryOptions) {
  // The prefix is given with an equals sign, and without one it is "homeassistant". The option
  // needs --mqtt beside it. An empty prefix, a trailing slash and the wildcard # are refused, the
  // last because MQTT does not allow wildcards in a topic that is published to.
  struct Case {
    std::vector<const char*> argv;
    const char* prefix;  // null: refused
  } cases[] = {
      {{"w", "--mqtt", "mqtt://h", "--mqtt-discovery"}, "homeassistant"},
      {{"w", "--mqtt", "mqtt://h", "--mqtt-discovery=ha/test"}, "ha/test"},
      {{"w", "--mqtt-discovery"}, nullptr},
      {{"w", "--mqtt", "mqtt://h", "--mqtt-discovery=ha/#"}, nullptr},
      {{"w", "--mqtt", "mqtt://h", "--mqtt-discovery=ha/"}, nullptr},
      {{"w", "--mqtt", "mqtt://h", "--mqtt-discovery="}, nullptr},
  };
  for (const Case& c : cases) {
    WatchOptions opts;
    char why[200] = "";
    int r = ParseWatchOptions(int(c.argv.size()), c.argv.data(), &opts, why, sizeof why);
    EXPECT_EQ(r, c.prefix ? WATCH_RUN : WATCH_BAD_OPTION) << c.argv.back() << " " << why;
    // The prefix is looked at only after a successful parse, so a wrongly refused case reports its
    // result and reason and nothing is read from the half-filled options.
    if (c.prefix && r == WATCH_RUN) {
      EXPECT_STREQ(opts.online.discovery, c.prefix);
    }
  }
}

}  // namespace
