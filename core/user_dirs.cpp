/*
 * Resolves per-user directories from absolute environment values first; the XDG lookup falls back
 * on the home lookup.
 */
#include "core/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

std::string UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  const passwd* pw = getpwuid(getuid());
  // getpwuid returns null for a user without an entry.
  return pw && pw->pw_dir && pw->pw_dir[0] == '/' ? pw->pw_dir : "";
}

std::string UserXdgDir(const char* xdgVar, const char* underHome) {
  const char* xdg = std::getenv(xdgVar);
  if (xdg && xdg[0] == '/') return xdg;
  const std::string home = UserHomeDir();
  // Untested, an empty home would turn ".config" into "/.config", at the file system's root.
  return home.empty() ? "" : home + "/" + underHome;
}
