// A file system of the tests' own that serves one file of the machine's
// disk and can hold its calls up, as a file server does while it restarts:
// while the flag file exists, every look at the served file (a stat) and
// every read and write of it waits in this server, so the program that made
// the call waits in the kernel until the flag is removed. Locks are left to
// the kernel. Its calls are never cached, so each one reaches the server.
//
//   held_fs FILE FLAG MOUNTPOINT   serves FILE as MOUNTPOINT/<its name>
//
// Runs in the foreground until SIGTERM, which unmounts it.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string backing;  // the file on the machine's disk
std::string flag;     // while it exists, calls are held
std::string name;     // "/" and the file's name

void HoldWhileFlagged() {
  while (access(flag.c_str(), F_OK) == 0) usleep(5000);
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  if (std::strcmp(path, "/") == 0) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (name != path) return -ENOENT;
  HoldWhileFlagged();
  return stat(backing.c_str(), st) == 0 ? 0 : -errno;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, name.c_str() + 1, nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (name != path) return -ENOENT;
  int fd = open(backing.c_str(), fi->flags & O_ACCMODE);
  if (fd < 0) return -errno;
  fi->fh = uint64_t(fd);
  fi->direct_io = 1;
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  HoldWhileFlagged();
  ssize_t got = pread(int(fi->fh), buf, size, offset);
  return got < 0 ? -errno : int(got);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  HoldWhileFlagged();
  ssize_t put = pwrite(int(fi->fh), buf, size, offset);
  return put < 0 ? -errno : int(put);
}

int Release(const char*, fuse_file_info* fi) {
  close(int(fi->fh));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: held_fs FILE FLAG MOUNTPOINT\n", stderr);
    return 2;
  }
  backing = argv[1];
  flag = argv[2];
  const char* slash = std::strrchr(argv[1], '/');
  name = std::string("/") + (slash ? slash + 1 : argv[1]);
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.release = Release;
  // Foreground, and the mount point's own name in the mount table.
  char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"),
                  const_cast<char*>("fsname=held_fs"), argv[3], nullptr};
  return fuse_main(5, args, &ops, nullptr);
}
