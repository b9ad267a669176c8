// kestrix2-term's alerts in a real terminal (tmux): the bell on a page, the
// bottom line and the lit row for the other events, the alert command with
// the board's texts, and a command that is not there, told once.
#include <sys/stat.h>

#include "tmux_fixture.h"

using namespace kxtest;
using namespace kxterm;

namespace {

class TermAlerts : public ::testing::Test {
 protected:
  std::string dir, path;
  TermSession term;

  void SetUp() override {
    char tmpl[] = "/tmp/kxtalert.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/usernet.dat";
    mkdir((dir + "/kestrix2").c_str(), 0755);
    std::ofstream(dir + "/alert.sh") << "#!/bin/sh\n"
                                        "line=$(printf '%s|' \"$@\")\n"
                                        "printf '%s\\n' \"$line\" >> \"$(dirname \"$0\")/commands.txt\"\n";
    chmod((dir + "/alert.sh").c_str(), 0755);
  }
  void TearDown() override {
    term.Tmux({"kill-server"});
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  void Board(const std::vector<NodeRecord>& records) {
    WriteAll(path, UsernetImage(152, uint16_t(records.size()), records));
  }
  void Conf(const std::string& text) { std::ofstream(dir + "/kestrix2/kestrix2.conf") << text; }
  std::string Commands() { return Slurp(dir + "/commands.txt"); }
  bool WaitForCommand(const std::string& line) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Commands().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return true;
  }
  // The row of node n with its escapes, as tmux draws it.
  std::string RowWithEscapes(int n) {
    const std::string plain = RowOf(term.Screen(), n);
    const std::vector<std::string> plainLines = Lines(term.Screen()), lines = Lines(term.Screen(true));
    for (size_t i = 0; i < plainLines.size() && i < lines.size(); ++i)
      if (!plain.empty() && plainLines[i] == plain) return lines[i];
    return "";
  }
};

// A node paging at start rings the bell and runs the command; a new caller
// (logon alerts on) lights its row for a moment, says so in the bottom
// line and runs the command; a node that newly pages rings again.
TEST_F(TermAlerts, BellLineLitRowAndCommand) {
  Board({MakeRecord('P', "ONE", "SALEM"), MakeRecord('D', "TWO", "OXFORD"), MakeRecord(' ')});
  Conf("[alerts]\nlogon = on\ncommand = " + dir + "/alert.sh\n");
  term.Start(dir, {"--file", path, "--interval", "200"});
  ASSERT_TRUE(term.WaitForText("TWO"));
  ASSERT_TRUE(WaitForCommand("page|1|Paging SysOp|ONE|SALEM|\n")) << Commands();
  EXPECT_TRUE(term.WaitForText("Node 1 is paging the sysop"));

  // tmux flags each bell on the window (the session has no client); going
  // to another window and back clears the flag.
  term.Tmux({"set-option", "-g", "monitor-bell", "on"});
  term.Tmux({"set-option", "-g", "bell-action", "any"});
  term.Tmux({"new-window", "-d", "sleep 600"});
  auto bell = [&] { return term.Tmux({"display-message", "-p", "-t", "0", "#{window_bell_flag}"}); };
  EXPECT_TRUE(term.WaitFor([&](const std::string&) { return bell() == "1\n"; })) << "the page at start rings";
  term.Tmux({"select-window", "-t", "1"});
  term.Tmux({"select-window", "-t", "0"});
  ASSERT_EQ(bell(), "0\n");

  WriteAll(path, UsernetImage(152, 3, {MakeRecord('P', "ONE", "SALEM"), MakeRecord('D', "TWO", "OXFORD"),
                                       MakeRecord('O', "NIGHT OWL", "DAYTON")}));
  ASSERT_TRUE(term.WaitForText("Node 3 has a new caller"));
  EXPECT_TRUE(WaitForCommand("logon|3|User Login|NIGHT OWL|DAYTON|\n")) << Commands();
  EXPECT_TRUE(HasSgr(RowWithEscapes(3), 46)) << RowWithEscapes(3);  // lit: the cyan of a notice
  EXPECT_EQ(bell(), "0\n") << "a new caller does not ring";
  // For a moment only.
  EXPECT_TRUE(term.WaitFor([&](const std::string&) { return !HasSgr(RowWithEscapes(3), 46); }));

  WriteAll(path, UsernetImage(152, 3, {MakeRecord('P', "ONE", "SALEM"), MakeRecord('P', "TWO", "OXFORD"),
                                       MakeRecord('O', "NIGHT OWL", "DAYTON")}));
  ASSERT_TRUE(term.WaitForText("Node 2 is paging the sysop"));
  EXPECT_TRUE(term.WaitFor([&](const std::string&) { return bell() == "1\n"; }));
  EXPECT_TRUE(WaitForCommand("page|2|Paging SysOp|TWO|OXFORD|\n")) << Commands();
  // One command per alert: node 1's page came once although it stays paging.
  const std::string all = Commands();
  EXPECT_EQ(all.find("page|1|"), all.rfind("page|1|")) << all;
}

// A command that cannot start is told once in the bottom line, beside the
// alert where both fit and after it where they do not, never instead of
// it; a bad line of kestrix2.conf is told in a box at start, and the rest
// still applies.
TEST_F(TermAlerts, MissingCommandAndBadLineAreTold) {
  Board({MakeRecord('D', "ONE"), MakeRecord('D', "TWO")});
  Conf("[alerts]\npage = sometimes\ncommand = " + dir + "/no-such-command\n");
  term.Start(dir, {"--file", path, "--interval", "200"});
  ASSERT_TRUE(term.WaitForText("kestrix2.conf:2: page takes on or off, not \"sometimes\""));
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "sometimes"); }));
  Board({MakeRecord('P', "ONE"), MakeRecord('D', "TWO")});
  const std::string failure = "Alert command " + dir + "/no-such-command failed: No such file or directory";
  EXPECT_TRUE(term.WaitFor([&](const std::string&) { return Has(term.BottomLine(), failure); }));
  EXPECT_TRUE(Has(term.BottomLine(), "Node 1 is paging the sysop - " + failure)) << term.BottomLine();
  // On a screen too narrow for both, the failure follows the alert's line.
  term.Tmux({"resize-window", "-t", "0", "-x", "80"});
  EXPECT_TRUE(term.WaitFor([&](const std::string&) {
    const std::string bottom = term.BottomLine();
    return Has(bottom, "Alert command " + dir + "/no-such-command failed") && !Has(bottom, "paging");
  })) << term.BottomLine();
  // It stays until a key of the list.
  term.Keys({"Down"});
  EXPECT_TRUE(term.WaitFor([&](const std::string&) { return !Has(term.BottomLine(), "failed:"); }))
      << term.BottomLine();
  EXPECT_TRUE(Has(Slurp(dir + "/stderr.txt"), "kestrix2.conf:2: page takes on or off")) << Slurp(dir + "/stderr.txt");
}

}  // namespace
