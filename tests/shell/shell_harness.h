// Harness for the shell's tests: small usernet and settings fixtures, and a
// run of the whole program (KestrixMain) in a forked child, so that every
// run starts from fresh process state and a FatalStop or an exit code can be
// observed. What the child saw (message boxes, beeps, window-system calls)
// comes back through a log file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/usernet.h"
#include "pm/pm.h"
#include "settings/settings.h"

namespace kxtest {

// ---- Fixtures --------------------------------------------------------------

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct NodeSpec {
  uint8_t flag;
  const char* name;
  const char* city;
  const char* operation;
  const char* message;
};

// A usernet file of version 150 holding the given records (node 1 first).
void WriteUsernet(const std::string& path, const std::vector<NodeSpec>& nodes,
                  unsigned version = 150);
// Replaces node n's record in place, as the host would.
void RewriteNode(const std::string& path, unsigned nodeCount, int n, const NodeSpec& node);

// A 698-byte settings block with the given values and stored frame place.
SettingsBlock MakeSettings(const std::string& usernetPath, int32_t interval, int32_t priority,
                           int32_t x, int32_t y, int32_t cx, int32_t cy);
void WriteSettingsFile(const std::string& path, const SettingsBlock& block);
std::vector<uint8_t> ReadBytes(const std::string& path);
SettingsBlock ReadSettingsFile(const std::string& path);

// The line the poller makes for a node, through the program's own builder.
std::string ExpectedLine(int n, const NodeSpec& node);
std::string PlaceholderLine(int n);

// ---- Inside the child --------------------------------------------------------

// Texts of the node list, in order.
std::vector<std::string> ListLines();
// Delivers what a timer tick delivers, synchronously.
void Tick();
// Appends one line to the child's log (read back by the parent).
void Log(const std::string& line);

// ---- Running the program ------------------------------------------------------

// Faults the window system can be made to show (by link-time wrapping).
enum class Fault {
  None,
  Initialize,      // WinInitialize returns NULLHANDLE
  MsgQueue,        // WinCreateMsgQueue returns NULLHANDLE
  RegisterClass,   // WinRegisterClass returns FALSE
  StdWindow,       // WinCreateStdWindow returns NULLHANDLE
  PlaceFrame,      // WinSetWindowPos on the frame returns FALSE
  ListBox,         // WinCreateWindow of the list box returns NULLHANDLE
};

struct RunSpec {
  std::string dir;                       // the current directory of the run
  Fault fault = Fault::None;
  LONG screenWidth = 1024;
  // The desktop's work area as the program is told it; unset: the screen's.
  bool hasWorkArea = false;
  RECTL workArea{};
  // Runs just before the message loop starts (UM_INITLIST still queued).
  std::function<void()> beforeLoop;
  // Runs inside the message loop once the loop has started (the list is
  // built by then). It must end the program (Quit, close) or return and let
  // the harness close the frame.
  std::function<void()> inLoop;
  // Called for every modal loop (dialogs; message boxes too when
  // holdBox leaves them open).
  std::function<void(HWND modal)> onModal;
  // Every message box is logged; it is answered with OK at once unless
  // holdBox returns true for it (it then waits for onModal to answer it).
  std::function<bool(const std::string& text)> holdBox;
  // Runs after KestrixMain returned, in the child.
  std::function<void()> afterMain;
  int timeoutSeconds = 60;
};

struct RunResult {
  bool exited = false;  // false: killed by a signal (crash, time-out)
  int exitCode = -1;
  std::vector<std::string> log;  // "BOX <owner> <text>", "BEEP hz ms", ...
  // Only the message box lines, text only, in order.
  std::vector<std::string> boxes() const;
};

RunResult RunKestrix(const RunSpec& run);

}  // namespace kxtest
