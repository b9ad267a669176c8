// End to end, the real kestrix2 in a real X session of its own (a virtual
// X server started for the test, on a display number it picks itself):
// a new user starts it in an empty directory, enters the usernet path in
// the first-run dialog, sees the node list, edits a node with the
// keyboard, opens About and Settings, and quits. Input goes through
// xdotool as keystrokes to the focused window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <QImage>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/x_server.h"

#include "core/usernet.h"
#include "settings/settings.h"
#include "tests/core/usernet_fixture.h"

#if !defined(KX_KESTRIX2) || !defined(KX_XVFB) || !defined(KX_XDOTOOL)
#error "the build names the program under test, Xvfb and xdotool"
#endif

namespace {

std::string Sh(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  if (status) *status = rc;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The X window with exactly this title, once it is mapped; "" after the
// start-up bound.
std::string WaitForWindow(const std::string& title) {
  auto deadline = std::chrono::steady_clock::now() + kxsession::START_BOUND;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string ids = Sh(std::string(KX_XDOTOOL) + " search --onlyvisible --name '^" + title + "$'");
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// Bounds for a loaded machine (a sanitizer build beside other suites):
// each wait ends as soon as its state is there.
constexpr std::chrono::seconds STATE_BOUND{60};

bool WindowGone(const std::string& id) {
  auto deadline = std::chrono::steady_clock::now() + STATE_BOUND;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    std::string state = Sh("xwininfo -id " + id + " | grep 'Map State'", &status);
    if (status != 0 || state.find("IsViewable") == std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Gives the window the keyboard (there is no window manager to do it) and
// waits until the X server reports it as the focus window. Keys then go to
// whatever has the focus inside it; the X server queues them in order, so
// one xdotool run may follow another at once.
bool Focus(const std::string& id) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    Sh(std::string(KX_XDOTOOL) + " windowfocus --sync " + id);
    if (Sh(std::string(KX_XDOTOOL) + " getwindowfocus") == id) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
void Keys(const std::string& keys) { Sh(std::string(KX_XDOTOOL) + " key --delay 40 " + keys); }
void Type(const std::string& text) { Sh(std::string(KX_XDOTOOL) + " type --delay 20 '" + text + "'"); }

// A picture of the window once it has settled: two pictures taken `gap`
// apart agree and `accept` holds (a null picture after STATE_BOUND). The pictures
// stay in the test's working directory for a look.
QImage SettledShot(const std::string& id, const std::string& name, std::chrono::milliseconds gap,
                   const std::function<bool(const QImage&)>& accept = [](const QImage&) { return true; }) {
  const std::string file = std::filesystem::current_path().string() + "/" + name + ".png";
  auto take = [&] {
    Sh("import -window " + id + " " + file);
    return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
  };
  auto deadline = std::chrono::steady_clock::now() + STATE_BOUND;
  QImage last = take();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(gap);
    QImage now = take();
    if (!now.isNull() && now == last && accept(now)) return now;
    last = now;
  }
  return QImage();
}
constexpr std::chrono::milliseconds SHORT_GAP{300};

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

NodeRecord Record(const char* name, uint8_t flag) {
  NodeRecord r;
  std::memset(&r, 0, sizeof r);
  r.statusFlag = flag;
  std::strncpy(r.name, name, sizeof r.name - 1);
  std::strcpy(r.city, "SPRINGFIELD");
  std::strcpy(r.operation, "WAITING");
  r.lastUpdate = 12 * 3600;
  return r;
}

// Node n's record rewritten in place, as the host writes it.
void RewriteRecord(const std::string& path, unsigned nodeCount, int n, const NodeRecord& r) {
  uint8_t rec[NODE_RECORD_SIZE];
  EncodeNodeRecord(r, rec);
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(pwrite(fd, rec, NODE_RECORD_SIZE, RecordOffsetFor(nodeCount, n)), NODE_RECORD_SIZE);
  close(fd);
}

class FirstRun : public ::testing::Test {
 protected:
  // An X session per case (tests/support), exported to the program.
  void StartX() {
    const std::string why = x.Start(kxsession::XOptions::Screen(1280, 1024, false));
    ASSERT_EQ(why, "");
    x.Export();
  }
  void SetUp() override {
    StartX();
    char tmpl[] = "/tmp/kx-e2e-dialogs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    usernet = dir + "/data/usernet.dat";
    std::filesystem::create_directory(dir + "/data");
    kxtest::WriteUsernet(usernet, {Record("ALICE", 'A'), Record("BOB", 'D'), Record("", '0')}, 150);
  }
  void TearDown() override {
    kxsession::Stop(pid, std::chrono::milliseconds(0));
    x.Stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  void Start() {
    pid = kxsession::Spawn({KX_KESTRIX2}, {{"QT_QPA_PLATFORM", "xcb"}}, dir, dir + "/stderr.txt");
  }
  // Waits for the program to end; its exit code, or -1 after 60 s.
  int WaitExit() {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        kxsession::Forget(pid);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  std::string dir, usernet;
  pid_t pid = -1;
  kxsession::XServer x;
};

TEST_F(FirstRun, EnterPathSeeNodesEditOneAndQuit) {
  Start();
  // The first-run dialog comes before any main window.
  std::string settingsDlg = WaitForWindow("Kestrix/2 Settings");
  ASSERT_FALSE(settingsDlg.empty()) << "no first-run settings dialog";
  EXPECT_EQ(Sh(std::string(KX_XDOTOOL) + " search --onlyvisible --name '^Kestrix/2 v1.12$'"), "");
  ASSERT_TRUE(Focus(settingsDlg)) << "the first-run dialog never took the keyboard";
  EXPECT_FALSE(SettledShot(settingsDlg, "e2e-first-run", SHORT_GAP).isNull());
  Type(usernet);  // the path field has the focus
  Keys("Return");
  ASSERT_TRUE(WindowGone(settingsDlg));

  std::string main = WaitForWindow("Kestrix/2 v1.12");
  ASSERT_FALSE(main.empty()) << "no main window after the first-run dialog";
  std::vector<uint8_t> ini = FileBytes(dir + "/" + SETTINGS_FILE_NAME);
  ASSERT_EQ(ini.size(), static_cast<size_t>(SETTINGS_FILE_SIZE));
  SettingsBlock saved;
  DecodeSettingsBlock(ini.data(), &saved);
  EXPECT_STREQ(saved.usernetPath, usernet.c_str());
  EXPECT_EQ(saved.updateInterval, 1000);
  EXPECT_EQ(saved.priorityDelta, 5);
  // One tick a second fills the lines; once they stay as they are over
  // more than a tick, a host write to node 3 must show in the list.
  constexpr std::chrono::milliseconds TICK_GAP{1500};
  const QImage filled = SettledShot(main, "e2e-node-list-filled", TICK_GAP);
  ASSERT_FALSE(filled.isNull());
  RewriteRecord(usernet, 3, 3, Record("DAVE", 'T'));
  const QImage changed =
      SettledShot(main, "e2e-node-list", TICK_GAP, [&](const QImage& img) { return img != filled; });
  EXPECT_FALSE(changed.isNull()) << "the list never showed the host's write to node 3";

  // Node 2 through the keyboard: first line, down one, Enter.
  ASSERT_TRUE(Focus(main));
  Keys("Home Down Return");
  std::string edit = WaitForWindow("Kestrix/2 Node Edit");
  ASSERT_FALSE(edit.empty()) << "Enter on the list opened no node edit dialog";
  ASSERT_TRUE(Focus(edit));
  EXPECT_FALSE(SettledShot(edit, "e2e-node-edit", SHORT_GAP).isNull());
  Keys("ctrl+a BackSpace");
  Type("carol king");  // the name field has the focus
  Keys("Tab ctrl+a BackSpace");
  Type("shelbyville");
  Keys("Return");
  ASSERT_TRUE(WindowGone(edit));
  std::vector<uint8_t> file = FileBytes(usernet);
  ASSERT_GE(file.size(), RecordOffsetFor(3, 2) + NODE_RECORD_SIZE);
  NodeRecord r;
  DecodeNodeRecord(file.data() + RecordOffsetFor(3, 2), &r);
  EXPECT_STREQ(r.name, "CAROL KING");
  EXPECT_STREQ(r.city, "SHELBYVILLE");
  EXPECT_STREQ(r.operation, "WAITING");
  EXPECT_EQ(r.statusFlag, 'D');
  NodeRecord other;
  DecodeNodeRecord(file.data() + RecordOffsetFor(3, 1), &other);
  EXPECT_STREQ(other.name, "ALICE");

  // About and Settings from their accelerators, both closed with Escape.
  ASSERT_TRUE(Focus(main));
  Keys("alt+a");
  std::string about = WaitForWindow("Product Information");
  ASSERT_FALSE(about.empty()) << "Alt+A opened no About box";
  ASSERT_TRUE(Focus(about));
  // Its build stamp and revision are drawn once it shows.
  EXPECT_FALSE(SettledShot(about, "e2e-about", SHORT_GAP).isNull());
  Keys("Escape");
  ASSERT_TRUE(WindowGone(about));

  ASSERT_TRUE(Focus(main));
  Keys("alt+s");
  std::string again = WaitForWindow("Kestrix/2 Settings");
  ASSERT_FALSE(again.empty()) << "Alt+S opened no settings dialog";
  ASSERT_TRUE(Focus(again));
  EXPECT_FALSE(SettledShot(again, "e2e-settings", SHORT_GAP).isNull());
  Keys("Escape");
  ASSERT_TRUE(WindowGone(again));

  ASSERT_TRUE(Focus(main));
  Keys("alt+x");
  EXPECT_EQ(WaitExit(), 0);
  ini = FileBytes(dir + "/" + SETTINGS_FILE_NAME);
  ASSERT_EQ(ini.size(), static_cast<size_t>(SETTINGS_FILE_SIZE));
  DecodeSettingsBlock(ini.data(), &saved);
  EXPECT_STREQ(saved.usernetPath, usernet.c_str());
}

}  // namespace
