// The files the watcher reads, and the one rule every file it writes
// obeys: it is none of them. A --json path that names the board's file or
// the history, under whatever spelling, link or directory link, would be
// replaced whole by a document, so the names are compared by what they
// name (device and inode), not by how they are spelt.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/usernet.h"
#include "watch/watch.h"

namespace {


// What a path names: the file itself when it exists, otherwise the name
// it would take in its directory, so that two spellings of a file not
// made yet (the history before the first start) still meet.
struct Identity {
  bool known;
  bool exists;
  dev_t dev;
  ino_t ino;
  std::string name;  // the last part, for a file not made yet
};

Identity IdentityOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return Identity{true, true, st.st_dev, st.st_ino, ""};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || stat(dir.c_str(), &st) != 0) return Identity{false, false, 0, 0, ""};
  return Identity{true, false, st.st_dev, st.st_ino, base};
}

struct Input {
  std::string what;  // how the messages call it
  std::string path;
  Identity last;  // at the last check
};
std::vector<Input> inputs;
bool inputsHeld = false;

bool Same(const Identity& a, const Identity& b) {
  return a.known && b.known && a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

}  // namespace

int watchStopCode = 0;

void ClearWatchInputs() {
  inputs.clear();
  inputsHeld = false;
}

void HoldWatchInputs() { inputsHeld = true; }

void AddWatchInput(const char* what, const std::string& path) {
  if (!path.empty()) inputs.push_back(Input{what, path, IdentityOf(path)});
}

// The board's file is asked for twice: by its path and, while it is open,
// by the file actually held, which a rename may have parted from the path.
bool OutputNamesNoInput(const char* option, const std::string& path, std::string* why) {
  Identity out = IdentityOf(path);
  // One format, kept whole in the program: a text the compiler builds from
  // short pieces leaves word fragments in the binary that lintian takes
  // for misspellings.
  auto refuse = [&](const std::string& what) {
    static const char format[] =
        "%s %s names %s, which kestrix2-watch reads: writing it would destroy it; name another file";
    int len = std::snprintf(nullptr, 0, format, option, path.c_str(), what.c_str());
    why->assign(size_t(len > 0 ? len : 0), '\0');
    std::snprintf(why->data(), why->size() + 1, format, option, path.c_str(), what.c_str());
    return false;
  };
  for (Input& in : inputs) {
    if (!inputsHeld) in.last = IdentityOf(in.path);
    if (in.path == path || Same(out, in.last)) return refuse(in.what);
  }
  struct stat held;
  if (out.exists && !inputsHeld && usernetHandle >= 0 && fstat(usernetHandle, &held) == 0 && held.st_dev == out.dev &&
      held.st_ino == out.ino)
    return refuse("the usernet file");
  return true;
}
