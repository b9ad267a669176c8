// End to end, as a user meets the program: the real kestrix2 binary started
// in an empty directory under its own Xvfb (no window manager), driven with
// real key presses through xdotool (XTEST), and judged by what a user can
// see: the windows and their titles, screenshots of the node list, the exit
// code and the settings file left behind.
//
// The node list is read from screenshots: a line's pixels depend only on its
// text, so the same record gives the same row, and a record changed by the
// host changes exactly its own row after the poller has been round.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/usernet.h"
#include "settings/settings.h"
#include "tests/core/usernet_fixture.h"
#include "tests/e2e/x_session.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* TITLE = "Kestrix/2 v1.12";
using namespace xsession;

[[maybe_unused]] const auto* const xvfbEnv = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// ---- Small tools ---------------------------------------------------------------------

// Every visible window whose name is exactly the program title.
std::vector<std::string> WindowsTitled() {
  std::vector<std::string> ids;
  const std::string out = Xdotool("search --onlyvisible --name '^Kestrix/2 v1\\.12$'");
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) ids.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

struct Geometry { int x = 0, y = 0, w = 0, h = 0; };

Geometry WindowGeometry(const std::string& id) {
  Geometry g;
  const std::string out = Xdotool("getwindowgeometry --shell " + id);
  auto field = [&](const char* name) {
    const size_t at = out.find(std::string(name) + "=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + std::strlen(name) + 1);
  };
  g.x = field("X");
  g.y = field("Y");
  g.w = field("WIDTH");
  g.h = field("HEIGHT");
  return g;
}

// Focuses the window, waits until the X server reports it as the focus
// window, and types through XTEST, as a keyboard would.
void Key(const std::string& id, const std::string& keys) {
  WaitFor([&] {
    Xdotool("windowfocus --sync " + id);
    std::string focus = Xdotool("getwindowfocus");
    while (!focus.empty() && focus.back() == '\n') focus.pop_back();
    return focus == id;
  }, 10s);
  Xdotool("key --clearmodifiers " + keys);
}

// ---- Fixtures ---------------------------------------------------------------------------

struct NodeSpec { uint8_t flag; const char* name; const char* city; const char* op; const char* msg; };

void CopyText(char* field, size_t width, const char* text) {
  std::memset(field, 0, width);
  std::memcpy(field, text, std::min(std::strlen(text), width));
}

NodeRecord RecordOf(const NodeSpec& n) {
  NodeRecord r;
  std::memset(&r, 0, sizeof r);
  r.statusFlag = n.flag;
  CopyText(r.name, sizeof r.name, n.name);
  CopyText(r.city, sizeof r.city, n.city);
  CopyText(r.operation, sizeof r.operation, n.op);
  CopyText(r.message, sizeof r.message, n.msg);
  return r;
}

void WriteUsernet(const fs::path& path, const std::vector<NodeSpec>& nodes) {
  std::vector<NodeRecord> records;
  for (const NodeSpec& n : nodes) records.push_back(RecordOf(n));
  kxtest::WriteUsernet(path.string(), records);
}

// The host's write of one record, in place.
void RewriteNode(const fs::path& path, unsigned count, int n, const NodeSpec& node) {
  uint8_t bytes[NODE_RECORD_SIZE];
  EncodeNodeRecord(RecordOf(node), bytes);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(RecordOffsetFor(count, n));
  f.write(reinterpret_cast<char*>(bytes), NODE_RECORD_SIZE);
}

void WriteSettings(const fs::path& path, const std::string& usernet, int32_t interval, int32_t x,
                   int32_t y, int32_t cx, int32_t cy) {
  SettingsBlock b;
  std::memset(&b, 0, sizeof b);
  CopyText(b.usernetPath, sizeof b.usernetPath - 1, usernet.c_str());
  b.updateInterval = interval;
  b.windowPos.x = x;
  b.windowPos.y = y;
  b.windowPos.cx = cx;
  b.windowPos.cy = cy;
  uint8_t bytes[SETTINGS_FILE_SIZE];
  EncodeSettingsBlock(b, bytes);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(bytes), SETTINGS_FILE_SIZE);
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- The program -------------------------------------------------------------------------

class Kestrix {
 public:
  // Starts kestrix2 in `dir` on our X server, with the xcb platform.
  explicit Kestrix(const fs::path& dir, const char* displayOverride = nullptr) {
    kxsession::Env env = {{"QT_QPA_PLATFORM", "xcb"}};
    if (displayOverride) env.push_back({"DISPLAY", displayOverride});
    pid_ = kxsession::Spawn({KX_KESTRIX2}, env, dir.string(), (dir / "stderr.txt").string());
  }
  ~Kestrix() {
    if (pid_ > 0 && !exitCode_) kxsession::Stop(pid_, 0s);
  }
  // The exit code, once the process has ended within the limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 60s) {
    WaitFor(
        [&] {
          int status;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            kxsession::Forget(pid_);
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return exitCode_.has_value();
        },
        limit);
    return exitCode_;
  }
  pid_t Pid() const { return pid_; }
  bool Running() {
    int status;
    if (exitCode_) return false;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      kxsession::Forget(pid_);
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kx-e2e-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The one window titled like the program, once it is there.
std::string WaitForWindow() {
  std::string id;
  WaitFor([&] {
    const std::vector<std::string> ids = WindowsTitled();
    if (ids.size() == 1) id = ids[0];
    return !id.empty();
  });
  return id;
}

// Rows (y) of the image in which a and b differ.
std::vector<int> DifferingRows(const QImage& a, const QImage& b) {
  std::vector<int> rows;
  if (a.size() != b.size()) return rows;
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(a.constScanLine(y), b.constScanLine(y), size_t(a.bytesPerLine())) != 0)
      rows.push_back(y);
  return rows;
}

// Bands of rows holding dark (text) pixels in the list's area.
std::vector<std::pair<int, int>> TextBands(const QImage& img, int top, int bottom) {
  std::vector<std::pair<int, int>> bands;
  int start = -1;
  for (int y = top; y < bottom; ++y) {
    bool dark = false;
    for (int x = 0; x < img.width() && !dark; ++x) dark = qGray(img.pixel(x, y)) < 100;
    if (dark && start < 0) start = y;
    if (!dark && start >= 0) {
      bands.push_back({start, y});
      start = -1;
    }
  }
  if (start >= 0) bands.push_back({start, bottom});
  return bands;
}

const NodeSpec NODE_1 = {'D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", ""};
const NodeSpec NODE_2 = {' ', "", "", "", ""};
const NodeSpec NODE_2_BUSY = {'T', "WILHELMINA VANDERBILT", "KALAMAZOO", "UPLOADING A VERY LARGE FILE",
                              "Sysop says hello"};
const NodeSpec NODE_3 = {'O', "MARY ROE", "SHELBYVILLE", "LOGGING ON", "Welcome back"};

}  // namespace

// The window comes up titled, the list follows the host's writes one row at
// a time, and F3 ends the program with 0 and a settings file that holds the
// frame's position.
TEST(EndToEnd, ShowsPolledLinesAndQuitsWithF3) {
  TempDir dir;
  const fs::path usernet = dir.path / "usernet.dat";
  WriteUsernet(usernet, {NODE_1, NODE_2, NODE_3});
  // Top-left of the frame at X (40, 100): PM's y counts up from the bottom.
  const int cx = 700, cy = 260, x = 40, y = SCREEN_H - 100 - cy;
  WriteSettings(dir.path / "kestrix2.ini", usernet.string(), 150, x, y, cx, cy);

  Kestrix app(dir.path);
  const std::string id = WaitForWindow();
  ASSERT_FALSE(id.empty()) << "no window titled " << TITLE;
  const Geometry g = WindowGeometry(id);
  EXPECT_EQ(g.x, x);
  EXPECT_EQ(g.y, 100);
  EXPECT_EQ(g.w, cx);
  EXPECT_EQ(g.h, cy);

  // Three nodes at 150 ms: every line is renewed twice a second. Each
  // picture is taken once the list has settled (two shots a second apart
  // agree), so a slow machine only makes the test slower.
  int shots = 0;
  auto settled = [&](auto accept) {
    QImage last, now;
    WaitFor(
        [&] {
          now = Screenshot(id, dir.path / ("shot" + std::to_string(shots++) + ".png"));
          const bool ok = !now.isNull() && now == last && accept(now);
          last = now;
          if (!ok) std::this_thread::sleep_for(900ms);
          return ok;
        },
        30s);
    return now;
  };
  const QImage first = settled([](const QImage&) { return true; });
  ASSERT_FALSE(first.isNull());
  RewriteNode(usernet, 3, 2, NODE_2_BUSY);
  const QImage busy = settled([&](const QImage& img) { return img != first; });
  RewriteNode(usernet, 3, 2, NODE_2);
  const QImage back = settled([&](const QImage& img) { return img == first; });

  // The same file content shows the same list, pixel for pixel.
  EXPECT_TRUE(DifferingRows(first, back).empty()) << "list not back to the file's content";
  // The host's change shows in one row only, with rows of text above and
  // below it (nodes 1 and 3).
  const std::vector<int> rows = DifferingRows(first, busy);
  ASSERT_FALSE(rows.empty()) << "the host's change never reached the list";
  EXPECT_LE(rows.back() - rows.front(), 40) << "more than one line changed";
  const auto bands = TextBands(first, 0, first.height());
  const bool above = std::any_of(bands.begin(), bands.end(),
                                 [&](auto b) { return b.second <= rows.front(); });
  const bool below = std::any_of(bands.begin(), bands.end(),
                                 [&](auto b) { return b.first > rows.back(); });
  EXPECT_TRUE(above && below) << "the changed row is not between two other lines";

  Key(id, "F3");
  const std::optional<int> code = app.WaitExit();
  ASSERT_TRUE(code.has_value()) << "F3 did not end the program";
  EXPECT_EQ(*code, 0);
  const std::vector<uint8_t> ini = ReadBytes(dir.path / "kestrix2.ini");
  ASSERT_EQ(ini.size(), size_t(SETTINGS_FILE_SIZE));
  SettingsBlock saved;
  DecodeSettingsBlock(ini.data(), &saved);
  EXPECT_EQ(saved.windowPos.x, x);
  EXPECT_EQ(saved.windowPos.y, y);
  EXPECT_EQ(saved.windowPos.cx, cx);
  EXPECT_EQ(saved.windowPos.cy, cy);
  EXPECT_EQ(saved.updateInterval, 150);
}

// A stored frame that was never recorded (all zero: the last run ended by
// logout or a signal) opens with the first-run geometry; one off the
// screen, far too large, or of extreme values opens on the screen, its
// title bar (the window's top edge here, with no window manager) on it.
// The next Quit stores the frame as it then is.
TEST(EndToEnd, StoredFrameOpensWithItsTopOnTheScreen) {
  struct Case { int32_t x, y, cx, cy; Geometry want; };
  const Case cases[] = {
      {0, 0, 0, 0, {1, SCREEN_H - 250 - 109, SCREEN_W - 6, 109}},  // first run, 3 nodes
      {-3000, 5000, 400, 200, {0, 0, 400, 200}},
      {2000, -900, 100000, 100000, {0, 0, SCREEN_W, SCREEN_H}},
      {INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, {0, 0, SCREEN_W, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.cx) +
                 "x" + std::to_string(c.cy));
    TempDir dir;
    const fs::path usernet = dir.path / "usernet.dat";
    WriteUsernet(usernet, {NODE_1, NODE_2, NODE_3});
    WriteSettings(dir.path / "kestrix2.ini", usernet.string(), 1000, c.x, c.y, c.cx, c.cy);
    Kestrix app(dir.path);
    const std::string id = WaitForWindow();
    ASSERT_FALSE(id.empty()) << "no window titled " << TITLE;
    Geometry g;
    // The window is mapped first and then gets its place and size.
    WaitFor([&] {
      g = WindowGeometry(id);
      return g.x == c.want.x && g.y == c.want.y && g.w == c.want.w && g.h == c.want.h;
    }, 5s);
    EXPECT_EQ(g.x, c.want.x);
    EXPECT_EQ(g.y, c.want.y);
    EXPECT_EQ(g.w, c.want.w);
    EXPECT_EQ(g.h, c.want.h);
    EXPECT_GE(g.x, 0);
    EXPECT_GE(g.y, 0);
    EXPECT_LE(g.x + g.w, SCREEN_W);
    EXPECT_LE(g.y + g.h, SCREEN_H);
    Key(id, "F3");
    const std::optional<int> code = app.WaitExit();
    ASSERT_TRUE(code.has_value()) << "F3 did not end the program";
    EXPECT_EQ(*code, 0);
    SettingsBlock saved;
    const std::vector<uint8_t> ini = ReadBytes(dir.path / "kestrix2.ini");
    ASSERT_EQ(ini.size(), size_t(SETTINGS_FILE_SIZE));
    DecodeSettingsBlock(ini.data(), &saved);
    EXPECT_EQ(saved.windowPos.x, g.x);
    EXPECT_EQ(saved.windowPos.y, SCREEN_H - g.y - g.h);
    EXPECT_EQ(saved.windowPos.cx, g.w);
    EXPECT_EQ(saved.windowPos.cy, g.h);
  }
}

// OK while the board holds the record: for the lock wait the pointer over
// the program is the busy pointer; once the board lets go the edit is
// written, the dialog closes and the pointer is the arrow again.
TEST(EndToEnd, BusyPointerDuringTheLockWait) {
  TempDir dir;
  const fs::path usernet = dir.path / "usernet.dat";
  WriteUsernet(usernet, {NODE_1, NODE_2, NODE_3});
  // The frame at the top right, clear of the dialog (bottom left), so that
  // the pointer rests on the node list throughout.
  WriteSettings(dir.path / "kestrix2.ini", usernet.string(), 1000, 500, 500, 500, 200);
  Kestrix app(dir.path);
  const std::string main = WaitForWindow();
  ASSERT_FALSE(main.empty());
  Xdotool("mousemove --window " + main + " 250 120");
  std::vector<unsigned long> normal;
  ASSERT_TRUE(WaitFor([&] { return !(normal = PointerImage()).empty(); }));

  // The board's lock on node 2's record, from this process.
  const int board = open(usernet.c_str(), O_RDWR);
  ASSERT_GE(board, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(RecordOffsetFor(3, 2));
  lock.l_len = NODE_RECORD_SIZE;

  Key(main, "Home Down Return");
  std::string edit;
  ASSERT_TRUE(WaitFor([&] {
    edit = Xdotool("search --onlyvisible --name '^Kestrix/2 Node Edit$'");
    while (!edit.empty() && edit.back() == '\n') edit.pop_back();
    return !edit.empty() && edit.find('\n') == std::string::npos;
  })) << "no node edit dialog";
  EXPECT_EQ(PointerImage(), normal);
  ASSERT_EQ(fcntl(board, F_SETLK, &lock), 0);
  Key(edit, "Return");  // OK: the record is locked, the wait begins
  const bool busy = WaitFor([&] { return PointerImage() != normal; }, 8s);
  EXPECT_TRUE(busy) << "the pointer did not change during the lock wait";
  lock.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(board, F_SETLK, &lock), 0);
  close(board);
  EXPECT_TRUE(WaitFor([&] { return Xdotool("search --onlyvisible --name '^Kestrix/2 Node Edit$'").empty(); }))
      << "the edit did not go through once the lock was released";
  EXPECT_TRUE(WaitFor([&] { return PointerImage() == normal; }, 5s)) << "the busy pointer stayed";

  Key(main, "F3");
  const std::optional<int> code = app.WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

// A stored path that names no file: the two boxes, one after the other,
// each answered with Enter; exit code 1; the settings file untouched.
TEST(EndToEnd, WrongUsernetPathGivesTwoBoxesAndExitCode1) {
  TempDir dir;
  WriteSettings(dir.path / "kestrix2.ini", (dir.path / "missing.dat").string(), 1000, 10, 10, 500,
                200);
  const std::vector<uint8_t> before = ReadBytes(dir.path / "kestrix2.ini");

  Kestrix app(dir.path);
  int boxes = 0;
  std::string lastId;
  for (int i = 0; i < 3 && app.Running(); ++i) {
    std::string id;
    const bool shown = WaitFor([&] {
      const std::vector<std::string> ids = WindowsTitled();
      if (ids.size() == 1 && ids[0] != lastId) id = ids[0];
      return !id.empty() || !app.Running();
    });
    if (!shown || id.empty()) break;
    ++boxes;
    lastId = id;
    Key(id, "Return");
  }
  const std::optional<int> code = app.WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(boxes, 2);
  EXPECT_EQ(ReadBytes(dir.path / "kestrix2.ini"), before);
  EXPECT_FALSE(fs::exists(dir.path / "missing.dat"));
}

// Enter before any line is selected brings the hint box; after it, Alt+x
// quits as the menu says.
TEST(EndToEnd, EnterWithoutSelectionThenAltX) {
  TempDir dir;
  const fs::path usernet = dir.path / "usernet.dat";
  WriteUsernet(usernet, {NODE_1, NODE_2});
  WriteSettings(dir.path / "kestrix2.ini", usernet.string(), 1000, 20, 300, 600, 200);

  Kestrix app(dir.path);
  const std::string main = WaitForWindow();
  ASSERT_FALSE(main.empty());
  // The list takes the keys once it is there: the menu's text and the two
  // node lines.
  int shots = 0;
  ASSERT_TRUE(WaitFor([&] {
    const QImage img = Screenshot(main, dir.path / ("shot" + std::to_string(shots++) + ".png"));
    return !img.isNull() && TextBands(img, 0, img.height()).size() >= 3;
  })) << "the node list never showed";
  Key(main, "Return");
  std::string box;
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& w : WindowsTitled())
      if (w != main) box = w;
    return !box.empty();
  })) << "no hint box";
  const Geometry bg = WindowGeometry(box);
  EXPECT_GT(bg.w, 100);
  Key(box, "Return");
  ASSERT_TRUE(WaitFor([&] { return WindowsTitled().size() == 1; })) << "the box stayed";
  Key(main, "alt+x");
  const std::optional<int> code = app.WaitExit();
  ASSERT_TRUE(code.has_value()) << "Alt+x did not end the program";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(ReadBytes(dir.path / "kestrix2.ini").size(), size_t(SETTINGS_FILE_SIZE));
}

// Whether the process has its own handler for `sig` (the kernel's SigCgt
// mask), as the monitor installs just before its message loop.
bool Catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// SIGTERM with a settings file that cannot be saved: no operator is there
// to answer a box, so the failed save is one line on standard error and the
// program ends with 0, the file as it was. The operator's own Quit keeps
// its box; a signal while that box is up ends the program past it.
TEST(EndToEnd, SignalWithAnUnsavableSettingsFileEndsWithALineOnStderr) {
  for (const bool quitBoxUp : {false, true}) {
    SCOPED_TRACE(quitBoxUp ? "over the Quit box" : "in the node list");
    TempDir dir;
    const fs::path usernet = dir.path / "usernet.dat";
    const fs::path ini = dir.path / "kestrix2.ini";
    WriteUsernet(usernet, {NODE_1, NODE_2});
    WriteSettings(ini, usernet.string(), 1000, 20, 300, 600, 200);
    ASSERT_EQ(chmod(ini.c_str(), 0444), 0);
    const std::vector<uint8_t> before = ReadBytes(ini);

    Kestrix app(dir.path);
    const std::string main = WaitForWindow();
    ASSERT_FALSE(main.empty());
    ASSERT_TRUE(WaitFor([&] { return Catches(app.Pid(), SIGTERM); })) << "the monitor never took SIGTERM over";
    if (quitBoxUp) {
      Key(main, "F3");
      ASSERT_TRUE(WaitFor([&] { return WindowsTitled().size() == 2; })) << "Quit showed no box";
    }
    kill(app.Pid(), SIGTERM);
    const std::optional<int> code = app.WaitExit();
    ASSERT_TRUE(code.has_value()) << "the program waited after SIGTERM";
    EXPECT_EQ(*code, 0);
    std::ifstream log(dir.path / "stderr.txt");
    const std::string err((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(err.find("kestrix2: Unable to open ini file. ERROR Line 415\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("499"), std::string::npos) << "the operator's box went to stderr: " << err;
    EXPECT_EQ(ReadBytes(ini), before);
  }
}

// Without a display the window system cannot start: exit code 1, no window,
// and the settings file untouched.
TEST(EndToEnd, NoDisplayExitsWith1) {
  TempDir dir;
  WriteSettings(dir.path / "kestrix2.ini", "/nonexistent", 1000, 10, 10, 500, 200);
  const std::vector<uint8_t> before = ReadBytes(dir.path / "kestrix2.ini");
  Kestrix app(dir.path, kxsession::UnservedDisplay().c_str());
  const std::optional<int> code = app.WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(ReadBytes(dir.path / "kestrix2.ini"), before);
}
