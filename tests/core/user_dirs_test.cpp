// The one rule for the user's places: an absolute HOME, else the real
// user's home from the password database; an absolute XDG variable, else
// the place under the home. Both files that use it follow it.
#include <gtest/gtest.h>

#include <climits>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "alerts/alert_config.h"
#include "history/history.h"
#include "core/user_dirs.h"

namespace {

// Sets (or, for nullopt, unsets) a variable for the scope, and restores it.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~Env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string AlertPath() {
  char out[PATH_MAX];
  return AlertConfigPath(out, sizeof out) ? out : "";
}

TEST(UserDirs, OneRuleForTheHomeAndTheXdgPlaces) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string own = pw->pw_dir;
  ASSERT_EQ(own[0], '/');
  struct Case {
    std::optional<std::string> home, config, state;
    std::string wantHome, wantConf, wantHistory;
  } cases[] = {
      {"/home/sysop", std::nullopt, std::nullopt, "/home/sysop", "/home/sysop/.config/kestrix2/kestrix2.conf",
       "/home/sysop/.local/state/kestrix2/history.db"},
      {"/home/sysop", "/srv/conf", "/srv/state", "/home/sysop", "/srv/conf/kestrix2/kestrix2.conf",
       "/srv/state/kestrix2/history.db"},
      // Relative or empty XDG values are ignored.
      {"/home/sysop", "conf", "", "/home/sysop", "/home/sysop/.config/kestrix2/kestrix2.conf",
       "/home/sysop/.local/state/kestrix2/history.db"},
      // A HOME that is not absolute would put the files where the program
      // started: the password database's home instead.
      {"sysop", std::nullopt, std::nullopt, own, own + "/.config/kestrix2/kestrix2.conf",
       own + "/.local/state/kestrix2/history.db"},
      {"", std::nullopt, std::nullopt, own, own + "/.config/kestrix2/kestrix2.conf",
       own + "/.local/state/kestrix2/history.db"},
      {std::nullopt, std::nullopt, "/srv/state", own, own + "/.config/kestrix2/kestrix2.conf",
       "/srv/state/kestrix2/history.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    Env home("HOME", c.home), config("XDG_CONFIG_HOME", c.config), state("XDG_STATE_HOME", c.state);
    EXPECT_EQ(UserHomeDir(), c.wantHome);
    EXPECT_EQ(AlertPath(), c.wantConf);
    EXPECT_EQ(HistoryDefaultPath(), c.wantHistory);
  }
}

// A program whose effective user is not the one who ran it (run through a
// set-user-id wrapper, say) without HOME finds the real user's home, for
// the history as for the alerts. Root's and nobody's homes differ.
TEST(UserDirs, TheRealUsersHomeWithoutHome) {
  ASSERT_EQ(geteuid(), 0u) << "changing the real user needs root (CI runs as root)";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string nobodyHome = nobody->pw_dir;
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(nobodyHome, std::string(root->pw_dir));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    if (setresuid(nobody->pw_uid, 0, 0) != 0) _exit(2);
    if (UserHomeDir() != nobodyHome) _exit(3);
    if (AlertPath() != nobodyHome + "/.config/kestrix2/kestrix2.conf") _exit(4);
    if (HistoryDefaultPath() != nobodyHome + "/.local/state/kestrix2/history.db") _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setresuid failed; 3: home; 4: alerts' file; 5: history";
}

}  // namespace
