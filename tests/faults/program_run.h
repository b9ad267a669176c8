// Runs the whole program (KestrixMain) in a forked child, headless, with a
// script inside its message loop, and brings back its exit code and every
// message box it showed. Shared by the fault tests and the soak test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/usernet.h"
#include "pm/pm.h"
#include "settings/settings.h"
#include "tests/core/usernet_fixture.h"

namespace kxrun {

// ---- Fixtures (parent side) -------------------------------------------------

// A fresh directory, removed with its contents (read-only ones included).
class TempDir {
 public:
  explicit TempDir(const char* base = nullptr);
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// A usernet file of version 152 with these records and bit areas of 0xB1.
using kxtest::WriteUsernet;
NodeRecord Record(uint8_t flag, const char* name, const char* city, const char* operation,
                  const char* message);
// A settings file for this usernet path and interval, frame at (20, 30).
void WriteSettings(const std::string& path, const std::string& usernetPath, int32_t interval);

// ---- Running -----------------------------------------------------------------

struct Spec {
  std::string dir;  // the current directory of the run (holds kestrix2.ini)
  // Runs once inside the message loop, the node list built. When it
  // returns, the harness closes the frame unless the script ended the
  // program itself.
  std::function<void()> script;
  // Every box is logged; it is answered with OK at once unless holdBox
  // returns true, in which case onModal sees it and must answer it.
  std::function<bool(const std::string& text)> holdBox;
  std::function<void(HWND modal)> onModal;
  int timeoutSeconds = 90;
  // When not negative, the program runs as this user (and its group), for
  // permission faults that the superuser would not see.
  int runAsUid = -1;
  // Runs in the test process while the program runs, given its pid: what
  // the world outside does to it (signals). AwaitReady pairs with Ready().
  std::function<void(pid_t child)> outside;
};

struct Result {
  bool exited = false;  // false: killed by a signal or the time-out
  int exitCode = -1;
  std::vector<std::string> boxes;  // texts, "\r" kept, in order
  std::vector<std::string> notes;  // what the child wrote with Note()
  bool hasNote(const std::string& note) const;
};

Result RunProgram(const Spec& spec);

// ---- Inside the child ----------------------------------------------------------

// A line for the parent's Result::notes; a note that starts "FAIL" makes the
// parent's check fail (see Check).
void Note(const std::string& line);
// Records a failed expectation of the child.
void Check(bool ok, const std::string& what);

std::vector<std::string> ListLines();
// What a timer tick delivers, synchronously.
void Tick();
// Pumps the loop until `done` or `seconds` pass; returns done().
bool PumpUntil(const std::function<bool()>& done, double seconds);
// Selects node n in the list and presses Enter on it (real key input):
// opens the node edit dialog, whose modal loop runs inside this call.
void OpenNodeEdit(int n);
// Real input on a dialog's controls.
void ClickControl(HWND dlg, ULONG id);
void TypeInto(HWND dlg, ULONG id, const std::string& text);
std::string ControlText(HWND dlg, ULONG id);
// Which dialog a modal window is: "nodeedit", "settings", "about" or "box".
std::string ModalKind(HWND modal);
// Answers the message box `modal` with its OK button (real key input).
void AnswerBox(HWND modal);
// Ends the program as the Quit command does.
void Quit();
// Tells the harness not to close the frame when the script returns: the
// program is to be ended from outside (Spec::outside).
void EndedFromOutside();
// Tells the test process that the program has reached a point it waits for.
void Ready();

// ---- In the test process, inside Spec::outside -------------------------------------

// Waits up to `seconds` for the next Ready() of the program; false when it
// did not come (or the program ended).
bool AwaitReady(double seconds);

// Whether another process sees a lock on [start, start + len) of `path`.
bool LockedSeenFromOutside(const std::string& path, off_t start, off_t len);

}  // namespace kxrun
