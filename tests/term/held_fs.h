// The tests' held-up file server (held_fs) from mount to unmount, for a
// test that runs a real program on it. KX_HELD_FS names the server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kxtest {

constexpr long FUSE_MAGIC = 0x65735546;

// The served file system, from mount to unmount. Whatever a test left
// held is let go first: a call held in the kernel cannot be killed.
class HeldFs {
 public:
  ~HeldFs() { Stop(); }

  bool Start(const std::string& file, const std::string& flagPath, const std::string& mountPoint) {
    flag_ = flagPath;
    mountPoint_ = mountPoint;
    mkdir(mountPoint.c_str(), 0755);
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execl(KX_HELD_FS, KX_HELD_FS, file.c_str(), flagPath.c_str(), mountPoint.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string served = mountPoint + file.substr(file.rfind('/'));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      struct statfs fs;
      struct stat st;
      if (statfs(mountPoint.c_str(), &fs) == 0 && fs.f_type == FUSE_MAGIC && stat(served.c_str(), &st) == 0)
        return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Hold() { close(open(flag_.c_str(), O_CREAT | O_WRONLY, 0644)); }
  void Release() { unlink(flag_.c_str()); }

  void Stop() {
    if (pid_ <= 0) return;
    Release();
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);  // closing its device fails whatever is still held
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    umount2(mountPoint_.c_str(), MNT_DETACH);  // if its own unmount did not run
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string flag_, mountPoint_;
};

}  // namespace kxtest
