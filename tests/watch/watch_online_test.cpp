// Who's online, in process: the broker's URL and the field list as the
// command line takes them, a node's object from its record, and the events
// a step of a record gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../core/usernet_fixture.h"
#include "../core/zone_fixture.h"
#include "history/history.h"
#include "watch/watch.h"
#include "watch/watch_online.h"

using kxtest::MakeRecord;

namespace {

// Each URL must give four parts. With no port, 1883 stands in for mqtt and 8883 for mqtts; with no
// prefix, or just a slash, it is "kestrix2". A slash at the end of the prefix is dropped, and an
// IPv6 host is kept without its brackets.
TEST(MqttUrl, Forms) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* prefix;
  } cases[] = {
      {"mqtt://localhost/board", false, "localhost", 1883, "board"},
      {"mqtt://localhost", false, "localhost", 1883, "kestrix2"},
      {"mqtt://localhost/", false, "localhost", 1883, "kestrix2"},
      {"mqtts://broker.example.org/boards/night-owl/", true, "broker.example.org", 8883, "boards/night-owl"},
      {"mqtt://127.0.0.1:1884/k", false, "127.0.0.1", 1884, "k"},
      {"mqtts://[::1]:65535/k", true, "::1", 65535, "k"},
      {"mqtt://[fe80::1]/k", false, "fe80::1", 1883, "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    MqttTarget t;
    // Starts empty so that a failed assert prints readable text even if the parser has written
    // nothing.
    char why[200] = "";
    ASSERT_TRUE(ParseMqttUrl(c.url, &t, why, sizeof why)) << why;
    EXPECT_EQ(t.tls, c.tls);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.prefix, c.prefix);
  }
  MqttTarget t;
  char why[200];
  ASSERT_TRUE(ParseMqttUrl("mqtts://[::1]/a/b", &t, why, sizeof why));
  // The default port is written out, and the brackets come back: without them the colons of the
  // address would run into the one before the port.
  EXPECT_EQ(MqttTargetText(t), "mqtts://[::1]:8883/a/b");
}

// The messages are compared whole, so a change of wording must be made here too. Each names the
// option and quotes the URL; the bad ports lie just outside the range (0 and 65536), far outside
// it, or are no number at all. Where the text holds an '@', what stands before it is shown as ***,
// even when the scheme is malformed.
TEST(MqttUrl, BadOnesSayWhyInOneLine) {
  struct Case {
    const char* url;
    const char* why;
  } cases[] = {
      {"localhost", "--mqtt: 'localhost' is not an mqtt://host[:port]/PREFIX or mqtts://... URL"},
      {"http://localhost/k", "--mqtt: unknown scheme 'http' (mqtt:// or mqtts://)"},
      {"ws://h/k", "--mqtt: unknown scheme 'ws' (mqtt:// or mqtts://)"},
      {"mqtt://", "--mqtt: 'mqtt://' names no host"},
      {"mqtt://:1883/k", "--mqtt: 'mqtt://:1883/k' names no host"},
      {"mqtt://h:0/k", "--mqtt: 'mqtt://h:0/k' has a port out of range (1 to 65535)"},
      {"mqtt://h:65536/k", "--mqtt: 'mqtt://h:65536/k' has a port out of range (1 to 65535)"},
      {"mqtt://h:1234567/k", "--mqtt: 'mqtt://h:1234567/k' has a port out of range (1 to 65535)"},
      {"mqtt://h:-1/k", "--mqtt: 'mqtt://h:-1/k' has a port that is no number"},
      {"mqtt://h:80x/k", "--mqtt: 'mqtt://h:80x/k' has a port that is no number"},
      {"mqtt://h:/k", "--mqtt: 'mqtt://h:/k' has a ':' but no port"},
      {"mqtt://[::1/k", "--mqtt: 'mqtt://[::1/k' has an IPv6 address without its ']'"},
      {"mqtt://[::1]x/k", "--mqtt: 'mqtt://[::1]x/k' has something other than :PORT after the address"},
      // A password in the URL is in no message.
      {"mqtt://user:secret@h/k",
       "--mqtt: 'mqtt://***@h/k' holds credentials: put the user and password in a file given with --mqtt-auth"},
      {"mqtt//user:secret@h/k", "--mqtt: '***@h/k' is not an mqtt://host[:port]/PREFIX or mqtts://... URL"},
      {"mqtt://h/k/#", "--mqtt: 'mqtt://h/k/#' has a wildcard (+ or #) in its topic prefix"},
      {"mqtt://h/+/k", "--mqtt: 'mqtt://h/+/k' has a wildcard (+ or #) in its topic prefix"},
      {"mqtt://h/k?x=1", "--mqtt: 'mqtt://h/k?x=1' has a query: the URL takes none"},
      {"mqtt://h//k", "--mqtt: 'mqtt://h//k' has an empty level in its topic prefix"},
      {"mqtt://h/a//k", "--mqtt: 'mqtt://h/a//k' has an empty level in its topic prefix"},
      {"mqtt://h x/k", "--mqtt: 'mqtt://h x/k' has a host name that is no name or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    MqttTarget t;
    char why[200] = "";
    EXPECT_FALSE(ParseMqttUrl(c.url, &t, why, sizeof why));
    EXPECT_STREQ(why, c.why);
  }
  // The longest topic published, the prefix and "/node/65535", must fit
  // MQTT's 65535 bytes: a longer prefix is refused with the options.
  std::string longest = "mqtt://h/" + std::string(65524, 'k');
  MqttTarget t;
  // Shared by both calls below; the text compared at the end is the one the refused URL leaves.
  char why[200] = "";
  EXPECT_TRUE(ParseMqttUrl(longest.c_str(), &t, why, sizeof why)) << why;
  // "/node/65535" is 11 bytes, so a prefix of 65524 fills the limit exactly: 65524 + 11 = 65535.
  EXPECT_EQ(t.prefix.size() + std::strlen("/node/65535"), 65535u);
  std::string over = longest + "k";
  EXPECT_FALSE(ParseMqttUrl(over.c_str(), &t, why, sizeof why));
  EXPECT_EQ(std::string(why), "--mqtt: '" + over.substr(0, 80) + "' has a topic prefix longer than 65524 bytes");
}

// A plain list starts from nothing and adds; a '-' in front of the list starts from FIELD_ALL and
// takes away each name after it, so "-caller,city" drops both. The node number has no bit of its
// own: "node" alone gives 0, and asking to leave it out is an error.
TEST(JsonFields, KeptOrLeftOut) {
  struct Case {
    const char* list;
    unsigned fields;
  } cases[] = {
      {"node,status,since", FIELD_STATUS | FIELD_SINCE},
      {"status", FIELD_STATUS},
      {"node", 0},
      {"-caller,city", FIELD_ALL & ~(FIELD_CALLER | FIELD_CITY)},
      {"-message", FIELD_ALL & ~FIELD_MESSAGE},
      {"caller_on,mail_waiting,flag,operation", FIELD_CALLER_ON | FIELD_MAIL | FIELD_FLAG | FIELD_OPERATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // A value no case expects: the parser has to set the mask, not add bits to what was there.
    // "node" would show it at once, as its result is 0.
    unsigned fields = 12345;
    char why[200] = "";
    ASSERT_TRUE(ParseJsonFields(c.list, &fields, why, sizeof why)) << why;
    EXPECT_EQ(fields, c.fields);
  }
  struct Bad {
    const char* list;
    const char* why;
  } bad[] = {
      {"", "--json-fields: an empty field name in ''"},
      {"status,,city", "--json-fields: an empty field name in 'status,,city'"},
      {"-", "--json-fields: an empty field name in '-'"},
      {"name", "--json-fields: 'name' is not a field (node, status, flag, caller_on, caller, city, operation, "
               "message, mail_waiting, since)"},
      {"-node", "--json-fields: the node number cannot be left out"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.list);
    // Left unset, since the mask is not looked at after a refusal.
    unsigned fields;
    char why[200] = "";
    EXPECT_FALSE(ParseJsonFields(b.list, &fields, why, sizeof why));
    EXPECT_STREQ(why, b.why);
  }
}

// --json is two options: the file to keep with the watcher, the format
// with --last; and the new options pair only with what they serve.
TEST(OnlineOptions, OnTheCommandLine) {
  struct Case {
    std::vector<const char*> args;
    int result;
    const char* why;
  } cases[] = {
      {{"--json", "/srv/www/who.json"}, WATCH_RUN, ""},
      {{"--json=/srv/www/who.json", "--json-fields", "-caller,city"}, WATCH_RUN, ""},
      {{"--last", "--json"}, WATCH_RUN, ""},
      {{"--json", "--last", "5"}, WATCH_RUN, ""},
      {{"--mqtt", "mqtts://h/k", "--mqtt-auth", "auth", "--mqtt-ca", "ca.pem"}, WATCH_RUN, ""},
      {{"--mqtt", "mqtt://h/k", "--json-fields", "status"}, WATCH_RUN, ""},
      {{"--json"}, WATCH_BAD_OPTION, "--json needs a value"},
      {{"--json="}, WATCH_BAD_OPTION, "--json needs a value"},
      {{"--last", "--json=x.json"}, WATCH_BAD_OPTION, "--json takes no value"},
      {{"--last", "--mqtt", "mqtt://h/k"}, WATCH_BAD_OPTION, "--mqtt is not used with --last"},
      {{"--json-fields", "status"}, WATCH_BAD_OPTION, "--json-fields is used only with --json PATH, --mqtt or --stats-json"},
      {{"--mqtt-auth", "auth"}, WATCH_BAD_OPTION, "--mqtt-auth is used only with --mqtt"},
      {{"--mqtt", "mqtt://h/k", "--mqtt-ca", "ca.pem"}, WATCH_BAD_OPTION, "--mqtt-ca needs an mqtts:// URL"},
      {{"--mqtt", "mqtt://h:99999/k"}, WATCH_BAD_OPTION, "--mqtt: 'mqtt://h:99999/k' has a port out of range (1 to 65535)"},
  };
  for (const Case& c : cases) {
    // The program's name goes first, as main gets it, so the options begin at index 1.
    std::vector<const char*> argv = {"kestrix2-watch"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Copied into strings for the trace, because gtest prints a const char* with its address as
    // well as its text.
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(argv.begin(), argv.end())));
    WatchOptions opts;
    char why[200] = "";
    EXPECT_EQ(ParseWatchOptions(int(argv.size()), argv.data(), &opts, why, sizeof why), c.result);
    EXPECT_STREQ(why, c.why);
  }
  WatchOptions opts;
  char why[200];
  const char* argv[] = {"kestrix2-watch", "--json", "who.json", "--mqtt", "mqtts://[::1]:8884/b"};
  // Five words: the program's name and two options with a value each. This call looks at what is
  // stored, where the table above checks the result and the message.
  ASSERT_EQ(ParseWatchOptions(5, argv, &opts, why, sizeof why), WATCH_RUN);
  EXPECT_STREQ(opts.online.jsonPath, "who.json");
  // Without --json-fields every field is on.
  EXPECT_EQ(opts.online.fields, unsigned(FIELD_ALL));
  EXPECT_EQ(opts.online.mqtt.port, 8884);
  EXPECT_FALSE(opts.last);
}

// A node's object: every field, the code page's letters as UTF-8, and the
// fields a public page leaves out really gone.
// Times in St. John's (UTC-02:30 in summer), so the offset is known.
TEST(NodeJson, FromTheRecord) {
  // The zone must be in force before NodeJson runs, as "since" is written in local time with its
  // offset.
  kxtest::Zone zone("America/St_Johns");
  NodeRecord r = MakeRecord('D', "REN\x82 D\x99RR", "K\x99LN \x84", "IN DOOR: \"TW\\2\"", "BACK AT 3\x01");
  // The record holds a number, the object a plain true or false: 2 has to come out as true.
  r.mailWaiting = 2;
  // The parser throws on text that is not valid JSON or UTF-8, so a raw 0x82 or an unescaped quote
  // would fail here, before any field is compared.
  auto j = nlohmann::json::parse(NodeJson(7, r, 1714587303, FIELD_ALL));
  EXPECT_EQ(j["node"], 7);
  EXPECT_EQ(j["status"], "In DOOR");
  EXPECT_EQ(j["flag"], "D");
  EXPECT_EQ(j["caller_on"], true);
  EXPECT_EQ(j["caller"], "REN\xC3\xA9 D\xC3\x96RR");  // 0x82 is é, 0x99 Ö
  EXPECT_EQ(j["city"], "K\xC3\x96LN \xC3\xA4");
  // The quotes and the backslash come back unchanged, which needs them escaped in the text.
  EXPECT_EQ(j["operation"], "IN DOOR: \"TW\\2\"");
  EXPECT_EQ(j["message"], "BACK AT 3\xE2\x98\xBA");  // byte 1 is the glyph the host's screens show
  EXPECT_EQ(j["mail_waiting"], true);
  // 1714587303 is 18:15:03 UTC on 1 May 2024; two and a half hours less is 15:45:03.
  EXPECT_EQ(j["since"], "2024-05-01T15:45:03-02:30");
  // Ten keys, the node and the nine that can be left out. The count catches a key added to the
  // object without a check here.
  EXPECT_EQ(j.size(), 10u);

  auto pub = nlohmann::json::parse(NodeJson(7, r, 1714587303, FIELD_ALL & ~(FIELD_CALLER | FIELD_CITY)));
  EXPECT_FALSE(pub.contains("caller"));
  EXPECT_FALSE(pub.contains("city"));
  // Ten less the two left out. A key with null or empty text in place of the caller would still be
  // counted.
  EXPECT_EQ(pub.size(), 8u);
  // An empty mask leaves the node number and nothing else.
  EXPECT_EQ(nlohmann::json::parse(NodeJson(7, r, 0, 0)), nlohmann::json({{"node", 7}}));

  // Flags with no letter of their own.
  auto idle = nlohmann::json::parse(NodeJson(1, MakeRecord(' ', "OLD NAME"), 0, FIELD_ALL));
  EXPECT_EQ(idle["flag"], " ");
  EXPECT_EQ(idle["status"], "NoCaller (clear)");
  EXPECT_EQ(idle["caller_on"], false);  // a name left behind is no caller
  auto zero = nlohmann::json::parse(NodeJson(1, MakeRecord(0), 0, FIELD_ALL));
  // A zero byte is no character, so both flag and status are empty text, unlike the blank flag
  // above, which has a status of its own.
  EXPECT_EQ(zero["flag"], "");
  EXPECT_EQ(zero["status"], "");
  // 0xE9 must be read as an unsigned byte: 233, where a signed char would give -23.
  EXPECT_EQ(nlohmann::json::parse(NodeJson(1, MakeRecord(0xE9), 0, FIELD_ALL))["status"], "Unknown Flag 233");
}

// Joins the events in the order given, with a reason in brackets, such as "logoff(new-caller)
// logon". One string comparison then checks the names, the reasons, their order and that there are
// no others.
std::string Words(const std::vector<OnlineEvent>& events) {
  std::string s;
  for (const OnlineEvent& e : events) {
    if (!s.empty()) s += ' ';
    s += e.event;
    // The reason is a null pointer for events that have none, and a std::string must not be made
    // from null.
    if (e.reason) s += std::string("(") + e.reason + ")";
  }
  return s;
}

// Each case is one step from a record to the next. A page is news on entering the state, so a page
// that goes on gives nothing. When one caller takes another's place the logoff comes before the
// logon, and a caller lost with the node gives a logoff before the offline.
TEST(OnlineEvents, FromTheAlertAndSessionRules) {
  kxtest::Zone zone("America/St_Johns");
  NodeRecord idle = MakeRecord(' ', "", "", "WAITING FOR CALLER");
  NodeRecord john = MakeRecord('O', "JOHN DOE");
  NodeRecord johnDoor = MakeRecord('D', "JOHN DOE");
  NodeRecord johnPage = MakeRecord('P', "JOHN DOE");
  NodeRecord mary = MakeRecord('O', "MARY SMITH");
  NodeRecord offline = MakeRecord('0');
  NodeRecord johnOffline = MakeRecord('0', "JOHN DOE");
  NodeRecord johnUnknown = MakeRecord('I', "JOHN DOE");
  NodeRecord johnLeft = MakeRecord(' ', "JOHN DOE");
  struct Case {
    // A pointer, because there may be no earlier record: null stands for the watcher's first look
    // at the node. The record after is always there.
    const NodeRecord* before;
    const NodeRecord& after;
    const char* words;
  } cases[] = {
      {nullptr, idle, ""},
      {nullptr, john, ""},              // already on when the watcher came: the state, not news
      {nullptr, johnPage, "page"},      // but a page is said even then
      {&idle, john, "logon"},
      {&john, johnDoor, ""},
      {&johnDoor, johnPage, "page"},
      {&johnPage, johnPage, ""},
      {&idle, johnPage, "logon page"},
      {&john, idle, "logoff(logoff)"},
      {&john, johnLeft, "logoff(no-caller)"},
      {&john, mary, "logoff(new-caller) logon"},
      {&john, johnOffline, "logoff(offline) offline"},
      {&john, offline, "logoff(offline) offline"},
      {&john, johnUnknown, ""},  // an unknown flag: the caller is still on, as the session says
      {&johnUnknown, johnOffline, "logoff(offline) offline"},
      {&johnLeft, offline, ""},  // logged off first: no caller went down with the node
      {&offline, idle, ""},
      {&idle, offline, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The records have no short text of their own, so a failure is traced by the case's place in
    // the table, counted from 0.
    SCOPED_TRACE(i++);
    auto events = OnlineEventsBetween(c.before, c.after);
    EXPECT_EQ(Words(events), c.words);
    // Tells which record names the caller concerned: the one before for logoff and offline, as the
    // one after may be blank or hold somebody else, and the one after for logon and page.
    for (const OnlineEvent& e : events) EXPECT_EQ(e.callerBefore, std::string(e.event) == "logoff" || std::string(e.event) == "offline");
  }
  // The event's object names the caller concerned, unless left out.
  auto events = OnlineEventsBetween(&john, mary);
  // The logoff is given john, the record before the step, and the logon below is given mary, the
  // record after it, as callerBefore says for each.
  auto off = nlohmann::json::parse(EventJson(events[0], 4, john, 1714587303, FIELD_ALL));
  // Whole objects are compared, so a key too many fails as surely as one missing.
  EXPECT_EQ(off, nlohmann::json({{"event", "logoff"}, {"node", 4}, {"time", "2024-05-01T15:45:03-02:30"},
                                 {"reason", "new-caller"}, {"caller", "JOHN DOE"}}));
  auto on = nlohmann::json::parse(EventJson(events[1], 4, mary, 1714587303, FIELD_ALL & ~FIELD_CALLER));
  // With the caller's bit off the key is gone, and a logon has no reason, so neither appears, not
  // even as null.
  EXPECT_EQ(on, nlohmann::json({{"event", "logon"}, {"node", 4}, {"time", "2024-05-01T15:45:03-02:30"}}));
}

}  // namespace
