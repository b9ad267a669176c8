// The board on a second workstation: runs in one user-mode kernel on its
// own mount of the share and does, one command line at a time over TCP,
// what a board does to the usernet file, for the checks that run in the
// other kernel. Commands (answers "OK", "BUSY", "FREE", "ERR ..." or the
// record's bytes in hex):
//   OPEN name        open DIR/name (closing the file open before)
//   LOCK n           take and keep a classic POSIX write lock on node n
//   UNLOCK n         release it
//   TRYLOCK n        FREE when a write lock on node n could be had (not kept)
//   WRITE n text     set node n's message to text under the record's lock
//   READ n           node n's record under a shared lock
//   DUMP             the whole file as this client reads it
//   CLOSE            close the file (its locks go with it)
//   QUIT             end
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/usernet.h"

namespace {

int fileFd = -1;
std::string filePath;
unsigned nodeCount = 0;

bool Lock(int n, short type, int cmd, int fd = -1) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(RecordOffsetFor(nodeCount, n));
  fl.l_len = NODE_RECORD_SIZE;
  return fcntl(fd >= 0 ? fd : fileFd, cmd, &fl) == 0;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char D[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += D[p[i] >> 4];
    s += D[p[i] & 15];
  }
  return s;
}

// One command; the answer without its line end.
std::string Serve(const std::string& dir, const std::string& line) {
  char word[16] = "";
  int n = 0, used = 0;
  std::sscanf(line.c_str(), "%15s %n", word, &used);
  std::string rest = line.substr(size_t(used));
  std::string cmd = word;
  if (cmd == "OPEN") {
    if (fileFd >= 0) close(fileFd);
    filePath = dir + "/" + rest;
    fileFd = open(filePath.c_str(), O_RDWR);
    uint8_t head[NODE_HEADER_SIZE];
    if (fileFd < 0 || pread(fileFd, head, sizeof head, 0) != NODE_HEADER_SIZE) return "ERR open";
    NodeFileHeader h;
    DecodeNodeFileHeader(head, &h);
    nodeCount = h.nodeCount;
    return "OK";
  }
  if (cmd == "CLOSE") {
    if (fileFd >= 0) close(fileFd);
    fileFd = -1;
    return "OK";
  }
  if (fileFd < 0) return "ERR no file";
  if (cmd == "DUMP") {
    std::string all;
    uint8_t buf[4096];
    for (off_t at = 0;;) {
      ssize_t got = pread(fileFd, buf, sizeof buf, at);
      if (got < 0) return "ERR read";
      if (got == 0) return Hex(reinterpret_cast<const uint8_t*>(all.data()), all.size());
      all.append(reinterpret_cast<char*>(buf), size_t(got));
      at += got;
    }
  }
  n = std::atoi(rest.c_str());
  if (n < 1 || unsigned(n) > nodeCount) return "ERR node";
  if (cmd == "LOCK") return Lock(n, F_WRLCK, F_SETLK) ? "OK" : "BUSY";
  if (cmd == "UNLOCK") return Lock(n, F_UNLCK, F_SETLK) ? "OK" : "ERR unlock";
  if (cmd == "TRYLOCK") {
    // An open-file-description lock on a descriptor of its own, granted
    // and dropped with it. (The close also drops this process's classic
    // locks, so it is not asked while LOCK holds one.)
    int fd = open(filePath.c_str(), O_RDWR);
    bool free = fd >= 0 && Lock(n, F_WRLCK, F_OFD_SETLK, fd);
    if (fd >= 0) close(fd);
    return free ? "FREE" : "BUSY";
  }
  uint32_t at = RecordOffsetFor(nodeCount, n);
  uint8_t rec[NODE_RECORD_SIZE];
  if (cmd == "READ") {
    if (!Lock(n, F_RDLCK, F_SETLKW)) return "ERR lock";
    ssize_t got = pread(fileFd, rec, sizeof rec, at);
    Lock(n, F_UNLCK, F_SETLK);
    return got == NODE_RECORD_SIZE ? Hex(rec, sizeof rec) : "ERR read";
  }
  if (cmd == "WRITE") {
    size_t space = rest.find(' ');
    std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
    if (text.size() >= size_t(REC_MESSAGE_LEN)) return "ERR text";
    if (!Lock(n, F_WRLCK, F_SETLKW)) return "ERR lock";
    bool ok = pread(fileFd, rec, sizeof rec, at) == NODE_RECORD_SIZE;
    if (ok) {
      std::memset(rec + REC_MESSAGE, 0, REC_MESSAGE_LEN);
      std::memcpy(rec + REC_MESSAGE, text.data(), text.size());
      ok = pwrite(fileFd, rec, sizeof rec, at) == NODE_RECORD_SIZE;
    }
    Lock(n, F_UNLCK, F_SETLK);
    return ok ? "OK" : "ERR write";
  }
  return "ERR command";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: netfs_board_agent ADDRESS:PORT DIR | --quit ADDRESS:PORT\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  bool tellQuit = std::strcmp(argv[1], "--quit") == 0;
  std::string where = argv[tellQuit ? 2 : 1];
  size_t colon = where.rfind(':');
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::atoi(where.c_str() + colon + 1)));
  if (colon == std::string::npos || inet_pton(AF_INET, where.substr(0, colon).c_str(), &addr.sin_addr) != 1) return 2;
  if (tellQuit) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    (void)!write(c, "QUIT\n", 5);
    char answer[8];
    (void)!read(c, answer, sizeof answer);
    close(c);
    return 0;
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0) {
    std::perror("netfs_board_agent: listen");
    return 1;
  }
  std::printf("netfs_board_agent: listening on %s\n", argv[1]);
  std::fflush(stdout);
  // One test run at a time; QUIT ends the agent.
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    FILE* in = fdopen(c, "r");
    char buf[512];
    bool quit = false;
    while (!quit && std::fgets(buf, sizeof buf, in)) {
      std::string line = buf;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      quit = line == "QUIT";
      std::string answer = quit ? "OK" : Serve(argv[2], line);
      answer += "\n";
      (void)!write(c, answer.data(), answer.size());
    }
    std::fclose(in);
    if (quit) return 0;
  }
}
