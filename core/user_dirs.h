// Where the user's own files go: the home directory and the XDG base
// directories, found by one rule for every program and file (the alerts'
// configuration, the history).
#pragma once

#include <string>

// The home directory: HOME when it is an absolute path, else the one the
// password database gives the real user (the one who ran the program),
// when that is absolute; empty when neither gives one. A relative or empty
// HOME would put the files wherever the program happens to start.
std::string UserHomeDir();

// An XDG base directory: the variable `xdgVar` when it is an absolute
// path (relative and empty values are to be ignored, as the XDG base
// directory rules say), else the home directory and `underHome`
// (".config", ".local/state"); empty when there is no home either.
std::string UserXdgDir(const char* xdgVar, const char* underHome);
